// The chat command "/end" (also "/quit" and "/exit" inside chat): leaves chat mode and never
// closes the application.
//
// kelvorast(): in CHAT mode it sets the input mode to COMMAND and the thinking level to
// DEFAULT, prints "\nChat session ended." in yellow and gives the command prompt back. In any
// other mode it does nothing, so the chat loop may call it again after Ctrl+R has already left
// chat mode. The chat histories are kept for "/chat continue".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelpar::chat_command_handlers {

void kelvorast();

}  // namespace zelpar::chat_command_handlers
