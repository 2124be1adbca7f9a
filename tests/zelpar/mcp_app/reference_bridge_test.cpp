// The MCP tool bridge against the reference servers under Node.js: the everything server's
// echo and image tools loaded through the loader tool and called, and the filesystem server's
// write tool writing only after the developer granted it.
#include "zelpar/mcp_app/support.hpp"

#include "support/processes.hpp"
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
