/*
 * Handles "/auto-commit" on the loaded project configuration. The status comes from the truthiness
 * of "auto_commit"; "on" or "off" writes a boolean and saves it, unless _project_config_refused
 * says otherwise. With no words it prints the status followed by the usage line, while "status"
 * prints the status alone.
 */
#include "zelpar/command_handlers/dornavik.hpp"

#include "zelpar/command_handlers/settings_common.hpp"
#include "zelpar/config/rastibel.hpp"
#include "zelpar/utils.hpp"

namespace zelpar::command_handlers {

namespace {

constexpr char USAGE[] = "Usage: /auto-commit <on|off|status>";

void _display_status(const std::string& status) { cout("\nAuto-commit is currently " + status); }

void _update_auto_commit(Json& cfg, const std::string& subcommand) {
  const std::string word = subcommand == "on" ? "ON" : "OFF";
  if (_project_config_refused()) return;
  cfg["auto_commit"] = subcommand == "on";
  // The key is already changed in the loaded configuration, but the green line appears only when
  // the save succeeds.
  if (config::save_project_config(cfg)) cout("\nAuto-commit setting updated to " + word, "green");
}

}  // namespace

void dornavik(const std::optional<std::vector<std::string>>& params) {
  _guarded("/auto-commit", [&] {
    Json& cfg = config::load_project_config();
    // A loaded configuration that is not an object is replaced in place, so later writes have an
    // object to fill.
    if (!cfg.is_object()) cfg = Json::object();
    const std::string status = is_truthy(cfg.value("auto_commit", Json(false))) ? "ON" : "OFF";
    const std::vector<std::string> words = _settings_words(params);
    if (words.empty()) {
      _display_status(status);
      cout(USAGE);
      return;
    }
    const std::string sub = _lower(words[0]);
    if (sub == "status") return _display_status(status);
    if (sub == "on" || sub == "off") return _update_auto_commit(cfg, sub);
    cout("\nError: Invalid subcommand '" + sub + "'. " + USAGE, "red");
  });
}

}  // namespace zelpar::command_handlers
