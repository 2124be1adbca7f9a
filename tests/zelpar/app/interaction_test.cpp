// Printing, prompts, the spinner, keys, sizing and shutdown of the running application.
#include "zelpar/app/support.hpp"

#include "support/async.hpp"
#include "zelpar/utils.hpp"

namespace zelpar::app_testing {
namespace {

using ::testing::HasSubstr;

// ---- printing ------------------------------------------------------------------------------

TEST_F(AppTest, PrintRendersMarkdownInAnyCaseAndStylesPlainText) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    // Clearing the log drops the start-up welcome, so the substring checks below see only these
    // five prints.
    app().query_one<tui::Log>("#output-area").clear();
    app().print("# Heading A", "Markdown");
    app().print("**b**", "MARKDOWN");
    // Without a style argument the text is not rendered as markdown, so the heading marker stays
    // literal.
    app().print("# not markdown");
    cout(tui::Text("kept", "red"), "markdown");  // styled text keeps its own styles
    app().print("warn", "bold yellow");
    co_await settle(pilot);
    const std::string text = log_text();
    EXPECT_THAT(text, HasSubstr("Heading A"));
    // The rendered heading loses its "# " marker and the bold text loses its asterisks, while the
    // unrendered print keeps "# not markdown".
    EXPECT_THAT(text, ::testing::Not(HasSubstr("# Heading A")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("**")));
    EXPECT_THAT(text, HasSubstr("# not markdown"));
    // The rows holding "kept" and "warn" depend on how many lines the rendered markdown took, so
    // every screen row is scanned. A row without the word checks nothing.
    const auto rows = screen().rows();
    for (int y = 0; y < static_cast<int>(rows.size()); ++y) {
      if (rows[y].find("kept") != std::string::npos) {
        // Only the first cell of the word is checked for colour.
        EXPECT_EQ(screen().cell(static_cast<int>(rows[y].find("kept")), y).fg(),
                  tui::Color::parse("red"));
      }
      if (rows[y].find("warn") != std::string::npos) {
        const auto cell = screen().cell(static_cast<int>(rows[y].find("warn")), y);
        EXPECT_TRUE(cell.bold());
        EXPECT_EQ(cell.fg(), tui::Color::parse("yellow"));
      }
    }
  });
}

// ---- prompts -------------------------------------------------------------------------------

TEST_F(AppTest, TextPromptResolvesOnASubmitKeyAndEnterAddsALine) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    std::optional<std::string> answer;
    auto ask = [&]() -> Async<void> {
      // The mode is set before the prompt opens; submitting hands the mode back to COMMAND, as the
      // last check shows.
      get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
      app().enable_input("Your answer");
      answer = co_await app().wait_for_input();
    };
    // The prompt runs as its own task, so the pilot can type while wait_for_input is still
    // pending.
    Task asking = rt::start_task(ask());
    co_await settle(pilot);
    EXPECT_EQ(app().input->placeholder(), "Your answer");
    // The leading spaces here and the trailing space typed later are gone from the answer
    // "two\nlines": the submitted text is trimmed at both ends, and the inner newline from enter
    // stays.
    co_await pilot.type("  two");
    co_await pilot.press("enter");
    co_await pilot.type("lines ");
    // Enter only added a line; the prompt is still unresolved until ctrl+s.
    EXPECT_FALSE(answer);
    co_await pilot.press("ctrl+s");
    // The one-second bound keeps a prompt that never resolves from hanging the run.
    co_await rt::wait_for(asking, 1.0);
    EXPECT_EQ(answer, "two\nlines");
    EXPECT_EQ(app().input->text(), "");
    EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
  });
}

