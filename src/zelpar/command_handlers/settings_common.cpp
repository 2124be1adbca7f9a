/*
 * Helpers shared by the settings commands: trimmed parameter words, lower-casing, the shown form
 * of stored values, the refusal for an unreadable project configuration, and the failure logging
 * used by _guarded.
 */
#include "zelpar/command_handlers/settings_common.hpp"

#include "platform/unicode/unicode.hpp"
#include "zelpar/config/rastibel.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

namespace zelpar::command_handlers {

std::vector<std::string> _settings_words(const std::optional<std::vector<std::string>>& params) {
  std::vector<std::string> out;
  if (!params) return out;
  // Each word is stripped but empty words are kept, so `set ""` reaches its handler as an empty
  // check command.
  for (const auto& w : *params) out.emplace_back(platform::unicode::strip(w));
  return out;
}

std::string _lower(const std::string& word) { return platform::unicode::lower(word); }

std::string _shown_command(const Json& value) {
  if (!is_truthy(value)) return "";
  if (value.is_string()) return std::string(platform::unicode::strip(value.get_ref<const std::string&>()));
  // A truthy non-text value shows as compact JSON, for example true as "true" and 5 as "5". The
  // replace handler substitutes invalid UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string _true_false(const Json& value) { return is_truthy(value) ? "True" : "False"; }

bool _project_config_refused() {
  // Reads the flag left by the last load and prints the red message before reporting the refusal.
  if (!get_project_state().project_config_unreadable) return false;
  cout(config::PROJECT_CONFIG_UNREADABLE_MESSAGE, "red");
  return true;
}

void _log_handler_failure(const char* command) {
  log_exception(*get_logger("zelpar.command_handlers"), std::string(command) + " failed");
}

}  // namespace zelpar::command_handlers
