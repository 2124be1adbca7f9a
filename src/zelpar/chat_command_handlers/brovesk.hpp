// The chat command "/save" (synchronous): saves the chat as a Markdown transcript, under the
// given name or a dated default name.
//
// Stand-in: chat mode has not landed yet; only a debug line is logged.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelpar::chat_command_handlers {

void brovesk(const std::optional<std::string>& filename = std::nullopt);

}  // namespace zelpar::chat_command_handlers
