// The goal pipeline's code writing on the headless back end: scripted tool loops (write_file,
// ravostel) change a temporary project through the real tools and checkpoints; one pass for no
// or one subtask, one checkpoint and call per subtask otherwise, and after a failed subtask the
// revert to before the first subtask with the whole goal written again at MORE.
#include "support.hpp"

#include "zelpar/quimbrel.hpp"

#include <algorithm>

namespace pipeline_write_test {
namespace {

using zelpar::ThinkingLevel;

// Counted through requests_holding; the one-pass cases expect no request to hold it, which tells a
// whole-goal call apart from a per-subtask one.
const char* const kSubtaskPrompt = "# Subtask Instructions";
// The (text, style) print that announces a subtask list; the first test expects it exactly when
// task_sequence is a non-empty array, so a list of one is announced even though it runs as one
// pass.
const std::pair<std::string, std::string> kListHeading = {
    "\nZelpar will now work through the following subtasks:", "green"};

// Builds one task_sequence entry; the task_id is "ST-" plus the description, so "Add parser" gives
// "ST-Add parser", and the instructions double as the marker a script matches that subtask's
// requests on.
Json subtask(const std::string& desc, const std::string& instructions, Json modify,
             Json abrunks = Json::array()) {
  return {{"task_id", "ST-" + desc},     {"short_desc", desc},
          {"instructions", instructions}, {"modify_files", std::move(modify)},
          {"context_files", Json::array()}, {"abrunks", std::move(abrunks)},
          {"dev_time", 2}};
}

// A ravostel call replacing old_string by new_string; edit("a.txt", "alpha", "ALPHA") turns
// a.txt's "alpha\n" into the "ALPHA\n" the tests expect.
Json edit(const std::string& path, const std::string& from, const std::string& to) {
  return tool_call("ravostel", {{"filepath", path}, {"old_string", from}, {"new_string", to}});
}
// A write_file call with the whole contents; "fresh" carries no newline, so the checks compare
// against "fresh" exactly.
Json create(const std::string& path, const std::string& contents) {
  return tool_call("write_file", {{"filepath", path}, {"contents", contents}});
}

class CodeWriting : public PipelineTest {
 protected:
  // Each test starts from four known files, all indexed; new.txt and done.txt appear only when a
  // tool creates them.
  void SetUp() override {
    PipelineTest::SetUp();
    reset_files();
    index({{"a.txt", "File A"}, {"b.txt", "File B"}, {"c.txt", "File C"}, {"keep.txt", "Kept"}});
  }

  void reset_files() {
    write_file(project_ / "a.txt", "alpha\n");
    write_file(project_ / "b.txt", "bravo\n");
    write_file(project_ / "c.txt", "charlie\n");
    write_file(project_ / "keep.txt", "keep\n");
    // reset_files also runs between cases of one test, where an earlier case may have created
    // these files; fs::remove returns false rather than throwing when a file is not there.
    for (const char* name : {"new.txt", "done.txt"}) fs::remove(project_ / name);
  }

  // The accepted plan names a.txt and new.txt to modify and keep.txt in abrunks, so keep.txt
  // enters the whole-goal checkpoint although no scripted tool touches it.
  static Json plan() {
    return {{"text", "1. Edit a.txt.\n2. Add new.txt."},
            {"dev_time", 20},
            {"modify_files", {"a.txt", "new.txt"}},
            {"context_files", Json::array()},
            {"abrunks", {"keep.txt"}}};
  }

  // Runs the pipeline inside the app and returns its outcome text: "ok", "cancelled", or something
  // else for a failure.
  std::string outcome_of_run() {
    std::string out;
    with_app([&](tui::Pilot&) -> Async<void> {
      out = co_await test_support::outcome(zelpar::run_pendrall());
    });
    return out;
  }

  // The progress output from the blank line before the subtasks on.
  test_support::Prints progress() const {
    // Finds the first ("\n", "default") print and returns it with everything after it; without one
    // the result is empty, which is what a one-pass run must give.
    for (std::size_t i = 0; i < printed.size(); ++i) {
      if (printed[i] == std::pair<std::string, std::string>{"\n", "default"})
        return test_support::Prints(printed.begin() + static_cast<std::ptrdiff_t>(i), printed.end());
    }
    return {};
  }

