// The "/goal" command (asynchronous; the router ignores its result): asks for the goal text
// and runs the goal pipeline as the session's current goal task, reporting failures in red
// and giving the command prompt back at the end.
//
// Stand-in: prints, in yellow, that "/goal" is not available in this build.
#pragma once

#include "zelpar/exceptions.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

Async<void> cravunt(std::optional<std::vector<std::string>> params = std::nullopt,
                    bool epic = false);

}  // namespace zelpar::command_handlers
