// The epic decomposition step on the headless back end against the operator stand-in: the
// review (Y, E, F and answers that are none of them), the directives for every goal, full-auto
// acceptance, Ctrl+R, and what reaches the epic goal file and `workflow.epic`.
#include "support.hpp"

#include "zelpar/istrol.hpp"
#include "zelpar/tarvenel.hpp"

// g++ 12 sees out-of-bounds copies in std::string's inlined code where there are none.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"

namespace epic_test {
namespace {

using planning_test::final_answer;
using test_support::Prints;
using test_support::read_file;
using zelpar::InputMode;
using zelpar::Task;

// Marker in the decomposition prompt. script_epic matches replies on it and farlusk_prompts
// filters payloads by it.
const char* const kFarlusk = "==ZEL==DECOMPOSE_EPIC_TO_GOALS==PAR==";
// Marker for the file-selection prompt, answered only after an epic is edited.
const char* const kObrantis = "==ZEL==SELECT_FILE_INSTRUCTIONS==PAR==";

// Numbers the goals from 1: two texts give "Goal 1" with dev_time 1 and "Goal 2" with dev_time 2.
// The review prints these as hours.
Json goal_set(const std::string& slug, std::vector<std::string> texts) {
  Json goals = Json::array();
  int n = 0;
  for (auto& t : texts) {
    goals.push_back({{"short_desc", "Goal " + std::to_string(++n)}, {"text", t}, {"dev_time", n}});
  }
  return {{"slug", slug}, {"goals", goals}};
}

// The question block as printed each time the review asks, in order and with its styles.
const Prints kQuestion = {{"\nDo you accept the generated goals?", "default"},
                          {"  (Y) Save these goals", "green"},
                          {"  (E) Edit the epic and regenerate", "yellow"},
                          {"  (F) Give feedback and regenerate", "yellow"},
                          {"\nCtrl+R to reset.", "white"}};

class EpicReview : public EpicAppTest {
 protected:
  // A clarified epic issue in epic mode: directives parsed by istrol, files already selected, the
  // Gemini family, and an empty epic record to fill.
  void SetUp() override {
    EpicAppTest::SetUp();
    auto& workflow = zelpar::get_workflow_state();
    workflow.issue = zelpar::istrol("Add user accounts #commit #no-build");
    workflow.issue["files"] = {"src/app.py"};
    workflow.issue["llm_family"] = "GEMINI";
    workflow.issue["clarified_goal"] = "Add user accounts with e-mail sign-in";
    workflow.workflow_mode = "epic";
    workflow.epic = Json::object();
  }
  // Runs run_farlusk in the goal slot. With auto_accept set, no picker is shown.
  Task start(bool auto_accept = false) {
    Task task = rt::start_task(zelpar::run_farlusk(auto_accept), "epic");
    zelpar::get_workflow_state().current_goal_task = task;
    return task;
  }
  // How many times the whole question block was printed.
  int questions_asked() const {
    // Slides a window of the block's length over the printed lines and counts exact matches of the
    // whole block.
    int n = 0;
    for (std::size_t i = 0; i + kQuestion.size() <= printed.size(); ++i)
      if (Prints(printed.begin() + i, printed.begin() + i + kQuestion.size()) == kQuestion) ++n;
    return n;
  }
  bool was_printed(const std::string& text, const std::string& style) const {
    return std::find(printed.begin(), printed.end(), std::make_pair(text, style)) != printed.end();
  }
  Json& epic() { return zelpar::get_workflow_state().epic; }

