/*
 * Sends a prompt to Gemini through a relay, on one of two paths chosen by call_gemini_llm: a
 * single text request when neither tools nor a response format are given, and a tool loop
 * otherwise. Both paths build a generation config from the model and turn the message history into
 * Gemini "contents" plus one joined system instruction. The tool loop reloads the tool set every
 * round and declares the response-format tool, the enabled built-ins and the adapted MCP schemas.
 * It runs each function call the model makes and feeds the results back as a user turn, until a
 * valid MARQUELIN_NAME call, a tool-free reply when no format is required, or MAX_TOOL_CALLS. MCP
 * schemas are rebuilt keyword by keyword under a depth limit; unsupported features raise
 * invalid_argument, which call_gemini_llm wraps in ZelparError.
 */
#include "zelpar/ai/gemini.hpp"

#include "zelpar/ai/dravitch.hpp"
#include "zelpar/ai/generic.hpp"
#include "zelpar/ai/jovrenta.hpp"
#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/wivdorin.hpp"
#include "zelpar/ai/xelbronna.hpp"
#include "zelpar/env.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/utils.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

// g++ 12 pairs Asio's coroutine-frame operator new/delete wrongly once it inlines a long
// coroutine body and warns; the frames are allocated and freed by Asio's own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelpar::ai {

