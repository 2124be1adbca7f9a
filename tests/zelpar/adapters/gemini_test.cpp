// The Gemini adapter: history conversion, request configuration, tool declarations and the
// MCP schema conversion, tool-call execution, and the single call and tool loop against the
// local operator stand-in with scripted relay replies.
#include "support.hpp"

#include "platform/http/http.hpp"
#include "zelpar/ai/gemini.hpp"
#include "zelpar/env.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/vintrosk.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace adapters_test {
namespace {

using namespace zelpar::ai::gemini;
using zelpar::LlmFamily;
using zelpar::LlmModelEntry;
using zelpar::LlmYestrin;
using zelpar::ai::call_gemini_llm;

// Exercises the Gemini adapter from its pure helpers up to complete calls: history splitting,
// generation configuration, the thinking-boost model swap, function declarations with MCP schema
// checks, reply text extraction, tool-call batches, and calls through a scripted relay. The
// builders below produce turns and function_response parts in the shape the adapter emits, so
// expectations are written in the same form as the sent payloads. Fixtures that touch tool tables
// install their own tables in SetUp and restore the saved ones in TearDown. Relay tests script
// replies first, then call, then read back the payloads recorded under "zorvil". kModel is the
// default model, and its request id and "minimal" level appear in the expected payloads.
const LlmModel kModel = LlmModel::GEMINI_3_1_FLASH_LITE;  // thinking level "minimal"

// A Gemini "user" turn with one text part: the shape of the prompt and of converted user history.
Json user(const std::string& text) {
  return {{"role", "user"}, {"parts", Json::array({{{"text", text}}})}};
}
// The same shape with role "model". Assistant history messages become this, as the "systems
// anywhere" case shows.
Json model_turn(const std::string& text) {
  return {{"role", "model"}, {"parts", Json::array({{{"text", text}}})}};
}
// An input history message in role/content form, which _prepare_gemini_history reads. It is not a
// Gemini turn.
Json msg(const char* role, const std::string& content) {
  return {{"role", role}, {"content", content}};
}
// Wraps a tool result under the tool's name as a function_response part. Tool results go back to
// the model in a user turn made of these parts.
Json fn_response(const std::string& name, Json payload) {
  return {{"function_response", {{"name", name}, {"response", std::move(payload)}}}};
}

// ---- history -----------------------------------------------------------------------------

TEST(GeminiHistoryTest, SystemMessagesAreLiftedOutAndTheRestKeepsItsOrder) {
  // messages and extra feed the options, and contents and system are the expected pair. A nullopt
  // system means no instruction at all, which differs from an empty string.
  struct Case {
    const char* what;
    Json messages;
    Json extra;
    Json contents;
    std::optional<std::string> system;
  };
  // Trace of the second case: systems A and B leave the list in their order, Q and R become user
  // and model turns, and the extra "C" joins last with blank lines, giving "A\n\nB\n\nC". When P
  // is already the last user message, it is not appended twice. An empty system message still
  // contributes its separator ("\n\nB"), while an empty extra adds nothing. Two user messages in a
  // row are not merged.
  const std::vector<Case> cases = {
      {"no history", nullptr, nullptr, Json::array({user("P")}), std::nullopt},
      {"systems anywhere, extra text last",
       Json::array(
           {msg("system", "A"), msg("user", "Q"), msg("assistant", "R"), msg("system", "B")}),
       "C", Json::array({user("Q"), model_turn("R"), user("P")}), "A\n\nB\n\nC"},
      {"the prompt already last", Json::array({msg("user", "Q"), msg("user", "P")}), nullptr,
       Json::array({user("Q"), user("P")}), std::nullopt},
      {"extra text only", nullptr, "only", Json::array({user("P")}), "only"},
      {"an empty system message keeps its place",
       Json::array({msg("system", ""), msg("system", "B")}), "", Json::array({user("P")}), "\n\nB"},
      {"neighbours of one role stay apart", Json::array({msg("user", "a"), msg("user", "b")}),
       nullptr, Json::array({user("a"), user("b"), user("P")}), std::nullopt},
  };
  // Null entries put explicit null values into the options, which must behave like absent history
  // or absent system text.
  for (const auto& c : cases) {
    Json options = {{"messages", c.messages}, {"system_instruction", c.extra}};
    auto [contents, system] = _prepare_gemini_history(options, "P");
    EXPECT_EQ(contents, c.contents) << c.what;
    EXPECT_EQ(system, c.system) << c.what;
  }
}

// extend_message_history appends one turn made of the given role and parts.
TEST(GeminiHistoryTest, ExtendingMakesANewList) {
  // A null history starts a new list.
  Json one = extend_message_history(nullptr, "user", Json::array({{{"text", "a"}}}));
  EXPECT_EQ(one, Json::array({user("a")}));
  // An empty parts array is still appended as a turn of its own.
  Json two = extend_message_history(one, "model", Json::array());
  // The input keeps its single entry, so the function returns a new list instead of changing its
  // argument.
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(two, Json::array({user("a"), {{"role", "model"}, {"parts", Json::array()}}}));
}

// ---- configuration -----------------------------------------------------------------------

constinit const LlmModelEntry kLevelAndBudget{
    "TEST_LEVEL_AND_BUDGET",
    LlmYestrin{.id = "g-test",
               .family = LlmFamily::GEMINI,
               .temperature = 1.0,
               .gemini_thinking_budget = zelpar::GeminiThinkingBudget::DISABLED,
               .gemini_thinking_level = zelpar::GeminiThinkingLevel::HIGH,
               .gemini_service_tier = zelpar::GeminiServiceTier::FLEX}};
// A zero temperature with an automatic budget. The expected config holds only thinking_budget -1,
// so a zero temperature is omitted.
constinit const LlmModelEntry kBudgetAutomatic{
    "TEST_BUDGET_AUTO",
    LlmYestrin{.id = "g-auto",
               .family = LlmFamily::GEMINI,
               .temperature = 0.0,
               .gemini_thinking_budget = zelpar::GeminiThinkingBudget::AUTOMATIC}};
// Only a disabled budget is set. It must come out as thinking_budget 0.
constinit const LlmModelEntry kBudgetDisabled{
    "TEST_BUDGET_OFF",
    LlmYestrin{.id = "g-off",
               .family = LlmFamily::GEMINI,
               .gemini_thinking_budget = zelpar::GeminiThinkingBudget::DISABLED}};

// _gen_model_config turns a model's vendor settings into the config object sent with each request.
TEST(GeminiConfigTest, VendorSettingsBecomeTheGenerationConfiguration) {
  // A model of another family yields an empty object.
  EXPECT_EQ(_gen_model_config(LlmModel::CLAUDE_SONNET_5_5), Json::object());
  // When both a level and a budget are set, only thinking_level is sent ("high"), and the DISABLED
  // budget is dropped. FLEX becomes "flex", and a nonzero temperature is sent.
  EXPECT_EQ(_gen_model_config(LlmModel(kLevelAndBudget)),
            (Json{{"thinking_config", {{"thinking_level", "high"}}},
                  {"service_tier", "flex"},
                  {"temperature", 1.0}}));
  // A zero temperature is left to the vendor's default; a zero budget is sent.
  EXPECT_EQ(_gen_model_config(LlmModel(kBudgetAutomatic)),
            (Json{{"thinking_config", {{"thinking_budget", -1}}}}));
  // A zero budget is still sent, unlike a zero temperature.
  EXPECT_EQ(_gen_model_config(LlmModel(kBudgetDisabled)),
            (Json{{"thinking_config", {{"thinking_budget", 0}}}}));
  // A catalogue entry with a medium level and the "priority" tier, and no temperature key.
  EXPECT_EQ(
      _gen_model_config(LlmModel::GEMINI_3_5_FLASH_LITE_MEDIUM_FAST),
      (Json{{"thinking_config", {{"thinking_level", "medium"}}}, {"service_tier", "priority"}}));
}

// _apply_thinking_boost picks the request id from the workflow state's issue["thinking_boost"].
TEST(GeminiConfigTest, TheBoostFlagSwapsTheRequestedId) {
  // Clears the workflow state so the absent flag is checked first. The reset at the end keeps the
  // flag from reaching later tests.
  zelpar::reset_state();
  // An absent or false flag keeps the model's own id. Only true swaps it for the boosted id.
  EXPECT_EQ(_apply_thinking_boost(kModel), "gemini-3.1-flash-lite");
  zelpar::get_workflow_state().issue["thinking_boost"] = false;
  EXPECT_EQ(_apply_thinking_boost(kModel), "gemini-3.1-flash-lite");
  zelpar::get_workflow_state().issue["thinking_boost"] = true;
  EXPECT_EQ(_apply_thinking_boost(kModel), "gemini-3.8-flash");
  zelpar::reset_state();
}

// ---- declarations and the MCP schema conversion --------------------------------------------

class GeminiDeclarationsTest : public ::testing::Test {
 protected:
  // Saves the process-wide adapter tool tables and points them at this fixture's TestTools, so
  // declarations read tools.mapping, tools.schemas and tools.generic_schemas. TearDown puts the
  // saved pointers back, since the tables would otherwise point into a destroyed fixture.
  void SetUp() override {
    saved_ = zelpar::ai::_adapter_tool_tables();
    zelpar::ai::_adapter_tool_tables() = {&tools.mapping, &tools.schemas, &tools.generic_schemas};
  }
  void TearDown() override { zelpar::ai::_adapter_tool_tables() = saved_; }

