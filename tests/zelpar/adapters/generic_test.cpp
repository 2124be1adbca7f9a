// The multi-vendor adapter: request shaping, the tool-call execution and the tool loop, the
// last against the local operator stand-in with scripted relay replies.
#include "support.hpp"

#include "zelpar/env.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/vintrosk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace adapters_test {
namespace {

using namespace zelpar::ai::generic;
using zelpar::LlmFamily;
using zelpar::LlmModelEntry;
using zelpar::LlmYestrin;
using zelpar::ai::call_generic_llm;

// The default model for the shaping and relay tests. It writes only its model name,
// "claude-sonnet-5-5", into the request, and it reaches the relay under the family ANTHROPIC.
const LlmModel kModel = LlmModel::CLAUDE_SONNET_5_5;

// A message in the chat shape. The adapter writes user prompts, assistant texts and reminders in
// this same form, so tests can compare whole message arrays with it.
Json msg(const char* role, const std::string& content) {
  return {{"role", role}, {"content", content}};
}
// The chat-shape reply to one tool call, keyed by the call's id. The content is Json so that a
// test can pass plain text or any other value.
Json tool_msg(const std::string& id, Json content) {
  return {{"role", "tool"}, {"tool_call_id", id}, {"content", std::move(content)}};
}

// ---- request shaping ---------------------------------------------------------------------

constinit const LlmModelEntry kEverything{
    "TEST_EVERYTHING", LlmYestrin{.id = "v/every",
                                  .family = LlmFamily::OPENROUTER,
                                  .temperature = 0.0,
                                  .openai_reasoning_effort = zelpar::OpenAIReasoningEffort::NONE,
                                  .openai_verbosity = zelpar::OpenAIVerbosity::LOW,
                                  .gemini_thinking_budget = zelpar::GeminiThinkingBudget::AUTOMATIC,
                                  .gemini_thinking_level = zelpar::GeminiThinkingLevel::HIGH,
                                  .gemini_service_tier = zelpar::GeminiServiceTier::FLEX,
                                  .openrouter_provider = "fireworks"}};
constinit const LlmModelEntry kGeminiSettings{
    "TEST_GEMINI_SETTINGS", LlmYestrin{.id = "g/x",
                                       .family = LlmFamily::OPENROUTER,
                                       .gemini_thinking_level = zelpar::GeminiThinkingLevel::LOW,
                                       .openrouter_provider = ""}};
constinit const LlmModelEntry kPinnedElsewhere{
    "TEST_PINNED_ELSEWHERE", LlmYestrin{.id = "x",
                                        .family = LlmFamily::XAI,
                                        .openai_service_tier = zelpar::OpenAIServiceTier::FLEX,
                                        .openrouter_provider = "fireworks"}};

// Maps each model setting to the chat request key it becomes, then checks the overload that edits
// an existing parameter object.
TEST(GenericShapingTest, ModelSettingsBecomeRequestParameters) {
  EXPECT_EQ(_set_model_params(kModel), (Json{{"model", "claude-sonnet-5-5"}}));
  // For kEverything, verbosity and the Gemini thinking budget produce no key. The OpenAI effort
  // NONE wins over the Gemini level HIGH for reasoning_effort. The only tier set, FLEX, goes out
  // as service_tier, and the provider pin becomes extra_body.provider with fallbacks switched off.
  EXPECT_EQ(
      _set_model_params(LlmModel(kEverything)),
      (Json{
          {"model", "v/every"},
          {"temperature", 0.0},
          {"reasoning_effort", "none"},
          {"service_tier", "flex"},
          {"extra_body",
           {{"provider", {{"order", Json::array({"fireworks"})}, {"allow_fallbacks", false}}}}}}));
  EXPECT_EQ(_set_model_params(LlmModel(kGeminiSettings)),
            (Json{{"model", "g/x"}, {"reasoning_effort", "low"}}));
  EXPECT_EQ(_set_model_params(LlmModel(kPinnedElsewhere)),
            (Json{{"model", "x"}, {"service_tier", "flex"}}));

  // In place: earlier entries stay unless the model writes them; a pin is replaced.
  Json params = {{"temperature", 0.5}, {"extra_body", {{"old", true}}}, {"tools", Json::array()}};
  // The two-argument form edits the caller's object and returns a reference to that same object
  // rather than to a copy.
  Json& same = _set_model_params(LlmModel(kEverything), params);
  EXPECT_EQ(&same, &params);
  EXPECT_EQ(params["extra_body"]["provider"]["order"], Json::array({"fireworks"}));
  // extra_body is replaced as a whole, so the caller's earlier "old" key inside it is lost.
  EXPECT_FALSE(params["extra_body"].contains("old"));
  // kModel now writes only "model". Every other key left by kEverything, and the caller's tools,
  // stay as they were.
  _set_model_params(kModel, params);
  EXPECT_EQ(params["model"], "claude-sonnet-5-5");
  // 0.0 is kEverything's temperature. It survives because kModel writes none; the caller's 0.5 was
  // overwritten in the step before.
  EXPECT_EQ(params["temperature"], 0.0);
  EXPECT_EQ(params["tools"], Json::array());
}

// The thinking boost switches to a stronger model only when the workflow issue state sets
// thinking_boost. It rewrites the model keys in params and leaves the other keys alone.
TEST(GenericShapingTest, TheBoostRewritesForTheBoostModelAndKeepsTheRest) {
  // Clears the shared workflow state so that a flag left by another test cannot switch the boost
  // on.
  zelpar::reset_state();
  Json params = _set_model_params(LlmModel::GROK_4_3_LOW);
  params["tools"] = Json::array({1});
  // With no flag the same model comes back and params keep "grok-4.3", as _set_model_params wrote
  // it.
  EXPECT_EQ(_apply_thinking_boost(LlmModel::GROK_4_3_LOW, params), LlmModel::GROK_4_3_LOW);
  EXPECT_EQ(params["model"], "grok-4.3");

  zelpar::get_workflow_state().issue["thinking_boost"] = true;
  Json claude = _set_model_params(LlmModel(kEverything));
  // kModel boosts to itself, yet params are still rewritten: "v/every" becomes
  // "claude-sonnet-5-5".
  EXPECT_EQ(_apply_thinking_boost(kModel, claude), LlmModel::CLAUDE_SONNET_5_5);
  // The boost model writes no effort: the earlier one survives.
  EXPECT_EQ(claude["model"], "claude-sonnet-5-5");
  EXPECT_EQ(claude["reasoning_effort"], "none");
  LlmModel boosted = _apply_thinking_boost(LlmModel::GROK_4_3_LOW, params);
  EXPECT_EQ(boosted, LlmModel::GROK_4_6_MEDIUM);
  EXPECT_EQ(params["reasoning_effort"], "medium");
  EXPECT_EQ(params["tools"], Json::array({1}));
  // Clears the flag again so that it does not leak into later tests that share the workflow state.
  zelpar::reset_state();
}

// The readers of a chat completion look only at choices[0].message. Missing parts give empty
// values, while a choices value of the wrong shape throws.
TEST(GenericShapingTest, RepliesAreReadAsTheChatShapeHasThem) {
  EXPECT_EQ(_output_text(Json::object()), "");
  // A choice without a message also reads as empty text.
  EXPECT_EQ(_output_text(Json{{"choices", Json::array({Json::object()})}}), "");
  // A null content stays null and does not become an empty string.
  EXPECT_EQ(_output_text(Json{{"choices", Json::array({{{"message", {{"content", nullptr}}}}})}}),
            nullptr);
  EXPECT_EQ(_output_text(Json{{"choices", Json::array({{{"message", {{"content", "hi"}}}}})}}),
            "hi");
  // An empty choices array has no element 0, so reading it throws instead of returning "".
  EXPECT_THROW(_output_text(Json{{"choices", Json::array()}}), std::out_of_range);
  EXPECT_THROW(_output_text(Json{{"choices", nullptr}}), std::invalid_argument);
  EXPECT_EQ(_output_refused(Json::object()), false);
  EXPECT_EQ(_output_refused(Json{{"choices", Json::array({{{"message", {{"refusal", "no"}}}}})}}),
            "no");
  // Cleaning removes only the keys whose value is null. false, 0, "" and an empty array all count
  // as values and are kept.
  EXPECT_EQ(
      _clean_message(Json{
          {"a", nullptr}, {"b", false}, {"c", 0}, {"d", ""}, {"e", Json::array()}, {"f", nullptr}}),
      (Json{{"b", false}, {"c", 0}, {"d", ""}, {"e", Json::array()}}));
}

// For each test, this fixture points the adapter's global tool tables at a fresh TestTools and
// restores the previous tables afterwards.
class GenericToolTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The current tables are saved before they are replaced, so that TearDown can put them back
    // and later tests see the normal tools.
    saved_ = zelpar::ai::_adapter_tool_tables();
    // The table order is mapping, then schemas, then generic_schemas.
    zelpar::ai::_adapter_tool_tables() = {&tools.mapping, &tools.schemas, &tools.generic_schemas};
  }
  void TearDown() override { zelpar::ai::_adapter_tool_tables() = saved_; }
  TestTools tools;
  zelpar::ai::AdapterToolTables saved_{};
};

