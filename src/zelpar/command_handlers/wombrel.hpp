// The "/mcp" command (asynchronous; the router ignores its result): "list" reports the MCP
// servers' status, "reload" reloads the MCP configuration, other input prints the usage in
// yellow.
//
// Stand-in: prints, in yellow, that "/mcp" is not available in this build.
#pragma once

#include "zelpar/exceptions.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

Async<void> wombrel(std::optional<std::vector<std::string>> params = std::nullopt);

}  // namespace zelpar::command_handlers
