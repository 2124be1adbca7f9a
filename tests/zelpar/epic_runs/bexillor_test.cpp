// The unattended goal run on the headless back end: every row of its message table on the
// output log, in the log and on standard error (a pipe), the exit status it leaves (with
// --exit-after-goal, 1 unless the goal succeeded), the unattended flag around the goal, and
// the lines kept for after the application while standard error is a terminal.
#include "support.hpp"

#include "zelpar/bexillor.hpp"
#include "zelpar/tarvenel.hpp"

namespace epic_runs_test {
namespace {

using test_support::LogCapture;
using test_support::Prints;

class Bexillor : public EpicRunsTest {
 protected:
  // The application made with the unattended options of `goal` (and "exit" when `exit_after`),
  // the log and the prints captured from its start.
  void prepare(const std::string& goal, bool exit_after) {
    auto& options = zelpar::get_state().cli_options;
    options["goal"] = goal;
    if (exit_after) options["exit"] = true;
    make_app();  // sets the loggers' levels: capture after it
    log.emplace(std::vector<std::string>{}, test_support::LogCaptureOptions{.root = true, .level = spdlog::level::debug});
    tap.emplace();
  }
  void write_goal(const std::string& text) { write_file(project_ / "goal.md", text); }
  // The run is over once the output log's last line of the case is there and the flag is down.
  Async<bool> unattended_run_ended() {
    co_return co_await until([] { return zelpar::get_workflow_state().goal_status.has_value(); }, 60) &&
        co_await until([] { return !zelpar::get_workflow_state().unattended; }, 10);
  }

