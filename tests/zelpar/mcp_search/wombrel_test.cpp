// "/mcp" on the headless back end with the application's MCP configuration: the usage, the
// status list with its diagnostics, the reload report, and the command's own failures.
#include "zelpar/mcp_search/support.hpp"

#include "zelpar/command_handlers/wombrel.hpp"

#include <gmock/gmock.h>

namespace mcp_search_test {
namespace {

using test_support::Prints;
using zelpar::command_handlers::wombrel;
using Words = std::optional<std::vector<std::string>>;

const std::string kUsage =
    "\nUsage: /mcp <list|reload>. Edit <project-root>/.zelpar/mcp.json to configure servers.";
const std::string kNoServers =
    "\nNo MCP servers are configured. Edit <project-root>/.zelpar/mcp.json to configure MCP servers.";

std::pair<std::string, std::string> P(const std::string& text, const std::string& style) {
  return {text, style};
}

Words one(const std::string& word) { return std::vector<std::string>(1, word); }
// Built outside the coroutines: g++ 12 cannot keep an initializer list across a co_await.
std::vector<Words> wrong_words() {
  return {std::nullopt, std::vector<std::string>{}, one("foo"), std::vector<std::string>{"list", "x"}};
}

// The scriptable server as ".zelpar/mcp.json" names it.
Json file_server(std::vector<std::string> args = {}) {
  return {{"command", MCP_FAKE_SERVER}, {"args", std::move(args)}};
}

class Wombrel : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    make_app();
    // Record what the command prints, and still show it.
    zelpar::ConsoleHooks app_hooks = zelpar::set_console_hooks({});
    zelpar::ConsoleHooks tee = app_hooks;
    tee.print = [this, show = app_hooks.print](std::string_view text, std::string_view style) {
      seen.emplace_back(std::string(text), std::string(style));
      if (show) show(text, style);
    };
    zelpar::set_console_hooks(std::move(tee));
  }
  // What `words` printed.
  Async<Prints> mcp(Words words) {
    seen.clear();
    co_await wombrel(std::move(words));
    co_return seen;
  }
  Prints seen;
};

TEST_F(Wombrel, UsageListAndReload) {
  write_config({{"ok", file_server({"--bridge"})}, {"bad", file_server({"--exit", "1"})}});
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    co_await app().ensure_dravitch_ready();
    const std::vector<Words> wrong = wrong_words();
    for (const Words& words : wrong) {
      const Prints got = co_await mcp(words);
      EXPECT_EQ(got, Prints{P(kUsage, "yellow")});
    }

    const Prints listed = co_await mcp(one("List"));
    CO_ASSERT_TRUE(listed.size() == 4u);
    EXPECT_EQ(listed[0], P("\nConfigured MCP servers:", "bold"));
    EXPECT_EQ(listed[1], P(
                             "\nok (stdio): Discovery: discovered; Connection: connected", "default"));
    EXPECT_EQ(listed[2], P(
                             "\nbad (stdio): Discovery: failed; Connection: not connected", "default"));
    EXPECT_TRUE(listed[3].first.starts_with("  Status: ")) << listed[3].first;
    EXPECT_EQ(listed[3].second, "yellow");

    // Routed as the developer types it.
    seen.clear();
    co_await pilot.type("/mcp list");
    co_await pilot.press("enter");
    for (int i = 0; i < 500 && seen.size() < 4; ++i) co_await rt::sleep(0.02);
    EXPECT_EQ(seen.size(), 4u);

    // A third server and a server the file gets wrong: the report, its failure in yellow.
    write_config({{"ok", file_server({"--bridge"})}, {"bad", file_server({"--exit", "1"})},
                  {"third", file_server()}, {"broken", {{"command", 5}}}});
    const Prints reloaded = co_await mcp(one("RELOAD"));
    std::vector<std::string> lines;
    for (const auto& [text, style] : reloaded) {
      lines.push_back(text);
      EXPECT_EQ(style, text.starts_with("\nFailure:") ? "yellow" : "default") << text;
    }
    CO_ASSERT_TRUE(lines.size() == 6u);
    EXPECT_EQ(lines[0], "\nMCP configuration reloaded.");
    EXPECT_EQ(lines[1], "\nAdded: third");
    EXPECT_EQ(lines[2], "\nRemoved: none");
    EXPECT_EQ(lines[3], "\nChanged: none");
    EXPECT_TRUE(lines[4].starts_with("\nFailure: MCP server ")) << lines[4];
    EXPECT_EQ(lines[5], "\nNew and changed servers will connect when MCP tools are next needed.");

    // A reload that leaves no server ends with the no-servers line; the list then shows the
    // diagnostics under it.
    test_support::write_file(project_ / ".zelpar" / "mcp.json", R"({"mcpServers": {}, "extra": 1})");
    const Prints emptied = co_await mcp(one("reload"));
    CO_ASSERT_TRUE(!emptied.empty());
    EXPECT_EQ(emptied.back(), P(kNoServers, "yellow"));
    EXPECT_EQ(emptied[0].first, "\nMCP configuration reloaded.");
    EXPECT_THAT(emptied[2].first, ::testing::HasSubstr("Removed: bad, ok, third"));
    const Prints none = co_await mcp(one("LIST"));
    CO_ASSERT_TRUE(none.size() == 2u);
    EXPECT_EQ(none[0], P(kNoServers, "yellow"));
    EXPECT_EQ(none[1].first, "  Configuration: Ignoring unsupported MCP configuration field(s): extra.");
    EXPECT_EQ(none[1].second, "yellow");
  });
}

TEST_F(Wombrel, OwnFailures) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    auto& state = zelpar::get_state();
    // The report raises: a configuration load that failed.
    Task load = rt::start_task([]() -> Async<void> {
      co_await rt::sleep(0.01);
      throw std::runtime_error("load broke");
    }(), "load");
    co_await rt::wait_for(load, 5);
    state.tasks.current_fintrow_task = load;
    const Prints inspect = co_await mcp(one("list"));
    EXPECT_EQ(inspect, Prints{P("\nUnable to inspect MCP configuration safely. Check <project-root>/.zelpar/mcp.json.", "red")});
    state.tasks.current_fintrow_task = Task();

  });
}

class WombrelWithoutApplication : public SearchTest {};

TEST_F(WombrelWithoutApplication, ReloadIsUnavailable) {
  // Without an application, what cout prints goes to the console's log.
  test_support::LogCapture log({"zelpar.console"}, {.root = false});
  run(wombrel(one("reload")));
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) lines.push_back(line.text);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[red] \nUnable to reload MCP configuration. Edit <project-root>/.zelpar/mcp.json to "
                       "configure MCP servers."}));
}

}  // namespace
}  // namespace mcp_search_test
