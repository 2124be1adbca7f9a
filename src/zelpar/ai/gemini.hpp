// The Gemini adapter: turns a prompt, the canonical history, the offered tools and a response
// format (all in `params`) into Gemini generate-content requests through the Gemini relay, and
// runs the model's tool loop to an answer.
//
// What callers may rely on:
//  - Result: (answers, usage). answers holds at most one element: the reply text (null when
//    the reply held none), the argument map of a valid final answer, or nothing when the tool
//    loop ran out of iterations. usage is the relay's billing record for a single call and
//    the sums {"input_tokens", "output_tokens", "cost"} for a tool loop; a reply without a
//    billing record counts as zero (with a warning in the log).
//  - Of `params` only "response_format" (a response format's record-type name), "tools",
//    "google_search", "google_url_context", "messages" and "system_prompt" are read; the
//    caller's map is never changed.
//  - Errors of the ZelparError family pass unchanged; any other error comes out as a
//    ZelparError "Problem using Gemini: <message>" with the error as its cause (a relay failure
//    inside the tool loop as "Problem using Gemini: Gemini API call failed during tool loop:
//    ..."). Cancellation passes untouched.
//  - Every function call the model makes is answered in the next request; errors meant for
//    the model come back to it as function responses. MCP schemas Gemini cannot take are
//    refused with an error naming the tool, the feature and where it sits, never dropped;
//    only a boolean "additionalProperties" is left out (the bridge and the server still
//    check the arguments against the server's schema).
//  - Requests, contents and parts are plain JSON in the Gemini API's snake_case shapes:
//    Content {"role", "parts"}, Part {"text"} / {"function_call": {"name", "args"}} /
//    {"function_response": {"name", "response"}}; reply parts are sent back as received.
//  - Log lines go to the "zelpar.ai.gemini" logger.
#pragma once

#include "platform/records/records.hpp"
#include "zelpar/crundel.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelpar::ai {

using AdapterResult = std::pair<Json, Json>;  // (answers, usage)

// `params` is the caller's request-parameter map or null; `proxy_timeout` is in seconds.
Async<AdapterResult> call_gemini_llm(
    LlmModel model, std::string prompt, Json params = nullptr,
    std::optional<double> proxy_timeout = std::nullopt,
    MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

namespace gemini {

inline constexpr int _MAX_INVALID_RESPONSES = 3;

// Nesting levels of an MCP schema (counted from the declaration's "parameters", one per
// property, item schema or nested value) that the conversion accepts.
inline constexpr int _MAX_SCHEMA_DEPTH = 64;

inline constexpr std::array<std::string_view, 18> _GEMINI_SCHEMA_KEYWORDS{
    "type",     "description", "properties",    "required",      "items",     "enum",
    "format",   "nullable",    "minimum",       "maximum",       "minLength", "maxLength",
    "minItems", "maxItems",    "minProperties", "maxProperties", "pattern",   "propertyOrdering"};
inline constexpr std::array<std::string_view, 7> _GEMINI_SCHEMA_TYPES{
    "object", "array", "string", "number", "integer", "boolean", "null"};
inline constexpr std::array<std::string_view, 6> _IGNORED_SCHEMA_ANNOTATIONS{
    "$schema", "$id", "title", "default", "examples", "example"};

// Options: {"response_format", "tool_names", "google_search", "google_url_context",
// "messages", "system_instruction"}, built per call from the caller's parameters.
Async<AdapterResult> _call_gemini_text_out(LlmModel model, std::string prompt, Json options,
                                           std::optional<double> proxy_timeout = std::nullopt);
Async<AdapterResult> _call_gemini_tools(
    LlmModel model, std::string prompt, Json options,
    std::optional<double> proxy_timeout = std::nullopt,
    MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

// (contents, system instruction): the history without its system messages as Content
// records, and the system texts (then options "system_instruction") joined by blank lines,
// or nothing when that is empty.
std::pair<Json, std::optional<std::string>> _prepare_gemini_history(const Json& options,
                                                                    const std::string& prompt);
// A new list: `history` (null counts as empty) followed by one Content of role and parts.
// The list passed in is taken by value, so a caller's list is never changed (and one that
// moves its own list in pays no copy).
Json extend_message_history(Json history, std::string role, Json parts);

// The model's Gemini settings as a generation configuration (a new map).
Json _gen_model_config(LlmModel model);
// The model id to request: the boost model's while the current issue asks for a boost.
std::string _apply_thinking_boost(LlmModel model);

// The final-answer declaration (with a response format), the enabled built-in declarations
// in table order, then the converted MCP declarations; all without the top-level keys Gemini
// refuses. Throws std::invalid_argument when an MCP schema cannot be declared.
Json _gemini_tool_declarations(const std::vector<std::string>& enabled_tools,
                               const std::vector<Json>& mcp_schemas,
                               const platform::records::RecordType* response_format);
Json sanitize_function_schemas(const Json& schemas);
Json _adapt_mcp_function_schema(const Json& schema);
Json _adapt_mcp_schema_node(const Json& schema, const std::string& tool_name,
                            const std::string& path, int depth = 0);
Json _adapt_nested_schema(const std::string& keyword, const Json& value,
                          const std::string& tool_name, const std::string& path, int depth = 0);

// One reply's function calls, run in order: the reply's parts as received, one function
// response per call handled, and a valid final answer (or null).
struct GeminiToolBatch {
  Json model_parts = Json::array();
  Json tool_responses = Json::array();
  Json final_answer = nullptr;
};
Async<GeminiToolBatch> _invoke_tool_calls(
    Json response, std::vector<std::string> enabled_tools,
    const platform::records::RecordType* response_format = nullptr,
    MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

// {"function_response": {"name": name, "response": payload}}.
Json _function_response_part(const std::string& name, Json payload);

// The reply's text: the first candidate's text parts (thoughts left out) joined, or null when
// it has none.
Json _response_text(const Json& response);

}  // namespace gemini

}  // namespace zelpar::ai
