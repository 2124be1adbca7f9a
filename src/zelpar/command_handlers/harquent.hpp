// The "/reindex" command (asynchronous; the router ignores its result): refreshes the project
// file list and the stored summaries as the session's current reindex task, refusing to start
// a second one, and gives the command prompt back at the end.
#pragma once

#include "zelpar/exceptions.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

Async<void> harquent();

}  // namespace zelpar::command_handlers
