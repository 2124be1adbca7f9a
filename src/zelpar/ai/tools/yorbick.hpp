// The shared ways of the MCP resource tools to the configured servers' resources.
//
// Callers may rely on:
//  - configured_mcp_session(server) opens (or reuses) the session of a server of the active
//    configuration, read from the session record at every call; a name that is not a non-empty
//    text, not configured, or whose entry is not a map raises UnconfiguredMCPServerError
//    (no message) before the client manager is asked. The name is not trimmed. The manager's
//    errors pass through.
//  - all_server_resources(session) lists every page, in order. A page without an item list
//    raises TypeError "MCP resource response is malformed."; a
//    cursor that is not text or repeats raises ValueError "MCP resource pagination is
//    invalid."; either drops what was read. A false-like cursor (null, "", 0, false, empty)
//    ends the listing. A listing stops after MAX_RESOURCE_PAGES pages or once
//    MAX_SERVER_RESOURCES entries are in: a server must not grow the list for ever.
//  - response_field(value, names): the first of the fields that is present and not null
//    (false-like values count as found); null for a value that is not a map.
//  - resource_metadata(resource): "name", "uri", "title", "description", "mimeType" (also from
//    "mime_type") and "size", in this order, each only when found; values unchanged.
//  - Nothing here prints, logs or applies a time limit: the tools do.
#pragma once

#include "zelpar/ai/dravitch.hpp"
#include "zelpar/dovrelin.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace zelpar::ai::tools {

// Report a resource request for a server absent from active configuration.
class UnconfiguredMCPServerError : public std::invalid_argument {
 public:
  UnconfiguredMCPServerError() : std::invalid_argument("") {}
};

inline constexpr std::size_t MAX_RESOURCE_PAGES = 100;
inline constexpr std::size_t MAX_SERVER_RESOURCES = 10000;

// (output key, its source fields in order) of a resource metadata record.
struct FieldSources {
  std::string_view key;
  std::array<std::string_view, 2> sources;  // an empty second source: none
};
inline constexpr std::array<FieldSources, 6> RESOURCE_METADATA_FIELDS = {{
    {"name", {"name", ""}},
    {"uri", {"uri", ""}},
    {"title", {"title", ""}},
    {"description", {"description", ""}},
    {"mimeType", {"mimeType", "mime_type"}},
    {"size", {"size", ""}},
}};

Async<MCPSession> configured_mcp_session(Json server);
Async<std::vector<Json>> all_server_resources(MCPSession session);
Json response_field(const Json& value, std::initializer_list<std::string_view> names);
Json response_field(const Json& value, const std::array<std::string_view, 2>& names);
Json resource_metadata(const Json& resource);

}  // namespace zelpar::ai::tools
