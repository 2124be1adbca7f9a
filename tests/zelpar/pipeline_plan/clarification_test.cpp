// The relevant-file step and the clarification rounds with the goal rewrite, on the headless
// application: answers typed into the editor, the stage models played by the stand-in.
#include "support.hpp"

#include "zelpar/env.hpp"

namespace pipeline_plan_test {
namespace {

using Files = std::vector<std::string>;

// ---- relevant files ------------------------------------------------------------------------

TEST_F(PlanTest, RelevantFilesRetryOnceReplaceAndReportNone) {
  // Only zelpar.tarvenel is captured, so the retry and file-list info lines can be counted
  // exactly.
  test_support::LogCapture logs({"zelpar.tarvenel"}, {.root = false});
  // The six answers are taken in order across four runs: an empty answer then three files; one
  // file; two empty answers; one file.
  script({answer_for(kObrantis, {{"files", Json::array()}}),
          answer_for(kObrantis, {{"files", {"src/util.py", "README.md", "src/app.py"}}}),
          answer_for(kObrantis, {{"files", {"docs/guide.md"}}}),
          answer_for(kObrantis, {{"files", Json::array()}}),
          answer_for(kObrantis, {{"files", Json::array()}}),
          answer_for(kObrantis, {{"files", {"src/app.py"}}})});
  // retries() counts this info line, so the count shows how many runs retried after an empty first
  // answer.
  const std::string retry = "No files selected in first attempt. Retrying file selection.";
  auto retries = [&] {
    int n = 0;
    for (const auto& t : logs.at(spdlog::level::info)) n += t == retry;
    return n;
  };
  run_app([&](tui::Pilot& pilot) -> Async<void> {
    // An empty first answer, then three files: listed in the stage's order.
    EXPECT_TRUE(co_await finished(start_goal(zelpar::run_obrantis())));
    // The first answer was empty and the retry returned the files, so there were two calls.
    EXPECT_EQ(calls_of(kObrantis), 2);
    EXPECT_EQ(retries(), 1);
    EXPECT_EQ(issue()["files"], Json(Files{"src/util.py", "README.md", "src/app.py"}));
    EXPECT_EQ(printed, (Prints{{"\nRelevant files:", "bold"},
                               {"  - src/util.py", "blue"},
                               {"  - README.md", "blue"},
                               {"  - src/app.py", "blue"}}));
    // The spinner says "Identifying" because the issue had no files before the run.
    EXPECT_EQ(app().spinner_message, "Identifying relevant files");
    EXPECT_TRUE(app().input->disabled());
    EXPECT_TRUE(logs.has(spdlog::level::info, R"(Relevant files: ["src/util.py","README.md","src/app.py"])"));

    // A repeat run replaces the list wholesale, also with a shorter one.
    printed.clear();
    EXPECT_TRUE(co_await finished(start_goal(zelpar::run_obrantis())));
    // The issue already held files, so the spinner changes to "Recompiling".
    EXPECT_EQ(app().spinner_message, "Recompiling list of relevant files");
    EXPECT_EQ(issue()["files"], Json(Files{"docs/guide.md"}));
    // The second run got files on its first answer, so the retry count stays at 1.
    EXPECT_EQ(retries(), 1);

    // Two empty answers: an empty list and the yellow line alone; no third attempt.
    printed.clear();
    EXPECT_TRUE(co_await finished(start_goal(zelpar::run_obrantis())));
    // 2 + 1 + 2 = 5 calls so far. The third run stopped after its one retry.
    EXPECT_EQ(calls_of(kObrantis), 5);
    EXPECT_EQ(retries(), 2);
    EXPECT_EQ(issue()["files"], Json::array());
    EXPECT_EQ(printed, (Prints{{"\nNo relevant files identified.", "yellow"}}));
    EXPECT_TRUE(logs.has(spdlog::level::info, "Relevant files: []"));

    // After an empty selection the files are identified afresh.
    EXPECT_TRUE(co_await finished(start_goal(zelpar::run_obrantis())));
    // The empty list from the third run makes the spinner say "Identifying" again.
    EXPECT_EQ(app().spinner_message, "Identifying relevant files");
    EXPECT_EQ(issue()["files"], Json(Files{"src/app.py"}));
  });
}

TEST_F(PlanTest, AFailedSelectionLeavesTheFilesAsTheyWere) {
  // No answer scripted: every model of the list fails.
  issue()["files"] = {"README.md"};
  run_app([&](tui::Pilot& pilot) -> Async<void> {
    Task step = start_goal(zelpar::run_obrantis());
    EXPECT_TRUE(co_await finished(step, 60));
    // The failure ends the step with an error outcome, not a cancellation.
    EXPECT_FALSE(step.cancelled());
    EXPECT_NE(outcome_of(step), "ok");
    EXPECT_EQ(issue()["files"], Json(Files{"README.md"}));
    // The old list is kept, and nothing is printed when the selection fails.
    EXPECT_TRUE(printed.empty());
  });
}

// ---- clarification rounds ------------------------------------------------------------------

TEST_F(PlanTest, FiveRoundsAtMostWithTheDefaultAnswers) {
  std::vector<Json> rules;
  // Six question answers are scripted, but only five rounds run, so the sixth is never taken. Each
  // round gets one rewrite.
  for (int round = 1; round <= 6; ++round)
    rules.push_back(answer_for(kTembrosk, {{"questions", {"Which database, round " + std::to_string(round) + "?"}}}));
  for (int round = 1; round <= 5; ++round)
    rules.push_back(answer_for(kIlvestra, {{"clarified_goal", "Add a login page, round " + std::to_string(round)}}));
  script(std::move(rules));
  const std::string catch_all = zelpar::CATCH_ALL_QUESTION;
  run_app([&](tui::Pilot& pilot) -> Async<void> {
    Task step = start_goal(zelpar::run_tembrosk());
    // Round 1: blanks around the answer go, the line break inside stays; the catch-all left
    // blank is recorded as "No".
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_TEXT));
    EXPECT_EQ(app().input->placeholder(), "Enter your answer (Ctrl+S/Ctrl+Enter to submit)");
    // The outer blanks are trimmed while the indentation after the inner line break stays, which
    // gives "Postgres\n  with pooling".
    co_await answer(pilot, "  Postgres\n  with pooling  ");
    // A blank answer to the catch-all question is recorded as "No".
    co_await answer(pilot, "");
    // Round 2: the step trims what the prompt hands it; a blank ordinary answer is the default.
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_TEXT));
    // Sets the prompt's result directly, without the editor, to show that the step does the
    // trimming itself.
    app().input_future->set_result(" \t Use SQLite \n ");
    // A blank answer to an ordinary question is recorded as "Implementer to decide".
    co_await answer(pilot, "   ");
    // Rounds 3 to 5: blank answers throughout.
    for (int i = 0; i < 6; ++i) co_await answer(pilot, "");
    EXPECT_TRUE(co_await finished(step));
    EXPECT_EQ(outcome_of(step), "ok");
  });
  // After the fifth round no question call follows, so there are five question calls and five
  // rewrites.
  EXPECT_EQ(calls_of(kTembrosk), 5);
  EXPECT_EQ(calls_of(kIlvestra), 5);

  Json expected = Json::array();
  // The history holds two entries per round: the round's question, then the catch-all question.
  auto record = [&](const std::string& q, const std::string& a) { expected.push_back({{"question", q}, {"answer", a}}); };
  record("Which database, round 1?", "Postgres\n  with pooling");
  record(catch_all, "No");
  record("Which database, round 2?", "Use SQLite");
  record(catch_all, "No");
  for (int round = 3; round <= 5; ++round) {
    record("Which database, round " + std::to_string(round) + "?", "Implementer to decide");
    record(catch_all, "No");
  }
  EXPECT_EQ(issue()["clarification"], expected);
  // The last rewrite becomes the clarified goal. It is also remembered in the workflow state and
  // in last_goal.md, and the input mode returns to COMMAND.
  EXPECT_EQ(issue()["clarified_goal"], "Add a login page, round 5");
  EXPECT_EQ(zelpar::get_workflow_state().last_goal, "Add a login page, round 5");
  EXPECT_EQ(read_file(project_ / ".zelpar/last_goal.md"), "Add a login page, round 5");
  EXPECT_EQ(zelpar::get_workflow_state().input_mode, InputMode::COMMAND);

  // The first round exactly; every round numbers its questions from Q1.
  ASSERT_GE(printed.size(), 9u);
  // The first nine prints are the round's three opening lines, two question and answer pairs, and
  // the updated goal with its heading.
  const Prints first_round(printed.begin(), printed.begin() + 9);
  EXPECT_EQ(first_round,
            (Prints{{"\nPlease provide answers to the following questions.", "green"},
                    {"\nCtrl+S/Ctrl+Enter to submit, Ctrl+R to reset; macOS users may use Cmd.", "white"},
                    {"\nNote: If you're not sure, you can say 'I don't know', 'You decide', etc. or leave the "
                     "answer blank; Zelpar will make an appropriate decision.",
                     "white"},
                    {"\nQ1: Which database, round 1?", "default"},
                    {"A1: Postgres\n  with pooling", "blue"},
                    {"\nQ2: " + catch_all, "default"},
                    {"A2: No", "blue"},
                    {"\nThe goal has been updated based on your clarifications:\n", "green"},
                    {"---\n\nAdd a login page, round 1\n\n---", "markdown"}}));
  int q1 = 0;
  for (const auto& p : printed) q1 += p.first.rfind("\nQ1: ", 0) == 0;
  // Q1 is printed five times, once per round.
  EXPECT_EQ(q1, 5);
  EXPECT_TRUE(was_printed("A1: Implementer to decide", "blue"));
  EXPECT_TRUE(was_printed("A1: Use SQLite", "blue"));
  EXPECT_EQ(printed.back(), (std::pair<std::string, std::string>{"\nNo further clarification needed.", "green"}));
}