  // A missing file reads as "(absent)", so creation and removal can be checked with plain string
  // comparisons.
  std::string text(const char* name) const {
    return fs::exists(project_ / name) ? read_file(project_ / name) : "(absent)";
  }
};

TEST_F(CodeWriting, NoOrOneSubtaskWritesTheWholePlanAfterACheckpointOfItsFiles) {
  struct Case {
    const char* what;
    Json task_sequence;  // absent when null
    bool proposal;
  };
  // The single subtask names b.txt, not a plan file, so the checkpoint check below can show that a
  // one-subtask run checkpoints the plan's files rather than the subtask's.
  const Json one = Json::array({subtask("Only", "Edit b.txt only.", {"b.txt"})});
  const std::vector<Case> cases = {
      {"no task_sequence", nullptr, true},
      {"an empty list", Json::array(), true},
      {"a single subtask", one, true},
      {"no proposal", nullptr, false},
  };
  const Json deltas = Json::array({delta("a.txt", "Upper case."), delta("new.txt", "Added.")});
  with_app([&](tui::Pilot&) -> Async<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // All cases share one app run, so files, checkpoints, recorded requests, prints and models
      // are reset for each case.
      reset_files();
      zelpar::discard_checkpoints();
      stand.clear_requests();
      printed.clear();
      models.clear();
      // A null proposal leaves the issue without a plan.
      issue() = goal_issue(c.proposal ? plan() : Json(nullptr));
      if (!c.task_sequence.is_null()) issue()["task_sequence"] = c.task_sequence;
      // Three replies, each answering one request that holds kWholeGoal, all within a single
      // adapter call at DEFAULT.
      script(kWholeGoal, {edit("a.txt", "alpha", "ALPHA"), create("new.txt", "fresh"),
                          final_deltas(deltas)});

      EXPECT_EQ(co_await test_support::outcome(zelpar::run_pendrall()), "ok");
      EXPECT_EQ(issue()["deltas"], deltas);
      EXPECT_EQ(app().spinner_message, "Writing code");
      EXPECT_EQ(text("a.txt"), "ALPHA\n");
      EXPECT_EQ(text("new.txt"), "fresh");
      EXPECT_EQ(requests_holding(kWholeGoal), 3);
      EXPECT_EQ(requests_holding(kSubtaskPrompt), 0);
      EXPECT_EQ(models, std::vector<std::string>(1, pendrall_model(ThinkingLevel::DEFAULT)));
      EXPECT_TRUE(progress().empty());
      // Only a subtask list is announced, a list of one too.
      const bool listed = std::find(printed.begin(), printed.end(), kListHeading) != printed.end();
      EXPECT_EQ(listed, c.task_sequence.is_array() && !c.task_sequence.empty());
      // No subtask line reports completion in a one-pass run.
      for (const auto& [line, style] : printed) EXPECT_EQ(line.find("COMPLETED"), std::string::npos);

      // The checkpoint holds the plan's files (keep.txt, never touched by the tools), not the
      // subtask's b.txt.
      write_file(project_ / "keep.txt", "changed\n");
      write_file(project_ / "b.txt", "changed\n");
      // Only a proposal puts keep.txt in the checkpoint, so without one its change survives; a.txt
      // and new.txt return to their earlier state in every case, new.txt by being removed, while
      // b.txt keeps its change.
      zelpar::revert_to_checkpoint();
      EXPECT_EQ(text("keep.txt"), c.proposal ? "keep\n" : "changed\n");
      EXPECT_EQ(text("b.txt"), "changed\n");
      EXPECT_EQ(text("a.txt"), "alpha\n");
      EXPECT_EQ(text("new.txt"), "(absent)");
    }
  });
}