namespace gemini {

namespace {

auto log() { return get_logger("zelpar.ai.gemini"); }

template <std::size_t N>
bool in_set(const std::array<std::string_view, N>& set, std::string_view key) {
  // Linear search; the keyword and type tables are small fixed arrays.
  return std::find(set.begin(), set.end(), key) != set.end();
}

// True when `value` nests more than `limit` levels of maps and lists. Walks with its own
// stack, so an absurdly deep value cannot exhaust the thread's.
bool nests_deeper_than(const Json& value, int limit) {
  // Each entry pairs a node with how many structured levels sit above it, so the root starts at 0.
  std::vector<std::pair<const Json*, int>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    // Scalars never count as a level, however deep they sit. With limit 2, {"a":{"b":1}} returns
    // false because the 1 at depth 2 is a scalar.
    if (!node->is_structured()) continue;
    // A map or list found at depth `limit` is level limit+1. With limit 2, {"a":[{}]} reaches the
    // inner {} at depth 2 and returns true.
    if (depth >= limit) return true;
    // Children of maps and of lists are pushed alike, so both kinds of nesting count.
    for (const Json& child : *node) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

[[noreturn]] void too_deep(const std::string& tool_name, const std::string& path) {
  // Always throws; the message reports the limit and the path where the check failed.
  throw std::invalid_argument("MCP tool '" + tool_name +
                              "' cannot be declared for Gemini: schema nested deeper than " +
                              std::to_string(_MAX_SCHEMA_DEPTH) + " levels at '" + path + "'.");
}

// One request through the Gemini relay: (reply, billing record or null).
Async<std::pair<Json, Json>> send(const Json& request, std::optional<double> proxy_timeout,
                                  std::string llm_model_name) {
  // The relay call is built first and then awaited, so the coroutine yields until the relay
  // answers or fails.
  auto call = _adapter_relays().zorvil(request, proxy_timeout, std::move(llm_model_name));
  co_return co_await std::move(call);
}

}  // namespace

// ---- history -----------------------------------------------------------------------------

std::pair<Json, std::optional<std::string>> _prepare_gemini_history(const Json& options,
                                                                    const std::string& prompt) {
  // Options that are not a map behave like options with no messages.
  Json messages = options.is_object() ? options.value("messages", Json(nullptr)) : Json(nullptr);
  Json history = build_provider_history(messages, prompt);

  std::vector<std::string> system_parts;
  Json contents = Json::array();
  for (const Json& message : history) {
    const std::string& role = message["role"].get_ref<const std::string&>();
    const std::string& content = message["content"].get_ref<const std::string&>();
    // System messages are pulled out of the turn list; Gemini takes them in one separate
    // instruction.
    if (role == "system") {
      system_parts.push_back(content);
      continue;
    }
    // Only "assistant" maps to "model"; every other role, known or not, becomes "user". Each turn
    // carries its text as a single part.
    contents.push_back(Json{{"role", role == "assistant" ? "model" : "user"},
                            {"parts", Json::array({Json{{"text", content}}})}});
  }
  Json extra =
      options.is_object() ? options.value("system_instruction", Json(nullptr)) : Json(nullptr);
  // The system_instruction option goes after any system messages from the history, and only if it
  // is a non-empty string.
  if (extra.is_string() && !extra.get_ref<const std::string&>().empty()) {
    system_parts.push_back(extra.get<std::string>());
  }
  std::string joined;
  // Parts are joined by a blank line, so ["Be brief", "Use French"] becomes "Be brief\n\nUse
  // French".
  for (std::size_t i = 0; i < system_parts.size(); ++i) {
    if (i) joined += "\n\n";
    joined += system_parts[i];
  }
  std::optional<std::string> system_instruction;
  // An empty join yields nullopt, and the callers then leave system_instruction out of the config.
  if (!joined.empty()) system_instruction = std::move(joined);
  return {std::move(contents), std::move(system_instruction)};
}

Json extend_message_history(Json history, std::string role, Json parts) {
  // A null history starts a fresh list, so the first turn can be appended without setup.
  if (history.is_null()) history = Json::array();
  history.push_back(Json{{"role", std::move(role)}, {"parts", std::move(parts)}});
  return history;
}

// ---- configuration -----------------------------------------------------------------------

Json _gen_model_config(LlmModel model) {
  Json config = Json::object();
  // A thinking level takes precedence over a thinking budget; at most one of them reaches
  // thinking_config.
  if (generic::_is_member(model.gemini_thinking_level())) {
    config["thinking_config"] = {
        {"thinking_level", std::string(value_of(*model.gemini_thinking_level()))}};
  } else if (generic::_is_member(model.gemini_thinking_budget())) {
    config["thinking_config"] = {{"thinking_budget", value_of(*model.gemini_thinking_budget())}};
  }
  if (generic::_is_member(model.gemini_service_tier())) {
    config["service_tier"] = std::string(value_of(*model.gemini_service_tier()));
  }
  // A temperature of exactly 0.0 is omitted, the same as an unset one.
  if (model.temperature() && *model.temperature() != 0.0) {
    config["temperature"] = *model.temperature();
  }
  return config;
}

std::string _apply_thinking_boost(LlmModel model) {
  // The boost is requested through a shared switch rather than through the model, so the same
  // model can map to different ids per call.
  if (!generic::_thinking_boost_requested()) return std::string(model.id());
  return std::string(get_boost_model(model).id());
}

// ---- tool declarations -------------------------------------------------------------------

Json sanitize_function_schemas(const Json& schemas) {
  // Works on copies and leaves the input untouched. It drops "type", "strict" and the top-level
  // "additionalProperties" of "parameters"; nested schemas are not visited here.
  Json out = Json::array();
  for (const Json& declaration : schemas) {
    if (!declaration.is_object()) {
      throw std::invalid_argument(std::string("a function declaration must be a map, not ") +
                                  declaration.type_name());
    }
    Json copy = declaration;
    copy.erase("type");
    copy.erase("strict");
    if (auto params = copy.find("parameters"); params != copy.end() && params->is_object()) {
      params->erase("additionalProperties");
    }
    out.push_back(std::move(copy));
  }
  return out;
}

// Only "properties" and "items" recurse, each one level deeper; every other keyword is returned as
// it is, after the depth check below.
Json _adapt_nested_schema(const std::string& keyword, const Json& value,
                          const std::string& tool_name, const std::string& path, int depth) {
  if (keyword == "properties") {
    if (!value.is_object()) {
      throw std::invalid_argument("MCP tool '" + tool_name + "' has invalid properties at '" +
                                  path + "'.");
    }
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Paths grow by property name, so a property "city" under "parameters" is reported as
      // "parameters.city".
      out[it.key()] = _adapt_mcp_schema_node(*it, tool_name, path + "." + it.key(), depth + 1);
    }
    return out;
  }
  if (keyword == "items") {
    if (!value.is_object()) {
      throw std::invalid_argument("MCP tool '" + tool_name + "' has invalid array items at '" +
                                  path + "'.");
    }
    return _adapt_mcp_schema_node(value, tool_name, path + ".items", depth + 1);
  }
  // Copied unchecked ("required", "enum", the bounds, ...), but a value the server nested
  // absurdly deep is refused before the copy.
  if (nests_deeper_than(value, _MAX_SCHEMA_DEPTH - depth)) too_deep(tool_name, path);
  return value;
}

Json _adapt_mcp_schema_node(const Json& schema, const std::string& tool_name,
                            const std::string& path, int depth) {
  // The root node sits at depth 0, so nodes at depth _MAX_SCHEMA_DEPTH are still accepted and only
  // the next level is refused.
  if (depth > _MAX_SCHEMA_DEPTH) too_deep(tool_name, path);
  if (!schema.is_object()) {
    throw std::invalid_argument("MCP tool '" + tool_name + "' has an invalid schema at '" + path +
                                "'.");
  }
  Json result = Json::object();
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = *it;
    // Ignored annotations are dropped silently before the whitelist check, so they never cause a
    // refusal.
    if (in_set(_IGNORED_SCHEMA_ANNOTATIONS, key)) continue;
    // Either boolean form goes: Gemini has no such keyword, and a closed object loses nothing
    // that matters, because the bridge and the server check the arguments against the
    // server's own schema. A schema in its place is refused below.
    if (key == "additionalProperties" && value.is_boolean()) continue;
    // Any keyword outside the Gemini whitelist refuses the whole tool rather than being dropped.
    if (!in_set(_GEMINI_SCHEMA_KEYWORDS, key)) {
      throw std::invalid_argument("MCP tool '" + tool_name +
                                  "' cannot be declared for Gemini: unsupported schema feature '" +
                                  key + "' at '" + path + "'.");
    }
    // "type" must be a single string from the allowed set. A list form such as ["string","null"]
    // is refused and shown in its dumped form.
    if (key == "type" &&
        !(value.is_string() && in_set(_GEMINI_SCHEMA_TYPES, value.get_ref<const std::string&>()))) {
      std::string shown = value.is_string() ? value.get<std::string>() : value.dump();
      throw std::invalid_argument("MCP tool '" + tool_name +
                                  "' has unsupported Gemini schema type '" + shown + "' at '" +
                                  path + "'.");
    }
    // Whitelisted keywords keep their original key; only their values pass through the nested
    // adapter.
    result[key] = _adapt_nested_schema(key, value, tool_name, path, depth);
  }
  return result;
}

