// The OpenAI adapter: turns a prompt, the canonical history, the offered tools and a response
// format (all in `params`) into OpenAI requests of the "input" form (the Responses API)
// through the OpenAI relay, and runs the model's tool loop to an answer. It is the twin of
// the multi-vendor adapter (generic.hpp) and keeps its contract:
//  - Result: (answers, usage). answers holds at most one element: the reply text (its
//    "output_text" parts joined, "" when there are none), the argument map of a valid final
//    answer, or nothing when the tool loop ran out of iterations. usage is the relay's billing
//    record for a plain call and the sums {"input_tokens", "output_tokens", "cost"} for a
//    tool loop; a reply without a billing record counts as zero (with a warning in the log).
//  - Of `params` only "response_format", "tools" and "messages" are read; the caller's map is
//    never changed. The history travels as "input" messages {"role", "content"}.
//  - The request carries "model" and the model's OpenAI settings ("temperature", "reasoning":
//    {"effort"}, "text": {"verbosity"}, "service_tier"); in the tool loop also "tools"
//    (function tools in the flat Responses shape: the final-answer tool first, then the
//    enabled built-in tools, then the MCP tools; "strict" false unless a definition says
//    otherwise) and "tool_choice" "auto".
//  - Every function call is answered in the next request by a "function_call_output" item
//    (text; a non-text tool result as its JSON), after the reply's own output items, which go
//    back as received (null entries left out) so that reasoning items stay with their calls.
//  - Errors pass through unchanged, as in the multi-vendor adapter. Log lines go to the root
//    logger.
#pragma once

#include "platform/records/records.hpp"
#include "zelpar/crundel.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelpar::ai {

using AdapterResult = std::pair<Json, Json>;  // (answers, usage)

// `params` is the caller's request-parameter map or null; `proxy_timeout` is in seconds.
Async<AdapterResult> call_openai_llm(
    LlmModel model, std::string prompt, Json params = nullptr,
    std::optional<double> proxy_timeout = std::nullopt,
    MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

namespace openai {

inline constexpr int _MAX_INVALID_RESPONSES = 3;

Async<AdapterResult> _call_openai(LlmModel model, std::string prompt,
                                  const platform::records::RecordType* response_format = nullptr,
                                  std::optional<std::vector<std::string>> tools = std::nullopt,
                                  Json messages = nullptr,
                                  std::optional<double> proxy_timeout = std::nullopt,
                                  MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

// The input items for the next request (the reply's output items, then one
// "function_call_output" per answered call) and the final answer, or null.
struct OpenAIToolBatch {
  Json input_items = Json::array();
  Json final_answer = nullptr;
};
Async<OpenAIToolBatch> _invoke_tool_calls(
    Json response, std::vector<std::string> enabled_tools,
    const platform::records::RecordType* response_format = nullptr,
    MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

// Writes the model's id and OpenAI settings into `params` (in place) and returns it.
Json& _set_model_params(LlmModel model, Json& params);
Json _set_model_params(LlmModel model);
// As the multi-vendor adapter's: the boost model while the issue asks for one.
LlmModel _apply_thinking_boost(LlmModel model, Json& params);

Json _openai_tool_schemas(const std::vector<std::string>& enabled_tools,
                          const std::vector<Json>& mcp_schemas,
                          const platform::records::RecordType* response_format);
// A chat-completions tool definition in the flat Responses shape; a flat one is kept.
Json _function_tool(const Json& definition);

// The reply's "output" items (an empty list when it has none).
Json _output_items(const Json& response);
// Its "function_call" items.
Json _function_calls(const Json& response);
// The "output_text" parts of its "message" items, joined ("" when none).
Json _output_text(const Json& response);

}  // namespace openai

}  // namespace zelpar::ai
