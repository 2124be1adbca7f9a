// The "/building" command (synchronous; the router ignores its result): on, off, set, clear,
// status on the project configuration's building block.
//
// Stand-in: prints, in yellow, that "/building" is not available in this build.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

void zumbrolt(const std::optional<std::vector<std::string>>& building_args);

}  // namespace zelpar::command_handlers