// Checks the order of the tool list: the final-answer tool first, then the requested built-ins in
// table order, then the MCP definitions as given.
TEST_F(GenericToolTablesTest, FinalAnswerThenBuiltInsInTableOrderThenMcp) {
  auto names = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d["function"]["name"]);
    return out;
  };
  // With no tool names, no MCP tools and no response format, nothing is offered.
  EXPECT_EQ(_generic_tool_schemas({}, {}, nullptr), Json::array());
  // A resolved response format is what adds the final-answer tool "marquelin".
  const auto* selections = &zelpar::resolve_response_format("Selections");
  Json only_final = _generic_tool_schemas({}, {}, selections);
  EXPECT_EQ(names(only_final), std::vector<std::string>{"marquelin"});
  // The final-answer tool is marked strict.
  EXPECT_EQ(only_final[0]["function"]["strict"], true);

  Json mcp_echo = {{"type", "function"}, {"function", {{"name", "mcp__srv__echo"}}}};
  // The request order is broken, nope, echo, but the output order is echo, broken, the table's
  // order. The unknown name "nope" is silently dropped.
  Json out = _generic_tool_schemas({"broken_tool", "nope", "echo_tool"}, {mcp_echo}, selections);
  EXPECT_EQ(names(out),
            (std::vector<std::string>{"marquelin", "echo_tool", "broken_tool", "mcp__srv__echo"}));
  // A built-in enters only by its own name, never through an MCP tool of that name.
  Json shadow = {{"type", "function"}, {"function", {{"name", "other_tool"}}}};
  // When no built-in names are requested, a passed MCP definition still appears on its own.
  EXPECT_EQ(names(_generic_tool_schemas({}, {shadow}, nullptr)),
            std::vector<std::string>{"other_tool"});
  // A built-in's entry is copied unchanged from generic_schemas, where echo_tool sits at index 1.
  EXPECT_EQ(out[1], tools.generic_schemas[1]);
}

