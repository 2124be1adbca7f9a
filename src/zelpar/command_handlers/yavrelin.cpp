/*
 * Shared logic behind "/testing" and "/building". Each command hands its own StepTexts to run,
 * which loads the project configuration, makes sure the command's block has "enabled" and
 * "command", then shows the status or applies on, off, clear or set. Changes go into the loaded
 * configuration and are saved with save_project_config; the success message prints only when that
 * save returns true.
 */
#include "zelpar/command_handlers/yavrelin.hpp"

#include "zelpar/command_handlers/settings_common.hpp"
#include "zelpar/config/rastibel.hpp"
#include "zelpar/utils.hpp"

namespace zelpar::command_handlers {

namespace step_settings {

const StepTexts TESTING{
    "testing",
    "/testing",
    "\nTesting enabled.",
    "\nTesting disabled.",
    "\nSaved testing command: ",
    "\nError: /testing set requires a command. Usage: /testing set [\"test command\"]",
    "\nError: The testing command cannot be empty.",
    "\nCleared testing command and disabled testing.",
    "'. Usage: /testing <on|off|set|clear|status> [\"test command\"]",
    "\nTesting status:",
    "\nUsage: /testing <on|off|set|clear|status> [\"test command\"]"};

const StepTexts BUILDING{
    "building",
    "/building",
    "\nBuilding enabled.",
    "\nBuilding disabled.",
    "\nSaved building command: ",
    "\nError: /building set requires a command. Usage: /building set [\"build command\"]",
    "\nError: The building command cannot be empty.",
    "\nCleared building command and disabled building.",
    "'. Usage: /building <on|off|set|clear|status> [\"build command\"]",
    "\nBuilding status:",
    "\nUsage: /building <on|off|set|clear|status> [\"build command\"]"};

// A block that is missing or not an object becomes {"enabled": false, "command": ""}. An object
// only gets the keys it lacks, so existing values stay. The whole configuration is returned, not
// the block.
Json& _ensure_block(const StepTexts& texts, Json& cfg) {
  Json& block = cfg[texts.key];
  if (!block.is_object()) {
    block = Json::object();
    block["enabled"] = false;
    block["command"] = "";
  } else {
    if (!block.contains("enabled")) block["enabled"] = false;
    if (!block.contains("command")) block["command"] = "";
  }
  return cfg;
}

void _print_status(const StepTexts& texts, const Json& cfg) {
  const Json empty = Json::object();
  // Without the block, status falls back to an empty object and still prints enabled false and no
  // command.
  const Json& block = cfg.contains(texts.key) && cfg[texts.key].is_object() ? cfg[texts.key] : empty;
  const std::string command = _shown_command(block.value("command", Json("")));
  cout(texts.heading, "bold");
  cout("  enabled: " + _true_false(block.value("enabled", Json(false))));
  cout("  command: " + (command.empty() ? std::string("(none)") : command));
  cout(texts.usage, "default");
}

void run(const StepTexts& texts, const std::optional<std::vector<std::string>>& args) {
  _guarded(texts.command, [&] {
    Json& cfg = config::load_project_config();
    // A non-object configuration is replaced in place by an empty object so the indexing below is
    // valid.
    if (!cfg.is_object()) cfg = Json::object();
    _ensure_block(texts, cfg);
    const std::vector<std::string> words = _settings_words(args);
    if (words.empty()) return _print_status(texts, cfg);
    const std::string sub = _lower(words[0]);
    Json& block = cfg[texts.key];
    if (sub == "status") return _print_status(texts, cfg);
    if (sub == "on" || sub == "off" || sub == "clear") {
      // The refusal check comes before any change, so a refused project keeps its block untouched.
      if (_project_config_refused()) return;
      if (sub == "clear") {
        block["enabled"] = false;
        block["command"] = "";
      } else {
        // Only clear also empties the command; on and off leave it as it is.
        block["enabled"] = sub == "on";
      }
      if (!config::save_project_config(cfg)) return;
      cout(sub == "on" ? texts.on : sub == "off" ? texts.off : texts.cleared, "green");
      return;
    }
    if (sub == "set") {
      if (words.size() == 1) {
        cout(texts.set_missing, "red");
        return;
      }
      // The words after "set" are rejoined with single spaces, so ["set", "npm", "run", "test"]
      // gives "npm run test". That text goes through _settings_words once more, and only its first
      // word is kept.
      std::string joined;
      for (std::size_t i = 1; i < words.size(); ++i) {
        if (i > 1) joined += ' ';
        joined += words[i];
      }
      const std::string command = _settings_words(std::vector<std::string>{joined})[0];
      if (command.empty()) {
        cout(texts.set_empty, "red");
        return;
      }
      if (_project_config_refused()) return;
      // Saving a command also turns the step on.
      block["command"] = command;
      block["enabled"] = true;
      if (!config::save_project_config(cfg)) return;
      cout(texts.saved_prefix + command, "green");
      return;
    }
    // unknown_tail starts with "'." to close the quote, giving e.g. "Error: Unknown subcommand
    // 'foo'. Usage: /testing ...".
    cout("\nError: Unknown subcommand '" + sub + texts.unknown_tail, "red");
  });
}

}  // namespace step_settings

void yavrelin(const std::optional<std::vector<std::string>>& testing_args) {
  step_settings::run(step_settings::TESTING, testing_args);
}

}  // namespace zelpar::command_handlers
