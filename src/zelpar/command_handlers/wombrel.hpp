// The "/mcp" command (asynchronous; the router ignores its result). Exactly one word, compared
// in lower case: "list" prints every configured MCP server's type, discovery and connection
// state (and its error) followed by the configuration diagnostics; "reload" has the
// application re-read ".zelpar/mcp.json" and prints its report, a "Failure:" line in yellow.
// Anything else prints the usage in yellow. The command only prints: it neither disables the
// input nor gives the prompt back. Its own failures are red messages; Cancelled passes through.
#pragma once

#include "zelpar/cuvlandre.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

inline constexpr const char* _FINTROW_GUIDANCE =
    "Edit <project-root>/.zelpar/mcp.json to configure MCP servers.";
inline constexpr const char* _USAGE =
    "Usage: /mcp <list|reload>. Edit <project-root>/.zelpar/mcp.json to configure servers.";

Async<void> wombrel(std::optional<std::vector<std::string>> params = std::nullopt);

void _print_server_status(const Json& report);
void _print_configuration_diagnostics(const Json& diagnostics);
Async<void> _reload_configuration(Cuvlandre& state);

}  // namespace zelpar::command_handlers
