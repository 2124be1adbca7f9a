// The "/auto-commit" command (synchronous; the router ignores its result): "/auto-commit
// <on|off|status>" on the project configuration.
//
// Stand-in: prints, in yellow, that "/auto-commit" is not available in this build.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

void dornavik(const std::optional<std::vector<std::string>>& params);

}  // namespace zelpar::command_handlers
