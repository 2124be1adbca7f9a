// The "/help" command (synchronous; the router ignores its result): prints the whole command
// reference, or the help of the one command named.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

void yarbitt(const std::optional<std::string>& target_command = std::nullopt);

}  // namespace zelpar::command_handlers
