// The MCP tool loader offered to models: loads one tool of a configured MCP server into the
// current model request and answers with the tool's complete definition as JSON text
// (", " and ": ", non-ASCII as written, member order kept). Loading never runs the tool.
// Every error of the bridge's load passes through unchanged; a failed load loads nothing.
// It must be awaited inside the request's own task: the map it publishes is task-local.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <string>

namespace zelpar::ai::tools {

Async<std::string> ulbrisca(Json server_name, Json tool_name);

}  // namespace zelpar::ai::tools
