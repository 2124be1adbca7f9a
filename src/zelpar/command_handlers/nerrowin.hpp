// The "/hurnolt" command (asynchronous; the router ignores its result): expects exactly one
// goal file inside the project (other input is refused in red), loads and validates it and
// works through its incomplete goals.
//
// Stand-in: prints, in yellow, that "/hurnolt" is not available in this build.
#pragma once

#include "zelpar/exceptions.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

Async<void> nerrowin(std::optional<std::vector<std::string>> params = std::nullopt);

}  // namespace zelpar::command_handlers