  // Builds an MCP declaration whose parameters wrap the server's input schema under "arguments",
  // next to a required "rationale" string of 1 to 160 characters. A null name returns the
  // declaration without a "name" key.
  static Json mcp(Json input_schema, const char* name = "mcp__srv__lookup") {
    Json d = {{"description", "Looks things up."},
              {"parameters",
               {{"type", "object"},
                {"properties",
                 {{"rationale", {{"type", "string"}, {"minLength", 1}, {"maxLength", 160}}},
                  {"arguments", std::move(input_schema)}}},
                {"required", Json::array({"rationale", "arguments"})}}}};
    if (!name) return d;
    // "name" comes first, then update merges the description and parameters into it.
    Json named = {{"name", name}};
    named.update(d);
    return named;
  }
  // Converts this single declaration with no built-in names and no format. It returns the
  // exception text, or "accepted" when nothing is thrown.
  static std::string refusal(const Json& declaration) {
    try {
      _gemini_tool_declarations({}, {declaration}, nullptr);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "accepted";
  }

  // The test tools that SetUp installs. saved_ holds whatever tables were active before.
  TestTools tools;
  zelpar::ai::AdapterToolTables saved_{};
};

// Expected order: the final-answer tool "marquelin" (present because a format is passed), then
// built-ins in table order rather than request order, then MCP declarations. "broken_tool" is
// requested first but comes after "echo_tool", and the unknown "nope" is dropped without an error.
TEST_F(GeminiDeclarationsTest, FinalAnswerThenBuiltInsInTableOrderThenMcp) {
  // The copies here and of the server declaration show afterwards that the conversion changed
  // neither input.
  const Json table_before = tools.schemas;
  Json server = mcp({{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}});
  const Json server_before = server;
  Json out = _gemini_tool_declarations({"broken_tool", "mcp__srv__lookup", "echo_tool", "nope"},
                                       {server}, &zelpar::resolve_response_format("Selections"));
  std::vector<std::string> names;
  for (const auto& d : out) names.push_back(d["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"marquelin", "echo_tool", "broken_tool",
                                             "mcp__srv__lookup"}));
  // Gemini takes neither "strict" nor a top-level "additionalProperties".
  EXPECT_FALSE(out[1].contains("strict"));
  // Only the top-level "additionalProperties" goes. The properties come through equal to the
  // table's.
  EXPECT_FALSE(out[1]["parameters"].contains("additionalProperties"));
  EXPECT_EQ(out[1]["parameters"]["properties"], tools.schemas[1]["parameters"]["properties"]);
  EXPECT_EQ(tools.schemas, table_before);
  EXPECT_EQ(server, server_before);

