/*
 * Implements the multi-vendor chat-completions adapter, plus the helpers that the other adapters
 * share. call_generic_llm reads the caller's parameters through _adapter_params and hands them to
 * _call_generic. With no response format and no tools, _call_generic makes a single request.
 * Otherwise it runs a loop: it sends the history through the sarvik relay, runs each tool call
 * through _invoke_tool_calls, _run_tool_call and _run_named_tool, and appends the results to the
 * history. The loop ends on a valid final answer, on plain text, or after MAX_TOOL_CALLS rounds.
 * The tool tables and relay clients are function-local statics returned by reference, so one
 * assignment changes them for every adapter until it is restored.
 */
#include "zelpar/ai/generic.hpp"

#include "zelpar/ai/dravitch.hpp"
#include "zelpar/ai/jovrenta.hpp"
#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/mordisk.hpp"
#include "zelpar/ai/rendolf.hpp"
#include "zelpar/ai/sarvik.hpp"
#include "zelpar/ai/wivdorin.hpp"
#include "zelpar/ai/xelbronna.hpp"
#include "zelpar/ai/zorvil.hpp"
#include "zelpar/env.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"
#include "zelpar/vintrosk.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

// g++ 12 pairs Asio's coroutine-frame operator new/delete wrongly once it inlines a long
// coroutine body and warns; the frames are allocated and freed by Asio's own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelpar::ai {

// ---- shared by the adapters ------------------------------------------------------------

AdapterToolTables& _adapter_tool_tables() {
  // Built once on first use. Because the reference is handed out, a test's assignment is seen by
  // every later caller until it puts the kept copy back.
  static AdapterToolTables tables{&tools::TOOL_MAPPING, &tools::TOOL_SCHEMAS,
                                  &tools::GENERIC_TOOL_SCHEMAS};
  return tables;
}

// Same pattern as the tool tables: each member is a std::function, so a test can replace one relay
// and leave the others as they are.
AdapterRelays& _adapter_relays() {
  static AdapterRelays relays{zorvil, sarvik, rendolf};
  return relays;
}

namespace generic {

// Truthiness decides: null, false or an empty name yields no response format, which later selects
// the plain path or the untyped loop.
const platform::records::RecordType* _response_format_of(const Json& value) {
  if (!is_truthy(value)) return nullptr;
  return &resolve_response_format(value);
}

namespace {

// Integer plus integer stays an integer, for example 3 + 4 gives 7. Any other mix is added as
// doubles, for example 3 + 0.5 gives 3.5. Callers check that `b` is a number; `a` starts as the
// integer 0.
Json add_numbers(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    return a.get<std::int64_t>() + b.get<std::int64_t>();
  }
  return a.get<double>() + b.get<double>();
}

// Same order as the `sums` pointers in _add_billing, which pairs them by index.
constexpr std::string_view kBillingFields[] = {"input_tokens", "output_tokens", "cost"};

}  // namespace

Json UsageTotals::to_json() const {
  return Json{{"input_tokens", input_tokens}, {"output_tokens", output_tokens}, {"cost", cost}};
}

void _add_billing(UsageTotals& totals, const Json& billing, std::string_view relay) {
  // A missing, non-map or empty record leaves the totals untouched and only warns.
  if (!billing.is_object() || billing.empty()) {
    spdlog::warn("The {} relay sent no billing record; its usage counts as zero.", relay);
    return;
  }
  Json* sums[] = {&totals.input_tokens, &totals.output_tokens, &totals.cost};
  std::string missing;
  // Each field is taken on its own terms. For example, {"input_tokens": 10, "cost": 0.2} adds 10
  // and 0.2, then warns that the record lacks output_tokens.
  for (std::size_t i = 0; i < std::size(kBillingFields); ++i) {
    auto it = billing.find(kBillingFields[i]);
    if (it == billing.end() || !it->is_number()) {
      // Puts ", " between names, so two missing fields read "output_tokens, cost".
      missing += missing.empty() ? "" : ", ";
      missing += kBillingFields[i];
      continue;
    }
    *sums[i] = add_numbers(*sums[i], *it);
  }
  if (!missing.empty()) {
    spdlog::warn("The {} relay's billing record lacks {}; counted as zero.", relay, missing);
  }
}