// ---- tool-call execution -----------------------------------------------------------------

class GenericToolCallsTest : public AdapterTest {
 protected:
  // Wraps the calls in a one-choice completion whose assistant message has a null content, then
  // runs the batch to its end. A null format means no final-answer tool.
  ToolCallBatch invoke(Json calls, std::vector<std::string> enabled, const char* format = nullptr) {
    const platform::records::RecordType* rf =
        format ? &zelpar::resolve_response_format(format) : nullptr;
    Json completion = {
        {"choices",
         Json::array({{{"message",
                        {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}}}}})}};
    return run(_invoke_tool_calls(completion, std::move(enabled), rf));
  }
  static Json assistant(Json calls) {
    return {{"role", "assistant"}, {"tool_calls", std::move(calls)}};
  }
};

// Every call in the reply gets exactly one tool message, in order, and each failure is turned into
// text for the model instead of stopping the batch.
TEST_F(GenericToolCallsTest, EveryCallIsAnsweredInOrderWithTextsForTheModel) {
  LogCapture log;
  Json calls =
      Json::array({chat_call("c1", "broken_tool", "{}"),
                   chat_call("c2", "echo_tool", R"({"text": "hi"})"),
                   chat_call("c3", "silent_tool", "{}"),
                   {{"id", "c4"}, {"type", "function"}, {"function", {{"name", "silent_tool"}}}},
                   chat_call("c5", "echo_tool", "{not json"),
                   chat_call("c6", "other_tool", "{}"),
                   chat_call("c7", "ghost_tool", "{}"),
                   chat_call("c8", "marquelin", R"({"files": []})"),
                   chat_call("c9", "mcp__srv__x", R"({"rationale": "r", "arguments": {}})")});
  // other_tool and marquelin are left out of the enabled list, and no format is given, so
  // marquelin counts as an ordinary disabled tool.
  ToolCallBatch batch =
      invoke(calls, {"echo_tool", "silent_tool", "broken_tool", "ghost_tool", "mcp__srv__x"});
  EXPECT_TRUE(batch.final_answer.is_null());
  // The count of ten is the assistant message plus one reply for each of the nine calls.
  ASSERT_EQ(batch.tool_messages.size(), 10u);
  EXPECT_EQ(batch.tool_messages[0], assistant(calls));
  const std::string enabled =
      "['echo_tool', 'silent_tool', 'broken_tool', 'ghost_tool', 'mcp__srv__x']";
  EXPECT_EQ(batch.tool_messages[1], tool_msg("c1", "ERROR executing broken_tool: disk on fire"));
  EXPECT_EQ(batch.tool_messages[2], tool_msg("c2", "echo: hi"));
  // A tool that returns nothing is answered with a fixed text.
  EXPECT_EQ(batch.tool_messages[3], tool_msg("c3", "Tool returned no output."));
  // A call without arguments takes none (the runner blocked this repeat of c3).
  EXPECT_EQ(batch.tool_messages[4]["content"].get<std::string>().rfind("BLOCKED: ", 0), 0u);
  // Arguments that fail to parse are answered with the parse error, and echo_tool is not run.
  EXPECT_EQ(batch.tool_messages[5]["content"].get<std::string>().rfind(
                "ERROR decoding arguments for echo_tool: ", 0),
            0u);
  // The list of enabled tools is written in brackets with quoted names, in the order the caller
  // gave them.
  EXPECT_EQ(batch.tool_messages[6],
            tool_msg("c6", "ERROR: Tool 'other_tool' is disabled. Available tools: " + enabled));
  // A tool that is enabled but has no handler in the mapping gets its own error text.
  EXPECT_EQ(batch.tool_messages[7], tool_msg("c7", "ERROR - no tool for ghost_tool"));
  EXPECT_EQ(batch.tool_messages[8],
            tool_msg("c8", "ERROR: Tool 'marquelin' is disabled. Available tools: " + enabled));
  EXPECT_EQ(batch.tool_messages[9]["tool_call_id"], "c9");  // answered by the MCP bridge
  // Errors and missing tools are logged at error level, and disabled tools at warning level.
  EXPECT_TRUE(log.has(spdlog::level::err, "Error invoking tool 'broken_tool': disk on fire"));
  EXPECT_TRUE(log.has(spdlog::level::err, "No tool registered for 'ghost_tool'"));
  EXPECT_TRUE(log.has(spdlog::level::err, "Error decoding JSON arguments for echo_tool: "));
  EXPECT_TRUE(log.has(spdlog::level::warn,
                      "LLM attempted to call disabled tool: 'other_tool'. "
                      "Enabled tools: " +
                          enabled));
}