  // The epic goal proposals, each answered in turn, and the file selections after an edit.
  void script_epic(std::vector<Json> proposals, int selections = 0) {
    Json rules = Json::array();
    for (auto& p : proposals) rules.push_back(test_support::matching(final_answer(std::move(p)), kFarlusk));
    for (int i = 0; i < selections; ++i)
      rules.push_back(test_support::matching(final_answer({{"files", {"README.md"}}}), kObrantis));
    stand.load_script(Json{{"replies", std::move(rules)}});
  }
  // The prompts of the epic goal proposals, in order.
  std::vector<std::string> farlusk_prompts() const {
    std::vector<std::string> out;
    for (const auto& p : relay_payloads()) {
      std::string prompt = p.at("contents").at(0).at("parts").at(0).at("text").get<std::string>();
      if (prompt.find(kFarlusk) != std::string::npos) out.push_back(std::move(prompt));
    }
    return out;
  }
};

TEST_F(EpicReview, YesAtOnceThenTypedDirectivesForEveryGoal) {
  // The slug "Add user accounts!" is turned into the file name "Add-user-accounts.md", while the
  // epic record keeps the slug unchanged.
  script(kFarlusk, {final_answer(goal_set("Add user accounts!", {"Create the table.", " Add login. "}))});
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    Task task = start();
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    EXPECT_EQ(app().input->placeholder(), "Press 'Y' or 'E' or 'F' to make your choice");
    const Prints shown = {{"\nGenerated epic goals (Add user accounts!):", "bold"},
                          {"\n1. Goal 1", "green"},
                          {"Create the table.", "markdown"},
                          {"Developer time estimate: 1 hours", "blue"},
                          {"\n2. Goal 2", "green"},
                          {"Add login.", "markdown"},
                          {"Developer time estimate: 2 hours", "blue"}};
    Prints expected = shown;
    expected.insert(expected.end(), kQuestion.begin(), kQuestion.end());
    EXPECT_EQ(printed, expected);

    co_await pilot.press("y");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_TEXT));
    EXPECT_EQ(printed.back(), (std::pair<std::string, std::string>{
                                  "\nEnter directives to apply to every goal (e.g. #commit):", "default"}));
    EXPECT_EQ(app().input->placeholder(), "Enter goal directives (Ctrl+S/Ctrl+Enter to submit)");
    // Only the directive tokens are taken, in order and with duplicates: #no-test, #thinking(max),
    // #no-test. Each goal gets all three.
    co_await submit(pilot, "run with #no-test and\n#thinking(max) please #no-test");
    EXPECT_TRUE(co_await finished(task));
    EXPECT_FALSE(task.cancelled());
  });
  const fs::path file = project / ".zelpar" / "Add-user-accounts.md";
  // The epic section holds the clarified goal and the request's directives. Each goal section
  // holds the typed directives, one per line.
  EXPECT_EQ(read_file(file),
            "# ===EPIC===\n\nAdd user accounts with e-mail sign-in\n\n#commit\n#no-build\n\n"
            "# ===GOAL===\n- [ ] **Complete**\n\nCreate the table.\n\n#no-test\n#thinking(max)\n#no-test\n\n"
            "# ===GOAL===\n- [ ] **Complete**\n\nAdd login.\n\n#no-test\n#thinking(max)\n#no-test\n");
  EXPECT_TRUE(was_printed("\nSaved epic goals to " + file.string(), "blue"));
  EXPECT_EQ(epic()["goals"], goal_set("x", {"Create the table.", " Add login. "})["goals"]);
  EXPECT_EQ(epic()["slug"], "Add user accounts!");  // as the model gave it
  EXPECT_EQ(epic()["text"], "Add user accounts with e-mail sign-in");
  EXPECT_EQ(epic()["file"], file.string());
  EXPECT_EQ(zelpar::get_workflow_state().input_mode, InputMode::COMMAND);
  // A single relayed request: accepting at once needs no further model call.
  EXPECT_EQ(relay_payloads().size(), 1u);
}

TEST_F(EpicReview, ModelWrittenPermissionsAreShownWrittenAndStoredWithoutThem) {
  script(kFarlusk, {final_answer(goal_set("perm", {"Create the table. #yolo", "#FULL-AUTO Add login."}))});
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    Task task = start();
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    // Printed first, before the goal list. It names both removed tokens in the order and case the
    // model wrote them.
    EXPECT_EQ(printed.front(),
              (std::pair<std::string, std::string>{
                  "\nRemoved permission directives the model wrote into the proposed goals: #yolo, #FULL-AUTO",
                  "yellow"}));
    EXPECT_TRUE(was_printed("Create the table.", "markdown"));
    EXPECT_TRUE(was_printed("Add login.", "markdown"));
    co_await pilot.press("y");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_TEXT));
    // The developer's own directives are the developer's to give.
    co_await submit(pilot, "#yolo #full-auto");
    EXPECT_TRUE(co_await finished(task));
  });
  const std::string file = read_file(project / ".zelpar" / "perm.md");
  EXPECT_EQ(file,
            "# ===EPIC===\n\nAdd user accounts with e-mail sign-in\n\n#commit\n#no-build\n\n"
            "# ===GOAL===\n- [ ] **Complete**\n\nCreate the table.\n\n#yolo\n#full-auto\n\n"
            "# ===GOAL===\n- [ ] **Complete**\n\nAdd login.\n\n#yolo\n#full-auto\n");
  // Removing a token keeps the spaces around it: "Create the table. #yolo" becomes "Create the
  // table. ".
  EXPECT_EQ(epic()["goals"][0]["text"], "Create the table. ");
  EXPECT_EQ(epic()["goals"][1]["text"], " Add login.");
}

