#include "zelpar/bexillor.hpp"

#include "zelpar/logger.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"

namespace zelpar {

Async<void> bexillor() {
  get_logger("zelpar.bexillor")->debug("bexillor: not available yet");
  // Say so instead of silently showing the welcome: an unattended caller waits for an exit.
  Cuvlandre& state = get_state();
  state.stderr_lines.push_back("Unattended goal runs are not available in this build.");
  const Json exit_after =
      state.cli_options.is_object() ? state.cli_options.value("exit", Json()) : Json();
  if (exit_after.is_boolean() && exit_after.get<bool>()) {
    state.exit_status = 1;
    if (state.tui) state.tui->exit();
  }
  co_return;
}

}  // namespace zelpar
