// The proposal review (Y, G with the goal editor prefilled, P with feedback, keys it does not
// know, Ctrl+R) and the accepted plan's widened files, on the headless application.
#include "support.hpp"

#include <algorithm>

namespace pipeline_plan_test {
namespace {

using Files = std::vector<std::string>;

// Builds a plan record with the keys the review reads: text is shown as markdown, modify_files,
// context_files and abrunks widen the issue's files on acceptance, and dev_time becomes the
// issue's estimate. By default the plan names src/app.py for modification.
Json proposal(const std::string& text, Json dev_time, Files modify = {"src/app.py"}, Files context = {},
              Files abrunks = {}) {
  return {{"text", text},           {"modify_files", modify}, {"context_files", context},
          {"abrunks", abrunks},     {"dev_time", std::move(dev_time)}};
}

// The six (text, style) prints of the choice prompt. Tests append them after the proposal and
// after the invalid-input warning, so any change in wording or style fails those comparisons.
const Prints kQuestion = {{"\nDo you accept the proposal?", "default"},
                          {"  (Y) Proceed with writing code", "green"},
                          {"  (G) Edit the goal and regenerate", "yellow"},
                          {"  (P) Feedback on proposal and regenerate", "yellow"},
                          {"      (If they conflict, goal overrides feedback)", "white"},
                          {"\nCtrl+R to reset.", "white"}};

// Matches on text alone and ignores style. It is used to count how often the question was asked.
int count_of(const Prints& printed, const std::string& text) {
  int n = 0;
  for (const auto& p : printed) n += p.first == text;
  return n;
}

TEST_F(PlanTest, YesAtOnceStoresTheFirstPlanAndWidensTheFiles) {
  issue()["files"] = {"src/app.py", "README.md"};
  // The plan overlaps the selection (src/app.py, README.md) and names missing.py, which SetUp
  // never writes. Traced: the selection gives app.py and README.md, modify adds util.py, context
  // repeats README.md (skipped) and drops missing.py, and abrunks adds guide.md.
  const Json first = proposal("  1. Add the page.\n", 5, {"src/util.py", "src/app.py"}, {"README.md", "missing.py"},
                              {"docs/guide.md"});
  script({answer_for(kDolvrim, first)});
  run_app([&](tui::Pilot& pilot) -> Async<void> {
    Task step = start_goal(zelpar::run_dolvrim());
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    EXPECT_EQ(app().input->placeholder(), "Press 'Y' or 'G' or 'P' to make your choice");
    // The shown text loses the leading spaces and trailing newline of "  1. Add the page.\n" and
    // sits between --- rules, while the file checked next keeps it as written.
    Prints shown = {{"\nHere's the proposed implementation:\n", "bold"},
                    {"---\n\n1. Add the page.\n\n---", "markdown"}};
    shown.insert(shown.end(), kQuestion.begin(), kQuestion.end());
    EXPECT_EQ(printed, shown);
    // Shown means stored, as the model wrote it.
    EXPECT_EQ(read_file(project_ / ".zelpar/last_proposal.md"), "  1. Add the page.\n");
    // The issue gets the proposal only on acceptance, although the file is written as soon as the
    // plan is shown.
    EXPECT_FALSE(issue().contains("proposal"));
    co_await choose(pilot, "y");
    EXPECT_TRUE(co_await finished(step));
    EXPECT_EQ(outcome_of(step), "ok");
    // Accepting with Y adds no prints after the question.
    EXPECT_EQ(printed.size(), shown.size());
  });
  EXPECT_EQ(issue()["proposal"], first);
  EXPECT_EQ(issue()["dev_time"], 5);
  // Selected first, then what the plan names, each once; a path the project lacks is dropped.
  EXPECT_EQ(issue()["files"], Json(Files{"src/app.py", "README.md", "src/util.py", "docs/guide.md"}));
  EXPECT_EQ(zelpar::get_workflow_state().input_mode, InputMode::COMMAND);
  // Y accepts the plan already shown, so only one request is made.
  EXPECT_EQ(calls_of(kDolvrim), 1);
}

TEST_F(PlanTest, GoalEditThenFeedbackThenAnUnknownKeyThenYes) {
  // The editor is prefilled from clarified_goal, not goal, and a submitted edit empties the
  // clarification.
  issue()["clarified_goal"] = "Add a login page with a remember-me box";
  issue()["clarification"] = {{{"question", "Which page?"}, {"answer", "/login"}}};
  issue()["files"] = {"src/app.py"};
  const Json first = proposal("1. First plan.", 20);
  const Json for_edit = proposal("2. Plan for the edited goal.", 30, {"src/util.py"});
  const Json revised = proposal("3. Revised plan.", 31, {"src/util.py"}, {"tests/test_app.py"});
  // The three answers for kDolvrim are used in order by the first plan, the G regeneration and the
  // P revision. The single kObrantis answer serves the goal edit.
  script({answer_for(kDolvrim, first), answer_for(kDolvrim, for_edit), answer_for(kDolvrim, revised),
          answer_for(kObrantis, {{"files", {"src/util.py"}}})});
  const std::string edited = "Add a login page with GitHub sign-in";
  run_app([&](tui::Pilot& pilot) -> Async<void> {
    Task step = start_goal(zelpar::run_dolvrim());

    // G: the editor opens with the current goal in it, and what is submitted becomes the goal.
    co_await choose(pilot, "g");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_GOAL));
    EXPECT_TRUE(was_printed("\nPlease edit the goal (Ctrl+S/Ctrl+Enter to submit, Ctrl+R to reset):", "default"));
    EXPECT_EQ(app().input->text(), "Add a login page with a remember-me box");
    EXPECT_EQ(app().input->placeholder(), "");
    // The trailing newline is submitted too. The stored goal below lacks it, so the submission is
    // trimmed.
    app().input->set_text(edited + "\n");
    co_await pilot.press("ctrl+s");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    EXPECT_EQ(issue()["clarified_goal"], edited);
    EXPECT_EQ(issue()["clarification"], Json::array());
    EXPECT_EQ(zelpar::get_workflow_state().last_goal, edited);
    EXPECT_EQ(read_file(project_ / ".zelpar/last_goal.md"), edited);
    EXPECT_TRUE(was_printed("\nUpdated goal:\n", "green"));
    EXPECT_TRUE(was_printed("---\n\n" + edited + "\n\n---", "markdown"));
    EXPECT_EQ(calls_of(kObrantis), 1);
    // After the goal edit the selection is replaced by the kObrantis answer, not widened by the
    // earlier plan.
    EXPECT_EQ(issue()["files"], Json(Files{"src/util.py"}));
    EXPECT_TRUE(was_printed("\nHere's the revised proposal:\n", "green"));
    EXPECT_TRUE(was_printed("---\n\n2. Plan for the edited goal.\n\n---", "markdown"));
    EXPECT_EQ(read_file(project_ / ".zelpar/last_proposal.md"), "2. Plan for the edited goal.");
    // A fresh plan for the edited goal: the earlier one is not handed back.
    const std::string second_request = request_of(kDolvrim, 1);
    EXPECT_NE(second_request.find(edited), std::string::npos);
    EXPECT_EQ(second_request.find("1. First plan."), std::string::npos);

    // P: the feedback revises the plan shown last.
    co_await choose(pilot, "p");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_TEXT));
    EXPECT_EQ(app().input->placeholder(), "Enter your feedback (Ctrl+S/Ctrl+Enter to submit)");
    EXPECT_EQ(app().input->text(), "");
    co_await answer(pilot, "Use the OAuth library");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    // The third request carries both the plan shown last and the typed feedback.
    const std::string third_request = request_of(kDolvrim, 2);
    EXPECT_NE(third_request.find("2. Plan for the edited goal."), std::string::npos);
    EXPECT_NE(third_request.find("Use the OAuth library"), std::string::npos);
    EXPECT_TRUE(was_printed("\nHere's a revised proposal:\n", "bold"));