TEST_F(EpicReview, InvalidAnswersEditThenFeedbackThenYes) {
  script_epic({goal_set("first", {"First proposal."}),
               goal_set("edited", {"For the edited epic.", "Second goal."}),
               goal_set("revised", {"Revised."})},
              1);
  // A clarification is present so the test can see the edit clear it.
  zelpar::get_workflow_state().issue["clarification"] = {{{"question", "Q"}, {"answer", "A"}}};
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    Task task = start();
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    // A key that is not offered does not answer the picker.
    const std::size_t before_key = printed.size();
    // "x" is not one of the offered keys: nothing is printed and the input future stays pending.
    co_await pilot.press("x");
    co_await test_support::settle(pilot);
    EXPECT_EQ(printed.size(), before_key);
    EXPECT_TRUE(app().input_future && !app().input_future->done());
    // An answer that is none of the keys: the red line, then the whole question again.
    app().input_future->set_result("q");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    Prints again = {{"\nInvalid input. Please enter 'Y', 'E' or 'F'.", "red"}};
    again.insert(again.end(), kQuestion.begin(), kQuestion.end());
    EXPECT_EQ(printed_since(before_key), again);

    // E: the editor opens with the clarified epic.
    co_await pilot.press("e");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_GOAL));
    // The editor opens with clarified_goal, not with the original request text.
    EXPECT_EQ(app().input->text(), "Add user accounts with e-mail sign-in");
    EXPECT_TRUE(was_printed("\nPlease edit the epic (Ctrl+S/Ctrl+Enter to submit, Ctrl+R to reset):", "default"));
    // The surrounding spaces are trimmed before the edit is stored, as the checks below show.
    co_await submit(pilot, "  Add accounts with passkeys  ");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    EXPECT_TRUE(was_printed("\nUpdated epic:\n", "green"));
    EXPECT_TRUE(was_printed("---\n\nAdd accounts with passkeys\n\n---", "markdown"));
    EXPECT_TRUE(was_printed("\nGenerated epic goals (edited):", "bold"));
    auto& workflow = zelpar::get_workflow_state();
    EXPECT_EQ(workflow.issue["clarified_goal"], "Add accounts with passkeys");
    EXPECT_EQ(workflow.issue["clarification"], Json::array());
    EXPECT_EQ(workflow.last_goal, "Add accounts with passkeys");
    EXPECT_EQ(epic()["text"], "Add accounts with passkeys");
    EXPECT_EQ(read_file(project / ".zelpar" / "last_goal.md"), "Add accounts with passkeys");
    // The edit triggers a new file selection, answered with the scripted README.md.
    EXPECT_EQ(workflow.issue["files"], Json({"README.md"}));  // selected again for the edited epic

    // F: the feedback prompt, then a revision of the edited epic's goals.
    co_await pilot.press("f");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_TEXT));
    EXPECT_EQ(app().input->placeholder(), "Enter your feedback (Ctrl+S/Ctrl+Enter to submit)");
    co_await submit(pilot, "One goal is enough.");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    EXPECT_TRUE(was_printed("\nFeedback:", "bold"));
    EXPECT_TRUE(was_printed("One goal is enough.", "blue"));
    // Four question blocks: the first review, after the invalid answer, after the edit and after
    // the feedback.
    EXPECT_EQ(questions_asked(), 4);

    co_await pilot.press("y");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_TEXT));
    // Empty directives: the saved goals get no directive block at all.
    co_await submit(pilot, "");
    EXPECT_TRUE(co_await finished(task));
  });
  const auto prompts = farlusk_prompts();
  ASSERT_EQ(prompts.size(), 3u);
  // The edit asked afresh: the edited epic, no previous goals, no feedback.
  const std::string second = prompts[1];
  // The blank lines are where previous goals and feedback would go. An edit sends neither.
  EXPECT_NE(second.find("# Epic\nAdd accounts with passkeys\n\n\n\n\n\n\n\n# Codebase"), std::string::npos) << second;
  // The feedback revised the set shown last.
  const std::string third = prompts[2];
  // The feedback prompt carries the goals shown last (the edited set), not the first proposal.
  EXPECT_NE(third.find("\"text\": \"For the edited epic.\""), std::string::npos) << third;
  EXPECT_EQ(third.find("First proposal."), std::string::npos);
  EXPECT_NE(third.find("\n# User Feedback\nOne goal is enough.\n"), std::string::npos);
  // The edited epic is what the file keeps; no goal directives were given.
  EXPECT_EQ(read_file(project / ".zelpar" / "revised.md"),
            "# ===EPIC===\n\nAdd accounts with passkeys\n\n#commit\n#no-build\n\n"
            "# ===GOAL===\n- [ ] **Complete**\n\nRevised.\n");
  EXPECT_EQ(epic()["goals"], goal_set("revised", {"Revised."})["goals"]);
}

