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
//    current_loaded_dravitch() is that map (null outside a scope; readers take null as empty).
//    A load publishes a new map and never changes one a reader already holds.
//  - load_selected_mcp_tool(server, tool): checks the names, the registry, the built-in names,
//    the alias length and the live server's listing (once, exactly one record of that name,
//    schema within the accepted subset, a text description), re-checks the registry after the
//    waits, then publishes the tool into the request's map and returns its complete
//    definition. A failed load leaves the map as it was.
//  - load_provider_dravitch(enabled, provider): (tool names, provider-shaped declarations of
//    the loaded MCP tools still registered); nullopt gives two empty lists. Waits for nothing.
//    Every declaration requires "rationale" (1 to 160 characters, not blank) and "arguments"
//    (the server's schema as loaded).
//  - parse_mcp_tool_call(payload): (copy of payload["arguments"], validated "rationale");
//    TypeError / ValueError otherwise, the rationale checked first.
//  - invoke_mcp_tool(...): the tool's result text, or a refusal or denial text; bad inputs
//    raise TypeError / ValueError, failures of an identified tool a LinkedError "MCP tool 'T'
//    on server 'S': detail." with names and detail redacted; Cancelled passes through. The
//    server is called at most once, with the arguments as given and never the rationale;
//    only a server's own read-only hint (with the entry's "read_only") skips the approval.
//  - Built-in tool names are those of the adapters' tool table (_adapter_tool_tables()).
//  - Every text shown, logged or reported about a call is redacted (_sanitize_secret_text,
//    _sanitize_invocation_value); what a server returns reaches the model unredacted.
#pragma once

#include "zelpar/cuvlandre.hpp"
#include "zelpar/dovrelin.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <functional>
#include <stdexcept>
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
Async<std::vector<Json>> _all_server_tools(ToolPages pages, std::string server_name);
Async<std::vector<Json>> _all_server_tools(MCPSession session, std::string server_name);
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

// ---- the bridge's parts (exposed for tests) ---------------------------------------------

// The standard error kinds of a bad input: a value of the wrong kind, a value with bad content.
struct TypeError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
struct ValueError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

inline constexpr std::size_t MCP_RATIONALE_MAX_LENGTH = 160;
inline constexpr std::size_t _INVOCATION_DISPLAY_LIMIT = 4000;
// Vendors refuse longer function names.
inline constexpr std::size_t _MAX_MODEL_TOOL_NAME = 64;

// The time limit of one server call, MCP_TIMEOUT_SECONDS unless a test lowers it.
double& _mcp_call_timeout_seconds();
// Whether `name` is a built-in tool (the adapters' tool table).
bool _is_builtin_tool_name(std::string_view name);

// The JSON texts the bridge writes (through the JSON layer's writer).
enum class JsonTextForm {
  CANONICAL,  // keys sorted by code point at every level, "," and ":", non-ASCII raw;
              // non-finite numbers refused (platform::json::WriteError)
  DISPLAY,    // member order, ", " and ": ", non-ASCII raw, text fallback
  STRICT,     // non-finite numbers and values without a JSON form refused (WriteError)
};
std::string _json_text(const Json& value, JsonTextForm form);
// Equality as values: maps compare whatever their key order.
bool _json_value_equal(const Json& a, const Json& b);

// definition records
Json _definition_record(const Json& tool);
Json _raw_tool_definition(const Json& tool);
Async<Json> _load_server_definitions(Json requested, ToolPages pages, std::string server_name);
Async<Json> _load_server_definitions(Json requested, MCPSession session, std::string server_name);

// the loaded-tool map of the current request: null outside a scope
Json current_loaded_dravitch();
// Replaces the current request's map with `map` (a load's publication).
void _publish_loaded_dravitch(Json map);

// loading
Async<Json> load_selected_mcp_tool(Json server_name, Json tool_name);
Async<Json> _find_server_tool(ToolPages pages, std::string server_name, std::string tool_name);
Async<Json> _find_server_tool(MCPSession session, std::string server_name, std::string tool_name);
Async<void> _verify_loaded_schema(ToolPages pages, Json loaded, std::string server_name,
                                  std::string tool_name);
Async<void> _verify_loaded_schema(MCPSession session, Json loaded, std::string server_name,
                                  std::string tool_name);
Async<Json> ulbrisca_definitions(Json registry, std::vector<std::string> aliases,
                                 SessionLoader load_session);
Json _requested_tools(const Json& registry, const std::vector<std::string>& aliases);
Json _group_requested_tools(const Json& requested);

// schemas and declarations
void _validate_input_schema(const Json& schema, const std::string& server_name,
                            const std::string& tool_name);
Json _complete_tool_definition(const Json& tool, const std::string& server_name,
                               const std::string& tool_name, const std::string& alias);
Json _provider_schema(const std::string& alias, const Json& metadata, const Json& definition,
                      std::string_view provider);
Json _provider_arguments_schema(const Json& input_schema);
const Json& _mcp_rationale_schema();

// invocation
std::string _validate_mcp_rationale(const Json& rationale);
std::pair<std::string, std::string> _tool_identity(const std::string& alias, const Json& loaded,
                                                   const Json& metadata);
Json _validate_registry_identity(const std::string& alias, const Json& loaded,
                                 const Json& metadata, const std::string& server_name,
                                 const std::string& tool_name);
bool _registry_matches_identity(const Json& metadata, const std::string& server_name,
                                const std::string& tool_name);
LinkedError _invocation_error(std::string_view server_name, std::string_view tool_name,
                              std::string_view detail, std::exception_ptr cause = nullptr);

// authorisation: nullopt when the call may run, else the denial text
Async<std::optional<std::string>> _authorize_mcp_invocation(Cuvlandre& state, Json metadata,
                                                            Json arguments,
                                                            std::string rationale);
McpInvocation _mcp_invocation_signature(const std::string& server_name,
                                        const std::string& tool_name, const Json& arguments);

// redaction, approval text, log line
std::string _sanitize_secret_text(std::string_view text);
Json _sanitize_invocation_value(const Json& value, std::string_view key = "");
std::string _bounded_rationale_display(std::string_view rationale);
std::string format_mcp_invocation(const std::string& server_name, const std::string& tool_name,
                                  const Json& arguments, const std::string& rationale = "");
// The debugging notation of the log line: 'text', True, None, [..], {'k': v}.
std::string _literal_form(const Json& value);
std::string _mcp_tool_call_line(const std::string& server_name, const std::string& tool_name,
                                const Json& arguments);
void _log_mcp_tool_call(const std::string& server_name, const std::string& tool_name,
                        const Json& arguments);

// result text
struct TextBlocks {
  std::vector<std::string> texts;
  bool malformed = false;
};
std::string _tool_result_text(const Json& result, const std::string& server_name,
                              const std::string& tool_name);
TextBlocks _extract_text_blocks(const Json& content);
std::string _format_text_blocks(const std::vector<std::string>& text_blocks, bool malformed_text,
                                const std::string& server_name, const std::string& tool_name,
                                bool is_error);
std::string _format_result_message(const std::string& text, const std::string& server_name,
                                   const std::string& tool_name, bool is_error);

}  // namespace zelpar::ai
