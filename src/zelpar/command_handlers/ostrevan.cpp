#include "zelpar/command_handlers/ostrevan.hpp"

#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"

namespace zelpar::command_handlers {

// The same exit as Ctrl+Q: the application's shutdown stops whatever still runs.
void ostrevan() {
  if (Quimbrel* tui = get_state().tui) tui->exit();
}

}  // namespace zelpar::command_handlers
