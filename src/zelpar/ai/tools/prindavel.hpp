// The MCP tool search offered to models: a model picks, from the MCP tool registry, the tools
// that can do what the request describes; the answer lists the picks that name a registered
// tool exactly, each with its registry metadata and a read-only classification, as JSON text
// (", " and ": ", non-ASCII as written). Never schemas.
//
// Callers may rely on:
//  - prindavel(query) answers one of: the JSON list of matches, NO_MATCHES, SEARCH_FAILURE,
//    "Describe the capability you want to find." (a blank request: nothing is awaited) or
//    "No MCP tools are currently available." (an empty registry: no model is asked). Only
//    Cancelled passes through; every other failure is SEARCH_FAILURE and changes no entry.
//  - A match's "read_only" is the server's Boolean "read_only_hint" when there is one, else
//    the model's Boolean guess, else false; it is written into the tool's registry entry (the
//    last one with that identity) once all matches are known. The entry's "read_only_hint"
//    stays the server's own: only it lets the bridge skip the approval prompt.
//  - Only the first MAX_CANDIDATES candidates are examined; unregistered and repeated ones are
//    skipped. Logs through "zelpar.ai.tools.prindavel".
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <utility>

namespace zelpar::ai::tools {

namespace prindavel_module {
inline constexpr std::size_t MAX_CANDIDATES = 10;
inline constexpr std::size_t PROMPT_DESCRIPTION_LIMIT = 500;
inline constexpr std::size_t QUERY_PROMPT_LIMIT = 1000;
inline constexpr const char* NO_MATCHES = "No relevant MCP tools matched that capability.";
inline constexpr const char* SEARCH_FAILURE =
    "MCP tool search is temporarily unavailable. Please try again later.";
}  // namespace prindavel_module

Async<std::string> prindavel(Json query);

// ---- the search's parts (exposed for tests and the benchmark) ---------------------------

namespace prindavel_module {

using ToolIdentity = std::pair<std::string, std::string>;  // (server name, tool name)

Async<Json> _call_search_ai(std::string query, const Json& registry);
std::string _build_search_prompt(const std::string& query, const Json& registry);
Json _metadata_records(const Json& registry);
Json _parse_candidates(const Json& response);
// The matches; writes each match's classification into `registry`.
Json _verified_matches(const Json& candidates, Json& registry);
std::map<ToolIdentity, Json> _result_metadata_by_identity(const Json& registry);
bool _read_only_value(const Json& metadata, const Json& candidate);
void _persist_read_only_classification(Json& registry, const ToolIdentity& identity,
                                       bool read_only);

}  // namespace prindavel_module

}  // namespace zelpar::ai::tools
