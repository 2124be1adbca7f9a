/*
 * Handles the developer-time tool. akvennor parses the model's estimate and answers USAGE_ERROR
 * when it is no number. Otherwise it sets the issue record's thinking_boost when
 * _should_enable_boost agrees, and returns the acknowledgement.
 */
#include "zelpar/ai/tools/akvennor.hpp"

#include "platform/unicode/unicode.hpp"
#include "zelpar/env.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <spdlog/spdlog.h>

namespace zelpar::ai::tools {

std::optional<double> _parse_dev_time(const Json& value) {
  // Booleans become 1 or 0 hours, so true counts as a one-hour estimate.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  // Blanks around the text are stripped, so " 3.5 " gives 3.5, while an all-blank text is refused
  // rather than read as zero.
  const std::string_view text = platform::unicode::strip(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return parse_number_word(text, /*special_words=*/true);
}

bool _should_enable_boost(double estimate) {
  // Written as "not at most" so that a NaN estimate goes on, as a comparison "above" would not.
  if (estimate <= DEV_TIME_THINKING_TRANSITION) return false;
  const Json& issue = get_workflow_state().issue;
  // An issue record that is no map has no thinking level, which counts as DEFAULT.
  if (!issue.is_object()) return true;
  auto it = issue.find("thinking");
  return it == issue.end() || *it == "DEFAULT";
}

std::string akvennor(const Json& dev_time) {
  const std::string shown = dev_time.is_string() ? dev_time.get<std::string>() : dev_time.dump();
  spdlog::info("[TOOL] akvennor({})", log_quote(shown));
  const auto estimate = _parse_dev_time(dev_time);
  if (!estimate) return USAGE_ERROR;
  if (_should_enable_boost(*estimate)) {
    Json& issue = get_workflow_state().issue;
    // A non-map issue is replaced by an empty map before the flag is written, dropping what it
    // held.
    if (!issue.is_object()) issue = Json::object();
    issue["thinking_boost"] = true;
  }
  return DEV_TIME_ACKNOWLEDGEMENT;
}

}  // namespace zelpar::ai::tools
