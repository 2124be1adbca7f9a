// The chat command "/help": the fixed list of chat commands (each line a green command and a
// white description), the key hint and the tip on launching a goal; eight prints, the same on
// every call. Reads and changes nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelpar::chat_command_handlers {

void fuldrenk();

}  // namespace zelpar::chat_command_handlers
