// The MCP tool bridge against the reference servers under Node.js: the everything server's
// echo and image tools loaded through the loader tool and called, and the filesystem server's
// write tool writing only after the developer granted it; directly, then through the Gemini
// and the generic family's tool loops with a scripted model.
#include "zelpar/mcp_app/support.hpp"

#include "support/processes.hpp"
#include "zelpar/ai/gemini.hpp"
#include "zelpar/ai/generic.hpp"
#include "zelpar/ai/tools/tools.hpp"

#include <gmock/gmock.h>

namespace zelpar::app_testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Directory prefix of the reference servers installed by npm under MCP_SERVERS_DIR; each test
// appends a server's entry script.
const std::string kModules = std::string(MCP_SERVERS_DIR) + "/node_modules/@modelcontextprotocol/";

// Catches any std::exception and returns its message; a successful reply is prefixed "(ok) " so
// the two can be told apart.
Async<std::string> outcome(Async<std::string> call) {
  std::string text;
  try {
    text = "(ok) " + co_await std::move(call);
  } catch (const std::exception& e) {
    text = e.what();
  }
  co_return text;
}

// The loader as a model's call reaches it: through the tool table.
Async<std::string> load_through_tool(std::string server, std::string tool) {
  Json args = {{"server_name", server}, {"tool_name", tool}};
  // TOOL_MAPPING.at throws if "ulbrisca" is not registered. get<std::string> requires the tool to
  // answer with a JSON string, which holds the definition's JSON text.
  Json reply = co_await ai::tools::TOOL_MAPPING.at("ulbrisca").async(args);
  co_return reply.get<std::string>();
}

// The rationale is fixed and the policy is MUTATING_WITH_AUTHORIZATION, so the call must pass the
// approval prompt. The outcome text is stored in *out for the starter to read.
Async<void> invoke_into(std::string alias, Json arguments, std::shared_ptr<std::string> out) {
  auto call = ai::invoke_mcp_tool(alias, std::move(arguments), "Write the note",
                                  MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION);
  *out = co_await outcome(std::move(call));
}

class ReferenceBridge : public McpApp {
 protected:
  // The test is skipped when node cannot be found or the filesystem server's entry script is
  // absent. The everything server is not checked here.
  void SetUp() override {
    McpApp::SetUp();
    node_ = test_support::find_node();
    if (node_.empty() || !fs::exists(kModules + "server-filesystem/dist/index.js")) {
      GTEST_SKIP() << "node or the reference servers are missing (npm ci in tests/mcp_servers)";
    }
  }
  std::string node_;
};

TEST_F(ReferenceBridge, EverythingEchoAndImageThroughTheLoader) {
  write_config({{"everything",
                 {{"command", node_}, {"args", {kModules + "server-everything/dist/index.js", "stdio"}}}}});
  drive([&](tui::Pilot&) -> Async<void> {
    co_await app().ensure_dravitch_ready();
    const auto token = ai::begin_mcp_tool_scope();
    // The loader's reply is the tool's definition as JSON text.
    std::string reply = co_await load_through_tool("everything", "echo");
    Json definition = Json::parse(reply);
    EXPECT_EQ(definition["name"], ai::mcp_tool_alias("everything", "echo"));
    EXPECT_EQ(definition["tool_name"], "echo");
    EXPECT_EQ(definition["inputSchema"]["type"], "object");
    EXPECT_THAT(reply, HasSubstr("\"name\": \"mcp__"));  // ", " and ": " separators

    // The declaration the next iteration would send, and the call.
    auto provider = co_await ai::load_provider_dravitch(std::vector<std::string>{}, "gemini");
    CO_ASSERT_EQ(provider.provider_schemas.size(), 1u);
    EXPECT_EQ(provider.provider_schemas[0]["parameters"]["properties"]["arguments"],
              definition["inputSchema"]);
    // Setting yolo lets the mutating policy run echo with no prompt.
    get_workflow_state().issue["yolo"] = true;
    Json args = {{"message", "hello bridge"}};
    std::string echoed = co_await outcome(ai::invoke_mcp_tool(
        ai::mcp_tool_alias("everything", "echo"), args, "Echo it",
        MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION));
    EXPECT_THAT(echoed, HasSubstr("hello bridge"));

    // Text blocks only: the image is dropped without a notice.
    co_await load_through_tool("everything", "getTinyImage");
    std::string image = co_await outcome(ai::invoke_mcp_tool(
        ai::mcp_tool_alias("everything", "getTinyImage"), Json::object(), "Show it",
        MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION));
    // Only the text blocks of the result come through; the image's encoded data must not appear,
    // and no notice about missing text is added.
    EXPECT_THAT(image, HasSubstr("tiny image"));
    EXPECT_THAT(image, Not(HasSubstr("iVBOR")));
    EXPECT_THAT(image, Not(HasSubstr("returned no text content")));
    ai::end_mcp_tool_scope(token);
  });
}

