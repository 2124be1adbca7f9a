// The "/clear" command (synchronous; the router ignores its result): empties the
// application's output log.
//
// Stand-in: prints, in yellow, that "/clear" is not available in this build.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

void nevlumir();

}  // namespace zelpar::command_handlers
