// The epic command on the headless back end against the stand-in: its parameter line, an empty
// epic text (also after an earlier epic left its record), N and Y at its question, full-auto
// without the question, and an epic file gone before it is loaded. The Y and full-auto runs
// work through the written file's goals and mark each one in it.
#include "support.hpp"

#include "zelpar/command_handlers/quasterv.hpp"

namespace epic_runs_test {
namespace {

using test_support::Prints;
using zelpar::command_handlers::quasterv;

using Words = std::optional<std::vector<std::string>>;

// The match text for the decomposition request; script_epic answers it once.
const char* const kFarlusk = "==ZEL==DECOMPOSE_EPIC_TO_GOALS==PAR==";

// The three lines of the question, with their styles, compared exactly in order.
const Prints kQuestion = {{"\nWould you like to start working on the newly created goals?", "default"},
                          {"  (Y) Start working on these goals", "green"},
                          {"  (N) Return to command input", "red"}};

class Quasterv : public EpicRunsTest {
 protected:
  // The default is an empty word list, which the command accepts; any word at all is refused.
  Task start_command(Words params = std::vector<std::string>{}) {
    return rt::start_task(quasterv(std::move(params)), "quasterv");
  }
  // The epic run's replies: the selection, the two goals of the decomposition, and quiet goal
  // runs for those goals.
  void script_epic() {
    // The decomposition reply carries a slug and two goals; those become the two goals of the
    // written epic file that expect_goals_marked counts.
    script_quiet_goal();
    Json goals = Json::array({{{"short_desc", "Page"}, {"text", "Add a page."}, {"dev_time", 1}},
                              {{"short_desc", "Form"}, {"text", "Add a form."}, {"dev_time", 2}}});
    // A single reply: the decomposition request is answered once.
    script(kFarlusk, final_answer({{"slug", "the-shop"}, {"goals", goals}}), 1);
  }
  // "/epic" typed into its prompt; with `review`, Y at the goal review and the goals'
  // directives entered.
  Async<void> enter_epic(tui::Pilot& pilot, const std::string& text, bool review) {
    // Waits for the goal-entry prompt, then submits the text with Ctrl+S.
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_GOAL));
    app().input->set_text(text);
    co_await pilot.press("ctrl+s");
    // An empty or #full-auto epic has no review, so the helper stops after submitting.
    if (!review) co_return;
    // The review picker may take up to 60 seconds. Y accepts the goals, and the directives entered
    // next ("#full-auto" plus kGemini) make the goal runs quiet.
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER, 60));
    co_await pilot.press("y");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_TEXT));
    app().input->set_text(std::string("#full-auto") + kGemini);
    co_await pilot.press("ctrl+s");
  }
  // Waits for the command's question (after the epic run).
  Async<bool> wait_for_question(PrintTap& tap) {
    // Because && short-circuits, the wait for the picker starts only after the question's text has
    // been printed.
    co_return co_await until([&] { return tap.mentions("Would you like to start working"); }, 60) &&
        co_await wait_for_prompt(InputMode::PICKER);
  }
  std::string epic_file() const {
    const Json& epic = zelpar::get_workflow_state().epic;
    // Returns the path in the epic record, or "" when there is no record or it has no "file" key.
    return epic.is_object() && epic.contains("file") ? epic["file"].get<std::string>() : "";
  }
  static int count(const std::string& text, const std::string& needle) {
    int n = 0;
    // Each search resumes one character past the last hit, so overlapping matches count: "aaa"
    // holds "aa" twice.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  void expect_goals_marked(const std::string& file) {
    const std::string bytes = read_file(file);
    // Each of the two goals must carry " - [X]" on a line of its own, and no open checkbox may
    // remain.
    EXPECT_EQ(count(bytes, "\n - [X] **Complete**\n"), 2) << bytes;
    EXPECT_EQ(count(bytes, "- [ ]"), 0) << bytes;
  }
  void expect_ended() {
    // The command must give up ownership of input restoration when it ends.
    EXPECT_FALSE(zelpar::get_workflow_state().epic_input_restoration_owned);
    expect_prompt_back();
  }
};

TEST_F(Quasterv, AnyParameterIsRefused) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    PrintTap tap;
    zelpar::get_workflow_state().epic_input_restoration_owned = true;  // as it was: untouched
    Task command = start_command(Words{{"now"}});
    EXPECT_TRUE(co_await finished(command));
    EXPECT_EQ(tap.prints, (Prints{{"\nError: /epic does not accept parameters. Usage: /epic", "red"}}));
    EXPECT_TRUE(zelpar::get_workflow_state().epic_input_restoration_owned);
    zelpar::get_workflow_state().epic_input_restoration_owned = false;
    expect_prompt_back();
  });
}

