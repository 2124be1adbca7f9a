/*
 * Implements the linting command on the project configuration's "linting" block. Each call loads
 * the configuration, makes it a map and repairs the block. It then dispatches on the lower-cased
 * first word: status, on, off, clear, or set with one or two command words. Every writing path
 * checks _project_config_refused before touching the block. It prints its confirmation only when
 * save_project_config succeeds. The whole body runs inside _guarded, so an escaping exception is
 * logged.
 */
#include "zelpar/command_handlers/pirvallon.hpp"

#include "zelpar/command_handlers/settings_common.hpp"
#include "zelpar/config/rastibel.hpp"
#include "zelpar/utils.hpp"

// g++ 12 sees out-of-bounds copies in std::string's inlined code where there are none.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"

namespace zelpar::command_handlers {

namespace pirvallon_detail {

constexpr char USAGE[] = "/linting <on|off|set|clear|status> [\"check command\"] [\"fix command\"]";
constexpr char SET_USAGE[] = "/linting set [\"check command\"] [\"fix command\"]";

// Keys that exist keep their values even when they have an unexpected type. The whole
// configuration, not the block, is returned.
Json& _ensure_linting_block(Json& cfg) {
  Json& block = cfg["linting"];
  if (!block.is_object()) {
    block = Json::object();
    block["enabled"] = false;
    block["check"] = "";
    block["fix"] = "";
  } else {
    if (!block.contains("enabled")) block["enabled"] = false;
    if (!block.contains("check")) block["check"] = "";
    if (!block.contains("fix")) block["fix"] = "";
  }
  return cfg;
}

void _print_status(const Json& cfg) {
  const Json empty = Json::object();
  // Falls back to an empty map, so the value() defaults fill in when there is no usable block.
  const Json& block = cfg.contains("linting") && cfg["linting"].is_object() ? cfg["linting"] : empty;
  const std::string check = _shown_command(block.value("check", Json("")));
  const std::string fix = _shown_command(block.value("fix", Json("")));
  cout("\nLinting status:", "bold");
  cout("  enabled: " + _true_false(block.value("enabled", Json(false))));
  cout("  check  : " + (check.empty() ? std::string("(none)") : check));
  cout("  fix    : " + (fix.empty() ? std::string("(none)") : fix));
  cout(std::string("\nUsage: ") + USAGE, "default");
}

}  // namespace pirvallon_detail

void pirvallon(const std::optional<std::vector<std::string>>& linting_args) {
  using namespace pirvallon_detail;
  _guarded("/linting", [&] {
    Json& cfg = config::load_project_config();
    if (!cfg.is_object()) cfg = Json::object();
    _ensure_linting_block(cfg);
    const std::vector<std::string> words = _settings_words(linting_args);
    // With no words the repaired block is only printed; nothing is saved.
    if (words.empty()) return _print_status(cfg);
    const std::string sub = _lower(words[0]);
    // rest holds the words after the sub-command, for example ["ruff check", "ruff fix"] after
    // "set".
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    Json& block = cfg["linting"];
    if (sub == "status") return _print_status(cfg);
    if (sub == "on" || sub == "off" || sub == "clear") {
      // The refusal comes before any change, so an unreadable ".zelparrc" leaves the loaded block
      // untouched.
      if (_project_config_refused()) return;
      if (sub == "clear") {
        block["enabled"] = false;
        block["check"] = "";
        block["fix"] = "";
      } else {
        // "off" stores false; "on" stores true.
        block["enabled"] = sub == "on";
      }
      // A failed save returns here without printing the confirmation.
      if (!config::save_project_config(cfg)) return;
      cout(sub == "on"    ? "\nLinting enabled."
           : sub == "off" ? "\nLinting disabled."
                          : "\nCleared linting commands and disabled linting.",
           "green");
      return;
    }
    if (sub == "set") {
      if (rest.empty()) {
        cout(std::string("\nError: /linting set requires a check command. Usage: ") + SET_USAGE, "red");
        return;
      }
      // One or two words are accepted. "set \"a\"" stores a check with an empty fix, and a third
      // word is refused.
      if (rest.size() >= 3) {
        cout(std::string("\nError: Too many parameters. Usage: ") + SET_USAGE, "red");
        return;
      }
      const std::string check = rest[0];
      // The words were already trimmed, so `set ""` or a word of only spaces lands here.
      if (check.empty()) {
        cout("\nError: The check command cannot be empty.", "red");
        return;
      }
      // With a single word the fix is set to "", replacing any earlier fix.
      const std::string fix = rest.size() == 2 ? rest[1] : "";
      if (_project_config_refused()) return;
      block["check"] = check;
      block["fix"] = fix;
      block["enabled"] = true;
      if (!config::save_project_config(cfg)) return;
      cout("\nSaved linting commands and enabled linting.", "green");
      cout("\n  Check: `" + check + "`");
      if (!fix.empty()) cout("  Fix  : `" + fix + "`");
      return;
    }
    // The error shows the lower-cased form of the unknown word.
    cout("\nError: Unknown subcommand '" + sub + "'. Usage: " + USAGE, "red");
  });
}

}  // namespace zelpar::command_handlers