Json _single_usage(const Json& billing, std::string_view relay) {
  // Unlike _add_billing, the fields of a non-empty record are not checked; it is passed on exactly
  // as received.
  if (billing.is_object() && !billing.empty()) return billing;
  spdlog::warn("The {} relay sent no billing record; its usage counts as zero.", relay);
  return UsageTotals{}.to_json();
}

// For example, {"a", "b"} renders as "['a', 'b']".
std::string _render_tool_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "'" + names[i] + "'";
  }
  return out + "]";
}

// A non-text name such as 5 is written as its JSON dump "5".
std::string _tool_name_text(const Json& name) {
  if (name.is_string()) return name.get<std::string>();
  if (name.is_null()) return "None";
  return name.dump();
}

bool _is_enabled_tool(const std::vector<std::string>& enabled, const Json& name) {
  // A name that is not text is never enabled, so calls with a null or numeric name are refused.
  return name.is_string() && std::find(enabled.begin(), enabled.end(),
                                       name.get_ref<const std::string&>()) != enabled.end();
}

Json _billing_of(const Json& reply) {
  if (reply.is_object()) {
    // A reply that is not a map, or that lacks the key, gives null, which the billing helpers
    // count as zero.
    if (auto it = reply.find("zelpar_billing"); it != reply.end()) return *it;
  }
  return nullptr;
}

bool _thinking_boost_requested() {
  const Json& issue = get_workflow_state().issue;
  // An issue that is not a map, or that has no flag, means no boost.
  return issue.is_object() && is_truthy(issue.value("thinking_boost", Json(false)));
}

AdapterParams _adapter_params(const Json& params) {
  AdapterParams out;
  // Null params give all the defaults: no format, no tool list and null messages.
  if (params.is_null()) return out;
  out.response_format = _response_format_of(params.value("response_format", Json(nullptr)));
  if (Json t = params.value("tools", Json(nullptr)); !t.is_null()) {
    // Present tools must convert to a list of strings; otherwise the JSON conversion throws.
    out.tools = t.get<std::vector<std::string>>();
  }
  out.messages = params.value("messages", Json(nullptr));
  return out;
}

// Logs before throwing so that the limit appears in the log even if a caller swallows the error.
[[noreturn]] void _raise_invalid_responses(spdlog::logger& log, int limit) {
  std::string text = "LLM made " + std::to_string(limit) + " consecutive invalid responses";
  log.warn("{}", text);
  throw ZelparInvalidResponseError(text);
}

namespace {

// One request through the multi-vendor relay, naming the model to it.
Async<Json> send(LlmModel model, const Json& request, std::optional<double> proxy_timeout) {
  // The request is lent by reference. The model's family and name travel with it so the relay can
  // route the call.
  auto call =
      _adapter_relays().sarvik(model.family(), request, proxy_timeout, std::string(model.name()));
  co_return co_await std::move(call);
}

// Runs an MCP tool from its call record, which is also what the runner's repeat rule sees.
Async<Json> invoke_mcp_record(Json record) {
  // A policy text that from_value cannot read falls back to READ_ONLY below; a missing record key
  // throws from `at`.
  auto policy = from_value<MCPAccessPolicy>(record.at("mcp_access_policy").get<std::string>());
  auto call = invoke_mcp_tool(record.at("alias").get<std::string>(), record.at("arguments"),
                              record.at("rationale").get<std::string>(),
                              policy.value_or(MCPAccessPolicy::READ_ONLY));
  std::string result = co_await std::move(call);
  co_return Json(std::move(result));
}

}  // namespace

