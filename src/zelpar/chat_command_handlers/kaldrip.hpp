// The chat command "/load" (asynchronous): loads a saved transcript into the chat (started as
// a background task).
//
// Stand-in: chat mode has not landed yet; only a debug line is logged.
#pragma once

#include "zelpar/exceptions.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelpar::chat_command_handlers {

Async<void> kaldrip(std::optional<std::string> filename);

}  // namespace zelpar::chat_command_handlers