TEST_F(AppTest, ChoiceTakesOnlyItsKeysInLowerCase) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    std::optional<std::string> answer;
    auto choose = [&]() -> Async<void> {
      std::vector<std::string> keys{"Y", "g"};
      answer = co_await app().get_choice(keys);
    };
    Task choosing = rt::start_task(choose());
    co_await settle(pilot);
    // The keys are stored in lower case: "Y" becomes "y" and "g" stays "g".
    EXPECT_EQ(app().picker_keys, (std::vector<std::string>{"y", "g"}));
    // The placeholder lists the keys in upper case, joined with "or".
    EXPECT_EQ(app().input->placeholder(), "Press 'Y' or 'G' to make your choice");
    EXPECT_EQ(get_workflow_state().input_mode, InputMode::PICKER);
    co_await pilot.press("x");
    co_await pilot.press("enter");
    // Neither a key outside the list nor enter resolves the choice.
    EXPECT_FALSE(answer);
    EXPECT_EQ(app().input->text(), "");  // other keys are swallowed
    // An upper-case press of a listed key matches its lower-case entry, and the answer is the
    // lower-case "y".
    co_await pilot.press("Y");
    co_await rt::wait_for(choosing, 1.0);
    EXPECT_EQ(answer, "y");
    EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
  });
}

TEST_F(AppTest, DefaultChoiceIsYesOrNo) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    // Both no argument and an empty list must fall back to the Y/N pair. The answer is declared
    // inside the loop, so each pass's task writes its own variable.
    for (bool empty_list : {false, true}) {
      std::optional<std::string> answer;
      auto choose = [&]() -> Async<void> {
        if (empty_list) {
          answer = co_await app().get_choice(std::vector<std::string>{});
        } else {
          answer = co_await app().get_choice();
        }
      };
      Task choosing = rt::start_task(choose());
      co_await settle(pilot);
      EXPECT_EQ(app().input->placeholder(), "Press 'Y' or 'N' to make your choice");
      // A lower-case "n" resolves the default choice.
      co_await pilot.press("n");
      co_await rt::wait_for(choosing, 1.0);
      EXPECT_EQ(answer, "n");
    }
  });
}

TEST_F(AppTest, ANewPromptReplacesThePendingFutureWithoutSettlingIt) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    auto ask = [&]() -> Async<void> { co_await app().wait_for_input(); };
    Task first = rt::start_task(ask());
    co_await settle(pilot);
    // The future is copied before the second prompt replaces input_future, so the old one can
    // still be inspected.
    const auto old_future = *app().input_future;
    Task second = rt::start_task(ask());
    co_await settle(pilot);
    // Opening a second prompt neither resolves nor cancels the first future, so the first task
    // stays suspended on it.
    EXPECT_FALSE(old_future.done());
    EXPECT_FALSE(app().input_future->done());
    EXPECT_FALSE(first.done());
    // Setting the current future wakes only the second waiter.
    app().input_future->set_result("x");
    co_await rt::wait_for(second, 1.0);
    EXPECT_TRUE(second.done());
    EXPECT_FALSE(first.done());
    // Nothing will ever resolve the first future, so it is cancelled and awaited before the
    // pilot's run ends.
    first.cancel();
    co_await rt::wait_for(first, 1.0);
  });
}

TEST_F(AppTest, ASubmittedCommandGoesToTheRouter) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    // "/nothing" matches no command, and ctrl+s submits it in COMMAND mode to the router, whose
    // reply is framed by newlines.
    co_await pilot.type("/nothing");
    co_await pilot.press("ctrl+s");
    EXPECT_THAT(log_text(),
                HasSubstr("\nCommand not recognised. Type '/help' for a list of commands.\n"));
  });
}

// ---- the spinner ---------------------------------------------------------------------------

TEST(SpinnerText, FrameMessageActionAndTip) {
  // Frame 8 shows the same glyphs as frame 0, so the frame index wraps. The frame is followed by
  // two spaces, the message and "...".
  EXPECT_EQ(_spinner_text(0, "Working", std::nullopt, std::nullopt), "\u288E   Working...");
  EXPECT_EQ(_spinner_text(8, "Working", std::nullopt, std::nullopt), "\u288E   Working...");
  EXPECT_EQ(_spinner_text(4, "Working", std::nullopt, std::nullopt), " \u2871  Working...");
  // An action goes in parentheses after the message, and a tip follows after a blank line with
  // "TIP: ".
  EXPECT_EQ(_spinner_text(7, "Reading", "read a.txt", "Try /chat"),
            "\u2886\u2840  Reading (read a.txt)...\n\nTIP: Try /chat");
  // Empty strings for action and tip are treated like having none.
  EXPECT_EQ(_spinner_text(1, "Working", "", ""), "\u280E\u2801  Working...");
  // Every frame is two columns wide, so the message starts in the same column on every frame.
  for (auto frame : SPINNER_FRAMES) EXPECT_EQ(tui::display_width(frame), 2) << frame;
}