TEST_F(EpicReview, EmptyFeedbackStillRegeneratesAndAnEmptyEditIsTheEpic) {
  script_epic({goal_set("a", {"A."}), goal_set("b", {"B."}), goal_set("c", {"C."})}, 1);
  // No rewrite and an empty epic: the editor has nothing to show.
  zelpar::get_workflow_state().issue.erase("clarified_goal");
  zelpar::get_workflow_state().issue["goal"] = "";
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    Task task = start();
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    co_await pilot.press("f");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_TEXT));
    // Empty feedback still sends a new request. That prompt has an empty feedback section and the
    // previous goals.
    co_await submit(pilot, "");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    // Neither a clarified goal nor a goal: the editor opens empty.
    co_await pilot.press("e");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_GOAL));
    EXPECT_EQ(app().input->text(), "");
    // An empty edit is accepted as the epic. clarified_goal becomes "" and the file's epic text is
    // empty.
    co_await submit(pilot, "");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    co_await pilot.press("y");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_TEXT));
    co_await submit(pilot, "");
    EXPECT_TRUE(co_await finished(task));
  });
  const auto prompts = farlusk_prompts();
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_NE(prompts[1].find("\n# User Feedback\n\n"), std::string::npos);
  EXPECT_NE(prompts[1].find("\"text\": \"A.\""), std::string::npos);
  EXPECT_EQ(zelpar::get_workflow_state().issue["clarified_goal"], "");
  EXPECT_EQ(epic()["text"], "");
  EXPECT_EQ(read_file(project / ".zelpar" / "c.md"),
            "# ===EPIC===\n\n\n\n#commit\n#no-build\n\n# ===GOAL===\n- [ ] **Complete**\n\nC.\n");
}

TEST_F(EpicReview, FullAutoAcceptsAndGivesTheRequestsDirectivesToEveryGoal) {
  // An empty slug gives the file name "epic-goals.md".
  script(kFarlusk, {final_answer(goal_set("", {"One."}))});
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    // Auto-accept skips the picker. Every goal gets the request's own directives, #commit and
    // #no-build.
    Task task = start(true);
    EXPECT_TRUE(co_await finished(task));
    // The finished run leaves the input disabled, so receive_command is called here to return the
    // prompt.
    EXPECT_TRUE(app().input->disabled());
    zelpar::receive_command();
  });
  EXPECT_TRUE(was_printed("\nEpic goals auto-accepted in #full-auto mode.", "yellow"));
  EXPECT_EQ(questions_asked(), 0);
  EXPECT_EQ(read_file(project / ".zelpar" / "epic-goals.md"),
            "# ===EPIC===\n\nAdd user accounts with e-mail sign-in\n\n#commit\n#no-build\n\n"
            "# ===GOAL===\n- [ ] **Complete**\n\nOne.\n\n#commit\n#no-build\n");
  EXPECT_EQ(epic()["slug"], "");
}

// Ctrl+R at the picker cancels the task, prints no invalid-answer line and saves nothing.
TEST_F(EpicReview, CtrlRAtTheChoiceEndsTheStepWithACancellation) {
  script(kFarlusk, {final_answer(goal_set("x", {"One."}))});
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    Task task = start();
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    const std::size_t before = printed.size();
    co_await pilot.press("ctrl+r");
    EXPECT_TRUE(co_await finished(task));
    EXPECT_TRUE(task.cancelled());
    for (std::size_t i = before; i < printed.size(); ++i)
      EXPECT_EQ(printed[i].first.find("Invalid input"), std::string::npos);
  });
  // Neither the file key in the epic record nor the file on disk is created for a cancelled
  // review.
  EXPECT_FALSE(epic().contains("file"));
  EXPECT_FALSE(fs::exists(project / ".zelpar" / "x.md"));
}

}  // namespace
}  // namespace epic_test
