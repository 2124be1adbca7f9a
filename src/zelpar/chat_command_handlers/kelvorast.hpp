// The chat command "/end" (synchronous): leaves chat mode ("/end", "/quit" and "/exit");
// never closes the application.
//
// Stand-in: chat mode has not landed yet; only a debug line is logged.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelpar::chat_command_handlers {

void kelvorast();

}  // namespace zelpar::chat_command_handlers