TEST_F(AppTest, DisabledInputShowsOneSpinnerUntilEnabled) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    app().disable_input();
    // The spinner handle is kept so later calls can be checked against the same task.
    const Task spinner = app().spinner_task;
    co_await settle(pilot);
    EXPECT_TRUE(app().input->disabled());
    EXPECT_EQ(app().input->styles().opacity, 0.5);
    EXPECT_EQ(app().input->styles().background, tui::Color::parse("#404040"));
    EXPECT_TRUE(app().current_tip);
    // The first frame is shown with the tip chosen when the input was disabled.
    EXPECT_EQ(app().input->text(), "\u288E   Working...\n\nTIP: " + app().current_tip.value_or("?"));

    app().disable_input("Thinking");  // same spinner, new message within a tick
    EXPECT_EQ(app().spinner_task, spinner);
    // The action is set directly; no call redraws the spinner, so the running spinner's later
    // frames must pick it up.
    app().spinner_action = "run tests";
    // The next frames show it, whenever a loaded machine lets them come.
    co_await test_support::until(
        [&] { return app().input->text().find("  Thinking (run tests)...\n\nTIP: ") != std::string::npos; }, 10);
    EXPECT_THAT(app().input->text(), HasSubstr("  Thinking (run tests)...\n\nTIP: "));
    // While it runs, the spinner is tracked in the background set.
    EXPECT_EQ(app()._background_tasks.count(spinner), 1u);

    // Enabling the input stops the spinner and clears its task, action and tip, but keeps the last
    // message for the next spinner.
    app().enable_input("Next");
    EXPECT_FALSE(app().spinner_task.valid());
    EXPECT_FALSE(app().spinner_action);
    EXPECT_FALSE(app().current_tip);
    EXPECT_EQ(app().spinner_message, "Thinking");
    // Ended, and its done callback has taken it out of the background set.
    co_await test_support::until([&] { return spinner.done() && app()._background_tasks.count(spinner) == 0; }, 10);
    // The spinner ends by cancellation, not by finishing.
    EXPECT_TRUE(spinner.cancelled());
    EXPECT_EQ(app().input->text(), "");
    EXPECT_FALSE(app().input->disabled());
    EXPECT_EQ(app().input->styles().opacity, 1.0);
    EXPECT_EQ(app().input->placeholder(), "Next");
    EXPECT_EQ(app().focused(), app().input);
    EXPECT_EQ(app()._background_tasks.count(spinner), 0u);

    app().start_spinner();  // a fresh routine, frame counter from 0, the last message
    co_await settle(pilot);
    EXPECT_NE(app().spinner_task, spinner);
    // With current_tip cleared, a spinner started on its own shows no tip line.
    EXPECT_EQ(app().input->text(), "\u288E   Thinking...");
    app().stop_spinner();
    app().stop_spinner();  // nothing left to stop
  });
}

TEST_F(AppTest, FailingBackgroundTaskLeavesTheSetQuietly) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    auto fail = []() -> Async<void> {
      // Sleeping first makes the failure happen after _start_background_task has returned and
      // registered the task, which the next check relies on.
      co_await rt::sleep(0);
      throw std::runtime_error("boom");
    };
    Task t = app()._start_background_task(fail());
    EXPECT_TRUE(app()._background_tasks.contains(t));
    co_await rt::wait_for(t, 1.0);
    co_await settle(pilot);
    // The exception neither stays in the set nor stops the application, as the running pilot
    // shows.
    EXPECT_FALSE(app()._background_tasks.contains(t));
    EXPECT_TRUE(pilot.running());
  });
}

// ---- sizing --------------------------------------------------------------------------------

