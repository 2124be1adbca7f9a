// The "/feedback" command (asynchronous; the router ignores its result): asks for the
// feedback text and stores it.
//
// Stand-in: prints, in yellow, that "/feedback" is not available in this build.
#pragma once

#include "zelpar/exceptions.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

Async<void> pelvorn();

}  // namespace zelpar::command_handlers
