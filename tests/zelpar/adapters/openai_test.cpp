// The OpenAI adapter (the "input" request form): request shaping, tool definitions, the tool
// loop and its limits, against the local operator stand-in with scripted relay replies.
#include "support.hpp"

#include "zelpar/ai/openai.hpp"
#include "zelpar/env.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/vintrosk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace adapters_test {
namespace {

using namespace zelpar::ai::openai;
using zelpar::LlmFamily;
using zelpar::LlmModelEntry;
using zelpar::LlmYestrin;
using zelpar::ai::call_openai_llm;

// Also the default model for OpenAICallTest.
const LlmModel kModel = LlmModel::GPT_6_LUNA_MEDIUM_FAST;  // effort "medium", tier "fast"

// In the "input" form, plain messages keep the same role and content shape as in the chat form.
Json msg(const char* role, const std::string& content) {
  return {{"role", role}, {"content", content}};
}
// The input item that answers one function call, matched to it by call_id.
Json call_output(const std::string& call_id, const std::string& output) {
  return {{"type", "function_call_output"}, {"call_id", call_id}, {"output", output}};
}
Json reasoning_item() {
  return {{"type", "reasoning"},
          {"id", "rs_1"},
          {"summary", Json::array()},
          {"encrypted_content", nullptr}};
}

// An OpenAI entry that also sets a Gemini level, used to show that level is not sent.
constinit const LlmModelEntry kVerbose{
    "TEST_VERBOSE", LlmYestrin{.id = "gpt-test",
                               .family = LlmFamily::OPENAI,
                               .temperature = 0.2,
                               .openai_verbosity = zelpar::OpenAIVerbosity::LOW,
                               .gemini_thinking_level = zelpar::GeminiThinkingLevel::HIGH}};

// In this form the effort goes under reasoning.effort, the verbosity under text.verbosity, and the
// tier under service_tier.
TEST(OpenAIShapingTest, ModelSettingsInTheResponsesForm) {
  EXPECT_EQ(_set_model_params(kModel), (Json{{"model", "gpt-6-luna"},
                                             {"reasoning", {{"effort", "medium"}}},
                                             {"service_tier", "fast"}}));
  // Only OpenAI's own settings travel; a Gemini one does not.
  EXPECT_EQ(_set_model_params(LlmModel(kVerbose)),
            (Json{{"model", "gpt-test"}, {"temperature", 0.2}, {"text", {{"verbosity", "low"}}}}));
}

// A chat-form tool is flattened: the keys of "function" move to the top level, and strict is false
// unless the definition sets it.
TEST(OpenAIShapingTest, ToolsAreFlatFunctionToolsNotStrictUnlessSaid) {
  Json chat = {
      {"type", "function"},
      {"function", {{"name", "t"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}}};
  EXPECT_EQ(_function_tool(chat), (Json{{"type", "function"},
                                        {"name", "t"},
                                        {"description", "d"},
                                        {"parameters", {{"type", "object"}}},
                                        {"strict", false}}));
  chat["function"]["strict"] = true;
  EXPECT_EQ(_function_tool(chat)["strict"], true);
  // A tool that is already flat passes through unchanged.
  Json flat = {{"type", "function"}, {"name", "x"}};
  EXPECT_EQ(_function_tool(flat), flat);
}

// The text is built from the message items alone, in order, and the calls are the function_call
// items.
TEST(OpenAIShapingTest, RepliesAreReadFromTheirOutputItems) {
  Json reply = {{"output", Json::array({reasoning_item(), openai_message("Hello "),
                                        openai_call("c1", "t", "{}"), openai_message("there.")})}};
  // The reasoning item and the call are skipped, so "Hello " and "there." are joined.
  EXPECT_EQ(_output_text(reply), "Hello there.");
  EXPECT_EQ(_function_calls(reply), Json::array({openai_call("c1", "t", "{}")}));
  EXPECT_EQ(_output_text(Json::object()), "");
  EXPECT_EQ(_output_text(Json{{"output", Json::array({reasoning_item()})}}), "");
  // An output that is not an array throws instead of reading as empty.
  EXPECT_THROW(_output_text(Json{{"output", "x"}}), std::invalid_argument);
}

class OpenAICallTest : public AdapterTest {
 protected:
  // Runs call_openai_llm with the prompt "What now?" and a 30-second timeout, and waits for its
  // result.
  zelpar::ai::AdapterResult call(Json params, LlmModel model = kModel) {
    return run(call_openai_llm(model, "What now?", std::move(params), 30.0));
  }
};

TEST_F(OpenAICallTest, APlainCallIsOneRequestWithTheHistoryAsInput) {
  script(Json::array({openai_reply(Json::array({reasoning_item(), openai_message("Hi.")}))}));
  auto [answers, usage] = call({{"messages", Json::array({msg("system", "Be kind.")})}});
  EXPECT_EQ(answers, Json::array({"Hi."}));
  EXPECT_EQ(usage, billing());
  auto sent = relay_payloads("rendolf");
  ASSERT_EQ(sent.size(), 1u);
  // This relay's payload has no llm_family key. The history and the prompt travel together under
  // "input".
  EXPECT_EQ(sent[0],
            (Json{{"call_params",
                   {{"model", "gpt-6-luna"},
                    {"reasoning", {{"effort", "medium"}}},
                    {"service_tier", "fast"},
                    {"input", Json::array({msg("system", "Be kind."), msg("user", "What now?")})}}},
                  {"llm_model_name", "GPT_6_LUNA_MEDIUM_FAST"}}));
}

// The final-answer tool is offered flat and strict, and its parameters forbid extra properties.
TEST_F(OpenAICallTest, AStructuredAnswerComesThroughTheFinalAnswerTool) {
  Json answer = {{"files", Json::array({"src/a.py"})}};
  script(Json::array({openai_reply(Json::array({openai_call("c1", "marquelin", answer.dump())}))}));
  auto [answers, usage] = call({{"response_format", "Selections"}});
  EXPECT_EQ(answers, Json::array({answer}));
  auto sent = relay_payloads("rendolf");
  ASSERT_EQ(sent.size(), 1u);
  const Json& tool = sent[0]["call_params"]["tools"][0];
  EXPECT_EQ(tool["type"], "function");
  EXPECT_EQ(tool["name"], "marquelin");
  EXPECT_EQ(tool["strict"], true);
  EXPECT_EQ(tool["parameters"]["additionalProperties"], false);
  EXPECT_EQ(sent[0]["call_params"]["tool_choice"], "auto");
}

// The next request repeats the reply's own items, then adds one output per call in call order.
TEST_F(OpenAICallTest, TheToolLoopAnswersEachCallAfterTheReplysOwnItems) {
  Json first = Json::array({reasoning_item(), openai_call("c1", "echo_tool", R"({"text": "hi"})"),
                            openai_call("c2", "silent_tool", "{}")});
  script(Json::array({openai_reply(first), openai_reply(Json::array({openai_message("Done.")}))}));
  auto [answers, usage] = call({{"tools", Json::array({"echo_tool", "silent_tool"})}});
  EXPECT_EQ(answers, Json::array({"Done."}));
  EXPECT_EQ(usage["input_tokens"], 20);
  auto sent = relay_payloads("rendolf");
  ASSERT_EQ(sent.size(), 2u);
  Json cleaned_reasoning = reasoning_item();
  cleaned_reasoning.erase("encrypted_content");
  // The items go in this order: the prompt, the cleaned reasoning item, both calls as received,
  // then the outputs for c1 and c2.
  EXPECT_EQ(
      sent[1]["call_params"]["input"],
      Json::array({msg("user", "What now?"), cleaned_reasoning, first[1], first[2],
                   call_output("c1", "echo: hi"), call_output("c2", "Tool returned no output.")}));
  // The built-in tools are offered as flat function tools.
  const Json& tools_sent = sent[0]["call_params"]["tools"];
  ASSERT_EQ(tools_sent.size(), 2u);
  EXPECT_EQ(tools_sent[0]["name"], "echo_tool");
  // The built-in echo_tool arrives strict, so the strict setting comes from its table schema, not
  // from the default false.
  EXPECT_EQ(tools_sent[0]["strict"], true);
  EXPECT_FALSE(tools_sent[0].contains("function"));
}

// The rejected final answer is returned as a function_call_output for c1.
TEST_F(OpenAICallTest, ABadFinalAnswerIsSentBackAndRetried) {
  Json good = {{"files", Json::array({"a"})}};
  script(
      Json::array({openai_reply(Json::array({openai_call("c1", "marquelin", R"({"files": 3})")})),
                   openai_reply(Json::array({openai_call("c2", "marquelin", good.dump())}))}));
  auto [answers, usage] = call({{"response_format", "Selections"}});
  EXPECT_EQ(answers, Json::array({good}));
  auto sent = relay_payloads("rendolf");
  ASSERT_EQ(sent.size(), 2u);
  const Json& last = sent[1]["call_params"]["input"].back();
  EXPECT_EQ(last["type"], "function_call_output");
  EXPECT_EQ(last["call_id"], "c1");
  // The error text shows the final-answer tool in the OpenAI shape.
  std::string text = last["output"];
  EXPECT_EQ(text.rfind("\nERROR: Bad call to marquelin.", 0), 0u);
  // The error text embeds the final-answer tool's definition in the flat OpenAI shape.
  EXPECT_NE(text.find("\"strict\": true"), std::string::npos);
}

TEST_F(OpenAICallTest, RepliesWithoutACallGetRemindersThenFail) {
  script(Json::array({openai_reply(Json::array({openai_message("one")})),
                      openai_reply(Json::array({openai_message("two")})),
                      openai_reply(Json::array({openai_message("three")}))}));
  EXPECT_EQ(
      failure_of(call_openai_llm(kModel, "What now?", Json{{"response_format", "Selections"}})),
      "LLM made 3 consecutive invalid responses");
  auto sent = relay_payloads("rendolf");
  ASSERT_EQ(sent.size(), 3u);
  const Json reminder = msg("user",
                            "You **must** call the `marquelin` tool and return its "
                            "output to complete your task.");
  // Each invalid reply goes back as its message item and is followed by the reminder.
  EXPECT_EQ(sent[2]["call_params"]["input"],
            Json::array({msg("user", "What now?"), openai_message("one"), reminder,
                         openai_message("two"), reminder}));
}

// The call between invalid replies resets the count, so six requests are sent and the call
// succeeds.
TEST_F(OpenAICallTest, ACallBetweenInvalidRepliesStartsTheCountAgain) {
  Json good = {{"files", Json::array()}};
  script(Json::array(
      {openai_reply(Json::array({openai_message("1")})),
       openai_reply(Json::array({openai_message("2")})),
       openai_reply(Json::array({openai_call("c1", "echo_tool", R"({"text": "x"})")})),
       openai_reply(Json::array({openai_message("3")})),
       openai_reply(Json::array({openai_message("4")})),
       openai_reply(Json::array({openai_call("c2", "marquelin", good.dump())}))}));
  auto [answers, usage] =
      call({{"response_format", "Selections"}, {"tools", Json::array({"echo_tool"})}});
  EXPECT_EQ(answers, Json::array({good}));
  EXPECT_EQ(relay_payloads("rendolf").size(), 6u);
}

// With the flag set, every request uses GPT_6_1_SOL_MEDIUM instead of kModel.
TEST_F(OpenAICallTest, TheBoostReplacesTheModel) {
  zelpar::get_workflow_state().issue["thinking_boost"] = true;
  script(
      Json::array({openai_reply(Json::array({openai_call("c1", "echo_tool", R"({"text": "x"})")})),
                   openai_reply(Json::array({openai_message("ok")}))}));
  call({{"tools", Json::array({"echo_tool"})}});
  for (const auto& s : relay_payloads("rendolf")) {
    EXPECT_EQ(s["llm_model_name"], "GPT_6_1_SOL_MEDIUM");
    EXPECT_EQ(s["call_params"]["model"], "gpt-6.1-sol");
    // The tier written for the first model stays.
    EXPECT_EQ(s["call_params"]["service_tier"], "fast");
  }
}

TEST_F(OpenAICallTest, TheIterationBudgetEndsTheLoopWithoutAnAnswer) {
  // A relay in process: a thousand round trips of a growing conversation over loopback would
  // take many seconds.
  LogCapture log;
  RelayGuard guard;
  auto count = std::make_shared<int>(0);
  // This relay takes no family argument, unlike the generic one.
  zelpar::ai::_adapter_relays().rendolf = [count](const Json&, std::optional<double>,
                                                  std::optional<std::string>) -> Async<Json> {
    ++*count;
    co_return openai_reply(Json::array({openai_call(
        "c", "echo_tool", Json{{"text", std::to_string(*count)}}.dump())}))["reply"]["payload"];
  };
  auto [answers, usage] = call({{"tools", Json::array({"echo_tool"})}});
  EXPECT_EQ(answers, Json::array());
  // One request per iteration, MAX_TOOL_CALLS in all, and the answers stay empty.
  EXPECT_EQ(*count, zelpar::MAX_TOOL_CALLS);
  EXPECT_TRUE(printed_line("\nMaximum number of tool calls reached.", "yellow"));
  EXPECT_TRUE(log.has(spdlog::level::warn,
                      "Reached maximum tool calls (1000) without final response for OpenAI."));
}

// Compares every request of a loop that has a reasoning item, two tools and a format against a
// stored file.
TEST_F(OpenAICallTest, GoldenRequestsForAFixedHistoryToolSetAndFormat) {
  Json answer = {{"files", Json::array({"src/app.py"})}};
  script(
      Json::array({openai_reply(Json::array(
                       {reasoning_item(), openai_call("c1", "echo_tool", R"({"text": "look"})")})),
                   openai_reply(Json::array({openai_call("c2", "marquelin", answer.dump())}))}));
  Json params = {
      {"messages", Json::array({msg("system", "You are careful."), msg("user", "Earlier question"),
                                msg("assistant", "Earlier answer")})},
      {"tools", Json::array({"echo_tool", "silent_tool"})},
      {"response_format", "Selections"}};
  auto [answers, usage] = call(params, LlmModel::GPT_6_LUNA_HIGH);
  EXPECT_EQ(answers, Json::array({answer}));
  expect_golden("openai_tool_loop.json", Json(relay_payloads("rendolf")));
}

}  // namespace
}  // namespace adapters_test