// Arguments the JSON library refuses in other ways than a syntax error still go back to the
// model as its argument error.
TEST_F(GenericToolCallsTest, OutOfRangeOrTooDeepArgumentsAnswerTheModel) {
  // Three arguments the parser rejects: 1e400 overflows a double, and deep nests 1000 arrays. The
  // 16 bytes of c3 take the valid object, a NUL, "x" and the literal's closing NUL, so text
  // follows the object.
  const std::string deep = "{\"text\": " + std::string(1000, '[') + std::string(1000, ']') + "}";
  Json calls = Json::array({chat_call("c1", "echo_tool", R"({"text": 1e400})"),
                            chat_call("c2", "echo_tool", deep),
                            chat_call("c3", "echo_tool", std::string("{\"text\": \"a\"}\0x", 16))});
  ToolCallBatch batch = invoke(calls, {"echo_tool"});
  // The count of four is the assistant message plus one error reply for each of the three calls.
  ASSERT_EQ(batch.tool_messages.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_EQ(batch.tool_messages[i]["content"].get<std::string>().rfind(
                  "ERROR decoding arguments for echo_tool: ", 0),
              0u)
        << batch.tool_messages[i].dump();
}

// A valid final answer ends the batch at once. An invalid one is answered like any tool error, and
// the batch goes on.
TEST_F(GenericToolCallsTest, FinalAnswersStopTheBatchOrGoBackWhenInvalid) {
  Json answer = {{"files", Json::array({"a"})}};
  ToolCallBatch first = invoke(Json::array({chat_call("c1", "marquelin", answer.dump()),
                                            chat_call("c2", "echo_tool", R"({"text": "x"})")}),
                               {"echo_tool"}, "Selections");
  // The arguments, checked against Selections, come back as the final answer.
  EXPECT_EQ(first.final_answer, answer);
  EXPECT_EQ(first.tool_messages.size(), 1u);  // the assistant message alone
  // echo_tool never ran, so no call after the final answer is executed.
  EXPECT_TRUE(tools.recorded().empty());

  // "files": 1 does not fit Selections, so this answer is rejected.
  ToolCallBatch second = invoke(Json::array({chat_call("c1", "marquelin", R"({"files": 1})"),
                                             chat_call("c2", "echo_tool", R"({"text": "y"})")}),
                                {"echo_tool"}, "Selections");
  EXPECT_TRUE(second.final_answer.is_null());
  ASSERT_EQ(second.tool_messages.size(), 3u);
  // The error text for a rejected final answer starts with a newline.
  EXPECT_EQ(second.tool_messages[1]["content"].get<std::string>().rfind(
                "\nERROR: Bad call to marquelin. Try again to complete the task.", 0),
            0u);
  // After the rejected answer the batch goes on, and c2 runs normally.
  EXPECT_EQ(second.tool_messages[2], tool_msg("c2", "echo: y"));
}

// These two cases fail the whole batch instead of answering the model.
TEST_F(GenericToolCallsTest, TheRepeatLimitAndNonTextArgumentsEndTheBatch) {
  Json same = chat_call("c", "echo_tool", R"({"text": "again"})");
  // Four identical calls fail the batch. In the earlier test, a second identical call was only
  // answered as BLOCKED.
  std::string repeat = failure_of(_invoke_tool_calls(
      Json{{"choices",
            Json::array({{{"message", {{"tool_calls", Json::array({same, same, same, same})}}}}})}},
      {"echo_tool"}));
  EXPECT_EQ(repeat.rfind("Repeated tool call limit reached: echo_tool", 0), 0u) << repeat;

  // Here the arguments are a JSON object, not the JSON text that the chat form carries.
  Json bad = {{"id", "c"}, {"function", {{"name", "echo_tool"}, {"arguments", {{"text", "x"}}}}}};
  std::string not_text = failure_of(_invoke_tool_calls(
      Json{{"choices", Json::array({{{"message", {{"tool_calls", Json::array({bad})}}}}})}},
      {"echo_tool"}));
  // The failure names the tool and the JSON type that was received.
  EXPECT_EQ(not_text, "the arguments of a call of echo_tool must be JSON text, not object");
}

// ---- against the relay -------------------------------------------------------------------

class GenericCallTest : public AdapterTest {
 protected:
  // Runs call_generic_llm with the prompt "What now?" and a 30-second timeout, and waits for its
  // result.
  zelpar::ai::AdapterResult call(Json params, LlmModel model = kModel) {
    return run(call_generic_llm(model, "What now?", std::move(params), 30.0));
  }
};

// With no tools and no response format, there is one request and no tool loop.
TEST_F(GenericCallTest, APlainCallIsOneRequestWithoutTools) {
  script(Json::array({chat_text("Hello there.")}));
  zelpar::get_workflow_state().issue["thinking_boost"] = true;  // the plain call ignores it
  auto [answers, usage] = call({{"tools", Json::array()}, {"google_search", true}});
  EXPECT_EQ(answers, Json::array({"Hello there."}));
  // billing() is the scripted billing of a single reply.
  EXPECT_EQ(usage, billing());
  auto sent = relay_payloads("sarvik");
  ASSERT_EQ(sent.size(), 1u);
  // The relay payload carries the family, the cleaned call_params with the prompt appended as a
  // user message, and the enum name of the model.
  EXPECT_EQ(sent[0], (Json{{"llm_family", "ANTHROPIC"},
                           {"call_params",
                            {{"model", "claude-sonnet-5-5"},
                             {"messages", Json::array({msg("user", "What now?")})}}},
                           {"llm_model_name", "CLAUDE_SONNET_5_5"}}));
}

// A reply with no billing record is counted as zeros and logged. A record without a cost gets a
// cost of 0.
TEST_F(GenericCallTest, AMissingBillingRecordCountsAsZero) {
  LogCapture log;
  script(Json::array(
      {chat_reply({{"role", "assistant"}, {"content", "a"}}, nullptr),
       chat_reply({{"role", "assistant"},
                   {"tool_calls", Json::array({chat_call("c", "echo_tool", R"({"text": "x"})")})}},
                  nullptr),
       chat_reply({{"role", "assistant"}, {"content", "b"}},
                  {{"input_tokens", 4}, {"output_tokens", 2}})}));
  // A null parameter object is accepted as a plain call, and it uses the first scripted reply.
  auto [answers, usage] = call(nullptr);
  EXPECT_EQ(answers, Json::array({"a"}));
  EXPECT_EQ(usage, (Json{{"input_tokens", 0}, {"output_tokens", 0}, {"cost", 0}}));
  // The loop uses the last two replies. The first has no billing and counts as zero, so the total
  // equals the third reply's 4 and 2.
  auto [loop_answers, loop_usage] = call({{"tools", Json::array({"echo_tool"})}});
  EXPECT_EQ(loop_answers, Json::array({"b"}));
  EXPECT_EQ(loop_usage, (Json{{"input_tokens", 4}, {"output_tokens", 2}, {"cost", 0}}));
  EXPECT_TRUE(log.has(spdlog::level::warn, "The generic relay sent no billing record"));
  EXPECT_TRUE(log.has(spdlog::level::warn, "The generic relay's billing record lacks cost"));
}

// With a response format and no tools, only the final-answer tool is offered, and its arguments
// become the answer.
TEST_F(GenericCallTest, AStructuredAnswerComesThroughTheFinalAnswerTool) {
  Json answer = {{"files", Json::array({"src/a.py"})}};
  script(Json::array({chat_calls(Json::array({chat_call("c1", "marquelin", answer.dump())}))}));
  // The response format is given by its registered name and resolved inside the adapter.
  auto [answers, usage] = call({{"response_format", "Selections"}});
  EXPECT_EQ(answers, Json::array({answer}));
  // One round trip, so the usage is that of a single scripted reply.
  EXPECT_EQ(usage, (Json{{"input_tokens", 10}, {"output_tokens", 5}, {"cost", 0.01}}));
  auto sent = relay_payloads("sarvik");
  ASSERT_EQ(sent.size(), 1u);
  const Json& params = sent[0]["call_params"];
  ASSERT_EQ(params["tools"].size(), 1u);
  EXPECT_EQ(params["tools"][0]["function"]["name"], "marquelin");
  EXPECT_EQ(params["tool_choice"], "auto");
}

// One round of the tool loop: the call runs with its parsed arguments, and its reply is appended
// before the next request.
TEST_F(GenericCallTest, TheToolLoopRunsATestToolAndFeedsItsResultBack) {
  Json calls = Json::array({chat_call("c1", "echo_tool", R"({"text": "hi"})")});
  script(Json::array({chat_calls(calls), chat_text("All done.")}));
  const Json history = Json::array({msg("user", "before")});
  // Earlier history passed in "messages" goes before the prompt in every request.
  auto [answers, usage] = call({{"tools", Json::array({"echo_tool"})}, {"messages", history}});
  EXPECT_EQ(answers, Json::array({"All done."}));
  // 20 input tokens are two round trips of 10 each.
  EXPECT_EQ(usage["input_tokens"], 20);
  EXPECT_EQ(tools.recorded(),
            (std::vector<Json>{{{"tool", "echo_tool"}, {"args", {{"text", "hi"}}}}}));
  auto sent = relay_payloads("sarvik");
  ASSERT_EQ(sent.size(), 2u);
  // The second request holds the history, the prompt, the assistant turn with its calls, and the
  // tool's reply.
  EXPECT_EQ(sent[1]["call_params"]["messages"],
            Json::array({msg("user", "before"),
                         msg("user", "What now?"),
                         {{"role", "assistant"}, {"tool_calls", calls}},
                         tool_msg("c1", "echo: hi")}));
}

// A final answer that fails Selections is sent back as a tool reply, and the next valid one ends
// the loop.
TEST_F(GenericCallTest, ABadFinalAnswerIsSentBackAndRetried) {
  Json good = {{"files", Json::array({"a"})}};
  script(Json::array({chat_calls(Json::array({chat_call("c1", "marquelin", R"({"files": 3})")})),
                      chat_calls(Json::array({chat_call("c2", "marquelin", good.dump())}))}));
  auto [answers, usage] = call({{"response_format", "Selections"}});
  EXPECT_EQ(answers, Json::array({good}));
  auto sent = relay_payloads("sarvik");
  ASSERT_EQ(sent.size(), 2u);
  // The last message of the second request answers c1 with the error text.
  const Json& last = sent[1]["call_params"]["messages"].back();
  EXPECT_EQ(last["role"], "tool");
  EXPECT_EQ(last["tool_call_id"], "c1");
  EXPECT_EQ(last["content"].get<std::string>().rfind("\nERROR: Bad call to marquelin.", 0), 0u);
}

// With a response format, a plain-text reply counts as invalid. Each one is followed by a
// reminder, and three in a row end the call with a failure.
TEST_F(GenericCallTest, RepliesWithoutACallGetRemindersThenFail) {
  script(Json::array({chat_text("one"), chat_text("two"), chat_text("three")}));
  EXPECT_EQ(
      failure_of(call_generic_llm(kModel, "What now?", Json{{"response_format", "Selections"}})),
      "LLM made 3 consecutive invalid responses");
  auto sent = relay_payloads("sarvik");
  // The third invalid reply ends the call, so no fourth request is sent.
  ASSERT_EQ(sent.size(), 3u);
  const Json reminder = msg("user",
                            "You **must** call the `marquelin` tool and return its "
                            "output to complete your task.");
  // Each invalid reply stays in the history as an assistant message followed by the reminder, so
  // the third request holds two of each.
  EXPECT_EQ(sent[2]["call_params"]["messages"],
            Json::array({msg("user", "What now?"), msg("assistant", "one"), reminder,
                         msg("assistant", "two"), reminder}));
}

// The echo call after "1" and "2" resets the count, so "3" and "4" make only two in a row and the
// call succeeds on the sixth request.
TEST_F(GenericCallTest, ACallBetweenInvalidRepliesStartsTheCountAgain) {
  Json good = {{"files", Json::array()}};
  script(Json::array({chat_text("1"), chat_text("2"),
                      chat_calls(Json::array({chat_call("c1", "echo_tool", R"({"text": "x"})")})),
                      chat_text("3"), chat_text("4"),
                      chat_calls(Json::array({chat_call("c2", "marquelin", good.dump())}))}));
  auto [answers, usage] =
      call({{"response_format", "Selections"}, {"tools", Json::array({"echo_tool"})}});
  EXPECT_EQ(answers, Json::array({good}));
  EXPECT_EQ(relay_payloads("sarvik").size(), 6u);
}

// With no scripted reply the relay fails, and that failure text is passed through unchanged.
TEST_F(GenericCallTest, RelayFailuresPassUnchanged) {
  EXPECT_EQ(failure_of(call_generic_llm(kModel, "x", Json{{"response_format", "Selections"}})),
            "Failed to call generic proxy");
  // Without an ID token the adapter fails with the authentication message.
  zelpar::get_state().auth.firebase_id_token.reset();
  EXPECT_EQ(failure_of(call_generic_llm(kModel, "x")),
            "User not authenticated. Cannot call generic proxy.");
}

// The boost is decided once, before the loop starts. Clearing the flag during a tool run does not
// change the later requests.
TEST_F(GenericCallTest, TheBoostReplacesTheModelForTheWholeLoop) {
  zelpar::get_workflow_state().issue["thinking_boost"] = true;
  script(Json::array({chat_calls(Json::array({chat_call("c1", "echo_tool", R"({"text": "x"})")})),
                      chat_text("done")}));
  // Replaces echo_tool's handler for this test only. The fixture's TestTools is rebuilt for each
  // test.
  tools.mapping["echo_tool"].plain = [](const Json&) -> Json {
    zelpar::get_workflow_state().issue["thinking_boost"] = false;  // too late to undo it
    return "ok";
  };
  call({{"tools", Json::array({"echo_tool"})}}, LlmModel::GROK_4_3_LOW);
  auto sent = relay_payloads("sarvik");
  ASSERT_EQ(sent.size(), 2u);
  // Both requests carry the boosted model's name, family, id and effort.
  for (const auto& s : sent) {
    EXPECT_EQ(s["llm_model_name"], "GROK_4_6_MEDIUM");
    EXPECT_EQ(s["llm_family"], "XAI");
    EXPECT_EQ(s["call_params"]["model"], "grok-4.6");
    EXPECT_EQ(s["call_params"]["reasoning_effort"], "medium");
  }
}

// A relay that never gives a final answer makes the loop stop after the maximum number of
// iterations, with no answers.
TEST_F(GenericCallTest, TheIterationBudgetEndsTheLoopWithoutAnAnswer) {
  // A relay in process: a thousand round trips of a growing conversation over loopback would
  // take many seconds.
  LogCapture log;
  RelayGuard guard;
  // The counter is shared, so every copy of the lambda counts the same requests.
  auto count = std::make_shared<int>(0);
  // Each reply is a new echo call whose text is the request number. The calls are never identical,
  // so the repeat limit never ends the loop.
  zelpar::ai::_adapter_relays().sarvik = [count](LlmFamily, const Json&, std::optional<double>,
                                                 std::optional<std::string>) -> Async<Json> {
    ++*count;
    // Takes the relay payload out of the scripted-reply wrapper that chat_calls builds.
    Json payload = chat_calls(Json::array({chat_call(
        "c", "echo_tool", Json{{"text", std::to_string(*count)}}.dump())}))["reply"]["payload"];
    co_return payload;
  };
  auto [answers, usage] = call({{"tools", Json::array({"echo_tool"})}});
  EXPECT_EQ(answers, Json::array());
  // One request per iteration, MAX_TOOL_CALLS in all.
  EXPECT_EQ(*count, zelpar::MAX_TOOL_CALLS);
  // 10000 is 1000 requests at 10 input tokens each.
  EXPECT_EQ(usage["input_tokens"], 10000);
  EXPECT_TRUE(printed_line("\nMaximum number of tool calls reached.", "yellow"));
  EXPECT_TRUE(
      log.has(spdlog::level::warn, "Reached maximum tool calls (1000) without final response."));
}

// Compares every request of a two-round loop, with history, two tools and a format, against a
// stored file.
TEST_F(GenericCallTest, GoldenRequestsForAFixedHistoryToolSetAndFormat) {
  Json answer = {{"files", Json::array({"src/app.py"})}};
  script(
      Json::array({chat_calls(Json::array({chat_call("c1", "echo_tool", R"({"text": "look"})")})),
                   chat_calls(Json::array({chat_call("c2", "marquelin", answer.dump())}))}));
  Json params = {
      {"messages", Json::array({msg("system", "You are careful."), msg("user", "Earlier question"),
                                msg("assistant", "Earlier answer")})},
      {"tools", Json::array({"echo_tool", "silent_tool"})},
      {"response_format", "Selections"}};
  auto [answers, usage] = call(params, LlmModel::GROK_4_3_LOW);
  EXPECT_EQ(answers, Json::array({answer}));
  expect_golden("generic_tool_loop.json", Json(relay_payloads("sarvik")));
}

}  // namespace
}  // namespace adapters_test