// Wraps invoke_mcp_record as the async body of a tool named "invoke_mcp_tool", so mordisk handles
// MCP calls like built-in tools.
ToolFunc _mcp_tool_func() {
  tools::Tool invoke;
  invoke.async = invoke_mcp_record;
  return ToolFunc{"invoke_mcp_tool", std::move(invoke)};
}

Async<std::optional<Json>> _run_named_tool(std::string name, Json arguments,
                                           MCPAccessPolicy mcp_access_policy) {
  const tools::ToolMapping& mapping = *_adapter_tool_tables().tool_mapping;
  // The built-in table is searched first, so a built-in tool whose name starts with "mcp__" takes
  // precedence over the MCP path.
  if (auto found = mapping.find(name); found != mapping.end()) {
    ToolFunc tool_func{name, found->second};
    auto run = mordisk(std::move(tool_func), std::move(arguments));
    Json output = co_await std::move(run);
    co_return std::optional<Json>(std::move(output));
  }
  if (name.starts_with("mcp__")) {
    // The model's arguments are split into the tool's own arguments and a rationale. The record
    // below is what mordisk sees and checks for repeats.
    McpToolCall mcp = parse_mcp_tool_call(arguments);
    Json record = {{"alias", name},
                   {"arguments", std::move(mcp.arguments)},
                   {"rationale", std::move(mcp.rationale)},
                   {"mcp_access_policy", std::string(value_of(mcp_access_policy))}};
    auto run = mordisk(_mcp_tool_func(), std::move(record));
    Json output = co_await std::move(run);
    co_return std::optional<Json>(std::move(output));
  }
  // nullopt means no tool has this name; _run_tool_call turns that into an error text for the
  // model.
  co_return std::nullopt;
}

Json& _set_model_params(LlmModel model, Json& params) {
  // A non-map value is replaced by an empty map, so keys can be written into it. Keys already
  // present and not written below keep their values.
  if (!params.is_object()) params = Json::object();
  params["model"] = std::string(model.id());
  if (model.temperature()) params["temperature"] = *model.temperature();

  // An OpenAI setting, if present, takes precedence even when it is not a member. In that case no
  // reasoning_effort is written and the Gemini level is never consulted.
  if (model.openai_reasoning_effort()) {
    if (_is_member(model.openai_reasoning_effort())) {
      params["reasoning_effort"] = std::string(value_of(*model.openai_reasoning_effort()));
    }
  } else if (_is_member(model.gemini_thinking_level())) {
    params["reasoning_effort"] = std::string(value_of(*model.gemini_thinking_level()));
  }

  if (model.openai_service_tier()) {
    if (_is_member(model.openai_service_tier())) {
      params["service_tier"] = std::string(value_of(*model.openai_service_tier()));
    }
  } else if (_is_member(model.gemini_service_tier())) {
    params["service_tier"] = std::string(value_of(*model.gemini_service_tier()));
  }

  // An OpenRouter model with a named provider pins requests to that single provider and turns off
  // fallbacks.
  if (model.family() == LlmFamily::OPENROUTER && model.openrouter_provider() &&
      !model.openrouter_provider()->empty()) {
    params["extra_body"] =
        Json{{"provider",
              {{"order", Json::array({std::string(*model.openrouter_provider())})},
               {"allow_fallbacks", false}}}};
  }
  return params;
}

Json _set_model_params(LlmModel model) {
  Json params = Json::object();
  _set_model_params(model, params);
  return params;
}

LlmModel _apply_thinking_boost(LlmModel model, Json& params) {
  // A key written for the first model stays when the boost model lacks that setting. For example,
  // the old temperature remains if the boost model has none.
  if (!_thinking_boost_requested()) return model;
  LlmModel boost = get_boost_model(model);
  _set_model_params(boost, params);
  return boost;
}

