// The multi-vendor adapter: turns a prompt, the canonical history, the offered tools and a
// response format (all in `params`) into chat-completions requests through the multi-vendor
// relay, for every family without an adapter of its own, and runs the model's tool loop to an
// answer.
//
// What callers may rely on:
//  - Result: (answers, usage). answers holds at most one element: the reply text (which may be
//    null), the argument map of a valid final answer, or nothing when the tool loop ran out of
//    iterations. usage is the relay's billing record for a plain call, and the sums
//    {"input_tokens", "output_tokens", "cost"} for a tool loop. A reply without a billing
//    record counts as zero (with a warning in the log) instead of failing the answer.
//  - Of `params` only "response_format" (a response format's record-type name), "tools" (tool
//    names) and "messages" (canonical history) are read; the caller's map is never changed.
//  - Every tool call the model makes is answered in the next request; errors meant for the
//    model come back to it as tool results. Only ZelparToolCallRepeatError, ZelparAbortChat,
//    ZelparMarquelinError, ZelparInvalidResponseError, cancellation and relay failures leave.
//  - Log lines go to the root logger.
//
// Also here, for the other adapters: the tool tables the adapters offer and run (the built-in
// tables unless a test installs its own), the billing sums, the single tool call of the
// chat-completions shapes, the running of a tool by name, the reading of the caller's
// parameters and of the thinking-boost flag, and the rendering of tool names.
#pragma once

#include "platform/records/records.hpp"
#include "zelpar/ai/mordisk.hpp"
#include "zelpar/ai/tools/tools.hpp"
#include "zelpar/crundel.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <spdlog/fwd.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelpar::ai {

using AdapterResult = std::pair<Json, Json>;  // (answers, usage)