  std::optional<LogCapture> log;
  std::optional<PrintTap> tap;
};

TEST_F(Bexillor, AGoalFileThatCannotBeReadEndsTheRunWithStatus1) {
  fs::create_directories(project_ / "folder.md");
  struct Case {
    const char* goal;
    bool exit_after;
    const char* error;  // the system's message alone
  };
  for (const Case& c : {Case{"goal.md", true, "No such file or directory"}, Case{"folder.md", true, "Is a directory"},
                        Case{"goal.md", false, "No such file or directory"}}) {
    SCOPED_TRACE(std::string(c.goal) + (c.exit_after ? " with exit" : ""));
    zelpar::reset_state();
    zelpar::get_project_state().project_root = project_;
    app_.reset();
    StderrCapture err;
    ASSERT_TRUE(err.ok());
    prepare(c.goal, c.exit_after);
    drive([&](tui::Pilot& pilot) -> Async<void> {
      if (c.exit_after) {
        co_await pilot.wait_for_exit();
      } else {
        co_await startup_finished(pilot);
        EXPECT_TRUE(co_await until([&] { return tap->mentions("Failed to read goal file"); }));
        EXPECT_TRUE(pilot.running());
      }
    });
    const std::string path = c.goal;
    EXPECT_TRUE(tap->has("\nFailed to read goal file: " + path, "red"));
    EXPECT_TRUE(log->has(spdlog::level::err, "Error reading CLI goal file " + path + ": " + c.error));
    EXPECT_EQ(err.text(), "Error: failed to read goal file " + path + ": " + c.error + "\n");
    EXPECT_EQ(zelpar::get_state().exit_status, c.exit_after ? 1 : 0);
    EXPECT_TRUE(zelpar::get_state().stderr_lines.empty());
    EXPECT_FALSE(zelpar::get_workflow_state().current_goal_task.valid());
    log.reset();
    tap.reset();
  }
}

TEST_F(Bexillor, NobodySignedInEndsTheRunBeforeAnyGoal) {
  write_goal(quiet_goal("Add a page"));
  StderrCapture err;
  ASSERT_TRUE(err.ok());
  prepare("goal.md", true);
  drive([&](tui::Pilot& pilot) -> Async<void> { co_await pilot.wait_for_exit(); });
  EXPECT_TRUE(tap->has("\nAutomatic login failed; aborting CLI goal: goal.md", "red"));
  // The text begins with its line break: an empty line first.
  EXPECT_EQ(err.text(), "\nAutomatic login failed; aborting CLI goal: goal.md\n");
  EXPECT_EQ(zelpar::get_state().exit_status, 1);
  EXPECT_FALSE(zelpar::get_workflow_state().current_goal_task.valid());
  EXPECT_EQ(requests_holding(kObrantis), 0);
}

// The rows of a goal that ran, with the exit flag: the status decides the line and the exit
// status; the flag is up only while the goal runs.
TEST_F(Bexillor, TheOutcomeOfTheGoalWithTheExitFlag) {
  sign_in_with_balance();
  script_slow_selection(1500);
  script(kObrantis, final_answer({{"files", {"src/app.py"}}}));
  script(kTembrosk, final_answer({{"questions", Json::array()}}));
  script(kDolvrim, final_answer(proposal()));
  script(kNistrel, final_answer({{"tasks", Json::array()}}));
  script(kPendrall, final_answer({{"deltas", Json::array()}}));
  // Directives of the command line apply to this goal alone.
  zelpar::get_state().cli_options["no_commit"] = true;
  write_goal(quiet_goal("Add a page"));
  StderrCapture err;
  ASSERT_TRUE(err.ok());
  prepare("goal.md", true);
  bool flag_while_running = false;
  drive([&](tui::Pilot& pilot) -> Async<void> {
    EXPECT_TRUE(co_await wait_for_request(kObrantis, 30));
    flag_while_running = zelpar::get_workflow_state().unattended;
    co_await pilot.wait_for_exit();
  });
  EXPECT_TRUE(flag_while_running);
  EXPECT_FALSE(zelpar::get_workflow_state().unattended);
  EXPECT_EQ(zelpar::get_workflow_state().goal_status, "success");
  EXPECT_TRUE(tap->has("\nApplied CLI directives: --no-commit", "yellow"));
  EXPECT_EQ(err.text(), "CLI goal completed successfully.\n");
  EXPECT_EQ(zelpar::get_state().exit_status, 0);
}

TEST_F(Bexillor, AFailedGoalAndAGoalWithoutAStatusCloseWithStatus1) {
  struct Case {
    const char* name;
    bool failing_selection;
    std::optional<std::string> status;
    const char* line;
  };
  const Case cases[] = {
      {"failure", true, "failure", "CLI goal failed.\n"},
      // Not enough money: the pipeline stops without recording an outcome.
      {"no status", false, std::nullopt, "CLI goal did not complete successfully.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zelpar::reset_state();
    zelpar::get_project_state().project_root = project_;
    zelpar::get_state().cli_options["no_index"] = true;
    app_.reset();
    const std::string uid = sign_in(3600, std::string(c.failing_selection ? "fails" : "poor") + "@example.com");
    const char* musd = c.failing_selection ? "10000000" : "100000";  // $10, or $0.10: too little
    stand.put_document("billing/" + uid, {{"balance_musd", {{"integerValue", musd}}}});
    if (c.failing_selection) script_failing_selection();
    write_goal(quiet_goal("Add a page"));
    StderrCapture err;
    ASSERT_TRUE(err.ok());
    prepare("goal.md", true);
    drive([&](tui::Pilot& pilot) -> Async<void> { co_await pilot.wait_for_exit(); });
    EXPECT_EQ(zelpar::get_workflow_state().goal_status, c.status);
    EXPECT_EQ(err.text(), c.line);
    EXPECT_EQ(zelpar::get_state().exit_status, 1);
    EXPECT_FALSE(zelpar::get_workflow_state().unattended);
    log.reset();
    tap.reset();
  }
}

TEST_F(Bexillor, WithoutTheExitFlagTheApplicationStaysOpenAndSaysNothing) {
  sign_in_with_balance();
  script_quiet_goal();
  zelpar::get_state().cli_options["no_commit"] = true;
  write_goal(quiet_goal("Add a page"));
  StderrCapture err;
  ASSERT_TRUE(err.ok());
  prepare("goal.md", false);
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    EXPECT_TRUE(co_await unattended_run_ended());
    EXPECT_EQ(zelpar::get_workflow_state().goal_status, "success");
    EXPECT_TRUE(co_await until([&] { return !app().input->disabled(); }));
    expect_prompt_back();
    EXPECT_TRUE(pilot.running());
    // A goal typed afterwards is not the command line's: no directives merged into it.
    tap->prints.clear();
    script_quiet_goal();
    Task run = rt::start_task(zelpar::tarvenel(quiet_goal("Another page")), "goal");
    zelpar::get_workflow_state().current_goal_task = run;
    EXPECT_TRUE(co_await finished(run));
    EXPECT_EQ(zelpar::get_workflow_state().goal_status, "success");
    EXPECT_FALSE(tap->mentions("Applied CLI directives"));
    EXPECT_FALSE(zelpar::get_workflow_state().issue.contains("no_commit") &&
                 zelpar::get_workflow_state().issue["no_commit"] == true);
  });
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(zelpar::get_state().exit_status, 0);
}

TEST_F(Bexillor, CtrlRDuringTheGoalKeepsTheApplicationOpen) {
  sign_in_with_balance();
  script_slow_selection(5000);
  write_goal(quiet_goal("Add a page"));
  StderrCapture err;
  ASSERT_TRUE(err.ok());
  prepare("goal.md", true);
  drive([&](tui::Pilot& pilot) -> Async<void> {
    EXPECT_TRUE(co_await wait_for_request(kObrantis, 30));
    EXPECT_TRUE(zelpar::get_workflow_state().unattended);
    co_await pilot.press("ctrl+r");
    EXPECT_TRUE(co_await until([&] { return tap->mentions("CLI goal cancelled by user."); }));
    EXPECT_TRUE(co_await until([] { return !zelpar::get_workflow_state().unattended; }));
    EXPECT_TRUE(pilot.running());
  });
  EXPECT_TRUE(tap->has("\nCLI goal cancelled by user.", "yellow"));
  EXPECT_EQ(zelpar::get_workflow_state().goal_status, "cancelled");
  EXPECT_EQ(err.text(), "CLI goal cancelled by user.\n");
  // Open for the developer, but whoever quits it later has no successful goal.
  EXPECT_EQ(zelpar::get_state().exit_status, 1);
}

// Standard error on the terminal the display draws on: the lines wait for the entry point.
TEST_F(Bexillor, OnATerminalTheLinesAreKeptForAfterTheApplication) {
  StderrCapture err(true);
  if (!err.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  prepare("missing.md", true);
  drive([&](tui::Pilot& pilot) -> Async<void> { co_await pilot.wait_for_exit(); });
  const std::vector<std::string> kept = zelpar::get_state().stderr_lines;
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].rfind("Error: failed to read goal file missing.md: ", 0), 0u) << kept[0];
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(zelpar::get_state().exit_status, 1);
}

TEST_F(Bexillor, NoGoalDoesNothing) {
  for (const Json& goal : {Json(), Json(""), Json(false)}) {
    zelpar::reset_state();
    StderrCapture err;
    zelpar::get_state().cli_options = {{"goal", goal}, {"exit", true}};
    rt::run(zelpar::bexillor());
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(zelpar::get_state().exit_status, 0);
    EXPECT_FALSE(zelpar::get_workflow_state().current_goal_task.valid());
  }
}

}  // namespace
}  // namespace epic_runs_test
