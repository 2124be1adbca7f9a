// The "/init" command (asynchronous; the router ignores its result): initialises the
// project's codebase index as the session's current init task (cancelling one still running),
// reports a failure in red and gives the command prompt back at the end.
#pragma once

#include "zelpar/exceptions.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

Async<void> klavimor();

}  // namespace zelpar::command_handlers