    // A key the prompt does not offer does nothing; an answer outside y, g, p asks again.
    co_await pilot.press("x");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    const std::size_t before = printed.size();
    // Setting the future directly skips the key filter and delivers an answer outside y, g and p.
    // The step then prints a red warning and repeats the question.
    app().input_future->set_result("x");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    Prints again = {{"\nInvalid input. Please enter 'Y', 'G' or 'P'.", "red"}};
    again.insert(again.end(), kQuestion.begin(), kQuestion.end());
    EXPECT_EQ(printed_since(before), again);

    co_await choose(pilot, "y");
    EXPECT_TRUE(co_await finished(step));
    EXPECT_EQ(outcome_of(step), "ok");
  });
  // The order of the exchange, as printed.
  const Prints feedback = {{"\nFeedback:", "bold"}, {"Use the OAuth library", "blue"}};
  // std::search requires the heading and the feedback as adjacent prints, in that order.
  auto at = std::search(printed.begin(), printed.end(), feedback.begin(), feedback.end());
  EXPECT_NE(at, printed.end());
  // Four questions: the first plan, the plan for the edited goal, the revised plan and the repeat
  // after the invalid answer.
  EXPECT_EQ(count_of(printed, "\nDo you accept the proposal?"), 4);
  // Y itself makes no request, leaving the initial one, G and P.
  EXPECT_EQ(calls_of(kDolvrim), 3);
  EXPECT_EQ(issue()["proposal"], revised);
  EXPECT_EQ(issue()["dev_time"], 31);
  // Traced: the kObrantis selection gives src/util.py, the revised plan's modify repeats it (kept
  // once), and its context adds tests/test_app.py.
  EXPECT_EQ(issue()["files"], Json(Files{"src/util.py", "tests/test_app.py"}));
  EXPECT_EQ(read_file(project_ / ".zelpar/last_proposal.md"), "3. Revised plan.");
  EXPECT_EQ(zelpar::get_workflow_state().input_mode, InputMode::COMMAND);
}