TEST_F(AppTest, InputLimitsFollowTheTerminalHeight) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    auto limits = [&] {
      return std::make_pair(app().query_one("#input-container").styles().max_height,
                            app().input->styles().max_height);
    };
    for (auto [rows, container, editor] : std::initializer_list<std::tuple<int, int, int>>{
             {10, 12, 10}, {25, 12, 10}, {26, 13, 11}, {101, 50, 48}}) {
      app().update_input_max_heights(rows);
      EXPECT_EQ(limits(), std::make_pair(std::optional(tui::Scalar::cells(container)),
                                         std::optional(tui::Scalar::cells(editor))))
          << rows;
    }
    // A resize updates the limits without an explicit call: 50 rows give 25 and 23.
    co_await pilot.resize(120, 50);
    EXPECT_EQ(limits(), std::make_pair(std::optional(tui::Scalar::cells(25)),
                                       std::optional(tui::Scalar::cells(23))));
  });
}

TEST_F(AppTest, SizingBeforeTheTreeExistsChangesNothing) {
  // The application is made but never driven, so no widget tree exists.
  Quimbrel& q = make_app();
  q.update_input_max_heights();
  q.update_input_max_heights(30);
  // Reaching this line without an exception is the pass.
  SUCCEED();
}

// ---- keys ----------------------------------------------------------------------------------

TEST_F(AppTest, CtrlQAndMetaQQuit) {
  for (const char* key : {"ctrl+q", "meta+q"}) {
    drive([&](tui::Pilot& pilot) -> Async<void> {
      co_await startup_finished(pilot);
      co_await pilot.press(key);
      co_await pilot.wait_for_exit();
      EXPECT_FALSE(pilot.running()) << key;
    });
    // The application has exited after each key, so it is dropped before the next pass drives
    // again.
    app_.reset();
  }
}

TEST_F(AppTest, MetaRIsNotAnApplicationKey) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    app().disable_input();  // keys now reach the application, not the editor
    // With the editor disabled, meta+r reaches the application and must trigger nothing.
    co_await pilot.press("meta+r");
    EXPECT_THAT(log_text(), ::testing::Not(HasSubstr("has been reset")));
    co_await pilot.press("ctrl+r");
    EXPECT_THAT(log_text(), HasSubstr("\nZelpar has been reset, enter a command to continue.\n"));
    // The ctrl+r reset also gives the input back.
    EXPECT_FALSE(app().input->disabled());
  });
}

// ---- shutdown ------------------------------------------------------------------------------

TEST_F(AppTest, QuitWithNothingRunningDoesNotWait) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    get_workflow_state().issue["yolo"] = true;
    // Disabling the input starts a spinner that shutdown must stop.
    app().disable_input();
    const auto start = std::chrono::steady_clock::now();
    co_await pilot.stop();
    // With no task to wait for, shutdown returns well under the one-second bound.
    EXPECT_LT(seconds_between(start, std::chrono::steady_clock::now()), 0.5);
    // Shutdown clears the "yolo" flag of the issue.
    EXPECT_EQ(get_workflow_state().issue["yolo"], false);
    EXPECT_FALSE(app().spinner_task.valid());
  });
}

TEST_F(AppTest, QuitCancelsEveryTaskAndWaitsAtMostOneSecond) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    // This job outlives cancellation for three seconds, so shutdown hits its one-second bound.
    Task stubborn = app()._start_background_task(stubborn_job(3.0));
    // This task is held only in a session slot, not in the background set, yet shutdown still
    // cancels it.
    Task slot_only = rt::start_task(long_job());
    get_state().tasks.current_reindex_task = slot_only;
    Task login = rt::start_task(long_job());
    get_state().tasks.auto_login_task = login;
    co_await settle(pilot);
    const auto start = std::chrono::steady_clock::now();
    co_await pilot.stop();
    const double took = seconds_between(start, std::chrono::steady_clock::now());
    // The bounds allow for scheduling delay around the one-second wait.
    EXPECT_GT(took, 0.9);
    EXPECT_LT(took, 1.6);
    EXPECT_TRUE(slot_only.cancelled());
    EXPECT_TRUE(login.cancelled());
    // After its one-second wait, shutdown returns while the stubborn job is still running.
    EXPECT_FALSE(stubborn.done());  // left to itself
  });
}

}  // namespace
}  // namespace zelpar::app_testing