Json _adapt_mcp_function_schema(const Json& schema) {
  if (!schema.is_object()) {
    throw std::invalid_argument(std::string("an MCP declaration must be a map, not ") +
                                schema.type_name());
  }
  Json name = schema.value("name", Json(nullptr));
  // "<unknown>" is used only in error messages; the output keeps the original "name" value,
  // whatever it is.
  std::string tool_name = name.is_string() ? name.get<std::string>() : "<unknown>";
  auto params = schema.find("parameters");
  // A tool without a parameters map is refused, not declared without arguments.
  if (params == schema.end() || !params->is_object()) {
    throw std::invalid_argument("MCP tool '" + tool_name + "' has no valid Gemini input schema.");
  }
  // Every other key is copied as it is; "parameters" is rebuilt from the untouched input.
  Json out = Json::object();
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    if (it.key() == "parameters") {
      out["parameters"] = _adapt_mcp_schema_node(*it, tool_name, "parameters");
    } else {
      out[it.key()] = *it;
    }
  }
  return out;
}

Json _gemini_tool_declarations(const std::vector<std::string>& enabled_tools,
                               const std::vector<Json>& mcp_schemas,
                               const platform::records::RecordType* response_format) {
  Json declarations = Json::array();
  // Order of declarations: the response-format tool first, then enabled built-ins in table order,
  // then MCP tools.
  if (response_format) declarations.push_back(xelbronna(*response_format, LlmFamily::GEMINI));
  for (const Json& entry : *_adapter_tool_tables().tool_schemas) {
    // A malformed built-in entry aborts the request instead of being skipped.
    if (!entry.is_object() || !entry.contains("name")) {
      throw std::invalid_argument("a built-in tool declaration has no \"name\"");
    }
    if (generic::_is_enabled_tool(enabled_tools, entry["name"])) declarations.push_back(entry);
  }
  for (const Json& schema : mcp_schemas) declarations.push_back(_adapt_mcp_function_schema(schema));
  // MCP declarations pass through the same cleanup, so their top-level "type" and "strict" are
  // dropped as well.
  return sanitize_function_schemas(declarations);
}

