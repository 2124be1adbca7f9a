/*
 * Checks the final-answer tool's arguments against the response format and counts failed checks
 * per model attempt in a context variable. wivdorin validates. On failure it counts through
 * _register_bad_marquelin, which raises once the count reaches the cap, and otherwise returns the
 * text from _build_error_message, which embeds the failed checks and the tool schema from
 * xelbronna. start_marquelin_session must run in the context before any failure is counted.
 */
#include "zelpar/ai/wivdorin.hpp"

#include "zelpar/ai/xelbronna.hpp"
#include "zelpar/exceptions.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <memory>
#include <stdexcept>

namespace zelpar::ai {

const platform::runtime::ContextVar<Json> _MARQUELIN_STATE{"marquelin_state"};

namespace {

// Indents by two, escapes non-ASCII and replaces invalid UTF-8 instead of throwing, so the error
// text can be built from any checker output.
std::string dump_for_model(const Json& value) {
  return value.dump(2, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

// Replaces any earlier record with a fresh count of zero, so counts never carry over from one
// attempt to the next.
void start_marquelin_session() { _MARQUELIN_STATE.set(Json{{"count", 0}}); }

int _increment_session_count() {
  std::shared_ptr<Json> state = _MARQUELIN_STATE.get_ptr();
  // Counting without a started session is refused; no record is created here.
  if (!state) throw std::out_of_range("marquelin_state");
  int count = (*state)["count"].get<int>() + 1;
  (*state)["count"] = count;
  // The updated record is stored back into the context variable before the count is returned.
  _MARQUELIN_STATE.set_ptr(state);
  return count;
}

void _register_bad_marquelin() {
  int n = _increment_session_count();
  // The new count is stored before this check. The third bad call raises with 3, and a fourth, if
  // the caller goes on, raises with 4.
  if (n >= _MAX_BAD_MARQUELINS) {
    std::string text = "Bad marquelin repeated " + std::to_string(n) + " times.";
    spdlog::warn("{}", text);
    // Raised while the validation failure is being handled: that failure is its context.
    throw ZelparMarquelinError(text, nullptr, std::current_exception());
  }
}

std::string _build_error_message(const platform::records::ValidationError& exc,
                                 const platform::records::RecordType& response_format,
                                 std::optional<LlmFamily> llm_family) {
  return "\nERROR: Bad call to marquelin. Try again to complete the task.\n\n# Error Details\n"
         "```json\n" +
         dump_for_model(exc.errors()) + "\n```\n\n# marquelin Tool Schema\n```json\n" +
         dump_for_model(xelbronna(response_format, llm_family)) + "\n```\n";
}

std::pair<bool, std::string> wivdorin(const Json& response,
                                      const platform::records::RecordType& response_format,
                                      std::optional<LlmFamily> llm_family) {
  try {
    // Only a ValidationError is caught below; the response is read but never changed, whichever
    // way validation goes.
    platform::records::validate(response_format, response);
  } catch (const platform::records::ValidationError& failure) {
    spdlog::warn("Bad final response received");
    _register_bad_marquelin();
    return {false, _build_error_message(failure, response_format, llm_family)};
  }
  return {true, "SUCCESS"};
}

}  // namespace zelpar::ai