TEST_F(CodeWriting, SeveralSubtasksEachAfterTheirOwnCheckpointWithMergedDeltas) {
  issue() = goal_issue(plan());
  issue()["task_sequence"] = Json::array(
      {subtask("Add parser", "Write the parser.", {"a.txt"}),
       subtask("Wire command", "Wire the command.", {"b.txt"}),
       subtask("Update docs", "Update the docs.", {"c.txt"}, {"keep.txt"})});
  // The first subtask reports "./a.txt" and the third reports "a.txt"; the merge keeps the first
  // spelling and joins the two explanations with a blank line, as the deltas check below expects.
  script("Write the parser.", {edit("a.txt", "alpha", "ALPHA"),
                               final_deltas({delta("./a.txt", "Parser added.")})});
  // A call that reports nothing adds nothing, and still completes.
  script("Wire the command.", {edit("b.txt", "bravo", "BRAVO"), final_deltas(Json::array())});
  script("Update the docs.", {edit("c.txt", "charlie", "CHARLIE"),
                              final_deltas({delta("a.txt", "Parser documented."),
                                            delta("c.txt", "Docs updated.")})});

  // The run ends with three calls at DEFAULT and no whole-goal request.
  EXPECT_EQ(outcome_of_run(), "ok");
  EXPECT_EQ(issue()["deltas"],
            (Json{delta("./a.txt", "Parser added.\n\nParser documented."), delta("c.txt", "Docs updated.")}));
  // Each completed subtask prints its description in white, then COMPLETED in green, after the
  // blank line that progress() starts at.
  const test_support::Prints expected = {
      {"\n", "default"},
      {"Add parser: ", "white"},   {"COMPLETED", "green"},
      {"Wire command: ", "white"}, {"COMPLETED", "green"},
      {"Update docs: ", "white"},  {"COMPLETED", "green"}};
  EXPECT_EQ(progress(), expected);
  EXPECT_EQ(text("a.txt"), "ALPHA\n");
  EXPECT_EQ(text("b.txt"), "BRAVO\n");
  EXPECT_EQ(text("c.txt"), "CHARLIE\n");
  EXPECT_EQ(requests_holding(kWholeGoal), 0);
  EXPECT_EQ(models, std::vector<std::string>(3, pendrall_model(ThinkingLevel::DEFAULT)));

  // The latest checkpoint is the last subtask's own: its files and its "abrunks" only.
  write_file(project_ / "keep.txt", "changed\n");
  // keep.txt is only in the third subtask's abrunks and c.txt only in its modify list, so both
  // come back, while a.txt and b.txt from earlier subtasks keep their edits.
  zelpar::revert_to_checkpoint();
  EXPECT_EQ(text("c.txt"), "charlie\n");
  EXPECT_EQ(text("keep.txt"), "keep\n");
  EXPECT_EQ(text("b.txt"), "BRAVO\n");
  EXPECT_EQ(text("a.txt"), "ALPHA\n");
}

TEST_F(CodeWriting, AFailedSubtaskGoesBackToBeforeTheFirstAndTheWholeGoalIsWrittenAtMore) {
  // Only the zelpar.tarvenel logger is captured, not the root.
  test_support::LogCapture log({"zelpar.tarvenel"}, {.root = false});
  issue() = goal_issue(plan());
  issue()["task_sequence"] = Json::array(
      {subtask("Add parser", "Write the parser.", {"a.txt", "new.txt"}),
       subtask("Wire command", "Wire the command.", {"b.txt"}),
       subtask("Update docs", "Update the docs.", {"c.txt"})});
  // The first subtask completes and reports two deltas, which the fallback's result later
  // replaces.
  script("Write the parser.", {edit("a.txt", "alpha", "ALPHA"), create("new.txt", "fresh"),
                               final_deltas({delta("a.txt", "A."), delta("new.txt", "N.")})});
  // The second subtask edits b.txt, then no model answers any more.
  script("Wire the command.", {edit("b.txt", "bravo", "BRAVO")});
  // Never reached: the run stops at the failed second subtask, as the request count below
  // confirms.
  script("Update the docs.", {final_deltas({delta("c.txt", "Never.")})});
  const Json fallback = Json::array({delta("done.txt", "The whole goal at once.")});
  // The fallback is a whole-goal call that creates done.txt.
  script(kWholeGoal, {create("done.txt", "done"), final_deltas(fallback)});

  // The successful fallback makes the whole run "ok", and the deltas are the fallback's alone,
  // without the first subtask's "A." and "N.".
  EXPECT_EQ(outcome_of_run(), "ok");
  EXPECT_EQ(issue()["deltas"], fallback);
  // The first subtask's files have their bytes from before it, and the fallback's file is
  // what it wrote.
  EXPECT_EQ(text("a.txt"), "alpha\n");
  EXPECT_EQ(text("new.txt"), "(absent)");
  // b.txt, edited by the failed second subtask, is back too, so the revert covers that subtask's
  // edit as well.
  EXPECT_EQ(text("b.txt"), "bravo\n");
  EXPECT_EQ(text("c.txt"), "charlie\n");
  EXPECT_EQ(text("done.txt"), "done");

  // The failed subtask prints no line at all, and the third one never starts.
  const test_support::Prints expected = {
      {"\n", "default"}, {"Add parser: ", "white"}, {"COMPLETED", "green"}};
  EXPECT_EQ(progress(), expected);
  EXPECT_EQ(requests_holding("Update the docs."), 0);
  // The fallback's two replies give two requests.
  EXPECT_EQ(requests_holding(kWholeGoal), 2);
  ASSERT_FALSE(models.empty());
  // If the two levels shared a model, the check below could not tell the fallback's level from the
  // subtasks'.
  ASSERT_NE(pendrall_model(ThinkingLevel::MORE), pendrall_model(ThinkingLevel::DEFAULT));
  EXPECT_EQ(models.back(), pendrall_model(ThinkingLevel::MORE));
  const auto errors = log.at(spdlog::level::err);
  // Exactly one error is logged, and rfind at position 0 tests that it starts with the given text.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Error running subtasks\n", 0), 0u) << errors[0];
}

