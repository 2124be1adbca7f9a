// "/quit" and "/exit" typed into the application end its run, also while the MCP configuration
// is still loading: a trusted server that never answers "initialize" holds the load open.
#include "support.hpp"

#include "support/processes.hpp"
#include "support/zelpar_mcp_trust.hpp"
#include "zelpar/dovrelin.hpp"

namespace workflow_test {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class Quit : public WorkflowTest {
 protected:
  void TearDown() override {
    // No server program may outlive its test.
    rt::run(zelpar::get_state().dovrelin_manager->aclose(3.0));
    WorkflowTest::TearDown();
  }
};

TEST_F(Quit, QuitAndExitEndTheRunWhateverFollows) {
  const std::vector<std::string> lines = {"/quit", "/exit", "/exit now", "/quit later please"};
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    drive([&](tui::Pilot& pilot) -> Async<void> {
      co_await startup_finished(pilot);
      const auto start = Clock::now();
      co_await command(pilot, line);
      EXPECT_TRUE(co_await until([&] { return !pilot.running(); }, 10));
      EXPECT_LT(seconds_since(start), 2.0);
    });
    app_.reset();
  }
}

TEST_F(Quit, QuitWhileTheMcpConfigurationIsStillLoading) {
  Json servers = {{"mute", {{"command", MCP_FAKE_SERVER}, {"args", {"--silent-init"}}, {"env", Json::object()}}}};
  write_file(project_ / ".zelpar" / "mcp.json", Json{{"mcpServers", servers}}.dump(2));
  test_support::trust_project_mcp_servers(project_);
  const std::vector<std::string> lines = {"/quit", "/exit"};
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    Task load;
    drive([&](tui::Pilot& pilot) -> Async<void> {
      // The load has started its server and waits for the answer to "initialize".
      EXPECT_TRUE(co_await until([] {
        return zelpar::get_state().dovrelin_manager->get_server_status("mute") == "connecting";
      }));
      load = zelpar::get_state().tasks.current_fintrow_task;
      EXPECT_TRUE(load.valid());
      EXPECT_FALSE(load.done());
      const auto start = Clock::now();
      co_await command(pilot, line);
      EXPECT_TRUE(co_await until([&] { return !pilot.running(); }, 10));
      EXPECT_LT(seconds_since(start), 5.0);
    });
    ASSERT_TRUE(load.valid());
    EXPECT_TRUE(load.done());
    EXPECT_TRUE(load.cancelled());
    EXPECT_NE(zelpar::get_state().dovrelin_manager->get_server_status("mute"), "connecting");
    for (int pid : test_support::child_pids()) EXPECT_TRUE(test_support::process_gone(pid)) << pid;
    app_.reset();
  }
}

}  // namespace
}  // namespace workflow_test