// ---- tool-call execution -----------------------------------------------------------------

Json _function_response_part(const std::string& name, Json payload) {
  // Each tool result goes back to Gemini as a function_response part under the tool's name.
  return Json{{"function_response", {{"name", name}, {"response", std::move(payload)}}}};
}

// Reads only the first candidate and joins its text parts in order. It returns null when the reply
// has no usable candidate, content or text part.
Json _response_text(const Json& response) {
  if (!response.is_object()) return nullptr;
  Json candidates = response.value("candidates", Json(nullptr));
  if (!is_truthy(candidates) || !candidates.is_array()) return nullptr;
  const Json& first = candidates.front();
  if (!first.is_object()) return nullptr;
  Json content = first.value("content", Json(nullptr));
  if (!content.is_object()) return nullptr;
  Json parts = content.value("parts", Json(nullptr));
  if (!parts.is_array()) return nullptr;
  std::string text;
  bool any_text = false;
  for (const Json& part : parts) {
    if (!part.is_object()) continue;
    auto t = part.find("text");
    if (t == part.end() || !t->is_string()) continue;
    // Parts flagged as thoughts are skipped, so reasoning text never reaches the output.
    if (auto thought = part.find("thought");
        thought != part.end() && thought->is_boolean() && thought->get<bool>()) {
      continue;
    }
    any_text = true;
    text += t->get_ref<const std::string&>();
  }
  // Null means no text part at all; a reply whose only part is {"text":""} gives "" instead.
  return any_text ? Json(std::move(text)) : Json(nullptr);
}

