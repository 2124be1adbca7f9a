// The "/dev-rate" command (synchronous; the router ignores its result): shows the project
// configuration's developer rate or sets it to a positive number.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

void sembrivok(const std::optional<std::vector<std::string>>& params);

}  // namespace zelpar::command_handlers
