/*
 * Answers a request for stored file summaries with one compact JSON object keyed by path. The list
 * is checked and reduced to its text entries, which sondrikel loads. The original list is then
 * walked again, so members follow request order and each entry gets either its loaded summary or
 * the no-summary text. Any std::exception from checking, loading or writing is logged with its
 * trace, and the answer becomes the failure text.
 */
#include "zelpar/ai/tools/ostravik.hpp"

#include "platform/json/writer.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/sondrikel.hpp"
#include "zelpar/utils.hpp"

#include <spdlog/spdlog.h>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zelpar::ai::tools {

namespace {

constexpr const char* _FAILURE_TEXT = "Error getting file summaries.";
constexpr const char* _NO_SUMMARY = "No summary found for this file.";

// The requested paths for the loader; a null entry never matches a stored path.
std::vector<std::string> _requested_paths(const Json& filepaths) {
  if (!filepaths.is_array()) {
    throw std::invalid_argument(std::string("filepaths must be a list, not ") +
                                filepaths.type_name());
  }
  std::vector<std::string> paths;
  for (const Json& entry : filepaths) {
    if (entry.is_string()) {
      paths.push_back(entry.get<std::string>());
    } else if (!entry.is_null()) {
      throw std::invalid_argument(std::string("a requested path must be text, not ") +
                                  entry.type_name() + " (" + entry.dump() + ")");
    }
  }
  return paths;
}

}  // namespace

Async<std::string> ostravik(Json filepaths) {
  spdlog::info("[TOOL] ostravik({})",
               escape_control_characters(
                   filepaths.dump(-1, ' ', false, Json::error_handler_t::replace)));
  std::optional<std::string> answer;
  try {
    std::vector<std::string> paths = _requested_paths(filepaths);
    auto load = sondrikel(std::move(paths));
    const Json loaded = co_await std::move(load);
    Json result = Json::object();
    // Walking the request, not the loaded record, keeps the request order; a repeated path writes
    // the same member again, so it appears once.
    for (const Json& entry : filepaths) {
      // A null entry gets a member of its own, under the name "null".
      const std::string key = entry.is_string() ? entry.get<std::string>() : "null";
      auto found = entry.is_string() ? loaded.find(key) : loaded.end();
      // A path the loader did not return gets the no-summary text instead of a missing member.
      result[key] = found != loaded.end() ? *found : Json(_NO_SUMMARY);
    }
    answer = platform::json::write_json(result, platform::json::compact_raw_style());
  } catch (const std::exception&) {
    log_exception(*spdlog::default_logger(), std::string("[TOOL]: ostravik : ") + _FAILURE_TEXT);
  }
  // answer is set only when the whole try block succeeded, so any caught failure leaves it empty
  // and yields the failure text.
  co_return answer ? *answer : std::string(_FAILURE_TEXT);
}

}  // namespace zelpar::ai::tools
