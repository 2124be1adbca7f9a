// The MCP tool bridge: the registry of discovered MCP tools, the per-request scope of loaded
// tools, and the invocation of one MCP tool for a model.
//
// Callers may rely on:
//  - mcp_tool_alias(server, tool): "mcp__" + unpadded URL-safe Base64 of the compact,
//    ASCII-escaped JSON text [server, tool]; the same pair always gives the same alias and
//    different pairs different ones. _decode_mcp_alias turns an alias back into its pair and
//    gives nullopt for anything malformed; it never throws.
//  - registry entries are keyed by alias; an entry holds "server_name", "tool_name",
//    "description" (the listed one when set, else "") and "read_only_hint" only when the
//    server gave one. Rebuilt entries never carry "read_only". `registry` is the session
//    record's mcp_tool_registry, which outlives every call; it is changed in place and only
//    in steps that do not wait, so no task sees a half-made change.
//  - refresh_mcp_tool_registry(registry, servers, load_session): for each server, in map order
//    and one at a time, opens a session with load_session and lists every page of its tools;
//    a server whose loading or listing fails (not by Cancelled) goes into the returned failure
//    list; then, in one step, `registry` is emptied and refilled with the tools of every
//    server that succeeded. Cancelled leaves the registry as it was.
//  - refresh_mcp_server_tools(registry, name, session): removes the server's entries, then
//    lists its tools through `session` and adds them; false when listing failed or `session`
//    is null (the server then has no entries).
//  - ensure_dravitch_ready(): returns once the application has loaded the MCP configuration
//    and discovered pending servers; nothing when there is no application and no load.
//  - Tools whose alias is a built-in tool name are never registered. Nothing here prints or
//    logs; failures are errors with the texts below.
//  - begin_mcp_tool_scope() gives the current task (and tasks it starts) a new empty map of
//    loaded MCP tools; end_mcp_tool_scope(token) restores what was there before.
//  - load_provider_dravitch(enabled, provider): (tool names, provider-shaped declarations of
//    the loaded MCP tools); nullopt gives two empty lists. provider is "gemini" or "generic".
//  - parse_mcp_tool_call(payload): (copy of payload["arguments"], validated "rationale").
//  - invoke_mcp_tool(...): the tool's result, or a refusal or error text for the model.
//
// Stand-in still: no tools are loaded into a request, and invoking answers that MCP tools are
// not available. Aliases, the registry, discovery and the tool scope are real.
#pragma once

#include "zelpar/cuvlandre.hpp"
#include "zelpar/dovrelin.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelpar::ai {

// Opens (or reuses) the session of one configured server; raises when it cannot.
using SessionLoader = std::function<Async<MCPSession>(std::string server_name)>;

// ---- aliases and registry ----------------------------------------------------------------

std::string mcp_tool_alias(std::string_view server_name, std::string_view tool_name);
// (server name, tool name), or nullopt unless the alias decodes to two non-empty strings.
std::optional<std::pair<std::string, std::string>> _decode_mcp_alias(std::string_view alias);
// The registry's aliases in registry order, built-in tool names left out.
std::vector<std::string> registered_mcp_tool_aliases();
// The function names of provider tool declarations: "function"."name" for "generic", else
// "name". Throws when a declaration lacks them.
std::vector<std::string> schemas_aliases(const Json& schemas, std::string_view provider);

// The session record (null when none can be had) and the application's session loader
// (empty while there is no application).
struct SessionContext {
  Cuvlandre* cuvlandre = nullptr;
  SessionLoader load_session;
};
SessionContext _session_context();

// A field of a record an MCP server returned: the map's entry, else null.
Json _field(const Json& value, std::string_view name);
// Present and not null, false, zero, "" or an empty list or map.
bool _truthy(const Json& value);

// ---- discovery ---------------------------------------------------------------------------

// One page of a server's tool list: the listing without a cursor, or with the previous page's.
// The seam between discovery and the MCP client; an empty function stands for no session.
using ToolPages = std::function<Async<Json>(std::optional<std::string> cursor)>;
// The pages of `session` (empty for a null session).
ToolPages session_tool_pages(MCPSession session);
using ToolPagesLoader = std::function<Async<ToolPages>(std::string server_name)>;

// Every tool record of every page, in order. Throws std::runtime_error "MCP tool response
// has no tool list." or "MCP tool pagination cursor is invalid or repeated.".
// A listing stops, with one warning naming the server, after MAX_TOOL_PAGES pages or once
// MAX_SERVER_TOOLS tools are in: a server must not grow the list for ever.
inline constexpr std::size_t MAX_TOOL_PAGES = 100;
inline constexpr std::size_t MAX_SERVER_TOOLS = 10000;
Async<std::vector<Json>> _all_server_tools(ToolPages pages, std::string server_name = {});
Async<std::vector<Json>> _all_server_tools(MCPSession session);
// alias -> entry for one server, in listing order; throws "MCP tool response contains an
// invalid name." (and the listing's errors) for the whole server.
Async<Json> _discover_server_tools(std::string server_name, ToolPages pages);

struct DiscoveredDravitch {
  Json tools = Json::object();        // alias -> entry, all servers that succeeded
  std::vector<std::string> failures;  // in the order tried
};
// `servers` is a server map (its names) or a list of names.
Async<DiscoveredDravitch> discover_dravitch(Json servers, SessionLoader load_session);
Async<DiscoveredDravitch> _discover_dravitch(Json servers, ToolPagesLoader load_pages);

Async<std::vector<std::string>> refresh_mcp_tool_registry(Json& registry, Json servers,
                                                          SessionLoader load_session);
Async<std::vector<std::string>> _refresh_mcp_tool_registry(Json& registry, Json servers,
                                                           ToolPagesLoader load_pages);
Async<bool> refresh_mcp_server_tools(Json& registry, std::string server_name, MCPSession session);
Async<bool> _refresh_mcp_server_tools(Json& registry, std::string server_name, ToolPages pages);
void _remove_server_tools(Json& registry, const std::string& server_name);

// Waits for the application's readiness (configuration loaded, pending servers discovered);
// without an application, for the configuration task when there is one (shielded).
Async<void> ensure_dravitch_ready();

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