  // With nothing requested and no format, the result is an empty array, not null.
  EXPECT_EQ(_gemini_tool_declarations({}, {}, nullptr), Json::array());
}

// sanitize_function_schemas removes "type", "strict" and the top-level "additionalProperties" from
// each entry. The nested "additionalProperties" under a property stays.
TEST_F(GeminiDeclarationsTest, SanitizingDropsOnlyTheTopLevelKeys) {
  Json in = Json::array({{{"type", "function"},
                          {"name", "x"},
                          {"strict", true},
                          {"parameters",
                           {{"additionalProperties", false},
                            {"properties", {{"p", {{"additionalProperties", false}}}}}}}}});
  EXPECT_EQ(sanitize_function_schemas(in),
            Json::array(
                {{{"name", "x"},
                  {"parameters", {{"properties", {{"p", {{"additionalProperties", false}}}}}}}}}));
}

// MCP input schemas lose annotation keys ($schema, title, default, examples) and every boolean
// additionalProperties, whether true or false, at any depth. type, pattern, items and required are
// kept.
TEST_F(GeminiDeclarationsTest, AnnotationsAndOpenOrClosedObjectsPassUnchangedOtherwise) {
  // The reference servers' schemas close every object ("additionalProperties": false).
  Json input = {
      {"$schema", "http://json-schema.org/draft-07/schema#"},
      {"title", "Lookup"},
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       {{"q", {{"type", "string"}, {"default", "x"}, {"pattern", "^a"}}},
        {"opts", {{"type", "object"}, {"additionalProperties", true}}},
        {"closed", {{"type", "object"}, {"additionalProperties", false}}},
        {"tags",
         {{"type", "array"}, {"items", {{"type", "string"}, {"examples", Json::array({"a"})}}}}}}},
      {"required", Json::array({"q"})}};
  // The schema is passed as the only MCP declaration, with no built-ins and no format.
  Json out = _gemini_tool_declarations({}, {mcp(input)}, nullptr);
  EXPECT_EQ(out[0]["parameters"]["properties"]["arguments"],
            (Json{{"type", "object"},
                  {"properties",
                   {{"q", {{"type", "string"}, {"pattern", "^a"}}},
                    {"opts", {{"type", "object"}}},
                    {"closed", {{"type", "object"}}},
                    {"tags", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
                  {"required", Json::array({"q"})}}));
  EXPECT_EQ(out[0]["name"], "mcp__srv__lookup");
  EXPECT_EQ(out[0]["description"], "Looks things up.");
}

// Each message names the tool, then the problem, then a dotted path starting at "parameters".
// Property names (q) and "items" are appended as the walk descends.
TEST_F(GeminiDeclarationsTest, SchemasGeminiCannotTakeAreRefusedWithWhereAndWhat) {
  const std::string t = "MCP tool 'mcp__srv__lookup' ";
  struct Case {
    Json declaration;
    std::string message;
  };
  // Refused cases: additionalProperties given a schema or a number (booleans pass, as above), a
  // list of types, a type with a capital letter, anyOf, $ref, items given as an array, properties
  // that are not an object, and a property schema that is not an object. Declarations with no name
  // or no object parameters get the "no valid input schema" message, and '<unknown>' stands where
  // the name is missing.
  const std::vector<Case> cases = {
      {mcp({{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}),
       t + "cannot be declared for Gemini: unsupported schema feature 'additionalProperties' at "
           "'parameters.arguments'."},
      {mcp({{"type", "object"},
            {"properties", {{"q", {{"type", Json::array({"string", "null"})}}}}}}),
       t + "has unsupported Gemini schema type '[\"string\",\"null\"]' at "
           "'parameters.arguments.q'."},
      {mcp({{"type", "object"}, {"properties", {{"q", {{"type", "String"}}}}}}),
       t + "has unsupported Gemini schema type 'String' at 'parameters.arguments.q'."},
      {mcp({{"type", "object"},
            {"properties", {{"q", {{"anyOf", Json::array({{{"type", "string"}}})}}}}}}),
       t + "cannot be declared for Gemini: unsupported schema feature 'anyOf' at "
           "'parameters.arguments.q'."},
      {mcp({{"type", "object"}, {"properties", {{"q", {{"$ref", "#/$defs/x"}}}}}}),
       t + "cannot be declared for Gemini: unsupported schema feature '$ref' at "
           "'parameters.arguments.q'."},
      {mcp({{"type", "object"},
            {"properties",
             {{"q", {{"type", "array"}, {"items", Json::array({{{"type", "string"}}})}}}}}}),
       t + "has invalid array items at 'parameters.arguments.q'."},
      {mcp({{"type", "object"}, {"properties", Json::array()}}),
       t + "has invalid properties at 'parameters.arguments'."},
      {mcp({{"type", "object"}, {"properties", {{"q", "string"}}}}),
       t + "has an invalid schema at 'parameters.arguments.q'."},
      {mcp({{"type", "array"}, {"items", {{"type", "object"}, {"additionalProperties", 1}}}}),
       t + "cannot be declared for Gemini: unsupported schema feature 'additionalProperties' at "
           "'parameters.arguments.items'."},
      {Json{{"description", "no name, no schema"}},
       "MCP tool '<unknown>' has no valid Gemini input schema."},
      {Json{{"name", "mcp__srv__x"}, {"parameters", "object"}},
       "MCP tool 'mcp__srv__x' has no valid Gemini input schema."},
  };
  // Each case runs on its own, so one refusal cannot hide another.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.declaration), c.message);
}

// The limit is 64 levels. A deeper schema must raise the same kind of refusal instead of recursing
// without bound.
TEST_F(GeminiDeclarationsTest, AServerSchemaNestedTooDeepIsRefusedInOrder) {
  // Built in place: copying a value this deep would itself exhaust the stack.
  auto refuse_moved = [](Json declaration) {
    std::vector<Json> schemas;
    schemas.push_back(std::move(declaration));
    try {
      _gemini_tool_declarations({}, schemas, nullptr);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };

  // Properties nested 100000 deep: refused, not a stack overflow.
  Json deep_properties = mcp({{"type", "string"}});
  // Each pass turns the node into an object schema and descends into its property "p". The
  // reported path therefore grows by ".p" for every level reached.
  Json* node = &deep_properties["parameters"]["properties"]["arguments"];
  for (int i = 0; i < 100000; ++i) {
    *node = Json::object();
    (*node)["type"] = "object";
    node = &(*node)["properties"]["p"];
  }
  *node = Json::object();
  std::string message = refuse_moved(std::move(deep_properties));
  // Only the prefix is checked, because the path holds a ".p" for each level up to the refusal. On
  // failure, only the first 200 characters are printed.
  EXPECT_EQ(message.rfind("MCP tool 'mcp__srv__lookup' cannot be declared for Gemini: schema "
                          "nested deeper than 64 levels at 'parameters.arguments.p.p.p",
                          0),
            0u)
      << message.substr(0, 200);

  // So is a value copied as it is ("enum") that nests too deep.
  Json deep_enum = mcp({{"type", "string"}});
  // An enum value nested as arrays within arrays, 100000 deep. Here the reported path stops at the
  // schema that holds the enum rather than going inside the value.
  Json* list = &deep_enum["parameters"]["properties"]["arguments"]["enum"];
  for (int i = 0; i < 100000; ++i) {
    *list = Json::array();
    list->push_back(nullptr);
    list = &list->back();
  }
  EXPECT_EQ(refuse_moved(std::move(deep_enum)),
            "MCP tool 'mcp__srv__lookup' cannot be declared for Gemini: schema nested deeper "
            "than 64 levels at 'parameters.arguments'.");

  // Sixty levels are fine.
  Json ok = {{"type", "string"}};
  // Sixty array levels under "arguments" stay within the limit and are accepted.
  for (int i = 0; i < 60; ++i) ok = {{"type", "array"}, {"items", std::move(ok)}};
  EXPECT_EQ(refusal(mcp(std::move(ok))), "accepted");
}

// _response_text joins the text parts of the candidate's content. Parts marked thought and
// function-call parts are skipped, so "a" and "b" give "ab".
TEST(GeminiReplyTest, TheTextJoinsTextPartsWithoutThoughts) {
  auto reply = [](Json parts) {
    return Json{{"candidates", Json::array({{{"content", {{"parts", std::move(parts)}}}}})}};
  };
  EXPECT_EQ(_response_text(reply(Json::array({{{"text", "a"}},
                                              {{"text", "x"}, {"thought", true}},
                                              gemini_call("t", Json::object()),
                                              {{"text", "b"}}}))),
            "ab");
  // With no text part the result is null. An empty text part gives "", which is kept distinct from
  // null. No candidates at all also gives null.
  EXPECT_EQ(_response_text(reply(Json::array({gemini_call("t", Json::object())}))), nullptr);
  EXPECT_EQ(_response_text(reply(Json::array({{{"text", ""}}}))), "");
  EXPECT_EQ(_response_text(Json{{"candidates", Json::array()}}), nullptr);
}

// ---- tool-call execution -----------------------------------------------------------------

class GeminiToolCallsTest : public AdapterTest {
 protected:
  // Wraps the parts in a single model candidate, resolves the optional format name to its record
  // type, and drives _invoke_tool_calls to completion with run.
  GeminiToolBatch invoke(Json parts, std::vector<std::string> enabled,
                         const char* format = nullptr) {
    const platform::records::RecordType* rf =
        format ? &zelpar::resolve_response_format(format) : nullptr;
    Json reply = {
        {"candidates", Json::array({{{"content", {{"role", "model"}, {"parts", parts}}}}})}};
    return run(_invoke_tool_calls(reply, std::move(enabled), rf));
  }
};

// The text part gets no response. Each of the six calls gets exactly one, in call order. Outcomes:
// an exception becomes an "error" entry, a result becomes "output", and a null result becomes
// "Tool returned no output.". A name not enabled gets an error that lists the enabled names in
// their given order. A name that is enabled but missing from the mapping is "not found".
// "marquelin" with no format counts as a disabled tool.
TEST_F(GeminiToolCallsTest, EveryCallIsAnsweredInOrderAndFailuresGoToTheModel) {
  LogCapture log({"zelpar.ai.gemini"});
  Json parts = Json::array({{{"text", "let me look"}},
                            gemini_call("broken_tool", Json::object()),
                            gemini_call("echo_tool", {{"text", "hi"}}),
                            gemini_call("silent_tool", nullptr),
                            gemini_call("other_tool", Json::object()),
                            gemini_call("ghost_tool", Json::object()),
                            gemini_call("marquelin", {{"files", Json::array()}})});
  GeminiToolBatch batch = invoke(parts, {"echo_tool", "silent_tool", "broken_tool", "ghost_tool"});
  // model_parts echoes every part unchanged, text included, for the history's model turn.
  EXPECT_EQ(batch.model_parts, parts);
  EXPECT_TRUE(batch.final_answer.is_null());
  const std::string enabled = "['echo_tool', 'silent_tool', 'broken_tool', 'ghost_tool']";
  EXPECT_EQ(batch.tool_responses,
            Json::array({fn_response("broken_tool",
                                     {{"error", "Error executing tool broken_tool: disk on fire"}}),
                         fn_response("echo_tool", {{"output", "echo: hi"}}),
                         fn_response("silent_tool", {{"output", "Tool returned no output."}}),
                         fn_response("other_tool", {{"error",
                                                     "Tool 'other_tool' is disabled. "
                                                     "Available tools: " +
                                                         enabled}}),
                         fn_response("ghost_tool", {{"error", "Tool ghost_tool not found."}}),
                         fn_response("marquelin", {{"error",
                                                    "Tool 'marquelin' is disabled. "
                                                    "Available tools: " +
                                                        enabled}})}));
  // The call without arguments ran with none.
  auto calls = tools.recorded();
  // Only broken_tool, echo_tool and silent_tool reached the mapping. The null arguments of
  // silent_tool arrived as an empty object.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], (Json{{"tool", "silent_tool"}, {"args", Json::object()}}));
  EXPECT_TRUE(log.has(spdlog::level::warn, "LLM attempted to call disabled tool: 'other_tool'."));
  EXPECT_TRUE(log.has(spdlog::level::err, "Tool 'ghost_tool' not found in tool_mapping."));
  EXPECT_TRUE(log.has(spdlog::level::err, "Error executing tool 'broken_tool': disk on fire"));
}

// A valid final answer ends the batch. Calls after it are not run, as the empty record shows,
// while calls before it are still answered.
TEST_F(GeminiToolCallsTest, AValidFinalAnswerStopsTheBatch) {
  Json answer = {{"files", Json::array({"a.py"})}};
  GeminiToolBatch first = invoke(Json::array({gemini_call("marquelin", answer),
                                              gemini_call("echo_tool", {{"text", "never"}})}),
                                 {"echo_tool"}, "Selections");
  EXPECT_EQ(first.final_answer, answer);
  EXPECT_EQ(first.tool_responses, Json::array());
  EXPECT_TRUE(tools.recorded().empty());

  GeminiToolBatch second = invoke(
      Json::array({gemini_call("echo_tool", {{"text", "x"}}), gemini_call("marquelin", answer)}),
      {"echo_tool"}, "Selections");
  EXPECT_EQ(second.final_answer, answer);
  EXPECT_EQ(second.tool_responses,
            Json::array({fn_response("echo_tool", {{"output", "echo: x"}})}));
}

// The second of two identical calls gets a BLOCKED text as its "output" instead of running. The
// MCP call goes through the bridge, and the bridge's refusal of an unloaded tool becomes that
// call's response.
TEST_F(GeminiToolCallsTest, RepeatsAreBlockedThenEndTheBatchAndMcpGoesThroughTheBridge) {
  Json same = gemini_call("echo_tool", {{"text", "again"}});
  GeminiToolBatch batch = invoke(
      Json::array(
          {same, same,
           gemini_call("mcp__srv__lookup", {{"rationale", "why"}, {"arguments", Json::object()}})}),
      {"echo_tool", "mcp__srv__lookup"});
  ASSERT_EQ(batch.tool_responses.size(), 3u);
  EXPECT_EQ(
      batch.tool_responses[1]["function_response"]["response"]["output"].get<std::string>().rfind(
          "BLOCKED: Tool calls that are identical to the previous call are not allowed: ", 0),
      0u);
  // The bridge's refusal of a tool this request never loaded comes back to the model.
  EXPECT_NE(batch.tool_responses[2].dump().find("tool is unloaded or invalidated"),
            std::string::npos)
      << batch.tool_responses[2].dump();

  // Four identical calls in a row make the whole batch fail with the repeat-limit error instead of
  // returning responses.
  std::string failure = failure_of(_invoke_tool_calls(
      Json{{"candidates",
            Json::array({{{"content", {{"parts", Json::array({same, same, same, same})}}}}})}},
      {"echo_tool"}));
  EXPECT_EQ(failure.rfind("Repeated tool call limit reached: echo_tool", 0), 0u) << failure;
}

// No candidates, null content and empty parts all give an empty batch with no final answer and no
// exception.
TEST_F(GeminiToolCallsTest, AReplyWithoutPartsRunsNothing) {
  for (const Json& reply :
       {Json::object(), Json{{"candidates", Json::array()}},
        Json{{"candidates", Json::array({{{"content", nullptr}}})}},
        Json{{"candidates", Json::array({{{"content", {{"parts", Json::array()}}}}})}}}) {
    GeminiToolBatch batch = run(_invoke_tool_calls(reply, {"echo_tool"}));
    EXPECT_EQ(batch.model_parts, Json::array());
    EXPECT_EQ(batch.tool_responses, Json::array());
    EXPECT_TRUE(batch.final_answer.is_null());
  }
}

// ---- against the relay -------------------------------------------------------------------

class GeminiCallTest : public AdapterTest {
 protected:
  // Sends the fixed prompt with a 30-second timeout. The timeout tests below show this argument in
  // seconds.
  zelpar::ai::AdapterResult call(Json params, LlmModel model = kModel) {
    return run(call_gemini_llm(model, "What now?", std::move(params), 30.0));
  }
};

// With null params there is one request: the model id, the prompt as the only user turn, the
// model's config (level "minimal"), and the catalogue name as llm_model_name. Usage equals the
// default billing record.
TEST_F(GeminiCallTest, APlainCallIsOneRequestWithTheModelsConfiguration) {
  script(Json::array({gemini_text("Hello there.")}));
  auto [answers, usage] = call(nullptr);
  EXPECT_EQ(answers, Json::array({"Hello there."}));
  EXPECT_EQ(usage, billing());
  auto sent = relay_payloads("zorvil");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Json{{"model", "gemini-3.1-flash-lite"},
                           {"contents", Json::array({user("What now?")})},
                           {"config", {{"thinking_config", {{"thinking_level", "minimal"}}}}},
                           {"llm_model_name", "GEMINI_3_1_FLASH_LITE"}}));
}

// google_search and google_url_context become vendor tool entries in config.tools, in that order,
// and system_prompt becomes config.system_instruction. An empty tools list does not start the tool
// loop, so no automatic_function_calling key is sent and the boost flag has no effect. An empty
// reply text still counts as one answer "".
TEST_F(GeminiCallTest, APlainCallOffersTheVendorToolsAndTheSystemText) {
  script(Json::array({gemini_text(""), gemini_text("b")}));
  zelpar::get_workflow_state().issue["thinking_boost"] = true;  // the single call ignores it
  auto [answers, usage] = call({{"google_search", true},
                                {"google_url_context", true},
                                {"system_prompt", "Be brief."},
                                {"tools", Json::array()}});
  EXPECT_EQ(answers, Json::array({""}));
  call({{"google_url_context", true}});
  auto sent = relay_payloads("zorvil");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["model"], "gemini-3.1-flash-lite");
  EXPECT_EQ(sent[0]["config"]["tools"],
            Json::array({{{"google_search", Json::object()}}, {{"url_context", Json::object()}}}));
  EXPECT_EQ(sent[0]["config"]["system_instruction"], "Be brief.");
  EXPECT_FALSE(sent[0]["config"].contains("automatic_function_calling"));
  // The second call asks only for url_context and has no system prompt, so neither the search tool
  // nor the instruction is sent.
  EXPECT_EQ(sent[1]["config"]["tools"], Json::array({{{"url_context", Json::object()}}}));
  EXPECT_FALSE(sent[1]["config"].contains("system_instruction"));
}

// Missing billing is not an error: usage falls to zeros and a warning is logged.
TEST_F(GeminiCallTest, AReplyWithoutABillingRecordCountsAsZero) {
  LogCapture log;
  script(Json::array({gemini_text("free?", nullptr)}));
  auto [answers, usage] = call(nullptr);
  EXPECT_EQ(answers, Json::array({"free?"}));
  EXPECT_EQ(usage, (Json{{"input_tokens", 0}, {"output_tokens", 0}, {"cost", 0}}));
  EXPECT_TRUE(log.has(spdlog::level::warn, "The Gemini relay sent no billing record"));
}

// A response format routes the call through the tool loop. The config disables automatic function
// calling and carries one tools entry whose only declaration is "marquelin". The answer is the
// arguments of that call.
TEST_F(GeminiCallTest, AStructuredAnswerComesThroughTheFinalAnswerTool) {
  Json answer = {{"files", Json::array({"src/a.py"})}};
  script(Json::array({gemini_reply(Json::array({gemini_call("marquelin", answer)}))}));
  auto [answers, usage] = call({{"response_format", "Selections"}});
  EXPECT_EQ(answers, Json::array({answer}));
  EXPECT_EQ(usage, (Json{{"input_tokens", 10}, {"output_tokens", 5}, {"cost", 0.01}}));
  auto sent = relay_payloads("zorvil");
  ASSERT_EQ(sent.size(), 1u);
  const Json& config = sent[0]["config"];
  EXPECT_EQ(config["automatic_function_calling"], (Json{{"disable", true}}));
  ASSERT_EQ(config["tools"].size(), 1u);
  ASSERT_EQ(config["tools"][0]["function_declarations"].size(), 1u);
  EXPECT_EQ(config["tools"][0]["function_declarations"][0]["name"], "marquelin");
}

TEST_F(GeminiCallTest, TheToolLoopRunsATestToolAndFeedsItsResultBack) {
  script(Json::array({gemini_reply(Json::array(
                          {{{"text", "checking"}}, gemini_call("echo_tool", {{"text", "hi"}})})),
                      gemini_text("All done.", billing(20, 7, 0.02))}));
  auto [answers, usage] = call({{"tools", Json::array({"echo_tool"})}});
  EXPECT_EQ(answers, Json::array({"All done."}));
  EXPECT_EQ(usage["input_tokens"], 30);
  EXPECT_EQ(usage["output_tokens"], 12);
  EXPECT_DOUBLE_EQ(usage["cost"].get<double>(), 0.03);
  EXPECT_EQ(tools.recorded(),
            (std::vector<Json>{{{"tool", "echo_tool"}, {"args", {{"text", "hi"}}}}}));
  auto sent = relay_payloads("zorvil");
  ASSERT_EQ(sent.size(), 2u);
  // The second request resends the model's parts verbatim, text included, followed by a user turn
  // holding the function responses.
  EXPECT_EQ(sent[1]["contents"],
            Json::array(
                {user("What now?"),
                 {{"role", "model"},
                  {"parts", Json::array({{{"text", "checking"}},
                                         gemini_call("echo_tool", {{"text", "hi"}})})}},
                 {{"role", "user"},
                  {"parts", Json::array({fn_response("echo_tool", {{"output", "echo: hi"}})})}}}));
}

// {"files": 3} fails the Selections format. The model gets an error function_response in the next
// user turn and a second chance.
TEST_F(GeminiCallTest, ABadFinalAnswerIsSentBackAndRetried) {
  Json good = {{"files", Json::array({"a"})}};
  script(Json::array({gemini_reply(Json::array({gemini_call("marquelin", {{"files", 3}})})),
                      gemini_reply(Json::array({gemini_call("marquelin", good)}))}));
  auto [answers, usage] = call({{"response_format", "Selections"}});
  EXPECT_EQ(answers, Json::array({good}));
  auto sent = relay_payloads("zorvil");
  ASSERT_EQ(sent.size(), 2u);
  const Json& answer_turn = sent[1]["contents"].back();
  EXPECT_EQ(answer_turn["role"], "user");
  const Json& response = answer_turn["parts"][0]["function_response"];
  EXPECT_EQ(response["name"], "marquelin");
  EXPECT_EQ(response["response"]["error"].get<std::string>().rfind(
                "\nERROR: Bad call to marquelin. Try again to complete the task.", 0),
            0u);
}

// Under a format, each reply without a call is answered by a reminder user turn. The third invalid
// reply in a row fails the call, so only two reminders are ever sent.
TEST_F(GeminiCallTest, RepliesWithoutACallGetRemindersThenFail) {
  script(Json::array({gemini_text("one"), gemini_text("two"), gemini_text("three")}));
  std::string failure =
      failure_of(call_gemini_llm(kModel, "What now?", Json{{"response_format", "Selections"}}));
  EXPECT_EQ(failure, "LLM made 3 consecutive invalid responses");
  auto sent = relay_payloads("zorvil");
  ASSERT_EQ(sent.size(), 3u);
  const Json reminder = {{"role", "user"},
                         {"parts", Json::array({{{"text",
                                                  "You **must** call the `marquelin` "
                                                  "tool and return its output to "
                                                  "complete your task."}}})}};
  EXPECT_EQ(sent[2]["contents"], Json::array({user("What now?"), model_turn("one"), reminder,
                                              model_turn("two"), reminder}));
}

// The tool call after "1" and "2" resets the count, so "3" and "4" never reach three in a row. Six
// requests at 10 input tokens each give 60.
TEST_F(GeminiCallTest, ACallBetweenInvalidRepliesStartsTheCountAgain) {
  Json good = {{"files", Json::array()}};
  script(Json::array({gemini_text("1"), gemini_text("2"),
                      gemini_reply(Json::array({gemini_call("echo_tool", {{"text", "x"}})})),
                      gemini_text("3"), gemini_text("4"),
                      gemini_reply(Json::array({gemini_call("marquelin", good)}))}));
  auto [answers, usage] =
      call({{"response_format", "Selections"}, {"tools", Json::array({"echo_tool"})}});
  EXPECT_EQ(answers, Json::array({good}));
  EXPECT_EQ(usage["input_tokens"], 60);
}

// Relay failures inside the tool loop carry two prefixes, while a single call carries only the
// outer one.
TEST_F(GeminiCallTest, RelayFailuresArePrefixedAndKeepTheirCause) {
  // No scripted reply: the stand-in answers 500.
  std::string loop =
      failure_of(call_gemini_llm(kModel, "x", Json{{"response_format", "Selections"}}));
  EXPECT_EQ(loop,
            "Problem using Gemini: Gemini API call failed during tool loop: Failed to call "
            "Gemini proxy");
  std::string single = failure_of(call_gemini_llm(kModel, "x"));
  EXPECT_EQ(single, "Problem using Gemini: Failed to call Gemini proxy");

  // The HTTP status stays reachable for the model call layer.
  stand.load_script(Json{
      {"replies",
       Json::array({{{"function", "zorvil"}, {"status", 402}, {"reply", {{"error", "pay"}}}}})}});
  // Searches the nested exception chain for the HTTP StatusError. It returns its code, -1 when
  // none is found, and 0 when nothing was thrown.
  auto status = [](Async<zelpar::ai::AdapterResult> a) -> Async<long> {
    try {
      co_await std::move(a);
    } catch (const zelpar::ZelparError&) {
      auto* http = zelpar::find_in_chain<platform::http::StatusError>(std::current_exception());
      co_return http ? http->status_code : -1;
    }
    co_return 0;
  };
  // Listing echo_tool sends the call through the tool loop, so the 402 survives the loop's extra
  // wrapping.
  EXPECT_EQ(run(status(call_gemini_llm(kModel, "x", Json{{"tools", Json::array({"echo_tool"})}}))),
            402);
}

TEST_F(GeminiCallTest, ARelayTimeOutStaysATimeOutOnlyOnTheSingleCall) {
  // ZelparTimeoutError belongs to the program's own errors, so the entry lets it pass; inside
  // the tool loop it is wrapped like every relay failure.
  Json slow = {{"function", "zorvil"}, {"delay_ms", 400}, {"reply", {{"payload", Json::object()}}}};
  // One slow reply for each call. 400 ms exceeds the 0.1-second timeouts below.
  script(Json::array({slow, slow}));
  auto kind = [](Async<zelpar::ai::AdapterResult> a) -> Async<std::string> {
    try {
      co_await std::move(a);
    } catch (const zelpar::ZelparTimeoutError& e) {
      co_return std::string("timeout: ") + e.what();
    } catch (const std::exception& e) {
      co_return std::string("other: ") + e.what();
    }
    co_return "ok";
  };
  // The single call lets ZelparTimeoutError through unchanged. The loop turns it into an ordinary
  // prefixed error.
  EXPECT_EQ(run(kind(call_gemini_llm(kModel, "x", nullptr, 0.1))),
            "timeout: Gemini proxy timed out after 0.1s");
  EXPECT_EQ(run(kind(call_gemini_llm(kModel, "x", Json{{"response_format", "Selections"}}, 0.1))),
            "other: Problem using Gemini: Gemini API call failed during tool loop: Gemini proxy "
            "timed out after 0.1s");
}

// A "tool" role in the history is refused before anything is sent, so no payload is recorded.
TEST_F(GeminiCallTest, ABadHistoryIsReportedWithoutARequest) {
  std::string failure =
      failure_of(call_gemini_llm(kModel, "x", Json{{"messages", Json::array({msg("tool", "t")})}}));
  EXPECT_EQ(failure,
            "Problem using Gemini: history messages must contain only text system, "
            "user, or assistant messages");
  EXPECT_TRUE(relay_payloads("zorvil").empty());
}

TEST_F(GeminiCallTest, AnMcpSchemaGeminiCannotTakeEndsTheCall) {
  // The bridge offers no MCP tool yet, so the refusal is checked on the declarations alone
  // (above); here: an error of the declarations passes to the entry's prefix.
  zelpar::ai::AdapterToolTables broken = zelpar::ai::_adapter_tool_tables();
  Json bad_table = Json::array({{{"description", "no name"}}});
  broken.tool_schemas = &bad_table;
  zelpar::ai::_adapter_tool_tables() = broken;
  std::string failure =
      failure_of(call_gemini_llm(kModel, "x", Json{{"tools", Json::array({"echo_tool"})}}));
  EXPECT_EQ(failure, "Problem using Gemini: a built-in tool declaration has no \"name\"");
}

// A flag set by a tool during the loop changes the id and name of later requests only. The config
// keeps following the called model ("minimal").
TEST_F(GeminiCallTest, TheBoostFlagSwitchesTheFollowingRequests) {
  script(Json::array({gemini_reply(Json::array({gemini_call("echo_tool", {{"text", "x"}})})),
                      gemini_text("done")}));
  // The tool sets the flag while the loop runs.
  tools.mapping["echo_tool"] = {};
  tools.mapping["echo_tool"].async = [](Json) -> Async<Json> {
    zelpar::get_workflow_state().issue["thinking_boost"] = true;
    co_return Json("boosted");
  };
  call({{"tools", Json::array({"echo_tool"})}});
  auto sent = relay_payloads("zorvil");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["model"], "gemini-3.1-flash-lite");
  EXPECT_EQ(sent[0]["llm_model_name"], "GEMINI_3_1_FLASH_LITE");
  EXPECT_EQ(sent[1]["model"], "gemini-3.8-flash");
  EXPECT_EQ(sent[1]["llm_model_name"], "GEMINI_3_8_FLASH_MEDIUM");
  // The configuration still follows the model being called.
  EXPECT_EQ(sent[1]["config"]["thinking_config"], (Json{{"thinking_level", "minimal"}}));
}

TEST_F(GeminiCallTest, TheIterationBudgetEndsTheLoopWithoutAnAnswer) {
  // A relay in process: a thousand round trips of a growing conversation over loopback would
  // take many seconds. Every reply calls the tool once more.
  LogCapture log({"zelpar.ai.gemini"});
  // Requests go to an in-process function assigned to _adapter_relays().zorvil instead of over
  // HTTP.
  RelayGuard guard;
  auto requests = std::make_shared<std::vector<Json>>();
  zelpar::ai::_adapter_relays().zorvil =
      [requests](const Json& params, std::optional<double>,
                 std::optional<std::string>) -> Async<std::pair<Json, Json>> {
    // Records only how many turns each request carried.
    requests->push_back(Json{{"contents", params["contents"].size()}});
    // The echo text is the request count, so no two consecutive calls are identical and the repeat
    // block never fires. Billing is removed from the payload and returned as the pair's second
    // value: 1, 1, 0.5.
    Json reply = gemini_reply(Json::array({gemini_call(
        "echo_tool", {{"text", std::to_string(requests->size())}})}))["reply"]["payload"];
    reply.erase("zelpar_billing");
    co_return std::pair<Json, Json>{std::move(reply), billing(1, 1, 0.5)};
  };
  auto [answers, usage] = call({{"tools", Json::array({"echo_tool"})}});
  // Running out of the budget of 1000 iterations yields no answers rather than an error. Usage is
  // 1000 × (1, 1, 0.5).
  EXPECT_EQ(answers, Json::array());
  EXPECT_EQ(usage, (Json{{"input_tokens", 1000}, {"output_tokens", 1000}, {"cost", 500.0}}));
  ASSERT_EQ(requests->size(), 1000u);
  // The last request holds the prompt plus a model turn and a response turn for each of the 999
  // earlier iterations: 1 + 2 × 999 = 1999.
  EXPECT_EQ(requests->back()["contents"], 1 + 2 * 999);
  EXPECT_EQ(tools.recorded().size(), 1000u);
  EXPECT_TRUE(printed_line("\nMaximum number of tool calls reached.", "yellow"));
  EXPECT_TRUE(log.has(spdlog::level::warn,
                      "Reached maximum tool calls (1000) without final response for Gemini."));
  EXPECT_TRUE(log.has(spdlog::level::debug, "Gemini tool call iteration: 1"));
  EXPECT_TRUE(log.has(spdlog::level::debug, "Gemini tool call iteration: 1000"));
}

// Uses the medium/priority catalogue entry with history, a system prompt, two tools and a format.
// The payloads of both requests are compared with gemini_tool_loop.json.
TEST_F(GeminiCallTest, GoldenRequestsForAFixedHistoryToolSetAndFormat) {
  Json answer = {{"files", Json::array({"src/app.py"})}};
  script(Json::array({gemini_reply(Json::array({gemini_call("echo_tool", {{"text", "look"}})})),
                      gemini_reply(Json::array({gemini_call("marquelin", answer)}))}));
  Json params = {
      {"messages", Json::array({msg("system", "You are careful."), msg("user", "Earlier question"),
                                msg("assistant", "Earlier answer")})},
      {"system_prompt", "Answer in English."},
      {"tools", Json::array({"echo_tool", "silent_tool"})},
      {"response_format", "Selections"}};
  auto [answers, usage] = call(params, LlmModel::GEMINI_3_5_FLASH_LITE_MEDIUM_FAST);
  EXPECT_EQ(answers, Json::array({answer}));
  expect_golden("gemini_tool_loop.json", Json(relay_payloads("zorvil")));
}

}  // namespace
}  // namespace adapters_test
