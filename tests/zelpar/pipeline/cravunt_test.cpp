// The goal command on the headless back end: its parameter lines, the prompt, an empty text,
// Ctrl+R at the prompt, a run started through the router, and a second "/goal" while the
// first run is still going.
#include "support.hpp"

#include "zelpar/command_handlers/cravunt.hpp"
#include "zelpar/env.hpp"

namespace pipeline_test {
namespace {

using test_support::LogCapture;
using zelpar::command_handlers::cravunt;

using Words = std::optional<std::vector<std::string>>;

// start_command runs the command as its own task. A test can then type into the prompt while the
// command waits and check that it ended with `finished`.
class Cravunt : public PipelineTest {
 protected:
  // nullopt params stand for a bare "/goal"; `epic` switches to the epic wording.
  Task start_command(Words params = std::nullopt, bool epic = false) {
    return rt::start_task(cravunt(std::move(params), epic), "cravunt");
  }
};

// A wrong subcommand and an extra word are each refused with one red line before any prompt. Input
// mode returns to COMMAND.
TEST_F(Cravunt, ParameterLines) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    PrintTap tap;
    // A run of an earlier command stays in its slot, untouched.
    Task earlier = rt::start_task(rt::sleep(30), "earlier");
    zelpar::get_workflow_state().current_goal_task = earlier;
    struct Case {
      Words params;
      const char* line;
    };
    const Case cases[] = {
        {Words{{"again"}}, "\nError: Unsupported subcommand. Usage: /goal [continue]"},
        {Words{{"continue", "now"}}, "\nError: Invalid command format. Usage: /goal [continue]"},
    };
    for (const Case& c : cases) {
      tap.prints.clear();
      Task command = start_command(c.params);
      EXPECT_TRUE(co_await finished(command));
      EXPECT_EQ(tap.prints, (test_support::Prints{{c.line, "red"}}));
      EXPECT_EQ(zelpar::get_workflow_state().input_mode, InputMode::COMMAND);
      EXPECT_TRUE(zelpar::get_workflow_state().current_goal_task == earlier);
      EXPECT_FALSE(earlier.cancel_was_requested());
    }
    // Cancelled here so the sleep does not outlive the test.
    earlier.cancel();
    // No words give false, and "continue" matches in any case; value() shows a result is present
    // for both inputs.
    EXPECT_FALSE(zelpar::command_handlers::_get_continue_flag(Words{}, "goal").value());
    EXPECT_TRUE(zelpar::command_handlers::_get_continue_flag(Words{{"CoNtInUe"}}, "goal").value());
  });
}

TEST_F(Cravunt, ThePromptAndAnEmptyText) {
  sign_in();  // the router's gate
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    PrintTap tap;
    // A known last goal, so the test can see that an empty submission leaves it unchanged.
    zelpar::get_workflow_state().last_goal = "earlier goal";
    co_await pilot.type("/goal");
    co_await pilot.press("enter");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_GOAL));
    // The four prompt lines, in order and with their styles, and nothing else printed.
    const test_support::Prints prompt = {
        {"\nPlease enter your goal.", "green"},
        {"\nUp-Arrow for the last goal/epic", "white"},
        {"\nCtrl+S/Ctrl+Enter to submit; Ctrl+R to reset. macOS users may use Cmd.", "white"},
        {"\nNote: Ideally, goals shouldn't take a developer more than 5 days to complete.", "white"}};
    EXPECT_EQ(tap.prints, prompt);
    EXPECT_EQ(app().input->placeholder(), "Enter your goal here (Ctrl+S/Ctrl+Enter to submit)");
    EXPECT_EQ(app().input->text(), "");
    EXPECT_FALSE(app().input->disabled());

    tap.prints.clear();
    // Whitespace over two lines (Enter adds a line, Ctrl+S submits) counts as empty. It gives a
    // yellow line, starts no run and writes no LAST_GOAL_FILE.
    co_await pilot.type("  ");
    co_await pilot.press("enter");
    co_await pilot.type(" ");
    co_await pilot.press("ctrl+s");
    EXPECT_TRUE(co_await wait_for_line("Goal input cancelled or empty."));
    EXPECT_EQ(tap.prints, (test_support::Prints{{"\nGoal input cancelled or empty.", "yellow"}}));
    EXPECT_EQ(zelpar::get_workflow_state().last_goal, "earlier goal");
    EXPECT_FALSE(fs::exists(project_ / zelpar::LAST_GOAL_FILE)) << "no run started";
    EXPECT_FALSE(zelpar::get_workflow_state().current_goal_task.valid());
    expect_prompt_back();
  });
}

