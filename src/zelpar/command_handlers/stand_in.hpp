// Shared by the command handlers that have not landed yet: what a user sees when running one.
// Remove this file when the last stand-in is replaced.
#pragma once

namespace zelpar::command_handlers {

// Logs at debug level and prints, in yellow, "\n" + command + " is not available in this build."
void _not_available(const char* handler, const char* command);

}  // namespace zelpar::command_handlers
