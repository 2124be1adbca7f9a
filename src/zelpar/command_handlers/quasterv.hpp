// The "/epic" command (asynchronous; the router ignores its result): takes no parameters
// (refuses any in red); runs the goal pipeline in epic mode and then, when the user chooses
// so, works through the goals it produced.
//
// Stand-in: prints, in yellow, that "/epic" is not available in this build.
#pragma once

#include "zelpar/exceptions.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

Async<void> quasterv(std::optional<std::vector<std::string>> params);

}  // namespace zelpar::command_handlers