TEST_F(Cravunt, CtrlRAtThePromptEndsTheCommandQuietly) {
  std::optional<LogCapture> log;  // made after the start-up, which sets the loggers' levels
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    log.emplace(std::vector<std::string>{"zelpar.command_handlers.cravunt"});
    PrintTap tap;
    Task command = start_command();
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_GOAL));
    co_await pilot.type("Half a goal");
    // Ctrl+R at the prompt ends the command normally rather than cancelling it, with no error line
    // and only a debug log.
    co_await pilot.press("ctrl+r");
    EXPECT_TRUE(co_await finished(command));
    EXPECT_FALSE(command.cancelled());
    EXPECT_FALSE(tap.mentions("An error occurred"));
    EXPECT_FALSE(zelpar::get_workflow_state().current_goal_task.valid());
    expect_prompt_back();
  });
  EXPECT_TRUE(log->has(spdlog::level::debug, "Goal command was cancelled by the user."));
}

// Leading and trailing spaces are trimmed while the inner line break stays, so both the state and
// LAST_GOAL_FILE hold `text`. The continue flag stores prev_goal_context in the issue.
TEST_F(Cravunt, ARunTypedOverTwoLinesWithTheContinueFlag) {
  sign_in_with_balance();
  script_quiet_goal();
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    co_await pilot.type("/goal CONTINUE");
    co_await pilot.press("enter");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_GOAL));
    co_await pilot.type("  Add a page #full-auto");
    co_await pilot.press("enter");
    co_await pilot.type(std::string(kGemini).substr(1) + "  ");
    co_await pilot.press("ctrl+s");
    const std::string text = std::string("Add a page #full-auto\n") + std::string(kGemini).substr(1);
    // The run ends with the slot emptied and the prompt back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits up to 60 s for a goal status, then up to 50 × 0.02 s = 1 s for the slot to empty.
    while (!zelpar::get_workflow_state().goal_status && std::chrono::steady_clock::now() < deadline)
      co_await rt::sleep(0.02);
    for (int i = 0; i < 50 && zelpar::get_workflow_state().current_goal_task.valid(); ++i)
      co_await rt::sleep(0.02);
    EXPECT_EQ(zelpar::get_workflow_state().goal_status, "success");
    EXPECT_EQ(zelpar::get_workflow_state().last_goal, text);
    EXPECT_EQ(read_file(project_ / zelpar::LAST_GOAL_FILE), text);
    // Continued: the condensed context is stored (none, for want of a context file).
    EXPECT_TRUE(zelpar::get_workflow_state().issue.contains("prev_goal_context"));
    EXPECT_FALSE(zelpar::get_workflow_state().current_goal_task.valid());
    expect_prompt_back();
  });
}