TEST_F(PlanTest, FullAutoAcceptsWithoutAsking) {
  const Json first = proposal("1. Plan.", 3);
  script({answer_for(kDolvrim, first)});
  run_app([&](tui::Pilot& pilot) -> Async<void> {
    // Passing true takes the full-auto path, which accepts without showing the question.
    Task step = start_goal(zelpar::run_dolvrim(true));
    EXPECT_TRUE(co_await finished(step));
    EXPECT_EQ(outcome_of(step), "ok");
    EXPECT_EQ(printed, (Prints{{"\nHere's the proposed implementation:\n", "bold"},
                               {"---\n\n1. Plan.\n\n---", "markdown"},
                               {"\nProposal auto-accepted in #full-auto mode.", "yellow"}}));
    EXPECT_EQ(app().spinner_message, "Working on a solution");
  });
  EXPECT_EQ(issue()["proposal"], first);
  EXPECT_EQ(issue()["dev_time"], 3);
  // The empty selection from SetUp plus the default modify entry src/app.py.
  EXPECT_EQ(issue()["files"], Json(Files{"src/app.py"}));
  EXPECT_EQ(read_file(project_ / ".zelpar/last_proposal.md"), "1. Plan.");
  EXPECT_EQ(zelpar::get_workflow_state().input_mode, InputMode::COMMAND);
}

