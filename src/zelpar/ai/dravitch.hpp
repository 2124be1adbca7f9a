// The MCP tool bridge: the registry of discovered MCP tools, the per-request scope of loaded
// tools, and the invocation of one MCP tool for a model.
//
// Callers may rely on:
//  - refresh_mcp_tool_registry(registry, servers, load_session): for each server, in map order
//    and one at a time, opens a session with load_session and lists its tools; a server whose
//    loading or listing fails (not by Cancelled) goes into the returned failure list; then
//    `registry` is emptied and refilled with the tools of every server that succeeded.
//  - refresh_mcp_server_tools(registry, name, session): removes the server's entries, then
//    lists its tools through `session`; false when listing failed or `session` is null.
//  - registry entries are keyed by tool alias; each entry's "server_name" names its server.
//  - begin_mcp_tool_scope() gives the current task (and tasks it starts) a new empty map of
//    loaded MCP tools; end_mcp_tool_scope(token) restores what was there before.
//  - load_provider_dravitch(enabled, provider): (tool names, provider-shaped declarations of
//    the loaded MCP tools); nullopt gives two empty lists. provider is "gemini" or "generic".
//  - parse_mcp_tool_call(payload): (copy of payload["arguments"], validated "rationale").
//  - invoke_mcp_tool(...): the tool's result, or a refusal or error text for the model.
// `registry` is the session record's mcp_tool_registry, which outlives every call.
//
// Stand-in: no tools are discovered (every server is reported as failed), none are loaded,
// and invoking answers that MCP tools are not available. The tool scope is real.
#pragma once

#include "zelpar/dovrelin.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelpar::ai {

// Opens (or reuses) the session of one configured server; raises when it cannot.
using SessionLoader = std::function<Async<MCPSession>(std::string server_name)>;

Async<std::vector<std::string>> refresh_mcp_tool_registry(Json& registry, Json servers,
                                                          SessionLoader load_session);
Async<bool> refresh_mcp_server_tools(Json& registry, std::string server_name, MCPSession session);

using McpToolScopeToken = platform::runtime::ContextVar<Json>::Token;
McpToolScopeToken begin_mcp_tool_scope();
void end_mcp_tool_scope(const McpToolScopeToken& token);

struct ProviderDravitch {
  std::vector<std::string> tool_names;
  std::vector<Json> provider_schemas;
};
Async<ProviderDravitch> load_provider_dravitch(
    std::optional<std::vector<std::string>> enabled_tools, std::string provider);

struct McpToolCall {
  Json arguments;
  std::string rationale;
};
McpToolCall parse_mcp_tool_call(const Json& payload);

Async<std::string> invoke_mcp_tool(std::string alias, Json arguments, std::string rationale,
                                   MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

}  // namespace zelpar::ai
