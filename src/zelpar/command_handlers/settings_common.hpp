// What the settings commands share: their words, the shown form of a stored command, and the
// refusal to replace a ".zelparrc" that could not be read.
#pragma once

#include "zelpar/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

// The parameter words trimmed of surrounding white space (empty words stay); none gives none.
std::vector<std::string> _settings_words(const std::optional<std::vector<std::string>>& params);
// Unicode lower case, as the sub-command words are compared.
std::string _lower(const std::string& word);
// A stored command as the status shows it: "" when false by its truth, a text trimmed, any
// other value as its compact JSON text.
std::string _shown_command(const Json& value);
// "True" or "False" by the value's truth.
std::string _true_false(const Json& value);
// True (after the red refusal line) when the last load found ".zelparrc" unreadable: a
// command that would save must then change nothing.
bool _project_config_refused();
// Runs a settings command; an error that escapes it is logged with its trace and never
// reaches the editor's key handling, which would end the application.
template <class F>
void _guarded(const char* command, F&& body);
void _log_handler_failure(const char* command);

template <class F>
void _guarded(const char* command, F&& body) {
  try {
    body();
  } catch (const std::exception&) {
    _log_handler_failure(command);
  }
}

}  // namespace zelpar::command_handlers