Json _generic_tool_schemas(const std::vector<std::string>& enabled_tools,
                           const std::vector<Json>& mcp_schemas,
                           const platform::records::RecordType* response_format) {
  Json out = Json::array();
  // The final-answer tool comes first, and only when a response format is given.
  if (response_format) out.push_back(xelbronna(*response_format));
  for (const Json& entry : *_adapter_tool_tables().generic_tool_schemas) {
    // Table entries that are not maps, lack a "function" map or are not enabled are skipped,
    // keeping table order for the rest.
    if (!entry.is_object()) continue;
    auto fn = entry.find("function");
    if (fn == entry.end() || !fn->is_object()) continue;
    auto name = fn->find("name");
    if (name == fn->end() || !_is_enabled_tool(enabled_tools, *name)) continue;
    out.push_back(entry);
  }
  for (const Json& schema : mcp_schemas) out.push_back(schema);
  return out;
}

Json _clean_message(const Json& message) {
  if (!message.is_object()) {
    throw std::invalid_argument(std::string("an assistant message must be a map, not ") +
                                message.type_name());
  }
  Json out = Json::object();
  for (auto it = message.begin(); it != message.end(); ++it) {
    // Null-valued entries are dropped. For example, {"content": null, "tool_calls": [...]} keeps
    // only tool_calls.
    if (!it->is_null()) out[it.key()] = *it;
  }
  return out;
}

Json _first_message(const Json& completion) {
  if (!completion.is_object()) {
    throw std::invalid_argument(std::string("a chat-completions reply must be a map, not ") +
                                completion.type_name());
  }
  auto choices = completion.find("choices");
  // A missing "choices" or "message" gives an empty map rather than an error, while an empty
  // "choices" list throws.
  if (choices == completion.end()) return Json::object();
  if (!choices->is_array()) {
    throw std::invalid_argument(std::string("the reply's \"choices\" must be a list, not ") +
                                choices->type_name());
  }
  if (choices->empty()) throw std::out_of_range("the reply's \"choices\" list is empty");
  const Json& first = choices->front();
  if (!first.is_object()) {
    throw std::invalid_argument(std::string("a reply choice must be a map, not ") +
                                first.type_name());
  }
  auto message = first.find("message");
  if (message == first.end()) return Json::object();
  if (!message->is_object()) {
    throw std::invalid_argument(std::string("a reply message must be a map, not ") +
                                message->type_name());
  }
  return *message;
}

Json _output_text(const Json& completion) {
  Json message = _first_message(completion);
  auto content = message.find("content");
  // A missing "content" reads as "", while an explicit null stays null.
  return content == message.end() ? Json("") : *content;
}

Json _output_refused(const Json& completion) {
  Json message = _first_message(completion);
  auto refusal = message.find("refusal");
  return refusal == message.end() ? Json(false) : *refusal;
}

