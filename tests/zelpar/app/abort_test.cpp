// The reset behind Ctrl+R, in each input mode, with real tasks in the session's slots.
#include "zelpar/app/support.hpp"

#include "zelpar/blaskor.hpp"

namespace zelpar::app_testing {
namespace {

using ::testing::HasSubstr;

// This is the exact text the reset prints. Its leading and trailing newlines are part of what
// HasSubstr must match.
constexpr char NOTICE[] = "\nZelpar has been reset, enter a command to continue.\n";

// log_ captures the records of the named logger, so a test can assert that the reset warned,
// errored or stayed silent. The printed notice itself is checked through log_text().
class Abort : public AppTest {
 protected:
  LogCapture log_{{"zelpar.blaskor"}};
};

TEST_F(Abort, IdleCommandModePrintsTheNoticeAndTouchesNothingElse) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    // The start-up jobs end by giving the prompt back (which empties the editor): let them end.
    const auto jobs = app()._background_tasks;
    for (const auto& job : jobs) co_await platform::runtime::wait_for(job, 5.0);
    co_await pilot.type("draft");
    co_await pilot.press("ctrl+r");
    EXPECT_THAT(log_text(), HasSubstr(NOTICE));
    // The issue holds only yolo, set false, which shows the reset wrote nothing else there.
    EXPECT_EQ(get_workflow_state().issue, Json::parse(R"({"yolo": false})"));
    EXPECT_EQ(app().input->text(), "draft");  // the prompt was not given back again
    EXPECT_TRUE(log_.lines().empty());
    // The notice is yellow.
    const auto rows = screen().rows();
    for (int y = 0; y < static_cast<int>(rows.size()); ++y) {
      if (const auto x = rows[y].find("Zelpar has been reset"); x != std::string::npos) {
        EXPECT_EQ(screen().cell(static_cast<int>(x), y).fg(), tui::Color::parse("yellow"));
      }
    }
  });
}

TEST_F(Abort, OutsideChatItCancelsThePromptAndEverySlotButTheSignIn) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    WorkflowState& wf = get_workflow_state();
    TaskState& slots = get_state().tasks;
    bool notice_first = false;
    // The goal task records whether the notice was already printed when its cancellation arrived.
    // That proves the notice comes before the cancelling. It rethrows so the task ends as
    // cancelled.
    auto goal_job = [&]() -> Async<void> {
      try {
        co_await rt::sleep(600);
      } catch (const Cancelled&) {
        notice_first = log_text().find(NOTICE) != std::string::npos;
        throw;
      }
    };
    bool prompt_cancelled = false;
    auto ask = [&]() -> Async<void> {
      try {
        co_await app().wait_for_input();
      } catch (const Cancelled&) {
        prompt_cancelled = true;
      }
    };
    // Setting yolo to true lets the test see the reset turn it back to false.
    wf.issue["yolo"] = true;
    Task goal = rt::start_task(goal_job());
    Task iteration = rt::start_task(long_job());
    Task hurnolt = rt::start_task(long_job());
    Task init = rt::start_task(long_job());
    Task reindex = rt::start_task(long_job());
    Task fintrow = rt::start_task(long_job());
    // This task sits in the sign-in slot, which the reset must not cancel.
    Task login = rt::start_task(long_job());
    wf.current_goal_task = goal;
    wf.current_goals_iteration_task = iteration;
    wf.current_hurnolt_task = hurnolt;
    slots.current_init_task = init;
    slots.current_reindex_task = reindex;
    slots.current_fintrow_task = fintrow;
    slots.auto_login_task = login;
    // A prompt waiting for text is pending outside chat, so the reset is expected to cancel it and
    // return to command mode.
    wf.input_mode = InputMode::WAITING_FOR_TEXT;
    app().enable_input("answer");
    Task asking = rt::start_task(ask());
    co_await settle(pilot);

    co_await pilot.press("ctrl+r");
    co_await rt::wait_for(asking, 1.0);
    EXPECT_TRUE(prompt_cancelled);
    EXPECT_TRUE(notice_first);
    EXPECT_EQ(wf.issue["yolo"], false);
    // All six work slots must be cancelled, while the sign-in task keeps running.
    for (const Task* t : {&goal, &iteration, &hurnolt, &init, &reindex, &fintrow}) {
      EXPECT_TRUE(t->cancelled());
    }
    EXPECT_FALSE(login.done());
    // Cleared: the iteration, goal-file load and MCP load; the others are their starters' job.
    EXPECT_EQ(wf.current_goal_task, goal);
    EXPECT_FALSE(wf.current_goals_iteration_task.valid());
    EXPECT_FALSE(wf.current_hurnolt_task.valid());
    EXPECT_EQ(slots.current_init_task, init);
    EXPECT_EQ(slots.current_reindex_task, reindex);
    EXPECT_FALSE(slots.current_fintrow_task.valid());
    EXPECT_EQ(slots.auto_login_task, login);
    EXPECT_EQ(wf.input_mode, InputMode::COMMAND);
    EXPECT_FALSE(app().input->disabled());
    EXPECT_EQ(app().input->placeholder(), "");
    EXPECT_TRUE(log_.lines().empty());
    // The sign-in task is stopped here so that nothing outlives the test's drive.
    login.cancel();
    co_await rt::wait_for(login, 1.0);
  });
}

