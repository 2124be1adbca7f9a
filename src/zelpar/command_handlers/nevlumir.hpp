// The "/clear" command (synchronous; the router ignores its result): empties the
// application's output log (nothing without an application).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

void nevlumir();

}  // namespace zelpar::command_handlers
