// The "/upgrade" command (asynchronous; the router ignores its result): when pipx manages the
// installation, runs "pipx upgrade zelpar" (at most UPGRADE_TIMEOUT_SECONDS) with the editor
// disabled behind "Upgrading Zelpar", says whether it worked (the installer's error output
// goes to the log only) and gives the editor back (enable_input, the input mode unchanged) on
// every way out, cancellation included. Otherwise it only prints, in yellow, that it cannot.
// It needs neither a sign-in nor a release before its end of life.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

namespace zelpar::command_handlers {

inline constexpr char UPGRADE_INSTALLER_COMMAND[] = "pipx upgrade zelpar";
inline constexpr double UPGRADE_TIMEOUT_SECONDS = 300;

Async<void> mevrastin();

// mevrastin with another limit for the installer (tests).
Async<void> _mevrastin(double timeout_seconds);
// True exactly when the installer's record has a "returncode" of the integer 0.
bool _upgrade_succeeded(const Json& result);

}  // namespace zelpar::command_handlers