// A pending prompt in command or multi-line mode survives the reset, though the mode still becomes
// COMMAND. Each mode gets a fresh application, which is why app_ is reset after each drive.
TEST_F(Abort, APromptPendingInAnotherModeIsLeftAlone) {
  for (InputMode mode : {InputMode::COMMAND, InputMode::MULTI_LINE}) {
    drive([&](tui::Pilot& pilot) -> Async<void> {
      auto ask = [&]() -> Async<void> { co_await app().wait_for_input(); };
      Task asking = rt::start_task(ask());
      co_await settle(pilot);
      get_workflow_state().input_mode = mode;
      co_await pilot.press("ctrl+r");
      // The mode's name labels which pass failed.
      EXPECT_FALSE(app().input_future->done()) << name_of(mode);
      EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
      asking.cancel();
      co_await rt::wait_for(asking, 1.0);
    });
    app_.reset();
  }
}

// In chat mode the reset cancels the chat turn, clears its slot, restores the default thinking
// level, empties the editor and cancels the pending input. The goal and reindex tasks keep
// running.
TEST_F(Abort, InChatModeOnlyTheChatTurnStops) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    WorkflowState& wf = get_workflow_state();
    ChatState& chat = get_chat_state();
    Task turn = rt::start_task(long_job());
    Task goal = rt::start_task(long_job());
    Task reindex = rt::start_task(long_job());
    chat.current_chat_task = turn;
    chat.thinking_level = ThinkingLevel::MAX;
    wf.current_goal_task = goal;
    get_state().tasks.current_reindex_task = reindex;
    wf.input_mode = InputMode::CHAT;
    app().enable_input("chat");
    auto ask = [&]() -> Async<void> { co_await app().wait_for_input(); };
    Task asking = rt::start_task(ask());
    co_await settle(pilot);
    // The half-typed message is there to show that the reset empties the editor.
    co_await pilot.type("half a message");

    co_await pilot.press("ctrl+r");
    EXPECT_THAT(log_text(), HasSubstr(NOTICE));
    EXPECT_TRUE(turn.cancelled());
    EXPECT_FALSE(chat.current_chat_task.valid());
    EXPECT_EQ(chat.thinking_level, ThinkingLevel::DEFAULT);
    EXPECT_EQ(wf.input_mode, InputMode::COMMAND);
    EXPECT_TRUE(app().input_future->cancelled());
    EXPECT_EQ(app().input->text(), "");
    EXPECT_FALSE(goal.done());
    EXPECT_FALSE(reindex.done());
    EXPECT_EQ(get_workflow_state().issue["yolo"], false);
    // The untouched tasks are stopped here so they do not outlive the test.
    for (Task t : {goal, reindex}) {
      t.cancel();
      co_await rt::wait_for(t, 1.0);
    }
    co_await rt::wait_for(asking, 1.0);
  });
}

TEST_F(Abort, AFinishedChatTurnIsClearedWithoutWaiting) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    // The turn has already finished before it goes into the slot, so the reset has nothing to wait
    // for.
    Task turn = rt::start_task(rt::sleep(0));
    co_await rt::wait_for(turn, 1.0);
    get_chat_state().current_chat_task = turn;
    get_workflow_state().input_mode = InputMode::CHAT;
    const auto start = std::chrono::steady_clock::now();
    co_await pilot.press("ctrl+r");
    // Finishing under half a second shows that a finished turn is cleared without the cleanup
    // wait.
    EXPECT_LT(seconds_between(start, std::chrono::steady_clock::now()), 0.5);
    EXPECT_FALSE(get_chat_state().current_chat_task.valid());
    EXPECT_TRUE(log_.lines().empty());
  });
}