TEST_F(Cravunt, ASecondGoalWhileTheFirstRunIsGoingKeepsItsPromptAndSlot) {
  sign_in_with_balance();
  write_file(project_ / zelpar::PREV_GOAL_CONTEXT_FILE, "## Goal\nAdd the signup page\n");
  // The zorvil reply is held back 5000 ms, so the first run is still waiting when the second
  // command starts.
  script(kDusperin, Json{{"function", "zorvil"}, {"delay_ms", 5000}, {"reply", {{"payload", {}}}}}, 1);
  std::optional<LogCapture> log;  // made after the start-up, which sets the loggers' levels
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    log.emplace(std::vector<std::string>{"zelpar.command_handlers.cravunt"});
    Task first = start_command(Words{{"continue"}});
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_GOAL));
    co_await pilot.type(std::string("Continue the signup work") + kGemini);
    co_await pilot.press("ctrl+s");
    EXPECT_TRUE(co_await wait_for_request(kDusperin));
    const Task first_run = zelpar::get_workflow_state().current_goal_task;
    EXPECT_TRUE(first_run.valid());
    if (!first_run.valid()) co_return;

    // The router runs the second "/goal" from an enabled editor, as the reset leaves it when a
    // cancelled run is slow to end.
    zelpar::receive_command();
    Task second = start_command();
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_GOAL));
    // The first command and its run end late, after the second prompt is up.
    EXPECT_TRUE(co_await finished(first, 10));
    EXPECT_TRUE(first_run.cancelled());
    EXPECT_EQ(zelpar::get_workflow_state().goal_status, "cancelled");
    // A short pause lets any late reset from the first command land. Mode, pending input,
    // placeholder and enabled editor show that the second prompt survived it.
    co_await rt::sleep(0.1);
    EXPECT_EQ(zelpar::get_workflow_state().input_mode, InputMode::WAITING_FOR_GOAL);
    EXPECT_TRUE(app().input_future && !app().input_future->done());
    EXPECT_EQ(app().input->placeholder(), "Enter your goal here (Ctrl+S/Ctrl+Enter to submit)");
    EXPECT_FALSE(app().input->disabled());
    EXPECT_FALSE(second.done());

    // The second prompt still takes its goal; signed out, that run stops at once.
    zelpar::get_state().auth.firebase_id_token.reset();
    // The token was cleared, so the submitted goal is recorded as last_goal but its run stops at
    // once with the sign-in line.
    co_await pilot.type("Another goal");
    co_await pilot.press("ctrl+s");
    EXPECT_TRUE(co_await finished(second));
    EXPECT_TRUE(co_await wait_for_line("You must be logged in to use Zelpar."));
    EXPECT_EQ(zelpar::get_workflow_state().last_goal, "Another goal");
    EXPECT_FALSE(zelpar::get_workflow_state().current_goal_task.valid());
    expect_prompt_back();
  });
  EXPECT_TRUE(log->has(spdlog::level::warn, "Cancelling the previous goal task before starting another."));
}

// The failure is shown only by the pipeline's red line, not by the command's generic error line,
// and the command ends without being cancelled.
TEST_F(Cravunt, AFailedRunShowsOnlyThePipelinesLine) {
  sign_in_with_balance();
  // Continuing with a context file whose condensing call no model answers fails the goal.
  write_file(project_ / zelpar::PREV_GOAL_CONTEXT_FILE, "## Goal\nAdd the signup page\n");
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    PrintTap tap;
    Task command = start_command(Words{{"continue"}});
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_GOAL));
    co_await pilot.type(std::string("Continue the signup work") + kGemini);
    co_await pilot.press("ctrl+s");
    EXPECT_TRUE(co_await finished(command));
    EXPECT_FALSE(command.cancelled());
    EXPECT_EQ(zelpar::get_workflow_state().goal_status, "failure");
    EXPECT_TRUE(tap.has("\nFailed to complete goal.", "red"));
    EXPECT_FALSE(tap.mentions("An error occurred during goal processing."));
    EXPECT_FALSE(zelpar::get_workflow_state().current_goal_task.valid());
    expect_prompt_back();
  });
}

// Epic mode prompts for an epic without the goal-size note, and an empty Ctrl+S gives the epic's
// own yellow line. epic_input_restoration_owned is set for the run and cleared afterwards.
TEST_F(Cravunt, EpicModeAsksForTheEpicAndLeavesThePromptToTheEpicCommand) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    PrintTap tap;
    zelpar::get_workflow_state().epic_input_restoration_owned = true;
    Task command = start_command(Words{std::vector<std::string>{}}, true);
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_GOAL));
    EXPECT_TRUE(tap.has("\nPlease enter your epic.", "green"));
    EXPECT_FALSE(tap.mentions("Ideally, goals"));
    EXPECT_EQ(app().input->placeholder(), "Enter your epic here (Ctrl+S/Ctrl+Enter to submit)");
    co_await pilot.press("ctrl+s");
    EXPECT_TRUE(co_await finished(command));
    EXPECT_TRUE(tap.has("\nEpic input cancelled or empty.", "yellow"));
    zelpar::get_workflow_state().epic_input_restoration_owned = false;
  });
}

}  // namespace
}  // namespace pipeline_test