TEST_F(PlanTest, TheRewriteKeepsTheDirectivesInTheRememberedGoal) {
  // The remembered goal is the rewrite followed by each directive on its own line.
  issue()["directives"] = {"#no-test", "#no-commit"};
  // Run one gets a question, a rewrite, then a question call with no questions, which ends the
  // rounds. Run two gets a rewrite equal to the goal the rounds start from.
  script({answer_for(kTembrosk, {{"questions", {"Which page?"}}}),
          answer_for(kIlvestra, {{"clarified_goal", "Add /login with tests."}}),
          answer_for(kTembrosk, {{"questions", Json::array()}}),
          // A second run: the rewrite gives back the developer's own text.
          answer_for(kTembrosk, {{"questions", {"Anything to keep?"}}}),
          answer_for(kIlvestra, {{"clarified_goal", "Add a login page"}}),
          answer_for(kTembrosk, {{"questions", Json::array()}})});
  run_app([&](tui::Pilot& pilot) -> Async<void> {
    Task step = start_goal(zelpar::run_tembrosk());
    co_await answer(pilot, "/login");
    co_await answer(pilot, "");
    EXPECT_TRUE(co_await finished(step));
    EXPECT_EQ(calls_of(kTembrosk), 2);
    EXPECT_EQ(calls_of(kIlvestra), 1);
    // The second round's question call saw the answers of the first.
    EXPECT_NE(request_of(kTembrosk, 1).find("/login"), std::string::npos);
    EXPECT_EQ(issue()["clarified_goal"], "Add /login with tests.");
    const std::string remembered = "Add /login with tests.\n#no-test\n#no-commit";
    EXPECT_EQ(zelpar::get_workflow_state().last_goal, remembered);
    EXPECT_EQ(read_file(project_ / ".zelpar/last_goal.md"), remembered);
    EXPECT_TRUE(was_printed("---\n\n" + remembered + "\n\n---", "markdown"));
    EXPECT_EQ(printed.back().first, "\nNo further clarification needed.");

    // Unchanged against the goal the rounds start from: the yellow line, nothing remembered.
    printed.clear();
    // The rewrite matches the starting goal, so the clarified goal is set but last_goal and its
    // file keep the first run's text.
    step = start_goal(zelpar::run_tembrosk());
    co_await answer(pilot, "Keep the signup page");
    co_await answer(pilot, "");
    EXPECT_TRUE(co_await finished(step));
    EXPECT_TRUE(was_printed("\nThe goal remains unchanged after clarification.", "yellow"));
    EXPECT_FALSE(was_printed("\nThe goal has been updated based on your clarifications:\n", "green"));
    EXPECT_EQ(zelpar::get_workflow_state().last_goal, remembered);
    EXPECT_EQ(read_file(project_ / ".zelpar/last_goal.md"), remembered);
    EXPECT_EQ(issue()["clarified_goal"], "Add a login page");
    // Each run starts a new history.
    EXPECT_EQ(issue()["clarification"].size(), 2u);
    EXPECT_EQ(issue()["clarification"][0]["answer"], "Keep the signup page");
  });
}

