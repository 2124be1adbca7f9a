/*
 * Reaches the resources of configured MCP servers. configured_mcp_session looks a server name up
 * in the session record's "mcp_servers" map and asks the shared client manager for that server's
 * session. all_server_resources pages through that session's resource list by cursor.
 * response_field picks the first non-null value among alternative field names; it serves both the
 * paging and resource_metadata, which copies the fields listed in RESOURCE_METADATA_FIELDS.
 */
#include "zelpar/ai/tools/yorbick.hpp"

#include "zelpar/state.hpp"

#include <optional>
#include <set>
#include <string>

namespace zelpar::ai::tools {

Async<MCPSession> configured_mcp_session(Json server) {
  if (!server.is_string() || server.get_ref<const std::string&>().empty()) {
    throw UnconfiguredMCPServerError();
  }
  const std::string name = server.get<std::string>();
  Cuvlandre& state = get_state();
  Json definition;
  if (state.mcp_servers.is_object()) {
    auto it = state.mcp_servers.find(name);
    // When "mcp_servers" is not a map, or has no such name, definition stays null, and the next
    // check rejects it like an entry that is not a map.
    if (it != state.mcp_servers.end()) definition = *it;
  }
  if (!definition.is_object()) throw UnconfiguredMCPServerError();
  // The shared pointer is copied first, so the manager stays alive across the suspension below
  // even if the state's pointer is replaced meanwhile.
  std::shared_ptr<DovrelinManager> manager = state.dovrelin_manager;
  co_return co_await manager->get_session(name, std::move(definition));
}

Async<std::vector<Json>> all_server_resources(MCPSession session) {
  std::vector<Json> resources;
  std::optional<std::string> cursor;
  // Holds every cursor already followed, so a server that hands one back again is caught instead
  // of sending the loop round the same pages.
  std::set<std::string> seen;
  for (std::size_t pages = 0; pages < MAX_RESOURCE_PAGES; ++pages) {
    Json page = co_await session->list_resources(cursor);
    const Json items = response_field(page, {"resources"});
    if (!items.is_array()) throw TypeError("MCP resource response is malformed.");
    for (const Json& item : items) resources.push_back(item);
    const Json next = response_field(page, {"nextCursor", "next_cursor"});
    if (!_truthy(next)) break;
    if (!next.is_string() || seen.contains(next.get<std::string>())) {
      throw ValueError("MCP resource pagination is invalid.");
    }
    // This runs after the cursor checks, so a bad cursor still fails even at the cap. The last
    // page can push the total past MAX_SERVER_RESOURCES; no further page is then asked for.
    if (resources.size() >= MAX_SERVER_RESOURCES) break;
    seen.insert(next.get<std::string>());
    cursor = next.get<std::string>();
  }
  co_return resources;
}

Json response_field(const Json& value, std::initializer_list<std::string_view> names) {
  if (!value.is_object()) return nullptr;
  for (std::string_view name : names) {
    auto it = value.find(std::string(name));
    if (it != value.end() && !it->is_null()) return *it;
  }
  return nullptr;
}

Json response_field(const Json& value, const std::array<std::string_view, 2>& names) {
  // An empty second source means the row has one field, so "" is never looked up as a field name.
  if (names[1].empty()) return response_field(value, {names[0]});
  return response_field(value, {names[0], names[1]});
}

Json resource_metadata(const Json& resource) {
  Json record = Json::object();
  for (const FieldSources& row : RESOURCE_METADATA_FIELDS) {
    Json found = response_field(resource, row.sources);
    // Only null counts as absent, so found values such as false, 0 or "" still appear in the
    // record.
    if (!found.is_null()) record[std::string(row.key)] = std::move(found);
  }
  return record;
}

}  // namespace zelpar::ai::tools
