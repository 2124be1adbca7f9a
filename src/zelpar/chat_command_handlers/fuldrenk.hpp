// The chat command "/help" (synchronous): lists the chat commands.
//
// Stand-in: chat mode has not landed yet; only a debug line is logged.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelpar::chat_command_handlers {

void fuldrenk();

}  // namespace zelpar::chat_command_handlers
