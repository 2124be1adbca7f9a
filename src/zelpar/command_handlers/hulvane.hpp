// The "/usage" command (asynchronous; the router ignores its result): prints the session's
// token and cost statistics and the account balance.
//
// Stand-in: prints, in yellow, that "/usage" is not available in this build.
#pragma once

#include "zelpar/exceptions.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

Async<void> hulvane();

}  // namespace zelpar::command_handlers