TEST_F(CodeWriting, AFailureThatIsNotRecoveredLeavesTheDeltasAsTheyWere) {
  // A sentinel list that the failing runs must leave in place.
  const Json before = Json::array({delta("old.txt", "From before.")});
  // The whole goal: nothing is caught.
  issue() = goal_issue(plan());
  // No replies are loaded, so the whole-goal call gets none and the run fails.
  issue()["deltas"] = before;
  const std::string whole = outcome_of_run();
  // A failure is neither "ok" nor "cancelled".
  EXPECT_NE(whole, "ok");
  EXPECT_NE(whole, "cancelled");
  EXPECT_EQ(issue()["deltas"], before);

  // A failed subtask and then a failed fallback.
  test_support::LogCapture log({"zelpar.tarvenel"}, {.root = false});
  // Clears the first run's requests, so the count below sees only the fallback's.
  stand.clear_requests();
  // Only "Do one." is scripted, so "Do two." fails, and the fallback then has no replies and fails
  // as well.
  issue()["task_sequence"] = Json::array({subtask("One", "Do one.", {"a.txt"}),
                                          subtask("Two", "Do two.", {"b.txt"})});
  script("Do one.", {edit("a.txt", "alpha", "ALPHA"), final_deltas({delta("a.txt", "A.")})});
  const std::string fallback = outcome_of_run();
  EXPECT_NE(fallback, "ok");
  EXPECT_NE(fallback, "cancelled");
  EXPECT_EQ(issue()["deltas"], before);
  // a.txt is back to its first state even though the fallback failed, so the revert comes before
  // the fallback call.
  EXPECT_EQ(text("a.txt"), "alpha\n");
  EXPECT_GT(requests_holding(kWholeGoal), 0);
  EXPECT_TRUE(log.has(spdlog::level::err, "Error running subtasks"));
}

TEST_F(CodeWriting, CancellingASubtaskNeitherRevertsNorFallsBack) {
  test_support::LogCapture log({"zelpar.tarvenel"}, {.root = false});
  const Json before = Json::array({delta("old.txt", "From before.")});
  issue() = goal_issue(plan());
  issue()["deltas"] = before;
  issue()["task_sequence"] = Json::array({subtask("One", "Do one.", {"new.txt"}),
                                          subtask("Two", "Do two.", {"b.txt"})});
  script("Do one.", {create("new.txt", "fresh"), final_deltas({delta("new.txt", "N.")})});
  // A three-second delay holds the second subtask's call open, so the cancel arrives while it
  // runs.
  Json slow = final_deltas(Json::array());
  slow["delay_ms"] = 3000;
  script("Do two.", {slow});
  // A working fallback is loaded so that, had cancelling started one, whole-goal requests would
  // show in the count below.
  script(kWholeGoal, {final_deltas(Json::array())});

  std::string out;
  with_app([&](tui::Pilot&) -> Async<void> {
    // Started as a task rather than awaited, so it can be cancelled from here.
    zelpar::Task task = rt::start_task(zelpar::run_pendrall(), "goal");
    // Polls every 10 ms, at most 3000 times, until the second subtask's request has been sent.
    for (int i = 0; i < 3000 && requests_holding("Do two.") == 0; ++i) co_await rt::sleep(0.01);
    task.cancel();
    out = co_await test_support::outcome(task.wait());
  });
  EXPECT_EQ(out, "cancelled");
  // The first subtask's "N." is not added to the deltas.
  EXPECT_EQ(issue()["deltas"], before);
  EXPECT_EQ(text("new.txt"), "fresh");  // the first subtask's work stays
  EXPECT_EQ(requests_holding(kWholeGoal), 0);
  // Cancelling logs no error.
  EXPECT_TRUE(log.at(spdlog::level::err).empty());
}

}  // namespace
}  // namespace pipeline_write_test
