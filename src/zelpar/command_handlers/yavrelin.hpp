// The "/testing" command (synchronous; the router ignores its result): on, off, set, clear,
// status on the project configuration's testing block.
//
// Stand-in: prints, in yellow, that "/testing" is not available in this build.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

void yavrelin(const std::optional<std::vector<std::string>>& testing_args);

}  // namespace zelpar::command_handlers
