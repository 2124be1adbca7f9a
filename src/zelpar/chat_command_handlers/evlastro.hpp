// The chat command "/thinking" (synchronous): shows the chat's thinking level, or sets it
// from the first argument.
//
// Stand-in: chat mode has not landed yet; only a debug line is logged.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelpar::chat_command_handlers {

void evlastro(const std::vector<std::string>& params);

}  // namespace zelpar::chat_command_handlers
