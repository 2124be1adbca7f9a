// The MCP tool bridge against the reference servers under Node.js: the everything server's
// echo and image tools loaded through the loader tool and called, and the filesystem server's
// write tool writing only after the developer granted it.
#include "zelpar/mcp_app/support.hpp"

#include "support/processes.hpp"
#include "zelpar/ai/generic.hpp"
#include "zelpar/ai/tools/tools.hpp"

#include <gmock/gmock.h>

namespace zelpar::app_testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kModules = std::string(MCP_SERVERS_DIR) + "/node_modules/@modelcontextprotocol/";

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
  Json reply = co_await ai::tools::TOOL_MAPPING.at("ulbrisca").async(args);
  co_return reply.get<std::string>();
}

Async<void> invoke_into(std::string alias, Json arguments, std::shared_ptr<std::string> out) {
  auto call = ai::invoke_mcp_tool(alias, std::move(arguments), "Write the note",
                                  MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION);
  *out = co_await outcome(std::move(call));
}

class ReferenceBridge : public McpApp {
 protected:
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
    Json args = {{"path", target.string()}, {"content", "Authorization: Bearer abc123\n"}};

    // Read-only policy: refused before anything is asked or sent.
    std::string refused = co_await outcome(ai::invoke_mcp_tool(alias, args, "Write the note"));
    EXPECT_EQ(refused, "(ok) MCP tool invocation denied: policy permits read-only tools only.");

    auto out = std::make_shared<std::string>();
    auto body = invoke_into(alias, args, out);
    Task task = rt::start_task(std::move(body), "invoke");
    auto& workflow = get_workflow_state();
    for (int i = 0; i < 500 && workflow.input_mode != InputMode::PICKER && !task.done(); ++i) {
      co_await rt::sleep(0.02);
    }
    EXPECT_FALSE(fs::exists(target));  // nothing written while the prompt waits
    const std::string shown = log_text();
    EXPECT_THAT(shown, HasSubstr("MCP action approval required:"));
    EXPECT_THAT(shown, HasSubstr("\"content\": \"Authorization: [REDACTED] [REDACTED]\\n\""));
    EXPECT_THAT(shown, Not(HasSubstr("abc123")));
    co_await pilot.press("g");
    co_await rt::wait_for(task, 20.0);
    EXPECT_THAT(*out, HasSubstr("Successfully wrote to"));
    EXPECT_EQ(read_file(target), "Authorization: Bearer abc123\n");  // as sent
    ai::end_mcp_tool_scope(token);
  });
  bool logged = false;
  for (const auto& line : log.lines()) {
    EXPECT_THAT(line.text, Not(HasSubstr("abc123")));
    logged = logged || line.text.starts_with("[TOOL] files.write_file(path=");
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace zelpar::app_testing

namespace zelpar::app_testing {
namespace {

struct ScriptedRelay {
  std::vector<Json> replies;  // chat-completion messages, in order
  std::vector<Json> requests;
};

Async<Json> scripted_sarvik(std::shared_ptr<ScriptedRelay> relay, Json call_params) {
  relay->requests.push_back(call_params);
  Json message = relay->replies.at(relay->requests.size() - 1);
  co_return Json{{"choices", Json::array({{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})},
                 {"zelpar_billing", {{"input_tokens", 1}, {"output_tokens", 1}, {"cost", 0}}}};
}

Json tool_call(const std::string& id, const std::string& name, const Json& args) {
  return {{"role", "assistant"},
          {"content", nullptr},
          {"tool_calls", Json::array({{{"id", id}, {"type", "function"},
                                       {"function", {{"name", name}, {"arguments", args.dump()}}}}})}};
}

TEST_F(ReferenceBridge, GenericToolLoopLoadsAndCallsEcho) {
  write_config({{"everything",
                 {{"command", node_}, {"args", {kModules + "server-everything/dist/index.js", "stdio"}}}}});
  const std::string alias = ai::mcp_tool_alias("everything", "echo");
  auto relay = std::make_shared<ScriptedRelay>();
  relay->replies = {tool_call("c1", "ulbrisca", {{"server_name", "everything"}, {"tool_name", "echo"}}),
                    tool_call("c2", alias, {{"rationale", "Echo the greeting"}, {"arguments", {{"message", "hi loop"}}}}),
                    {{"role", "assistant"}, {"content", "done"}}};
  const ai::AdapterRelays saved = ai::_adapter_relays();
  ai::_adapter_relays().sarvik = [relay](LlmFamily, const Json& call_params, std::optional<double>,
                                         std::optional<std::string>) {
    return scripted_sarvik(relay, call_params);
  };
  drive([&](tui::Pilot&) -> Async<void> {
    co_await app().ensure_dravitch_ready();
    get_state().mcp_tool_registry[alias]["read_only"] = true;  // as the tool search would
    get_state().mcp_tool_registry[alias]["read_only_hint"] = true;
    const auto token = ai::begin_mcp_tool_scope();
    Json params = {{"tools", Json::array({"ulbrisca"})}};
    auto call = ai::call_generic_llm(LlmModel::CLAUDE_OPUS_5_5, "Greet", params, 30.0);
    auto [answers, usage] = co_await std::move(call);
    EXPECT_EQ(answers, Json::array({"done"}));
    ai::end_mcp_tool_scope(token);
  });
  ai::_adapter_relays() = saved;
  ASSERT_EQ(relay->requests.size(), 3u);
  // The loaded tool is declared from the next request on, and its text reaches the one after.
  auto declared = [](const Json& request) {
    std::vector<std::string> names;
    for (const Json& t : request.value("tools", Json::array())) names.push_back(t["function"]["name"]);
    return names;
  };
  EXPECT_THAT(declared(relay->requests[0]), Not(::testing::Contains(alias)));
  EXPECT_THAT(declared(relay->requests[1]), ::testing::Contains(alias));
  EXPECT_THAT(relay->requests[2]["messages"].dump(), HasSubstr("hi loop"));
}

}  // namespace
}  // namespace zelpar::app_testing
