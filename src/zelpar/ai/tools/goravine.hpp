// The MCP resource search offered to models: the resources of every configured server are
// listed (each server's list kept in the session record's mcp_resource_cache), a model picks
// the relevant ones from their metadata, and the answer lists the picks that name a listed
// resource exactly, as JSON text (", " and ": ", non-ASCII as written).
//
// Callers may rely on:
//  - goravine(query) answers one of: the JSON list of matched resource records, NO_MATCHES,
//    SEARCH_FAILURE, "Describe the resource you want to find." (a blank request: nothing is
//    listed or asked) or "No MCP resources are currently available." (no record from any
//    server: no model is asked). Only Cancelled passes through.
//  - Servers are listed one after the other, each listing (all pages) bounded by the MCP time
//    limit. A server that fails is left out, not cached, and asked again next time; a cached
//    server (an empty list too) is never asked again until its entry is dropped.
//  - A record holds "server_name", "uri" (a non-empty text of at most MAX_URI_LENGTH
//    characters, else there is no record), the texts "name", "title", "description",
//    "mimeType" cut to PROMPT_FIELD_LIMIT characters, and a numeric, non-Boolean "size".
//  - At most MAX_CANDIDATES matches, in the model's order, repeats skipped; names compare
//    exactly. Logs through "zelpar.ai.tools.goravine".
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zelpar::ai::tools {

namespace goravine_module {
inline constexpr std::size_t MAX_CANDIDATES = 10;
inline constexpr std::size_t PROMPT_FIELD_LIMIT = 500;
inline constexpr std::size_t MAX_URI_LENGTH = 2000;
inline constexpr std::size_t QUERY_PROMPT_LIMIT = 1000;
inline constexpr const char* NO_MATCHES = "No relevant MCP resources matched that request.";
inline constexpr const char* SEARCH_FAILURE =
    "MCP resource search is temporarily unavailable. Please try again later.";
}  // namespace goravine_module

Async<std::string> goravine(Json query);

// ---- the search's parts (exposed for tests and the benchmark) ---------------------------

namespace goravine_module {

// Server name -> its list of resource records, in the configuration's order.
using ResourceCatalogs = std::vector<std::pair<std::string, Json>>;

Async<ResourceCatalogs> _load_resource_catalogs();
Async<Json> _load_server_catalog(std::string server_name);
Json _resource_records(const std::string& server_name, const std::vector<Json>& resources);
void _add_descriptive_fields(Json& record, const Json& metadata);
Json _metadata_records(const ResourceCatalogs& catalogs);
Async<Json> _call_search_ai(std::string query, const Json& metadata);
std::string _build_search_prompt(const std::string& query, const Json& metadata);
Json _parse_candidates(const Json& response);
Json _verified_matches(const Json& candidates, const ResourceCatalogs& catalogs);
Json _matches_from_available(const Json& candidates,
                             const std::map<std::pair<std::string, std::string>, Json>& available);

}  // namespace goravine_module

}  // namespace zelpar::ai::tools