Async<GeminiToolBatch> _invoke_tool_calls(Json response, std::vector<std::string> enabled_tools,
                                          const platform::records::RecordType* response_format,
                                          MCPAccessPolicy mcp_access_policy) {
  GeminiToolBatch batch;
  Json candidates = response.is_object() ? response.value("candidates", Json(nullptr)) : Json();
  // Each missing level returns an empty batch: no final answer and no tool responses, which the
  // loop treats as a reply without tool calls.
  if (!is_truthy(candidates)) co_return batch;
  Json content = candidates.at(0).value("content", Json(nullptr));
  if (!is_truthy(content)) co_return batch;
  Json parts = content.value("parts", Json(nullptr));
  if (!is_truthy(parts)) co_return batch;
  // The model's parts are kept whole so the loop can replay them as the model turn before the tool
  // results.
  batch.model_parts = parts;

  // Calls are handled in reply order. Each one adds one function_response part, except a valid
  // final answer, which stops the scan.
  for (const Json& part : batch.model_parts) {
    Json function_call = part.value("function_call", Json(nullptr));
    if (function_call.is_null()) continue;
    const Json tool_name = function_call.value("name", Json(nullptr));
    const std::string name = generic::_tool_name_text(tool_name);
    // A call of a tool without parameters may come without an argument map.
    Json tool_args = function_call.value("args", Json(nullptr));
    // A missing argument map becomes an empty one; any other non-map value aborts the batch with
    // invalid_argument.
    if (tool_args.is_null()) tool_args = Json::object();
    if (!tool_args.is_object()) {
      throw std::invalid_argument("the arguments of a call of " + name + " must be a map, not " +
                                  tool_args.type_name());
    }

    // The final-answer tool is recognised only when a response format is set; otherwise it goes
    // through the enabled-tool check like any other call.
    if (tool_name == MARQUELIN_NAME && response_format) {
      auto [valid, err_msg] = wivdorin(tool_args, *response_format, LlmFamily::GEMINI);
      if (valid) {
        batch.final_answer = std::move(tool_args);
        // Calls after the accepted answer in the same reply are neither run nor answered.
        break;
      }
      // A failed validation is sent back as an error so the model can retry with corrected
      // arguments.
      batch.tool_responses.push_back(_function_response_part(name, Json{{"error", err_msg}}));
      continue;
    }
    if (!generic::_is_enabled_tool(enabled_tools, tool_name)) {
      log()->warn("LLM attempted to call disabled tool: '{}'.", name);
      // A disabled tool is not run; the reply lists the enabled tools so the model can choose
      // again.
      batch.tool_responses.push_back(_function_response_part(
          name, Json{{"error", "Tool '" + name + "' is disabled. Available tools: " +
                                   generic::_render_tool_names(enabled_tools)}}));
      continue;
    }

    // Ordinary tool failures become error payloads for the model; the repeat and abort errors
    // below are rethrown so they end the loop.
    try {
      auto run = generic::_run_named_tool(name, std::move(tool_args), mcp_access_policy);
      std::optional<Json> tool_output = co_await std::move(run);
      Json payload;
      // Nullopt means no tool by that name; a null output is replaced by a fixed text, so the
      // model always gets an "output" or an "error" key.
      if (!tool_output) {
        log()->error("Tool '{}' not found in tool_mapping.", name);
        payload = Json{{"error", "Tool " + name + " not found."}};
      } else if (tool_output->is_null()) {
        payload = Json{{"output", std::string(generic::TOOL_NO_OUTPUT_TEXT)}};
      } else {
        payload = Json{{"output", std::move(*tool_output)}};
      }
      batch.tool_responses.push_back(_function_response_part(name, std::move(payload)));
    } catch (const ZelparToolCallRepeatError&) {
      throw;
    } catch (const ZelparAbortChat&) {
      throw;
    } catch (const std::exception& e) {
      log()->error("Error executing tool '{}': {}", name, e.what());
      batch.tool_responses.push_back(_function_response_part(
          name, Json{{"error", "Error executing tool " + name + ": " + e.what()}}));
    }
  }
  co_return batch;
}

// ---- the two request paths ---------------------------------------------------------------

Async<AdapterResult> _call_gemini_text_out(LlmModel model, std::string prompt, Json options,
                                           std::optional<double> proxy_timeout) {
  Json config = _gen_model_config(model);
  Json vendor_tools = Json::array();
  // The two vendor tools are added only on truthy options; with neither, the config has no "tools"
  // key.
  if (is_truthy(options.value("google_search", Json(false)))) {
    vendor_tools.push_back(Json{{"google_search", Json::object()}});
  }
  if (is_truthy(options.value("google_url_context", Json(false)))) {
    vendor_tools.push_back(Json{{"url_context", Json::object()}});
  }
  if (!vendor_tools.empty()) config["tools"] = std::move(vendor_tools);
  auto [contents, system_instruction] = _prepare_gemini_history(options, prompt);
  if (system_instruction) config["system_instruction"] = *system_instruction;

  Json request = {{"model", std::string(model.id())},
                  {"contents", std::move(contents)},
                  {"config", std::move(config)}};
  auto sent = send(request, proxy_timeout, std::string(model.name()));
  auto [reply, usage] = co_await std::move(sent);
  // The relay client hands back the reply shape or fails; anything else is no reply at all.
  if (!reply.is_object()) {
    log()->error("Problem with the response from Gemini.");
    throw LinkedError("Problem with the response from Gemini.");
  }
  // The output list always holds exactly one element, which is null when the reply had no text.
  co_return AdapterResult{Json::array({_response_text(reply)}),
                          generic::_single_usage(usage, "Gemini")};
}