TEST_F(ReferenceBridge, FilesystemWritesOnlyAfterGrant) {
  const fs::path target = project_ / "note.txt";
  write_config({{"files",
                 {{"command", node_},
                  {"args", {kModules + "server-filesystem/dist/index.js", project_.string()}}}}});
  LogCapture log({"zelpar.ai.dravitch"});
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await app().ensure_dravitch_ready();
    const auto token = ai::begin_mcp_tool_scope();
    std::string reply = co_await load_through_tool("files", "write_file");
    CO_ASSERT_TRUE(reply.starts_with("{"));
    const std::string alias = ai::mcp_tool_alias("files", "write_file");
    // The content carries a credential-shaped line so the test can check that the prompt and the
    // logs hide the token while the file still receives it.
    Json args = {{"path", target.string()}, {"content", "Authorization: Bearer abc123\n"}};

    // Read-only policy: refused before anything is asked or sent.
    std::string refused = co_await outcome(ai::invoke_mcp_tool(alias, args, "Write the note"));
    EXPECT_EQ(refused, "(ok) MCP tool invocation denied: policy permits read-only tools only.");

    auto out = std::make_shared<std::string>();
    auto body = invoke_into(alias, args, out);
    Task task = rt::start_task(std::move(body), "invoke");
    auto& workflow = get_workflow_state();
    // Polls for up to 500 × 0.02 s = 10 s, leaving early if the task ends without a prompt.
    for (int i = 0; i < 500 && workflow.input_mode != InputMode::PICKER && !task.done(); ++i) {
      co_await rt::sleep(0.02);
    }
    EXPECT_FALSE(fs::exists(target));  // nothing written while the prompt waits
    const std::string shown = log_text();
    EXPECT_THAT(shown, HasSubstr("MCP action approval required:"));
    // In the shown arguments the value after "Authorization:" is replaced, with the JSON escaping
    // of the newline kept.
    EXPECT_THAT(shown, HasSubstr("\"content\": \"Authorization: [REDACTED] [REDACTED]\\n\""));
    EXPECT_THAT(shown, Not(HasSubstr("abc123")));
    co_await pilot.press("g");
    co_await rt::wait_for(task, 20.0);
    EXPECT_THAT(*out, HasSubstr("Successfully wrote to"));
    // The file holds the content unredacted: redaction applies only to what is shown and logged.
    EXPECT_EQ(read_file(target), "Authorization: Bearer abc123\n");  // as sent
    ai::end_mcp_tool_scope(token);
  });
  bool logged = false;
  for (const auto& line : log.lines()) {
    EXPECT_THAT(line.text, Not(HasSubstr("abc123")));
    // At least one "[TOOL] " line must name files.write_file with its path argument, so the sent
    // call was logged.
    logged = logged || line.text.starts_with("[TOOL] files.write_file(path=");
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace zelpar::app_testing

namespace zelpar::app_testing {
namespace {

// A model scripted turn by turn, behind either family's relay: each turn calls `tool` with
// `args`, or (no tool) answers with the text `args`. Every request is kept.
struct Turn {
  std::string tool;
  Json args;
};
struct ScriptedModel {
  // Chooses which relay's reply shape the turns are written in.
  LlmFamily family;
  std::vector<Turn> turns;
  // Every request the loop sends, in order; the size before each push selects the next turn.
  std::vector<Json> requests;
};

// Builds a chat-completion message. A tool turn becomes one tool call whose arguments are
// serialised to a JSON string, with an id from the turn index: turn 0 is "c1", turn 1 is "c2". A
// turn with no tool answers with args as its content.
Json chat_turn(const Turn& t, std::size_t i) {
  if (t.tool.empty()) return {{"role", "assistant"}, {"content", t.args}};
  const std::string id = "c" + std::to_string(i + 1);
  return {{"role", "assistant"},
          {"content", nullptr},
          {"tool_calls", Json::array({{{"id", id}, {"type", "function"},
                                       {"function", {{"name", t.tool}, {"arguments", t.args.dump()}}}}})}};
}

// Builds a Gemini reply with a single candidate and a single part. The call's args stay a JSON
// object rather than a string.
Json gemini_turn(const Turn& t) {
  Json part = t.tool.empty() ? Json{{"text", t.args}}
                             : Json{{"function_call", {{"name", t.tool}, {"args", t.args}}}};
  return {{"candidates", Json::array({{{"content", {{"role", "model"}, {"parts", Json::array({part})}}},
                                       {"finish_reason", "STOP"}}})}};
}

// Records the request first, so request i is answered by turn i. turns.at throws std::out_of_range
// if the loop sends more requests than were scripted. Usage is a stub of 1 input and 1 output
// token at no cost.
Async<Json> scripted_sarvik(std::shared_ptr<ScriptedModel> model, Json call_params) {
  model->requests.push_back(call_params);
  const std::size_t i = model->requests.size() - 1;
  Json message = chat_turn(model->turns.at(i), i);
  co_return Json{{"choices", Json::array({{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})},
                 {"zelpar_billing", {{"input_tokens", 1}, {"output_tokens", 1}, {"cost", 0}}}};
}

// Same scheme as scripted_sarvik, but the reply and the usage come back as a pair.
Async<std::pair<Json, Json>> scripted_zorvil(std::shared_ptr<ScriptedModel> model, Json params) {
  model->requests.push_back(params);
  Json reply = gemini_turn(model->turns.at(model->requests.size() - 1));
  co_return std::pair<Json, Json>{std::move(reply),
                                  {{"input_tokens", 1}, {"output_tokens", 1}, {"cost", 0}}};
}

// The names a request declares, in either family's request shape.
std::vector<std::string> declared(const Json& request) {
  std::vector<std::string> names;
  for (const Json& t : request.value("tools", Json::array())) names.push_back(t["function"]["name"]);
  const Json config = request.value("config", Json::object());
  for (const Json& group : config.value("tools", Json::array()))
    for (const Json& d : group.value("function_declarations", Json::array())) names.push_back(d["name"]);
  return names;
}

// The declaration of `name` in a request, or null.
Json declaration_of(const Json& request, const std::string& name) {
  for (const Json& t : request.value("tools", Json::array()))
    if (t["function"]["name"] == name) return t["function"];
  const Json config = request.value("config", Json::object());
  for (const Json& group : config.value("tools", Json::array()))
    for (const Json& d : group.value("function_declarations", Json::array()))
      if (d["name"] == name) return d;
  return nullptr;
}

// The tool loop of the model's family with only the loader offered; its answers (or the
// error) as text. Nothing escapes: an exception out of a drive body takes the fixture down.
Async<void> run_loop(std::shared_ptr<ScriptedModel> model, MCPAccessPolicy policy,
                     std::shared_ptr<std::string> out) {
  try {
    // Only the loader is offered at the start; any MCP tool must be loaded by a scripted turn
    // before the model can call it.
    Json params = {{"tools", Json::array({"ulbrisca"})}};
    ai::AdapterResult result;
    // The family picks the adapter, and each adapter goes through the relay installed by the
    // fixture. result.first is dumped, so a final answer "done" reads as ["done"].
    if (model->family == LlmFamily::GEMINI) {
      auto call = ai::call_gemini_llm(LlmModel::GEMINI_3_1_FLASH_LITE, "Go", params, 30.0, policy);
      result = co_await std::move(call);
    } else {
      auto call = ai::call_generic_llm(LlmModel::CLAUDE_OPUS_5_5, "Go", params, 30.0, policy);
      result = co_await std::move(call);
    }
    *out = result.first.dump();
  } catch (const std::exception& e) {
    *out = std::string("error: ") + e.what();
  }
}

// Runs each loop test once per family. SetUp replaces both relays with the scripted model and
// TearDown puts the saved ones back.
class ReferenceLoop : public ReferenceBridge, public ::testing::WithParamInterface<LlmFamily> {
 protected:
  void SetUp() override {
    ReferenceBridge::SetUp();
    // A skip in the base SetUp leaves the relays untouched, and installed_ stays false so TearDown
    // does not overwrite them.
    if (IsSkipped()) return;
    model_->family = GetParam();
    saved_ = ai::_adapter_relays();
    installed_ = true;
    // The lambdas capture a copy of the shared_ptr, so the relays and the fixture record into the
    // same requests vector.
    auto model = model_;
    ai::_adapter_relays().sarvik = [model](LlmFamily, const Json& call_params,
                                           std::optional<double>, std::optional<std::string>) {
      return scripted_sarvik(model, call_params);
    };
    ai::_adapter_relays().zorvil = [model](const Json& params, std::optional<double>,
                                           std::optional<std::string>) {
      return scripted_zorvil(model, params);
    };
  }
  void TearDown() override {
    if (installed_) ai::_adapter_relays() = saved_;
    ReferenceBridge::TearDown();
  }
  void use_everything() {
    write_config({{"everything",
                   {{"command", node_}, {"args", {kModules + "server-everything/dist/index.js", "stdio"}}}}});
  }
  // Marks a tool read-only by its server's own hint, as the tool search would record it.
  static void hinted_read_only(const std::string& alias) {
    get_state().mcp_tool_registry[alias]["read_only"] = true;
    get_state().mcp_tool_registry[alias]["read_only_hint"] = true;
  }
  // A turn calling the loader with the server and tool names.
  static Turn load(const std::string& server, const std::string& tool) {
    return {"ulbrisca", {{"server_name", server}, {"tool_name", tool}}};
  }
  // Puts the rationale and the tool's own arguments side by side, the shape the declaration
  // exposes under its "arguments" property.
  static Turn call(const std::string& alias, const std::string& rationale, Json arguments) {
    return {alias, {{"rationale", rationale}, {"arguments", std::move(arguments)}}};
  }

  std::shared_ptr<ScriptedModel> model_ = std::make_shared<ScriptedModel>();
  ai::AdapterRelays saved_{};
  bool installed_ = false;
};

TEST_P(ReferenceLoop, EchoLoadedThroughTheLoaderAndCalled) {
  use_everything();
  const std::string alias = ai::mcp_tool_alias("everything", "echo");
  // Three turns mean exactly three requests: load, call, then the final text answer.
  model_->turns = {load("everything", "echo"), call(alias, "Echo the greeting", {{"message", "hi loop"}}),
                   {"", "done"}};
  auto out = std::make_shared<std::string>();
  drive([&](tui::Pilot&) -> Async<void> {
    co_await app().ensure_dravitch_ready();
    hinted_read_only(alias);
    const auto token = ai::begin_mcp_tool_scope();
    co_await run_loop(model_, MCPAccessPolicy::READ_ONLY, out);
    ai::end_mcp_tool_scope(token);
  });
  EXPECT_EQ(*out, R"(["done"])");
  const auto& requests = model_->requests;
  ASSERT_EQ(requests.size(), 3u);
  // The loaded tool is declared from the next request on, and its text reaches the one after.
  EXPECT_THAT(declared(requests[0]), Not(::testing::Contains(alias)));
  EXPECT_THAT(declared(requests[1]), ::testing::Contains(alias));
  EXPECT_THAT(requests[2].dump(), HasSubstr("Echo: hi loop"));
  if (GetParam() == LlmFamily::GEMINI) {
    // The server closes its objects (the loader's reply, answered in the second request,
    // shows its schema); Gemini's declaration leaves that out.
    const Json& answered = requests[1]["contents"].back()["parts"][0]["function_response"];
    EXPECT_EQ(answered["name"], "ulbrisca");
    const Json loaded = Json::parse(answered["response"]["output"].get<std::string>());
    EXPECT_EQ(loaded["inputSchema"]["additionalProperties"], false);
    const Json declaration = declaration_of(requests[1], alias);
    EXPECT_EQ(declaration["parameters"]["properties"]["arguments"]["properties"]["message"]["type"],
              "string");
    EXPECT_THAT(declaration.dump(), Not(HasSubstr("additionalProperties")));
  }
}

TEST_P(ReferenceLoop, ImageToolPassesOnOnlyItsText) {
  use_everything();
  const std::string alias = ai::mcp_tool_alias("everything", "getTinyImage");
  // The final answer "seen" comes only after the third request, which carries the image tool's
  // text.
  model_->turns = {load("everything", "getTinyImage"), call(alias, "Show it", Json::object()),
                   {"", "seen"}};
  auto out = std::make_shared<std::string>();
  drive([&](tui::Pilot&) -> Async<void> {
    co_await app().ensure_dravitch_ready();
    hinted_read_only(alias);
    const auto token = ai::begin_mcp_tool_scope();
    co_await run_loop(model_, MCPAccessPolicy::READ_ONLY, out);
    ai::end_mcp_tool_scope(token);
  });
  EXPECT_EQ(*out, R"(["seen"])");
  ASSERT_EQ(model_->requests.size(), 3u);
  const std::string after = model_->requests[2].dump();
  EXPECT_THAT(after, HasSubstr("This is a tiny image:"));
  EXPECT_THAT(after, HasSubstr("The image above is the MCP tiny image."));
  EXPECT_THAT(after, Not(HasSubstr("iVBOR")));
  EXPECT_THAT(after, Not(HasSubstr("returned no text content")));
}

TEST_P(ReferenceLoop, FilesystemWriteRunsOnlyAfterGrant) {
  const fs::path target = project_ / "loop-note.txt";
  write_config({{"files",
                 {{"command", node_},
                  {"args", {kModules + "server-filesystem/dist/index.js", project_.string()}}}}});
  const std::string alias = ai::mcp_tool_alias("files", "write_file");
  model_->turns = {load("files", "write_file"),
                   call(alias, "Write the note", {{"path", target.string()}, {"content", "from the loop\n"}}),
                   {"", "written"}};
  auto out = std::make_shared<std::string>();
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await app().ensure_dravitch_ready();
    const auto token = ai::begin_mcp_tool_scope();
    // The loop runs as its own task because the approval prompt suspends it until a key is
    // pressed. The poll below gives up after 10 s.
    Task task = rt::start_task(run_loop(model_, MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION, out), "loop");
    auto& workflow = get_workflow_state();
    for (int i = 0; i < 500 && workflow.input_mode != InputMode::PICKER && !task.done(); ++i) {
      co_await rt::sleep(0.02);
    }
    EXPECT_EQ(workflow.input_mode, InputMode::PICKER);
    EXPECT_FALSE(fs::exists(target));  // nothing written while the prompt waits
    EXPECT_THAT(log_text(), HasSubstr("MCP action approval required:"));
    co_await pilot.press("g");
    // wait_for must report that the loop finished within 20 s of the grant.
    EXPECT_TRUE(co_await rt::wait_for(task, 20.0));
    ai::end_mcp_tool_scope(token);
  });
  EXPECT_EQ(*out, R"(["written"])");
  EXPECT_EQ(read_file(target), "from the loop\n");
  ASSERT_EQ(model_->requests.size(), 3u);
  // The third request carries the write result back to the model.
  EXPECT_THAT(model_->requests[2].dump(), HasSubstr("Successfully wrote to"));
}

// ANTHROPIC stands in for the generic family. The instances are named "Gemini" and "Generic" after
// the adapter that runs them.
INSTANTIATE_TEST_SUITE_P(Families, ReferenceLoop,
                         ::testing::Values(LlmFamily::ANTHROPIC, LlmFamily::GEMINI),
                         [](const auto& info) {
                           return info.param == LlmFamily::GEMINI ? std::string("Gemini")
                                                                  : std::string("Generic");
                         });

}  // namespace
}  // namespace zelpar::app_testing