// `params` is the caller's request-parameter map or null; `proxy_timeout` is in seconds.
Async<AdapterResult> call_generic_llm(
    LlmModel model, std::string prompt, Json params = nullptr,
    std::optional<double> proxy_timeout = std::nullopt,
    MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

// ---- shared by the adapters ------------------------------------------------------------

// The tool tables the adapters read: TOOL_MAPPING, TOOL_SCHEMAS (Gemini declarations) and
// GENERIC_TOOL_SCHEMAS (chat-completions definitions) of the tools package by default.
struct AdapterToolTables {
  const tools::ToolMapping* tool_mapping;
  const Json* tool_schemas;
  const Json* generic_tool_schemas;
};
// The tables in force (event loop only). Tests assign their own and restore a kept copy.
AdapterToolTables& _adapter_tool_tables();

// The relay clients the adapters send through: zorvil, sarvik and rendolf, unless a test put
// its own in (a thousand-iteration tool loop resends its growing conversation each time,
// which takes far too long over loopback for a test). The request is lent for the call: the
// relay clients take their own copy, so the adapters need not copy a long history for it.
struct AdapterRelays {
  std::function<Async<std::pair<Json, Json>>(const Json& params,
                                             std::optional<double> proxy_timeout,
                                             std::optional<std::string> llm_model_name)>
      zorvil;
  std::function<Async<Json>(LlmFamily llm_family, const Json& call_params,
                            std::optional<double> proxy_timeout,
                            std::optional<std::string> llm_model_name)>
      sarvik;
  std::function<Async<Json>(const Json& call_params, std::optional<double> proxy_timeout,
                            std::optional<std::string> llm_model_name)>
      rendolf;
};
// The relays in force (event loop only). Assign to replace entries; keep a copy to restore.
AdapterRelays& _adapter_relays();

// ---- the module's own operations (the shared ones first) --------------------------------

namespace generic {

inline constexpr int _MAX_INVALID_RESPONSES = 3;

// The record type named by a request's "response_format", or null when there is none.
const platform::records::RecordType* _response_format_of(const Json& value);

// The usage sums of one tool loop.
struct UsageTotals {
  Json input_tokens = 0;
  Json output_tokens = 0;
  Json cost = 0;
  Json to_json() const;
};
// Adds one reply's billing record to `totals`. A missing record or field counts as zero and
// is logged as a warning naming `relay`.
void _add_billing(UsageTotals& totals, const Json& billing, std::string_view relay);
// The usage of a single request: the billing record as received, or zeros (with a warning)
// when the relay sent none.
Json _single_usage(const Json& billing, std::string_view relay);

// The tool names as the model sees them in refusals: ['a', 'b'] ("[]" when empty).
std::string _render_tool_names(const std::vector<std::string>& names);

// True when a model's vendor setting is present and one of its enumeration's members.
template <class E>
bool _is_member(std::optional<E> setting) {
  if (!setting) return false;
  for (E member : members<E>()) {
    if (member == *setting) return true;
  }
  return false;
}

// A tool name as the texts for the model and the log write it (a missing one as None).
std::string _tool_name_text(const Json& name);
// True when `name` is a text among `enabled`.
bool _is_enabled_tool(const std::vector<std::string>& enabled, const Json& name);

// A chat-completions or Responses reply's "zelpar_billing" entry, or null.
Json _billing_of(const Json& reply);

// Whether the current issue asks for a thinking boost ("thinking_boost", false when absent),
// read afresh at each call.
bool _thinking_boost_requested();

// What the multi-vendor and OpenAI adapters read of the caller's `params` (null counting as
// empty): the response format, the tool names and the canonical history.
struct AdapterParams {
  const platform::records::RecordType* response_format = nullptr;
  std::optional<std::vector<std::string>> tools;
  Json messages = nullptr;
};
AdapterParams _adapter_params(const Json& params);

// Runs a built-in tool of the table in force, or an MCP tool ("mcp__" names) whose call
// record carries `mcp_access_policy`, through the runner: its result as the runner returned
// it (null counting as no output), or nullopt when no tool has that name. Raises what the
// runner raises.
Async<std::optional<Json>> _run_named_tool(std::string name, Json arguments,
                                           MCPAccessPolicy mcp_access_policy);

// Logs and raises ZelparInvalidResponseError "LLM made <limit> consecutive invalid responses".
[[noreturn]] void _raise_invalid_responses(spdlog::logger& log, int limit);

// The answer to a tool that ran and gave back nothing: every executed call gets a result.
inline constexpr std::string_view TOOL_NO_OUTPUT_TEXT = "Tool returned no output.";

// The runner's form of an MCP invocation: "invoke_mcp_tool" called with the record
// {"alias", "arguments", "rationale", "mcp_access_policy" (the policy's value)}.
ToolFunc _mcp_tool_func();

inline constexpr std::string_view MARQUELIN_REMINDER =
    "You **must** call the `marquelin` tool and return its output to complete your task.";

// ---- the multi-vendor request paths ----

Async<AdapterResult> _call_generic(LlmModel model, std::string prompt,
                                   const platform::records::RecordType* response_format = nullptr,
                                   std::optional<std::vector<std::string>> tools = std::nullopt,
                                   Json messages = nullptr,
                                   std::optional<double> proxy_timeout = std::nullopt,
                                   MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

// The tool messages for the next request (the cleaned assistant message first, then one
// "tool" message per answered call) and the final answer, or null.
struct ToolCallBatch {
  Json tool_messages = Json::array();
  Json final_answer = nullptr;
};
Async<ToolCallBatch> _invoke_tool_calls(
    Json completion, std::vector<std::string> enabled_tools,
    const platform::records::RecordType* response_format = nullptr,
    MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

// One call of a tool by name with its arguments as JSON text (null counting as "{}"), as the
// chat-completions shapes carry them: a valid final answer (validated for `llm_family`), or
// the text for the model (a refusal, an error, or the tool's result, which stays as the
// runner returned it; "Tool returned no output." when that was nothing). Raises what leaves a
// batch, and std::invalid_argument for arguments that are not text.
struct ToolCallOutcome {
  bool is_final = false;
  Json final_answer = nullptr;
  Json tool_output = nullptr;
};
Async<ToolCallOutcome> _run_tool_call(Json tool_name, Json arguments_text,
                                      std::vector<std::string> enabled_tools,
                                      const platform::records::RecordType* response_format,
                                      MCPAccessPolicy mcp_access_policy,
                                      std::optional<LlmFamily> llm_family = std::nullopt);

// Writes the model's id and vendor settings into `params` (in place) and returns it.
Json& _set_model_params(LlmModel model, Json& params);
Json _set_model_params(LlmModel model);

// While the current issue asks for a thinking boost: rewrites `params` for the boost model
// and returns that model; otherwise returns `model` and leaves `params` alone.
LlmModel _apply_thinking_boost(LlmModel model, Json& params);

// The final-answer tool (with a response format), then the enabled built-in tools in table
// order, then the MCP definitions.
Json _generic_tool_schemas(const std::vector<std::string>& enabled_tools,
                           const std::vector<Json>& mcp_schemas,
                           const platform::records::RecordType* response_format);

// A copy of `message` without its null-valued entries. Throws on a message that is no map.
Json _clean_message(const Json& message);

// The first choice's message (a missing "choices" or "message" counting as empty). Throws
// std::out_of_range on an empty "choices" list, std::invalid_argument on a wrong kind.
Json _first_message(const Json& completion);
// Its "content" ("" when absent, null when null).
Json _output_text(const Json& completion);
// Its "refusal", or false.
Json _output_refused(const Json& completion);

}  // namespace generic

}  // namespace zelpar::ai