Async<ToolCallOutcome> _run_tool_call(Json tool_name, Json arguments_text,
                                      std::vector<std::string> enabled_tools,
                                      const platform::records::RecordType* response_format,
                                      MCPAccessPolicy mcp_access_policy,
                                      std::optional<LlmFamily> llm_family) {
  ToolCallOutcome outcome;
  const std::string name = _tool_name_text(tool_name);

  // A call without arguments (or with null ones) takes none.
  if (arguments_text.is_null()) arguments_text = "{}";
  // Any non-text value here, after the null case above, is a caller error and throws rather than
  // being fed back to the model.
  if (!arguments_text.is_string()) {
    throw std::invalid_argument("the arguments of a call of " + name + " must be JSON text, not " +
                                arguments_text.type_name());
  }
  Json arguments;
  try {
    arguments = platform::json::parse_strict(arguments_text.get_ref<const std::string&>());
  } catch (const platform::json::ParseError& e) {
    spdlog::error("Error decoding JSON arguments for {}: {}", log_quote(name), e.what());
    outcome.tool_output = "ERROR decoding arguments for " + name + ": " + e.what();
    co_return outcome;
  }

  // The final-answer tool is handled here only when a response format exists; without one it goes
  // through the enabled check like any other name. An invalid answer returns the validator's text
  // to the model.
  if (tool_name == MARQUELIN_NAME && response_format) {
    auto [valid, text] = wivdorin(arguments, *response_format, llm_family);
    if (valid) {
      outcome.final_answer = std::move(arguments);
      outcome.is_final = true;
    } else {
      outcome.tool_output = std::move(text);
    }
    co_return outcome;
  }
  if (!_is_enabled_tool(enabled_tools, tool_name)) {
    const std::string listed = _render_tool_names(enabled_tools);
    spdlog::warn("LLM attempted to call disabled tool: '{}'. Enabled tools: {}", log_quote(name),
                 listed);
    outcome.tool_output = "ERROR: Tool '" + name + "' is disabled. Available tools: " + listed;
    co_return outcome;
  }

  try {
    auto run = _run_named_tool(name, std::move(arguments), mcp_access_policy);
    std::optional<Json> output = co_await std::move(run);
    // nullopt means the name is enabled but no tool is registered under it; a null result becomes
    // TOOL_NO_OUTPUT_TEXT so that every executed call gets an answer.
    if (!output) {
      spdlog::error("No tool registered for '{}'", log_quote(name));
      outcome.tool_output = "ERROR - no tool for " + name;
    } else if (output->is_null()) {
      outcome.tool_output = std::string(TOOL_NO_OUTPUT_TEXT);
    } else {
      outcome.tool_output = std::move(*output);
    }
  } catch (const ZelparToolCallRepeatError&) {
    throw;
  } catch (const ZelparAbortChat&) {
    throw;
  } catch (const std::exception& e) {
    spdlog::error("Error invoking tool '{}': {}", log_quote(name), log_quote(e.what()));
    outcome.tool_output = "ERROR executing " + name + ": " + e.what();
  }
  co_return outcome;
}

Async<ToolCallBatch> _invoke_tool_calls(Json completion, std::vector<std::string> enabled_tools,
                                        const platform::records::RecordType* response_format,
                                        MCPAccessPolicy mcp_access_policy) {
  ToolCallBatch batch;
  Json message = _first_message(completion);
  // The cleaned assistant message goes first so that the "tool" messages after it answer its
  // calls.
  if (!message.empty()) batch.tool_messages.push_back(_clean_message(message));
  Json calls = message.value("tool_calls", Json::array());
  // A null "tool_calls" entry counts as no calls.
  if (calls.is_null()) calls = Json::array();

  for (const Json& call : calls) {
    Json function = call.value("function", Json::object());
    if (function.is_null()) function = Json::object();
    auto running = _run_tool_call(function.value("name", Json(nullptr)),
                                  function.value("arguments", Json("{}")), enabled_tools,
                                  response_format, mcp_access_policy, std::nullopt);
    ToolCallOutcome outcome = co_await std::move(running);
    if (outcome.is_final) {
      batch.final_answer = std::move(outcome.final_answer);
      // A valid final answer stops the batch; calls after it in the same reply are not run.
      break;
    }
    if (!outcome.tool_output.is_null()) {
      batch.tool_messages.push_back(Json{{"role", "tool"},
                                         {"tool_call_id", call.value("id", Json(nullptr))},
                                         {"content", std::move(outcome.tool_output)}});
    }
  }
  co_return batch;
}