TEST_F(PlanTest, NoQuestionsForAGoalOrAnEpicThenOneEpicRound) {
  script({answer_for(kTembrosk, {{"questions", Json::array()}}),
          answer_for(kClarifyEpic, {{"questions", Json::array()}}),
          // An epic with one round: the rewrite becomes the epic's text.
          answer_for(kClarifyEpic, {{"questions", {"Billing too?"}}}),
          answer_for(kIlvestra, {{"clarified_goal", "Rework the accounts and billing areas"}}),
          answer_for(kClarifyEpic, {{"questions", Json::array()}})});
  run_app([&](tui::Pilot& pilot) -> Async<void> {
    // With no questions there is no rewrite call, the history is empty, and the clarified goal
    // equals the goal.
    EXPECT_TRUE(co_await finished(start_goal(zelpar::run_tembrosk())));
    EXPECT_EQ(issue()["clarification"], Json::array());
    EXPECT_EQ(issue()["clarified_goal"], "Add a login page");
    EXPECT_EQ(printed, (Prints{{"\nNo further clarification needed.", "green"}}));
    EXPECT_EQ(app().spinner_message, "Thinking about the goal");
    EXPECT_EQ(calls_of(kIlvestra), 0);

    auto& workflow = zelpar::get_workflow_state();
    // In epic mode, run_tembrosk(true) uses the epic prompt and copies the goal into the epic's
    // text. With no questions, last_goal.md is never written.
    workflow.workflow_mode = "epic";
    workflow.epic = Json::object();
    issue()["goal"] = "Rework the accounts area";
    EXPECT_TRUE(co_await finished(start_goal(zelpar::run_tembrosk(true))));
    EXPECT_EQ(app().spinner_message, "Thinking about the epic");
    EXPECT_EQ(workflow.epic["text"], "Rework the accounts area");
    EXPECT_EQ(calls_of(kClarifyEpic), 1);
    EXPECT_FALSE(fs::exists(project_ / ".zelpar/last_goal.md"));

    printed.clear();
    Task step = start_goal(zelpar::run_tembrosk(true));
    co_await answer(pilot, "Yes");
    co_await answer(pilot, "");
    EXPECT_TRUE(co_await finished(step));
    // The rewrite replaces the epic's text, and the new text is also written to last_goal.md.
    EXPECT_EQ(workflow.epic["text"], "Rework the accounts and billing areas");
    EXPECT_TRUE(was_printed("\nThe epic has been updated based on your clarifications:\n", "green"));
    EXPECT_EQ(read_file(project_ / ".zelpar/last_goal.md"), "Rework the accounts and billing areas");
    EXPECT_EQ(app().spinner_message, "Thinking about the epic");
  });
}

TEST_F(PlanTest, CtrlRInARoundRecordsNoneOfIt) {
  script({answer_for(kTembrosk, {{"questions", {"Which page?", "Which style?"}}})});
  run_app([&](tui::Pilot& pilot) -> Async<void> {
    // Ctrl+R during the second answer cancels the step. The history stays empty even though the
    // first answer was already printed. No rewrite follows, the input mode returns to COMMAND, and
    // the editor is enabled again.
    Task step = start_goal(zelpar::run_tembrosk());
    co_await answer(pilot, "/login");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_TEXT));
    co_await pilot.type("Dark");
    co_await pilot.press("ctrl+r");
    EXPECT_TRUE(co_await finished(step));
    EXPECT_TRUE(step.cancelled());
    EXPECT_EQ(issue()["clarification"], Json::array());
    EXPECT_FALSE(was_printed("\nNo further clarification needed.", "green"));
    EXPECT_TRUE(was_printed("A1: /login", "blue"));
    EXPECT_EQ(calls_of(kIlvestra), 0);
    EXPECT_EQ(zelpar::get_workflow_state().input_mode, InputMode::COMMAND);
    EXPECT_FALSE(app().input->disabled());
  });
}

}  // namespace
}  // namespace pipeline_plan_test
