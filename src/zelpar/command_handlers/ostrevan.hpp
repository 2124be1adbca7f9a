// The "/quit" command (synchronous; the router ignores its result): asks the terminal
// application to exit ("/quit" and "/exit"), as Ctrl+Q does; its shutdown stops what still runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

void ostrevan();

}  // namespace zelpar::command_handlers