Async<AdapterResult> _call_gemini_tools(LlmModel model, std::string prompt, Json options,
                                        std::optional<double> proxy_timeout,
                                        MCPAccessPolicy mcp_access_policy) {
  Json config = _gen_model_config(model);
  const platform::records::RecordType* response_format =
      generic::_response_format_of(options.value("response_format", Json(nullptr)));
  auto [contents, system_text] = _prepare_gemini_history(options, prompt);
  if (system_text) config["system_instruction"] = *system_text;
  // Automatic calling is switched off so every function call comes back to this loop and is run
  // here.
  config["automatic_function_calling"] = {{"disable", true}};

  generic::UsageTotals totals;
  totals.cost = 0.0;
  Json output_data = Json::array();
  Json messages = std::move(contents);
  // Counts consecutive replies without a tool call while a response format is required; any round
  // with tool responses resets it.
  int bad_response_count = 0;
  bool finished = false;

  std::optional<std::vector<std::string>> option_tools;
  // A null tool_names option gives nullopt; call_gemini_llm replaces null with an empty list when
  // only a response format is given.
  if (Json names = options.value("tool_names", Json(nullptr)); !names.is_null()) {
    option_tools = names.get<std::vector<std::string>>();
  }

  // One request per round. Rounds that set `finished` end through the loop condition, since
  // `continue` still increments call_count.
  for (int call_count = 0; call_count < MAX_TOOL_CALLS && !finished; ++call_count) {
    log()->debug("Gemini tool call iteration: {}", call_count + 1);
    // Tools are reloaded every round, so the declared set can change between rounds.
    auto loading = load_provider_dravitch(option_tools, "gemini");
    ProviderDravitch loaded = co_await std::move(loading);
    Json declarations =
        _gemini_tool_declarations(loaded.tool_names, loaded.provider_schemas, response_format);
    // The config outlives each round, so "tools" must be erased when nothing is declared;
    // otherwise the previous round's declarations would be sent again.
    if (!declarations.empty()) {
      config["tools"] = Json::array({Json{{"function_declarations", std::move(declarations)}}});
    } else {
      config.erase("tools");
    }

    Json reply;
    Json usage;
    try {
      // The boosted model supplies the name given to the relay, matching the id that
      // _apply_thinking_boost puts into the request.
      LlmModel request_model =
          generic::_thinking_boost_requested() ? get_boost_model(model) : model;
      // The conversation is lent to the request and taken back after the call.
      Json request = {
          {"model", _apply_thinking_boost(model)}, {"contents", nullptr}, {"config", config}};
      request["contents"] = std::move(messages);
      auto sent = send(request, proxy_timeout, std::string(request_model.name()));
      std::tie(reply, usage) = co_await std::move(sent);
      messages = std::move(request["contents"]);
    } catch (const std::exception& e) {
      std::string message = std::string("Gemini API call failed during tool loop: ") + e.what();
      log()->error("{}", message);
      // Any send failure ends the loop, wrapped with the original exception as its cause.
      throw LinkedError(message, std::current_exception());
    }
    // Billing from each successful round adds into the totals returned at the end.
    generic::_add_billing(totals, usage, "Gemini");

    auto invoking =
        _invoke_tool_calls(reply, loaded.tool_names, response_format, mcp_access_policy);
    GeminiToolBatch batch = co_await std::move(invoking);
    if (!batch.final_answer.is_null()) {
      output_data = Json::array({std::move(batch.final_answer)});
      finished = true;
      continue;
    }
    // The model turn is appended before the tool results, so the history alternates model and user
    // turns.
    messages = extend_message_history(std::move(messages), "model", std::move(batch.model_parts));
    if (!batch.tool_responses.empty()) {
      bad_response_count = 0;
      messages =
          extend_message_history(std::move(messages), "user", std::move(batch.tool_responses));
      continue;
    }
    // Without a required format, a reply with no tool calls is the answer, taken as its joined
    // text.
    if (!response_format) {
      output_data = Json::array({_response_text(reply)});
      finished = true;
      continue;
    }
    // The counter is checked before the reminder is appended; reaching _MAX_INVALID_RESPONSES
    // consecutive misses goes to _raise_invalid_responses.
    if (++bad_response_count >= _MAX_INVALID_RESPONSES) {
      generic::_raise_invalid_responses(*log(), _MAX_INVALID_RESPONSES);
    }
    // The reminder is added as a user turn after the model's tool-free turn and asks for a call of
    // the final-answer tool.
    messages = extend_message_history(
        std::move(messages), "user",
        Json::array({Json{{"text", std::string(generic::MARQUELIN_REMINDER)}}}));
    log()->info("LLM did not call any tool; prompting to call marquelin.");
  }

  // Hitting the limit returns an empty output list; the billing totals are still returned.
  if (!finished) {
    log()->warn("Reached maximum tool calls ({}) without final response for Gemini.",
                MAX_TOOL_CALLS);
    cout("\nMaximum number of tool calls reached.", "yellow");
    output_data = Json::array();
  }
  co_return AdapterResult{std::move(output_data), totals.to_json()};
}

}  // namespace gemini

