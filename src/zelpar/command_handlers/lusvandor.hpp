// The "/logout" command (synchronous; the router ignores its result): clears the sign-in
// state and the saved login and prints "\nLogout successful!" in green, or, when the settings
// file could not be written without the saved login, says so in red.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

void lusvandor();

}  // namespace zelpar::command_handlers