TEST_F(Quasterv, AnEmptyEpicAsksNothingEvenAfterAnEarlierEpic) {
  sign_in_with_balance();
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    PrintTap tap;
    auto& workflow = zelpar::get_workflow_state();
    // What an earlier, successful epic left behind.
    const fs::path earlier = project_ / ".zelpar" / "earlier.md";
    write_file(earlier, "# ===GOAL===\n- [ ] **Complete**\n\nAn earlier goal\n");
    workflow.epic = Json{{"goals", Json::array({{{"text", "An earlier goal"}}})}, {"file", earlier.string()}};
    workflow.goal_status = "success";
    Task command = start_command();
    // Text made only of whitespace counts as empty.
    co_await enter_epic(pilot, "  ", false);
    EXPECT_TRUE(co_await finished(command));
    EXPECT_TRUE(tap.has("\nEpic input cancelled or empty.", "yellow"));
    EXPECT_FALSE(tap.mentions("Would you like to start"));
    EXPECT_FALSE(workflow.current_goals_iteration_task.valid());
    expect_ended();
  });
  // No selection request means no goal ran.
  EXPECT_EQ(requests_holding(kObrantis), 0);
}

TEST_F(Quasterv, NoAtTheQuestionReturnsToTheCommandInput) {
  sign_in_with_balance();
  script_epic();
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    PrintTap tap;
    auto& workflow = zelpar::get_workflow_state();
    // The iteration slot is held by another task, so the test can check that N leaves it alone.
    Task other = rt::start_task(rt::sleep(30), "another iteration");
    workflow.current_goals_iteration_task = other;
    Task command = start_command();
    co_await enter_epic(pilot, std::string("Build the shop #no-clarify") + kGemini, true);
    EXPECT_TRUE(co_await wait_for_question(tap));
    // The question follows the epic run's own last line, in its order and styles.
    const auto at = std::find(tap.prints.begin(), tap.prints.end(), kQuestion.front());
    EXPECT_EQ(at == tap.prints.end() ? Prints{} : Prints(at, tap.prints.end()), kQuestion);
    EXPECT_TRUE(workflow.epic_input_restoration_owned);
    // N must add no further print.
    const std::size_t shown = tap.prints.size();
    co_await pilot.press("n");
    EXPECT_TRUE(co_await finished(command));
    EXPECT_EQ(tap.prints.size(), shown);
    EXPECT_TRUE(workflow.current_goals_iteration_task == other);
    other.cancel();
    expect_ended();
  });
  // No goal request was made, and the written file still holds an open goal.
  EXPECT_EQ(requests_holding(kDolvrim), 0);  // no goal ran
  EXPECT_NE(read_file(epic_file()).find("- [ ] **Complete**"), std::string::npos);
}

TEST_F(Quasterv, YesWorksThroughTheNewGoalsAndMarksThem) {
  sign_in_with_balance();
  script_epic();
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    PrintTap tap;
    Task command = start_command();
    co_await enter_epic(pilot, std::string("Build the shop #no-clarify") + kGemini, true);
    EXPECT_TRUE(co_await wait_for_question(tap));
    co_await pilot.press("y");
    // The run may be quick, so either the spinner message within 5 seconds or an iteration slot
    // that is already filled counts as "started".
    EXPECT_TRUE(co_await until([&] { return app().spinner_message == "Working on goals"; }, 5) ||
                zelpar::get_workflow_state().current_goals_iteration_task.valid());
    EXPECT_TRUE(co_await finished(command, 120));
    EXPECT_EQ(zelpar::get_workflow_state().goal_status, "success");
    EXPECT_FALSE(tap.mentions("Failed to complete goal"));
    EXPECT_FALSE(zelpar::get_workflow_state().current_goals_iteration_task.valid());
    expect_ended();
  });
  // One goal request for each of the two goals.
  EXPECT_EQ(requests_holding(kDolvrim), 2);
  expect_goals_marked(epic_file());
}

TEST_F(Quasterv, FullAutoStartsTheGoalsWithoutTheQuestion) {
  sign_in_with_balance();
  script_epic();
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    PrintTap tap;
    Task command = start_command();
    // quiet_goal adds #full-auto, so there is neither a review nor the question, and the goals are
    // accepted automatically.
    co_await enter_epic(pilot, quiet_goal("Build the shop"), false);
    EXPECT_TRUE(co_await finished(command, 120));
    EXPECT_FALSE(tap.mentions("Would you like to start"));
    EXPECT_TRUE(tap.has("\nEpic goals auto-accepted in #full-auto mode.", "yellow"));
    EXPECT_EQ(zelpar::get_workflow_state().goal_status, "success");
    expect_ended();
  });
  EXPECT_EQ(requests_holding(kDolvrim), 2);
  expect_goals_marked(epic_file());
}

TEST_F(Quasterv, AnEpicFileGoneBeforeTheLoadIsAnError) {
  sign_in_with_balance();
  script_epic();
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    PrintTap tap;
    Task command = start_command();
    co_await enter_epic(pilot, std::string("Build the shop #no-clarify") + kGemini, true);
    EXPECT_TRUE(co_await wait_for_question(tap));
    // The file is removed between the question and Y, so loading it fails: the last print is the
    // red error and no goal request is made.
    fs::remove(epic_file());
    co_await pilot.press("y");
    EXPECT_TRUE(co_await finished(command));
    EXPECT_EQ(tap.prints.back(),
              (std::pair<std::string, std::string>{"\nAn error occurred during epic goal iteration.", "red"}));
    EXPECT_FALSE(zelpar::get_workflow_state().current_goals_iteration_task.valid());
    expect_ended();
  });
  EXPECT_EQ(requests_holding(kDolvrim), 0);
}

}  // namespace
}  // namespace epic_runs_test