Async<AdapterResult> _call_generic(LlmModel model, std::string prompt,
                                   const platform::records::RecordType* response_format,
                                   std::optional<std::vector<std::string>> tools, Json messages,
                                   std::optional<double> proxy_timeout,
                                   MCPAccessPolicy mcp_access_policy) {
  Json call_params = _set_model_params(model);
  Json history = build_provider_history(messages, prompt);

  // With no response format and no tools, one request is made, and the reply text, which may be
  // null, is the answer.
  if (!response_format && (!tools || tools->empty())) {
    Json request = call_params;
    request["messages"] = std::move(history);
    auto sent = send(model, request, proxy_timeout);
    Json reply = co_await std::move(sent);
    Json answers = Json::array({_output_text(reply)});
    co_return AdapterResult{std::move(answers), _single_usage(_billing_of(reply), "generic")};
  }

  UsageTotals totals;
  Json outputs = Json::array();
  int invalid_responses = 0;
  bool finished = false;
  // Each round reloads the tool lists and schemas, so a tool list that changes between rounds
  // reaches the next request.
  for (int call_count = 0; call_count < MAX_TOOL_CALLS && !finished; ++call_count) {
    auto loading = load_provider_dravitch(tools, "generic");
    ProviderDravitch loaded = co_await std::move(loading);
    std::vector<std::string> enabled_tools = std::move(loaded.tool_names);
    call_params["tools"] =
        _generic_tool_schemas(enabled_tools, loaded.provider_schemas, response_format);
    call_params["tool_choice"] = "auto";
    // The boost flag is re-read every round, and `model` is replaced by the boosted model once a
    // boost applies.
    model = _apply_thinking_boost(model, call_params);

    // The history is lent to the request and taken back after the call.
    Json request = call_params;
    request["messages"] = std::move(history);
    auto sent = send(model, request, proxy_timeout);
    Json reply = co_await std::move(sent);
    // The history is moved back out of the request, so it is never copied for the call.
    history = std::move(request["messages"]);
    _add_billing(totals, _billing_of(reply), "generic");

    Json message = _first_message(reply);
    // Any tool call resets the invalid-response count, so only consecutive replies without tools
    // count toward the limit.
    if (is_truthy(message.value("tool_calls", Json(nullptr)))) {
      invalid_responses = 0;
      auto invoking =
          _invoke_tool_calls(reply, std::move(enabled_tools), response_format, mcp_access_policy);
      ToolCallBatch batch = co_await std::move(invoking);
      if (!batch.final_answer.is_null()) {
        outputs = Json::array({std::move(batch.final_answer)});
        finished = true;
      } else {
        for (Json& m : batch.tool_messages) history.push_back(std::move(m));
      }
      continue;
    }
    // Without a response format, a reply with no tool calls is the final answer as plain text.
    if (!response_format) {
      outputs = Json::array({_output_text(reply)});
      finished = true;
      continue;
    }
    // With a format, the first two replies without tool calls each get a reminder turn; the third
    // raises ZelparInvalidResponseError.
    if (++invalid_responses >= _MAX_INVALID_RESPONSES) {
      _raise_invalid_responses(*spdlog::default_logger(), _MAX_INVALID_RESPONSES);
    }
    history.push_back(_clean_message(message));
    history.push_back(Json{{"role", "user"}, {"content", std::string(MARQUELIN_REMINDER)}});
    spdlog::info("LLM did not call any tool; prompting to call marquelin.");
  }

  // Running out of rounds is not an error: the answers list comes back empty, along with the usage
  // accumulated so far.
  if (!finished) {
    spdlog::warn("Reached maximum tool calls ({}) without final response.", MAX_TOOL_CALLS);
    cout("\nMaximum number of tool calls reached.", "yellow");
    outputs = Json::array();
  }
  co_return AdapterResult{std::move(outputs), totals.to_json()};
}

}  // namespace generic

Async<AdapterResult> call_generic_llm(LlmModel model, std::string prompt, Json params,
                                      std::optional<double> proxy_timeout,
                                      MCPAccessPolicy mcp_access_policy) {
  // The caller's map is only read here; the result is moved into _call_generic.
  generic::AdapterParams read = generic::_adapter_params(params);
  auto call = generic::_call_generic(model, std::move(prompt), read.response_format,
                                     std::move(read.tools), std::move(read.messages),
                                     proxy_timeout, mcp_access_policy);
  co_return co_await std::move(call);
}

}  // namespace zelpar::ai
