// The one entry to a language model: zandrop() walks a fail-over list of models and returns
// the answers of the first one that succeeds.
//
// What callers may rely on:
//  - The result is the adapter's answer list, never empty: element 0 is the answer (its text,
//    or for a request with "response_format" the decoded record, already checked against
//    that format). An adapter that returns no answer has failed like any other.
//  - `params` is taken by value: the caller's map and its "tools" list are never changed.
//    "response_format" holds the response format's record-type name (resolve_response_format
//    in vintrosk.hpp turns it into the record type); the adapters read it the same way.
//  - Per call: a fresh scope of loaded MCP tools (restored when the call ends, however it
//    ends), one token refresh, then per model: the headroom check, one attempt (with one
//    retry after a payment-required reply and a successful top-up), the format check.
//  - After a failed model only the files that model's tools changed are restored (nothing
//    when none were), the failure is logged and the fail-over event sent; after every model
//    failed, what the whole call changed is restored and the last model's error is raised
//    again (a relay time-out stays ZelparTimeoutError).
//  - Cancelled, ZelparAbortChat and InsufficientBalanceError pass through at once: no
//    restore, no log line, no event, no further model.
//  - Log lines go to the root logger. Runs on the event loop; concurrent calls keep their
//    tool state apart (task-local values).
#pragma once

#include "zelpar/ai/gemini.hpp"
#include "zelpar/crundel.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelpar::ai {

// A balance top-up after a payment-required reply did not succeed: the whole model call ends.
class InsufficientBalanceError : public ZelparError {
 public:
  using ZelparError::ZelparError;
};

// The MCP discovery tools a call that allows MCP tools offers, in this order.
inline constexpr std::array<std::string_view, 4> MCP_DISCOVERY_TOOLS = {
    "prindavel", "goravine", "ulbrisca", "xandrel"};

// The optional arguments of zandrop; callers set the ones they need by name.
struct ZandropOptions {
  // Relay time-out of each request in seconds; none lets the relay client choose.
  std::optional<double> proxy_timeout = std::nullopt;
  // Sends every model through the multi-vendor adapter.
  bool use_generic = false;
  // Lets the model use MCP tools: the discovery tools join a "tools" list the request has.
  bool enable_dravitch = false;
  MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY;
};

// Arguments are taken by value, so the awaitable may be started after the caller's
// temporaries are gone.
Async<Json> zandrop(std::vector<LlmModel> models, std::string prompt, Json params = nullptr,
                    ZandropOptions options = {});

// The body zandrop runs inside its MCP tool scope.
Async<Json> _zandrop(std::vector<LlmModel> models, std::string prompt, Json params,
                     ZandropOptions options);

// Appends the discovery tools to params["tools"] (first occurrence of every name kept); a
// request without a tool list gets none.
void _enable_mcp_tool_loader(Json& params);

// `prompt` when params["messages"] already ends with {"role": "user", "content": prompt}.
std::optional<std::string> _history_current_prompt(const Json& params, const std::string& prompt);

// One attempt of one model, with one retry after a payment-required reply and a successful
// top-up. The top-up failing raises InsufficientBalanceError (cause: the first error).
Async<AdapterResult> _invoke_with_retry(LlmModel model, std::string prompt, Json params,
                                        bool use_generic,
                                        std::optional<double> proxy_timeout = std::nullopt,
                                        MCPAccessPolicy mcp_access_policy =
                                            MCPAccessPolicy::READ_ONLY);

// True when an error linked from `exc` (itself, its causes and contexts) is an HTTP reply
// with status 402. Never throws.
bool _exception_is_402(const std::exception_ptr& exc) noexcept;

// ensure_balance()'s answer, or false when it raised an ordinary error.
Async<bool> _attempt_top_up();

// Picks the adapter for the model's family (every model when use_generic), prepares the
// prompt for its vendor unless the history already ends with it, and awaits the adapter.
// A family outside LlmFamily raises std::invalid_argument "Unsupported LLM family: …".
Async<AdapterResult> _invoke_llm(LlmModel model, std::string prompt, Json params,
                                 bool use_generic,
                                 std::optional<double> proxy_timeout = std::nullopt,
                                 MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

// Checks answer 0 against params["response_format"] when both are there; a failure is
// logged and raised (platform::records::ValidationError).
void _validate_response_format_if_requested(const Json& response_array, const Json& params);

// ---- the dispatch table ------------------------------------------------------------------

using Adapter = std::function<Async<AdapterResult>(
    LlmModel model, std::string prompt, Json params, std::optional<double> proxy_timeout,
    MCPAccessPolicy mcp_access_policy)>;

// The adapters _invoke_llm calls: the vendor adapters, unless a test put its own in.
struct AdapterTable {
  Adapter call_openai_llm;
  Adapter call_gemini_llm;
  Adapter call_generic_llm;
};
// The table in force (event loop only). Assign to replace entries; keep a copy to restore.
AdapterTable& _adapter_table();

}  // namespace zelpar::ai
