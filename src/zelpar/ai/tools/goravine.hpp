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
#include <unordered_map>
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

// The servers that yielded a list in this search, in the configuration's order; their lists
// are the cache's entries.
using ResourceCatalogs = std::vector<std::string>;
// (server name, its cached list), read from the cache in a step that does not wait: valid
// until the caller next waits.
using CatalogLists = std::vector<std::pair<std::string, const Json*>>;

Async<ResourceCatalogs> _load_resource_catalogs();
Async<Json> _load_server_catalog(std::string server_name);
Json _resource_records(const std::string& server_name, const std::vector<Json>& resources);
void _add_descriptive_fields(Json& record, const Json& metadata);
CatalogLists _catalog_lists(const ResourceCatalogs& catalogs);
std::size_t _record_count(const CatalogLists& lists);
// The JSON text of every record, the servers in catalogue order: the prompt's catalogue.
std::string _metadata_text(const CatalogLists& lists);
Async<Json> _call_search_ai(std::string query, std::string metadata_text);
std::string _build_search_prompt(const std::string& query, const std::string& metadata_text);
Json _parse_candidates(const Json& response);
Json _verified_matches(const Json& candidates, const CatalogLists& lists);
// (server name, URI) as one key -> the record it names.
using AvailableResources = std::unordered_map<std::string, const Json*>;
std::string _resource_key(const std::string& server_name, const std::string& uri);
Json _matches_from_available(const Json& candidates, const AvailableResources& available);

}  // namespace goravine_module

}  // namespace zelpar::ai::tools