Async<AdapterResult> call_gemini_llm(LlmModel model, std::string prompt, Json params,
                                     std::optional<double> proxy_timeout,
                                     MCPAccessPolicy mcp_access_policy) {
  try {
    if (params.is_null()) params = Json::object();
    Json response_format = params.value("response_format", Json(nullptr));
    Json tools = params.value("tools", Json(nullptr));
    // Caller parameters are renamed for the adapter: "tools" becomes tool_names and
    // "system_prompt" becomes system_instruction.
    Json options = {{"response_format", response_format},
                    {"tool_names", tools},
                    {"google_search", params.value("google_search", Json(false))},
                    {"google_url_context", params.value("google_url_context", Json(false))},
                    {"messages", params.value("messages", Json(nullptr))},
                    {"system_instruction", params.value("system_prompt", Json(nullptr))}};
    // Either tools or a response format selects the tool loop; only when both are falsy does the
    // plain text request run.
    if (is_truthy(tools) || is_truthy(response_format)) {
      // An empty list replaces null so the loop sees tool names as given but empty, rather than
      // absent.
      if (!is_truthy(tools)) options["tool_names"] = Json::array();
      auto call = gemini::_call_gemini_tools(model, std::move(prompt), std::move(options),
                                             proxy_timeout, mcp_access_policy);
      co_return co_await std::move(call);
    }
    auto call =
        gemini::_call_gemini_text_out(model, std::move(prompt), std::move(options), proxy_timeout);
    co_return co_await std::move(call);
  } catch (const ZelparError&) {
    // ZelparError passes through unchanged; any other exception is logged with its traceback and
    // wrapped in a ZelparError that keeps the original as its cause.
    throw;
  } catch (const std::exception& e) {
    std::string message = std::string("Problem using Gemini: ") + e.what();
    gemini::log()->error("{}\n{}", message, format_traceback(std::current_exception()));
    throw ZelparError(message, std::current_exception());
  }
}

}  // namespace zelpar::ai
