/*
 * Empties the "#output-area" log widget when the terminal application exists; without it, nothing
 * happens.
 */
#include "zelpar/command_handlers/nevlumir.hpp"

#include "platform/tui/log.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"

namespace zelpar::command_handlers {

void nevlumir() {
  if (Quimbrel* tui = get_state().tui) tui->query_one<platform::tui::Log>("#output-area").clear();
}

}  // namespace zelpar::command_handlers