// Both tasks outlast the reset. The 1.9 to 2.6 second window means they are awaited under one
// shared bound of about two seconds, not one bound each. Each is then logged as a warning, in slot
// order.
TEST_F(Abort, StubbornTasksAreLoggedAndLeftRunning) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    WorkflowState& wf = get_workflow_state();
    Task goal = rt::start_task(stubborn_job(3.0));
    Task iteration = rt::start_task(stubborn_job(2.3));
    wf.current_goal_task = goal;
    wf.current_goals_iteration_task = iteration;
    const auto start = std::chrono::steady_clock::now();
    co_await pilot.press("ctrl+r");
    const double took = seconds_between(start, std::chrono::steady_clock::now());
    EXPECT_GT(took, 1.9);
    EXPECT_LT(took, 2.6);
    EXPECT_EQ(log_.texts(spdlog::level::warn),
              (std::vector<std::string>{
                  "Cancelled current_goal_task did not stop within the cleanup bound.",
                  "Cancelled current_goals_iteration_task did not stop within the cleanup bound."}));
    EXPECT_EQ(wf.current_goal_task, goal);  // kept: its starter clears it
    EXPECT_FALSE(wf.current_goals_iteration_task.valid());
    EXPECT_FALSE(goal.done());
    // The goal task is given up to three seconds to end on its own before the drive finishes.
    co_await rt::wait_for(goal, 3.0);
  });
}

// On cancellation the hurnolt task puts a new task into its own slot, and the reset must keep that
// new task. The fintrow task throws while cancelling. That is logged once as an error, its slot is
// still cleared, and the init task is still cancelled.
TEST_F(Abort, AReplacedSlotKeepsItsNewTaskAndCleanUpErrorsAreLogged) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    WorkflowState& wf = get_workflow_state();
    Task replacement = rt::start_task(long_job());
    auto replacing = [&]() -> Async<void> {
      try {
        co_await rt::sleep(600);
      } catch (const Cancelled&) {
        get_workflow_state().current_hurnolt_task = replacement;
        throw;
      }
    };
    auto breaking = []() -> Async<void> {
      try {
        co_await rt::sleep(600);
      } catch (const Cancelled&) {
        throw std::runtime_error("cleanup broke");
      }
    };
    Task hurnolt = rt::start_task(replacing());
    Task fintrow = rt::start_task(breaking());
    Task init = rt::start_task(long_job());
    wf.current_hurnolt_task = hurnolt;
    get_state().tasks.current_fintrow_task = fintrow;
    get_state().tasks.current_init_task = init;
    co_await pilot.press("ctrl+r");
    EXPECT_EQ(wf.current_hurnolt_task, replacement);
    EXPECT_FALSE(get_state().tasks.current_fintrow_task.valid());
    EXPECT_TRUE(init.cancelled());
    const auto errors = log_.texts(spdlog::level::err);
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors, ::testing::ElementsAre(HasSubstr(
                            "Exception while awaiting cancelled current_fintrow_task: cleanup broke")));
    // The replacement task was never cancelled by the reset, so the test stops it here.
    replacement.cancel();
    co_await rt::wait_for(replacement, 1.0);
  });
}

}  // namespace
}  // namespace zelpar::app_testing

namespace zelpar::app_testing {
namespace {

// Without an application (before it exists, or in a plain task) the reset still stops work.
TEST_F(Abort, WorksWithoutAnApplication) {
  // The body runs under rt::run instead of drive, so no application exists, and abort_process is
  // called directly.
  auto main = [&]() -> Async<void> {
    Task goal = rt::start_task(long_job());
    get_workflow_state().current_goal_task = goal;
    get_workflow_state().input_mode = InputMode::WAITING_FOR_GOAL;
    co_await abort_process();
    EXPECT_TRUE(goal.cancelled());
    EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
    EXPECT_EQ(get_workflow_state().issue["yolo"], false);
  };
  rt::run(main());
}

}  // namespace
}  // namespace zelpar::app_testing
