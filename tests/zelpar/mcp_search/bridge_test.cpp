// The tool search's classification as the MCP tool bridge reads it, in the application against
// the scriptable server: read-only from the model's guess alone still asks before it runs
// under the read-only policy; the server's own hint runs unasked; not read-only is refused.
#include "zelpar/mcp_search/support.hpp"

#include "zelpar/ai/tools/tools.hpp"

#include <gmock/gmock.h>

namespace mcp_search_test {
namespace {

using zelpar::InputMode;
using zelpar::ai::mcp_tool_alias;

// Looks the tool up by name in TOOL_MAPPING and awaits its async entry, so the search and the
// loader are reached the way the model would reach them; the reply must be a JSON string.
Async<std::string> through_table(std::string tool, Json args) {
  Json reply = co_await zelpar::ai::tools::TOOL_MAPPING.at(tool).async(std::move(args));
  co_return reply.get<std::string>();
}

// Writes the reply into a shared string so that a call started as its own task can hand back its
// text, which the test reads after waiting for that task.
Async<void> invoke_into(std::string alias, Json arguments, std::shared_ptr<std::string> out) {
  *out = co_await zelpar::ai::invoke_mcp_tool(alias, std::move(arguments), "Check it",
                                              zelpar::MCPAccessPolicy::READ_ONLY);
}

class SearchBridge : public SearchTest {};

TEST_F(SearchBridge, ClassificationFromTheSearchDecidesTheApproval) {
  write_config({{"fk", {{"command", MCP_FAKE_SERVER}, {"args", {"--bridge"}}}}});
  test_support::LogCapture log({"zelpar.ai.dravitch"}, {.root = false});
  // The search model guesses read-only for sleep and write and not for echo; the checks after the
  // search show which guesses survive.
  answer("case-bridge", Json::array({tool_candidate("fk", "sleep", true), tool_candidate("fk", "echo", false),
                                     tool_candidate("fk", "write", true)}));
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    co_await app().ensure_dravitch_ready();
    Json& registry = zelpar::get_state().mcp_tool_registry;
    // Before any search, no entry carries a classification.
    CO_ASSERT_TRUE(!registry[mcp_tool_alias("fk", "sleep")].contains("read_only"));
    Json query = {{"query", "case-bridge"}};
    const std::string found = co_await through_table("prindavel", std::move(query));
    const Json matches = Json::parse(found);
    CO_ASSERT_TRUE(matches.size() == 3u);
    // Echo comes out read-only and write not, the opposite of their guesses, so only sleep's value
    // rests on the guess alone.
    EXPECT_EQ(registry[mcp_tool_alias("fk", "sleep")]["read_only"], true);
    EXPECT_FALSE(registry[mcp_tool_alias("fk", "sleep")].contains("read_only_hint"));
    EXPECT_EQ(registry[mcp_tool_alias("fk", "echo")]["read_only"], true);
    EXPECT_EQ(registry[mcp_tool_alias("fk", "write")]["read_only"], false);

    // The scope opened here is closed with the same token at the end of the body.
    const auto token = zelpar::ai::begin_mcp_tool_scope();
    const std::vector<std::string> tools = {"sleep", "echo", "write"};
    for (const std::string& tool : tools) {
      Json names = {{"server_name", "fk"}, {"tool_name", tool}};
      // Each tool must load as a JSON object before it can be invoked under the scope.
      const std::string loaded = co_await through_table("ulbrisca", std::move(names));
      CO_ASSERT_TRUE(loaded.starts_with("{"));
    }
    auto& workflow = zelpar::get_workflow_state();

    // The server's own hint: no prompt.
    Json hi = {{"text", "hi"}};
    const std::string echoed = co_await zelpar::ai::invoke_mcp_tool(
        mcp_tool_alias("fk", "echo"), std::move(hi), "Check it", zelpar::MCPAccessPolicy::READ_ONLY);
    EXPECT_EQ(echoed, "hi");
    EXPECT_NE(workflow.input_mode, InputMode::PICKER);

    // Not read-only: refused before the server is reached.
    Json write_args = {{"path", (project_ / "w.txt").string()}, {"content", "x"}};
    const std::string refused = co_await zelpar::ai::invoke_mcp_tool(
        mcp_tool_alias("fk", "write"), std::move(write_args), "Check it", zelpar::MCPAccessPolicy::READ_ONLY);
    EXPECT_EQ(refused, "MCP tool invocation denied: policy permits read-only tools only.");
    // The file is still absent, so the write never reached the server.
    EXPECT_FALSE(fs::exists(project_ / "w.txt"));

    // The guess alone: asked first; nothing reaches the server until the grant.
    auto out = std::make_shared<std::string>();
    Task call = rt::start_task(invoke_into(mcp_tool_alias("fk", "sleep"), Json{{"seconds", 0.01}}, out), "invoke");
    // Polls for at most 500 × 0.02 s = 10 s and stops early once the picker shows or the call has
    // ended, so a call that skipped the prompt fails the checks below instead of hanging.
    for (int i = 0; i < 500 && workflow.input_mode != InputMode::PICKER && !call.done(); ++i) {
      co_await rt::sleep(0.02);
    }
    EXPECT_EQ(workflow.input_mode, InputMode::PICKER);
    EXPECT_FALSE(call.done());
    EXPECT_THAT(log_text(), ::testing::HasSubstr("MCP action approval required:"));
    // Pressing "g" grants the request; only then does the call run the server's sleep and return
    // "slept".
    co_await pilot.press("g");
    co_await rt::wait_for(call, 20);
    EXPECT_EQ(*out, "slept");
    zelpar::ai::end_mcp_tool_scope(token);
  });
}

}  // namespace
}  // namespace mcp_search_test
