// The "/auto-commit" command (synchronous; the router ignores its result): "/auto-commit
// <on|off|status>" on the project configuration.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

void dornavik(const std::optional<std::vector<std::string>>& params);

}  // namespace zelpar::command_handlers
