/*
 * Runs one model call with fail-over. zandrop opens an MCP tool scope for the whole call and hands
 * over to _zandrop, which tries the given models in order until one returns a non-empty answer
 * that passes any requested response format. Each attempt goes through _invoke_with_retry: it
 * starts fresh tool-call and marquelin sessions, dispatches through _invoke_llm to the adapter for
 * the model's family, and on an HTTP 402 in the error chain tries one balance top-up and one
 * retry. A failed attempt's changes are reverted before the next model starts, and the whole
 * call's changes once more when every model fails.
 */
#include "zelpar/ai/zandrop.hpp"

#include "platform/http/http.hpp"
#include "platform/records/records.hpp"
#include "zelpar/ai/dravitch.hpp"
#include "zelpar/ai/generic.hpp"
#include "zelpar/ai/headroom.hpp"
#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/mordisk.hpp"
#include "zelpar/ai/openai.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/ai/wivdorin.hpp"
#include "zelpar/analytics.hpp"
#include "zelpar/balance.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/firebase.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"
#include "zelpar/vintrosk.hpp"

#include <spdlog/spdlog.h>

#include <stdexcept>
#include <utility>

namespace zelpar::ai {

namespace {

// Checks against the enumeration's declared members, so a number cast into LlmFamily that names
// none is told apart. _invoke_llm relies on this to reject such values.
bool _is_family_member(LlmFamily family) {
  for (LlmFamily member : members<LlmFamily>()) {
    if (member == family) return true;
  }
  return false;
}

// A family's name; a value outside the enumeration shows its number.
std::string _family_text(LlmFamily family) {
  if (_is_family_member(family)) return std::string(name_of(family));
  // Example: a value of 42 that names no member gives "LlmFamily(42)".
  return "LlmFamily(" + std::to_string(static_cast<int>(family)) + ")";
}

// The working copy of a call's parameters.
Json _working_copy(Json params) {
  // Null and an empty list or map all become an empty map, so later lookups of "tools" or
  // "response_format" work on a map. Any other non-map value, such as a text, a number or a
  // non-empty list, is refused.
  if (params.is_null() || params.empty()) return Json::object();
  if (!params.is_object()) {
    throw std::invalid_argument(std::string("Request parameters must be a string-keyed map, not ") +
                                params.type_name());
  }
  return params;
}

// Ends the MCP tool scope however the call ends.
struct McpToolScope {
  // The token from opening is handed back on destruction, so the scope ends whether the call
  // returns, throws or its coroutine is destroyed.
  McpToolScopeToken token = begin_mcp_tool_scope();
  McpToolScope() = default;
  McpToolScope(const McpToolScope&) = delete;
  McpToolScope& operator=(const McpToolScope&) = delete;
  ~McpToolScope() { end_mcp_tool_scope(token); }
};

}  // namespace

// ---- the entry and fail-over -------------------------------------------------------------

Async<Json> zandrop(std::vector<LlmModel> models, std::string prompt, Json params,
                    ZandropOptions options) {
  // The guard lives in this coroutine's frame, so the scope stays open across the whole awaited
  // fail-over loop below.
  McpToolScope scope;
  auto call = _zandrop(std::move(models), std::move(prompt), std::move(params), options);
  co_return co_await std::move(call);
}

Async<Json> _zandrop(std::vector<LlmModel> models, std::string prompt, Json params,
                     ZandropOptions options) {
  // Awaited once per call, before any model is tried.
  co_await ensure_valid_token();
  Json model_params = _working_copy(std::move(params));
  // Works on the working copy that every attempt shares, so the tool list is extended once per
  // call, not per model.
  if (options.enable_dravitch) _enable_mcp_tool_loader(model_params);
  std::exception_ptr last_exception;
  int failover_count = 0;
  const UserId user_id = get_state().auth.user_id;
  // What the whole call changed is restored once more when no model answers.
  const AttemptMark call_mark = begin_attempt();

  for (const LlmModel& model : models) {
    // A skipped model is not an attempt: nothing is reverted, logged or counted for it. If every
    // model is skipped, last_exception stays empty and the call ends with the runtime_error below.
    if (_should_skip_for_headroom(prompt, model)) continue;
    // Only what this attempt's tools change is undone when it fails: a plain revert to the
    // last checkpoint could undo an earlier goal's work or the developer's own edits.
    const AttemptMark mark = begin_attempt();
    std::exception_ptr failure;
    try {
      auto attempt = _invoke_with_retry(model, prompt, model_params, options.use_generic,
                                        options.proxy_timeout, options.mcp_access_policy);
      AdapterResult result = co_await std::move(attempt);
      Json& response_array = result.first;
      // No answer is no success: the next model gets its chance.
      if (!response_array.is_array() || response_array.empty()) {
        throw ZelparError("The model returned no answer.");
      }
      // A reply that fails the requested format throws here, inside the attempt, before the answer
      // is returned.
      _validate_response_format_if_requested(response_array, model_params);
      // Only the answer list goes back to the caller; the second element of the adapter result is
      // not used.
      co_return std::move(response_array);
    } catch (const ZelparAbortChat&) {
      // An abort or a balance failure leaves at once: the attempt is neither reverted nor counted,
      // and no later model is tried.
      throw;
    } catch (const InsufficientBalanceError&) {
      throw;
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    // Kept so that, when every model fails, the caller gets the last model's own error rather than
    // a generic one.
    last_exception = failure;
    // Restoring files is disk work: off the loop, and done before the next model starts. A
    // Ctrl+R meanwhile still lets it finish: the failed attempt's edits must not stay.
    auto restore_attempt = [&mark] { revert_attempt(mark); };
    co_await platform::runtime::to_thread_shielded(restore_attempt);
    spdlog::warn("LLM call with {} failed: {}", model.name(), error_message(failure));
    // Grows by one per failed model, so the third failure in a row is reported with 3; skipped
    // models leave it unchanged.
    ++failover_count;
    track_model_failover(user_id, std::string(model.name()), _family_text(model.family()),
                         failover_count);
  }

  spdlog::error("All configured LLM models failed.");
  track_all_models_fail(user_id);
  auto restore_call = [&call_mark] { revert_attempt(call_mark); };
  co_await platform::runtime::to_thread_shielded(restore_call);
  // The stored error is rethrown as it was, keeping its own type for the caller.
  if (last_exception) std::rethrow_exception(last_exception);
  throw std::runtime_error(
      "No LLM models were provided or all models failed without an explicit exception.");
}

// Keeps the first occurrence of each name, in order, then appends each MCP discovery tool not yet
// listed. Example: ["a", "a", "b"] becomes ["a", "b"] plus the discovery tools. Entries are
// compared as JSON values. A missing or null "tools" adds nothing, so a call without tools gets no
// discovery tools either.
void _enable_mcp_tool_loader(Json& params) {
  auto it = params.find("tools");
  if (it == params.end() || it->is_null()) return;
  if (!it->is_array()) {
    throw std::invalid_argument(std::string("\"tools\" must be a list of tool names, not ") +
                                it->type_name());
  }
  Json tools = Json::array();
  auto add = [&tools](const Json& name) {
    for (const Json& have : tools) {
      if (have == name) return;
    }
    tools.push_back(name);
  };
  for (const Json& name : *it) add(name);
  for (std::string_view name : MCP_DISCOVERY_TOOLS) add(Json(name));
  *it = std::move(tools);
}

// Returns the prompt only when the history's last message has the role "user" and content exactly
// equal to the prompt. Any other shape, such as content given as a list, gives nullopt, and the
// prompt is then sanitised.
std::optional<std::string> _history_current_prompt(const Json& params, const std::string& prompt) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("messages");
  if (it == params.end() || !it->is_array() || it->empty()) return std::nullopt;
  const Json& last = it->back();
  if (!last.is_object()) return std::nullopt;
  auto role = last.find("role");
  auto content = last.find("content");
  if (role == last.end() || content == last.end() || *role != "user" || *content != prompt) {
    return std::nullopt;
  }
  return prompt;
}

// ---- the attempt with top-up retry ------------------------------------------------------

Async<AdapterResult> _invoke_with_retry(LlmModel model, std::string prompt, Json params,
                                        bool use_generic, std::optional<double> proxy_timeout,
                                        MCPAccessPolicy mcp_access_policy) {
  spdlog::info("Attempting LLM call with model: {} ({})", model.name(),
               _family_text(model.family()));
  // Fresh sessions for each attempt, so bad-answer counts from an earlier model do not carry over.
  start_tool_call_session();
  start_marquelin_session();
  std::exception_ptr first;
  try {
    auto call = _invoke_llm(model, prompt, params, use_generic, proxy_timeout, mcp_access_policy);
    co_return co_await std::move(call);
  } catch (const std::exception&) {
    first = std::current_exception();
  }
  // Only a 402 somewhere in the error chain leads to a top-up; every other failure goes back to
  // _zandrop unchanged.
  if (!_exception_is_402(first)) std::rethrow_exception(first);

  spdlog::info("Detected HTTP 402 from LLM proxy: attempting top-up");
  auto top_up = _attempt_top_up();
  const bool topped_up = co_await std::move(top_up);
  if (!topped_up) {
    cout("\nInsufficient balance, unable to continue.", "red");
    track_low_balance(get_state().auth.user_id);
    spdlog::warn("Auto top-up failed; aborting due to insufficient balance");
    // The 402 failure travels along as context. _zandrop rethrows this error type, so no other
    // model is tried.
    throw InsufficientBalanceError("Insufficient balance, unable to continue.", first);
  }

  spdlog::info("Top-up succeeded; retrying LLM call once");
  // Reset again, so the retry starts from zero bad calls like a new attempt.
  start_tool_call_session();
  start_marquelin_session();
  try {
    auto call = _invoke_llm(std::move(model), std::move(prompt), std::move(params), use_generic,
                            proxy_timeout, mcp_access_policy);
    co_return co_await std::move(call);
  } catch (LinkedError& e) {
    // The retry ran while the first failure was being handled.
    if (!e.context && std::current_exception() != first) e.context = first;
    throw;
  }
}

// Walks the failure and the errors chained to it, rethrowing each one to see whether it is an HTTP
// StatusError with code 402; the callback returns true once one is. Any error from the walk itself
// is swallowed, so the function can keep its noexcept.
bool _exception_is_402(const std::exception_ptr& exc) noexcept {
  bool found = false;
  try {
    for_each_in_chain(exc, [&found](const std::exception_ptr& cur) {
      try {
        std::rethrow_exception(cur);
      } catch (const platform::http::StatusError& e) {
        found = e.status_code == 402;
      } catch (...) {
      }
      return found;
    });
  } catch (...) {
  }
  return found;
}

// A std::exception from the balance check counts as a failed top-up, so the caller raises
// InsufficientBalanceError instead of passing on the check's own error.
Async<bool> _attempt_top_up() {
  bool result = false;
  try {
    auto check = ensure_balance();
    result = co_await std::move(check);
  } catch (const std::exception& e) {
    spdlog::warn("ensure_balance raised an exception: {}", e.what());
    result = false;
  }
  co_return result;
}

// ---- dispatch and reply validation ------------------------------------------------------

AdapterTable& _adapter_table() {
  // A function-local static: built once, on first use, and returned by reference, so every call
  // dispatches through the same table.
  static AdapterTable table{call_openai_llm, call_gemini_llm, call_generic_llm};
  return table;
}

Async<AdapterResult> _invoke_llm(LlmModel model, std::string prompt, Json params,
                                 bool use_generic, std::optional<double> proxy_timeout,
                                 MCPAccessPolicy mcp_access_policy) {
  // A prompt the history already ends with goes on as it is: sanitising it could make it
  // differ from the history's last message, which would then be sent twice.
  std::optional<std::string> history_prompt = _history_current_prompt(params, prompt);
  const AdapterTable& table = _adapter_table();
  Adapter adapter;
  std::string prepared;
  const LlmFamily family = model.family();
  // use_generic overrides the family: even an OpenAI or Gemini model then goes to the generic
  // adapter with OpenAI-style sanitising.
  if (use_generic) {
    prepared = history_prompt ? *history_prompt : sanitise_text_for_openai(prompt);
    adapter = table.call_generic_llm;
  } else if (family == LlmFamily::OPENAI) {
    // Only this branch passes the model id to the sanitiser.
    prepared = history_prompt ? *history_prompt : sanitise_text_for_openai(prompt, model.id());
    adapter = table.call_openai_llm;
  } else if (family == LlmFamily::GEMINI) {
    prepared = history_prompt ? *history_prompt : sanitise_text_for_gemini(prompt);
    adapter = table.call_gemini_llm;
  } else if (_is_family_member(family)) {
    prepared = history_prompt ? *history_prompt : sanitise_text_for_openai(prompt);
    adapter = table.call_generic_llm;
  } else {
    std::string message = "Unsupported LLM family: " + _family_text(family);
    spdlog::error("{}", message);
    throw std::invalid_argument(message);
  }
  auto call = adapter(model, std::move(prepared), std::move(params), proxy_timeout,
                      mcp_access_policy);
  co_return co_await std::move(call);
}

// Checks only the first element of the answer, against the type that "response_format" resolves
// to. Without that key, or with an empty answer, nothing is checked.
void _validate_response_format_if_requested(const Json& response_array, const Json& params) {
  if (!params.is_object() || !params.contains("response_format")) return;
  if (!response_array.is_array() || response_array.empty()) return;
  const platform::records::RecordType& type = resolve_response_format(params["response_format"]);
  try {
    platform::records::validate(type, response_array[0]);
  } catch (const platform::records::ValidationError& e) {
    // Logged here and rethrown unchanged, so the failure reaches _zandrop's handling of this
    // attempt.
    spdlog::error("Records validation failed for LLM response: {}", e.what());
    throw;
  }
}

}  // namespace zelpar::ai