TEST_F(PlanTest, CtrlRInTheReviewAcceptsNothing) {
  issue()["clarification"] = {{{"question", "Q?"}, {"answer", "A"}}};
  // The step runs twice in this test, and each run uses one answer.
  script({answer_for(kDolvrim, proposal("1. Plan.", 3)), answer_for(kDolvrim, proposal("1. Plan.", 3))});
  run_app([&](tui::Pilot& pilot) -> Async<void> {
    // In the goal editor, which opens empty when the issue has no goal at all.
    Task step = start_goal(zelpar::run_dolvrim());
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    // Erased after the picker appears and before G. With neither goal nor clarified_goal in the
    // issue, the editor opens empty.
    issue().erase("goal");
    co_await choose(pilot, "g");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_GOAL));
    EXPECT_EQ(app().input->text(), "");
    issue()["goal"] = "Add a login page";
    co_await pilot.press("ctrl+r");
    EXPECT_TRUE(co_await finished(step));
    // Ctrl+R cancels the task stored in current_goal_task by start_goal. A cancelled result, not
    // an error.
    EXPECT_TRUE(step.cancelled());
    // Unlike a submitted edit, the reset leaves the clarification as it was.
    EXPECT_EQ(issue()["clarification"].size(), 1u);

    // At the choice itself.
    printed.clear();
    step = start_goal(zelpar::run_dolvrim());
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    co_await pilot.press("ctrl+r");
    EXPECT_TRUE(co_await finished(step));
    EXPECT_TRUE(step.cancelled());
    // Ctrl+R at the choice is not read as an answer, so no invalid-input warning appears.
    EXPECT_EQ(count_of(printed, "\nInvalid input. Please enter 'Y', 'G' or 'P'."), 0);
    EXPECT_FALSE(app().input->disabled());
  });
  // Neither cancelled run stored a proposal or an estimate.
  EXPECT_FALSE(issue().contains("proposal"));
  EXPECT_FALSE(issue().contains("dev_time"));
}

// ---- the accepted plan's files -------------------------------------------------------------

TEST_F(PlanTest, AcceptedFilesAreTheSelectionAndThePlansFilesEachOnce) {
  // Paths outside this list are dropped from the widened files.
  zelpar::get_project_state().project_files.set(
      Files{"README.md", "src/app.py", "src/util.py", "tests/test_app.py", "docs/guide.md"});
  struct Case {
    const char* name;
    Json files;  // the issue's "files"; null: none
    Json plan;
    Json user_lists;
    Files widened;
  };
  // A focus of everything and an ignore list of nothing, so the patterns filter no path.
  const Json all = {{"focus", {"**"}}, {"ignore", Json::array()}};
  const Case cases[] = {
      {"a path both selected and planned is listed once", Json(Files{"src/app.py", "README.md"}),
       proposal("p", 1, {"src/util.py", "src/app.py"}, {"src/util.py", "README.md"}, {"src/app.py"}), all,
       {"src/app.py", "README.md", "src/util.py"}},
      {"no selection: the plan's files alone", nullptr,
       proposal("p", 1, {"src/util.py"}, {"nowhere.py", "tests/test_app.py"}, {"docs/guide.md"}), all,
       {"src/util.py", "tests/test_app.py", "docs/guide.md"}},
      {"the goal's focus and ignore patterns hold", Json(Files{"README.md", "src/app.py"}),
       proposal("p", 1, {"src/util.py", "tests/test_app.py"}), {{"focus", {"src/**", "tests/**"}}, {"ignore", {"tests/**"}}},
       {"src/app.py", "src/util.py"}},
      {"a plan without lists or estimate", Json(Files{"README.md"}), {{"text", "p"}}, all, {"README.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    issue()["user_lists"] = c.user_lists;
    if (c.files.is_null()) {
      issue().erase("files");
    } else {
      issue()["files"] = c.files;
    }
    // Called directly, with no application or prompt involved.
    zelpar::_accept_proposal(c.plan);
    EXPECT_EQ(issue()["files"], Json(c.widened));
    EXPECT_EQ(issue()["proposal"], c.plan);
    // A plan without dev_time leaves the issue's estimate as null.
    EXPECT_EQ(issue()["dev_time"], c.plan.contains("dev_time") ? c.plan["dev_time"] : Json(nullptr));
  }
}

}  // namespace
}  // namespace pipeline_plan_test
