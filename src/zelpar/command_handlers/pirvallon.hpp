// The "/linting" command (synchronous; the router ignores its result): on, off, set, clear,
// status on the project configuration's linting block.
//
// Stand-in: prints, in yellow, that "/linting" is not available in this build.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

void pirvallon(const std::optional<std::vector<std::string>>& linting_args);

}  // namespace zelpar::command_handlers
