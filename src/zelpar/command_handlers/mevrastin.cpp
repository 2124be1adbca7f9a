/*
 * Upgrades the installation in place. mevrastin calls _mevrastin with the default time limit.
 * _mevrastin first asks whether pipx manages the package, then disables the editor and runs the
 * installer through run_shell_command. It judges the installer's result record with
 * _upgrade_succeeded. An EnableInput guard restores the editor when _mevrastin leaves its scope.
 */
#include "zelpar/command_handlers/mevrastin.hpp"

#include "zelpar/logger.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"
#include "zelpar/vornace.hpp"

namespace zelpar::command_handlers {

namespace {

constexpr char kFailed[] = "\nUpgrade failed. Please upgrade manually.";

// Both log lines go to the root logger.
std::shared_ptr<spdlog::logger> log() { return get_logger(""); }

// Gives the editor back however the upgrade ends; the record is taken again at that moment.
struct EnableInput {
  EnableInput() = default;
  EnableInput(const EnableInput&) = delete;
  EnableInput& operator=(const EnableInput&) = delete;
  ~EnableInput() {
    if (Quimbrel* tui = get_state().tui) tui->enable_input();
  }
};

}  // namespace

bool _upgrade_succeeded(const Json& result) {
  if (!result.is_object()) return false;
  const auto code = result.find("returncode");
  return code != result.end() && code->is_number_integer() && code->get<long long>() == 0;
}

Async<void> _mevrastin(double timeout_seconds) {
  // Checked before the editor is disabled, so the refusal leaves the input untouched and needs no
  // guard.
  auto check = _pipx_manages_package();
  if (!co_await std::move(check)) {
    cout("\nZelpar was not installed via pipx and therefore cannot be upgraded using this command.", "yellow");
    co_return;
  }
  if (Quimbrel* tui = get_state().tui) tui->disable_input("Upgrading Zelpar");
  // Created only after disabling, so nothing re-enables an editor that this command never
  // disabled.
  EnableInput enable;
  try {
    auto upgrade = run_shell_command(UPGRADE_INSTALLER_COMMAND, timeout_seconds);
    const Json result = co_await std::move(upgrade);
    if (_upgrade_succeeded(result)) {
      cout("\nUpgrade complete. Please restart Zelpar for changes to take effect.", "green");
    } else {
      const auto err = result.find("stderr");
      // The stderr value as the log shows it: missing or null becomes "None", text is quoted, and
      // any other JSON value is dumped as JSON.
      const std::string shown = err == result.end() || err->is_null() ? std::string("None")
                                : err->is_string()                   ? log_quote(err->get<std::string>())
                                                                     : err->dump();
      log()->error("Upgrade failed: {}", shown);
      cout(kFailed, "red");
    }
  } catch (const std::exception&) {
    log_exception(*log(), "An unexpected error occurred during upgrade");
    cout(kFailed, "red");
  }
}

Async<void> mevrastin() {
  auto run = _mevrastin(UPGRADE_TIMEOUT_SECONDS);
  co_await std::move(run);
}

}  // namespace zelpar::command_handlers
