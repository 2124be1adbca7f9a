/*
 * Builds OpenAI Responses-API requests from a model's settings and a canonical history, sends them
 * through the rendolf relay and runs the model's tool loop to an answer. call_openai_llm reads the
 * adapter parameters and hands them to _call_openai. With no response format and no tools, one
 * request is sent and its joined output text is the answer. Otherwise each iteration reloads the
 * tool table, rebuilds "tools", applies the thinking boost, sends the history and then either runs
 * the function calls through _invoke_tool_calls, takes the text as the answer, or appends a
 * reminder; the history and the usage totals are the state carried between iterations.
 */
#include "zelpar/ai/openai.hpp"

#include "zelpar/ai/dravitch.hpp"
#include "zelpar/ai/generic.hpp"
#include "zelpar/ai/jovrenta.hpp"
#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/tools/cindrave.hpp"
#include "zelpar/ai/xelbronna.hpp"
#include "zelpar/env.hpp"
#include "zelpar/utils.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

// g++ 12 pairs Asio's coroutine-frame operator new/delete wrongly once it inlines a long
// coroutine body and warns; the frames are allocated and freed by Asio's own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelpar::ai {

namespace openai {

namespace {

Async<Json> send(LlmModel model, const Json& request, std::optional<double> proxy_timeout) {
  auto call = _adapter_relays().rendolf(request, proxy_timeout, std::string(model.name()));
  co_return co_await std::move(call);
}

// Yields "" for anything not shaped {"function": {"name": text}}, and _openai_tool_schemas skips
// an entry with an empty name.
std::string tool_name_of(const Json& definition) {
  if (!definition.is_object()) return {};
  if (auto fn = definition.find("function"); fn != definition.end() && fn->is_object()) {
    auto name = fn->find("name");
    return name != fn->end() && name->is_string() ? name->get<std::string>() : std::string();
  }
  return {};
}

// The text a function_call_output item carries.
Json output_text_of(Json tool_output) {
  // A text result goes out as it is; anything else is dumped compactly, with invalid UTF-8
  // replaced rather than thrown on.
  if (tool_output.is_string()) return tool_output;
  return tool_output.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// Keys are only ever written, never erased, so a setting the model lacks keeps whatever value
// `params` already held; when the boost model is applied over an earlier model's params, that
// model's "temperature" stays unless the boost model sets one.
Json& _set_model_params(LlmModel model, Json& params) {
  if (!params.is_object()) params = Json::object();
  params["model"] = std::string(model.id());
  if (model.temperature()) params["temperature"] = *model.temperature();
  if (generic::_is_member(model.openai_reasoning_effort())) {
    params["reasoning"] = {{"effort", std::string(value_of(*model.openai_reasoning_effort()))}};
  }
  if (generic::_is_member(model.openai_verbosity())) {
    params["text"] = {{"verbosity", std::string(value_of(*model.openai_verbosity()))}};
  }
  if (generic::_is_member(model.openai_service_tier())) {
    params["service_tier"] = std::string(value_of(*model.openai_service_tier()));
  }
  return params;
}

Json _set_model_params(LlmModel model) {
  Json params = Json::object();
  _set_model_params(model, params);
  return params;
}

LlmModel _apply_thinking_boost(LlmModel model, Json& params) {
  // When no boost is requested, both the model and the params are left untouched.
  if (!generic::_thinking_boost_requested()) return model;
  LlmModel boost = get_boost_model(model);
  _set_model_params(boost, params);
  return boost;
}

Json _function_tool(const Json& definition) {
  auto fn = definition.is_object() ? definition.find("function") : definition.end();
  // Anything not in the {"function": {...}} form comes back unchanged, which is how an already
  // flat definition is kept.
  if (!definition.is_object() || fn == definition.end() || !fn->is_object()) return definition;
  Json tool = tools::_openai_function_tool(*fn);
  // The Responses API holds a function to a strict schema unless told otherwise; the
  // built-in and MCP schemas are not written for that.
  if (!tool.contains("strict")) tool["strict"] = false;
  return tool;
}

Json _openai_tool_schemas(const std::vector<std::string>& enabled_tools,
                          const std::vector<Json>& mcp_schemas,
                          const platform::records::RecordType* response_format) {
  // The order is the response-format tool first, then built-in tools in the table's order, then
  // every MCP schema; for example, enabled {"read_file"} with table entries read_file and
  // write_file offers only read_file, and an enabled name missing from the table adds nothing.
  Json out = Json::array();
  if (response_format) out.push_back(xelbronna(*response_format, LlmFamily::OPENAI));
  for (const Json& entry : *_adapter_tool_tables().generic_tool_schemas) {
    std::string name = tool_name_of(entry);
    if (name.empty() ||
        std::find(enabled_tools.begin(), enabled_tools.end(), name) == enabled_tools.end()) {
      continue;
    }
    out.push_back(_function_tool(entry));
  }
  for (const Json& schema : mcp_schemas) out.push_back(_function_tool(schema));
  return out;
}

Json _output_items(const Json& response) {
  if (!response.is_object()) {
    throw std::invalid_argument(std::string("an OpenAI reply must be a map, not ") +
                                response.type_name());
  }
  Json output = response.value("output", Json(nullptr));
  // A missing or null "output" is an empty list; any other non-list throws.
  if (output.is_null()) return Json::array();
  if (!output.is_array()) {
    throw std::invalid_argument(std::string("the reply's \"output\" must be a list, not ") +
                                output.type_name());
  }
  return output;
}

Json _function_calls(const Json& response) {
  Json calls = Json::array();
  // Reply order is kept and non-map items are skipped.
  for (const Json& item : _output_items(response)) {
    if (item.is_object() && item.value("type", Json(nullptr)) == "function_call") {
      calls.push_back(item);
    }
  }
  return calls;
}

Json _output_text(const Json& response) {
  std::string text;
  // For example, two message items whose output_text parts are "Hel" and "lo" give "Hello"; parts
  // of any other type are ignored.
  for (const Json& item : _output_items(response)) {
    if (!item.is_object() || item.value("type", Json(nullptr)) != "message") continue;
    Json content = item.value("content", Json(nullptr));
    if (!content.is_array()) continue;
    for (const Json& part : content) {
      if (part.is_object() && part.value("type", Json(nullptr)) == "output_text") {
        Json t = part.value("text", Json(nullptr));
        if (t.is_string()) text += t.get_ref<const std::string&>();
      }
    }
  }
  return text;
}

Async<OpenAIToolBatch> _invoke_tool_calls(Json response, std::vector<std::string> enabled_tools,
                                          const platform::records::RecordType* response_format,
                                          MCPAccessPolicy mcp_access_policy) {
  OpenAIToolBatch batch;
  // Every map item of the reply, the function_call items included, is echoed first, so that each
  // call and any reasoning item precede the outputs answering them.
  for (const Json& item : _output_items(response)) {
    if (item.is_object()) batch.input_items.push_back(generic::_clean_message(item));
  }
  for (const Json& call : _function_calls(response)) {
    // Calls run one at a time in reply order; a call without "arguments" is handed the text "{}".
    auto running = generic::_run_tool_call(call.value("name", Json(nullptr)),
                                           call.value("arguments", Json("{}")), enabled_tools,
                                           response_format, mcp_access_policy, LlmFamily::OPENAI);
    generic::ToolCallOutcome outcome = co_await std::move(running);
    // The first final answer stops the batch: later calls are never run, and the caller uses only
    // the answer, not input_items.
    if (outcome.is_final) {
      batch.final_answer = std::move(outcome.final_answer);
      break;
    }
    // A null tool output adds no function_call_output item for that call.
    if (!outcome.tool_output.is_null()) {
      batch.input_items.push_back(Json{{"type", "function_call_output"},
                                       {"call_id", call.value("call_id", Json(nullptr))},
                                       {"output", output_text_of(std::move(outcome.tool_output))}});
    }
  }
  co_return batch;
}

Async<AdapterResult> _call_openai(LlmModel model, std::string prompt,
                                  const platform::records::RecordType* response_format,
                                  std::optional<std::vector<std::string>> tools, Json messages,
                                  std::optional<double> proxy_timeout,
                                  MCPAccessPolicy mcp_access_policy) {
  Json call_params = _set_model_params(model);
  Json history = build_provider_history(messages, prompt);

  // The fast path applies when tools is absent or an empty list; its answers always hold exactly
  // one text, possibly "".
  if (!response_format && (!tools || tools->empty())) {
    Json request = call_params;
    request["input"] = std::move(history);
    auto sent = send(model, request, proxy_timeout);
    Json reply = co_await std::move(sent);
    Json answers = Json::array({_output_text(reply)});
    co_return AdapterResult{std::move(answers),
                            generic::_single_usage(generic::_billing_of(reply), "OpenAI")};
  }

  generic::UsageTotals totals;
  Json outputs = Json::array();
  int invalid_responses = 0;
  bool finished = false;
  // The bound counts requests, not tool calls: each iteration sends exactly one request, whether
  // it answers calls or carries a reminder.
  for (int call_count = 0; call_count < MAX_TOOL_CALLS && !finished; ++call_count) {
    // Reloaded on every iteration so that tool changes made by the previous batch appear in the
    // next request's "tools".
    auto loading = load_provider_dravitch(tools, "generic");
    ProviderDravitch loaded = co_await std::move(loading);
    std::vector<std::string> enabled_tools = std::move(loaded.tool_names);
    call_params["tools"] =
        _openai_tool_schemas(enabled_tools, loaded.provider_schemas, response_format);
    call_params["tool_choice"] = "auto";
    // The returned model is the one whose name goes to the relay below.
    model = _apply_thinking_boost(model, call_params);

    // The history is lent to the request and taken back after the call.
    Json request = call_params;
    request["input"] = std::move(history);
    auto sent = send(model, request, proxy_timeout);
    Json reply = co_await std::move(sent);
    // The history must be moved back before anything is appended to it.
    history = std::move(request["input"]);
    // Every reply is billed into the totals, including those that only lead to a reminder.
    generic::_add_billing(totals, generic::_billing_of(reply), "OpenAI");

    if (!_function_calls(reply).empty()) {
      // The counter tracks consecutive replies without calls, so any batch of calls resets it.
      invalid_responses = 0;
      auto invoking =
          _invoke_tool_calls(reply, std::move(enabled_tools), response_format, mcp_access_policy);
      OpenAIToolBatch batch = co_await std::move(invoking);
      if (!batch.final_answer.is_null()) {
        outputs = Json::array({std::move(batch.final_answer)});
        finished = true;
      } else {
        for (Json& item : batch.input_items) history.push_back(std::move(item));
      }
      // The iteration still counts toward MAX_TOOL_CALLS.
      continue;
    }
    if (!response_format) {
      outputs = Json::array({_output_text(reply)});
      finished = true;
      continue;
    }
    // With a limit of 3, the first two consecutive call-free replies each append the reply's items
    // and the reminder, and the third raises before anything is appended.
    if (++invalid_responses >= _MAX_INVALID_RESPONSES) {
      generic::_raise_invalid_responses(*spdlog::default_logger(), _MAX_INVALID_RESPONSES);
    }
    for (const Json& item : _output_items(reply)) {
      if (item.is_object()) history.push_back(generic::_clean_message(item));
    }
    history.push_back(
        Json{{"role", "user"}, {"content", std::string(generic::MARQUELIN_REMINDER)}});
    spdlog::info("LLM did not call any tool; prompting to call marquelin.");
  }

  // Running out yields empty answers, while usage still carries the sums of every request sent.
  if (!finished) {
    spdlog::warn("Reached maximum tool calls ({}) without final response for OpenAI.",
                 MAX_TOOL_CALLS);
    cout("\nMaximum number of tool calls reached.", "yellow");
    outputs = Json::array();
  }
  co_return AdapterResult{std::move(outputs), totals.to_json()};
}

}  // namespace openai

Async<AdapterResult> call_openai_llm(LlmModel model, std::string prompt, Json params,
                                     std::optional<double> proxy_timeout,
                                     MCPAccessPolicy mcp_access_policy) {
  generic::AdapterParams read = generic::_adapter_params(params);
  auto call = openai::_call_openai(model, std::move(prompt), read.response_format,
                                   std::move(read.tools), std::move(read.messages), proxy_timeout,
                                   mcp_access_policy);
  co_return co_await std::move(call);
}

}  // namespace zelpar::ai
