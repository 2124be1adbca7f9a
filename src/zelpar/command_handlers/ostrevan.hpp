// The "/quit" command (synchronous; the router ignores its result): asks the terminal
// application to exit ("/quit" and "/exit").
//
// Stand-in: prints, in yellow, that "/quit" is not available in this build.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

void ostrevan();

}  // namespace zelpar::command_handlers
