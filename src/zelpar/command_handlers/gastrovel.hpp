// The "/chat" command (asynchronous; the router ignores its result): sets the project up first
// when it was never initialised, then runs chat mode, resumed with "continue"; any other word is
// refused in red.
#pragma once

#include "zelpar/exceptions.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

Async<void> gastrovel(std::optional<std::vector<std::string>> command_parts = std::nullopt);

}  // namespace zelpar::command_handlers
