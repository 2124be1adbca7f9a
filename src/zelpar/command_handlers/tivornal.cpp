/*
 * Implements the logging command on the user setting "logging". It dispatches on the lower-cased
 * first word. Status reads the in-memory setting. On and off go through _switch, which stores the
 * value, saves the user settings and then starts or stops the tool-call log. The outcome of the
 * switch and the outcome of the save are reported separately.
 */
#include "zelpar/command_handlers/tivornal.hpp"

#include "zelpar/command_handlers/settings_common.hpp"
#include "zelpar/config/rastibel.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

// g++ 12 sees out-of-bounds copies in std::string's inlined code where there are none.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"

namespace zelpar::command_handlers {

namespace {

constexpr char USAGE[] = "Usage: /logging [on|off|status]";

void _print_status() {
  const Json& settings = get_state().user_settings;
  // Settings that are not a map, or have no "logging" key, count as disabled.
  const bool on = settings.is_object() && is_truthy(settings.value("logging", Json(false)));
  cout(std::string("\nTool call logging is currently ") + (on ? "enabled" : "disabled") + ".", "bold");
  cout(std::string("\n") + USAGE, "default");
}

// Stores the setting, saves, then starts or stops the log; the confirmation follows only a
// started (or stopped) log, and a failed save is said after it.
void _switch(bool on) {
  Json& settings = get_state().user_settings;
  if (!settings.is_object()) settings = Json::object();
  settings["logging"] = on;
  // The save comes first, but a failed save does not stop the switch; the in-memory value still
  // holds for the session.
  const bool saved = config::save_user_settings(settings);
  bool switched = true;
  try {
    if (on) setup_tool_call_logging();
    else stop_tool_call_logging();
  } catch (const std::exception& e) {
    log_exception(*get_logger("zelpar.command_handlers"),
                  std::string("Could not switch the tool-call log: ") + e.what());
    // Example: "on" with a good save but a failed start prints only the red "could not be started"
    // line, without the yellow line.
    switched = false;
  }
  if (switched) cout(on ? "\nTool call logging enabled." : "\nTool call logging disabled.", "green");
  else cout(on ? "\nThe tool-call log could not be started." : "\nThe tool-call log could not be stopped.", "red");
  if (!saved) cout("\nThe change could not be saved and holds for this session only.", "yellow");
}

void _enable_logging() { _switch(true); }
void _disable_logging() { _switch(false); }

}  // namespace

void tivornal(const std::optional<std::vector<std::string>>& logging_args) {
  _guarded("/logging", [&] {
    std::vector<std::string> words = _settings_words(logging_args);
    // No words, like "status", prints the current state and changes nothing.
    if (words.empty()) return _print_status();
    const std::string sub = _lower(words[0]);
    if (sub == "status") return _print_status();
    if (sub == "on") return _enable_logging();
    if (sub == "off") return _disable_logging();
    cout("\nError: Unknown subcommand '" + sub + "'. " + USAGE, "red");
  });
}

}  // namespace zelpar::command_handlers
