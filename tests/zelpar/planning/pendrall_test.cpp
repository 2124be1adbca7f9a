// The code-writing stage: its thinking rules, its deletion scope as the real deletion tool sees
// it on a worker thread during a scripted tool loop through the real tools and checkpoints, its
// prompts (golden files), and failures and cancellation passing through.
#include "support.hpp"

#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/tools/abrunk.hpp"
#include "zelpar/pendrall.hpp"

namespace planning_test {
namespace {

using zelpar::LlmFamily;
using zelpar::LlmPurpose;
using zelpar::MCPAccessPolicy;
using zelpar::ThinkingLevel;

// This text is passed to script(), so the scripted answers go to the requests that carry it.
const char* const kPendrall = "==ZEL==PENDRALL_INSTRUCTIONS==PAR==";

// The fixture writes a.txt and b.txt and c.txt, and indexes them together with src/main.py, which
// is never written to disk. It then starts an issue whose files are c.txt and src/main.py.
class Pendrall : public StageTest {
 protected:
  void SetUp() override {
    StageTest::SetUp();
    // Each of these two files holds its own name as its contents.
    for (const char* name : {"a.txt", "b.txt"}) test_support::write_file(project / name, name);
    // The "old" in this line is what the ravostel call below replaces, leaving "new line\n".
    test_support::write_file(project / "c.txt", "old line\n");
    index({{"a.txt", "File A"}, {"b.txt", "File B"}, {"c.txt", "File C"}, {"src/main.py", "Main"}},
          {{"src/", "Sources"}});
    issue() = base_issue("Tidy the project");
    issue()["files"] = {"c.txt", "src/main.py"};
  }
  // This builds a proposal record whose abrunks list is the set of deletions the plan allows;
  // _deletion_scope reads that list.
  static Json plan(Json abrunks) {
    return {{"text", "1. Remove a.txt.\n2. Edit c.txt."},
            {"dev_time", 3},
            {"modify_files", {"c.txt"}},
            {"context_files", Json::array()},
            {"abrunks", std::move(abrunks)}};
  }
  // The name is taken relative to the project folder.
  bool exists(const char* name) const { return fs::exists(project / name); }
};

// The table shows the order of decision. A valid level name on the issue wins unless it is
// DEFAULT. Next comes the override, in any letter case. Without either, a subtask estimate above
// 16 hours raises DEFAULT to MORE.
TEST_F(Pendrall, TheGoalsLevelThenTheOverrideThenTheSubtasksEstimate) {
  struct Case {
    const char* what;
    Json thinking;  // the issue's; absent when null
    Json subtask;
    Json override_level;
    ThinkingLevel level;
  };
  // The estimate given as the string "20" is still read as a number of hours.
  const Json big = {{"task_id", "ST-7"}, {"dev_time", "20"}};
  // Worked cases: 16 stays DEFAULT and 16.5 gives MORE, so the bound is strictly above 16. Words,
  // a list, true, or a missing estimate change nothing. "max " with its trailing blank and the
  // number 2 are not level names, so the override or DEFAULT decides.
  const std::vector<Case> cases = {
      {"goal level as text wins over the override", "fast", nullptr, "MORE", ThinkingLevel::FAST},
      {"goal level wins over the estimate", "MAX", big, nullptr, ThinkingLevel::MAX},
      {"no goal level: the override", nullptr, nullptr, "MORE", ThinkingLevel::MORE},
      {"override in any case", "DEFAULT", nullptr, "more", ThinkingLevel::MORE},
      {"a name with a blank is no level", "max ", nullptr, nullptr, ThinkingLevel::DEFAULT},
      {"... so the override decides", "max ", nullptr, "FAST", ThinkingLevel::FAST},
      {"16 hours", "DEFAULT", {{"dev_time", 16}}, nullptr, ThinkingLevel::DEFAULT},
      {"16.5 hours", "DEFAULT", {{"dev_time", 16.5}}, nullptr, ThinkingLevel::MORE},
      {"20 as text", "DEFAULT", big, nullptr, ThinkingLevel::MORE},
      {"words", "DEFAULT", {{"dev_time", "about twenty hours"}}, nullptr, ThinkingLevel::DEFAULT},
      {"a list", "DEFAULT", {{"dev_time", {20}}}, nullptr, ThinkingLevel::DEFAULT},
      {"true is one hour", "DEFAULT", {{"dev_time", true}}, nullptr, ThinkingLevel::DEFAULT},
      {"no estimate", "DEFAULT", {{"task_id", "ST-1"}}, nullptr, ThinkingLevel::DEFAULT},
      {"an empty subtask", "DEFAULT", Json::object(), nullptr, ThinkingLevel::DEFAULT},
      {"a number is no level", 2, nullptr, nullptr, ThinkingLevel::DEFAULT},
  };
  for (const auto& c : cases) {
    // Only thinking is set on the issue, so nothing else on it can take part in the choice.
    issue() = Json::object();
    if (!c.thinking.is_null()) issue()["thinking"] = c.thinking;
    EXPECT_EQ(zelpar::_select_thinking_for_call(c.subtask, c.override_level), c.level) << c.what;
  }
  // The whole goal never looks at an estimate.
  issue() = {{"thinking", "DEFAULT"}, {"proposal", plan(Json::array())}};
  issue()["proposal"]["dev_time"] = 100;
  EXPECT_EQ(zelpar::_select_thinking_for_call(nullptr), ThinkingLevel::DEFAULT);
}

// The info line gives the hours with one decimal, even for the whole number 30 or the string "20".
// It shows <unknown> where the subtask has no task_id.
TEST_F(Pendrall, TheEstimateLogLineNamesTheSubtaskAndTheHours) {
  // This captures only the stage's own logger, not the root one.
  test_support::LogCapture log({"zelpar.pendrall"}, {.root = false});
  issue() = {{"thinking", "DEFAULT"}};
  zelpar::_select_thinking_for_call({{"task_id", "ST-7"}, {"dev_time", "20"}});
  zelpar::_select_thinking_for_call({{"dev_time", 30}});
  EXPECT_EQ(log.at(spdlog::level::info),
            (std::vector<std::string>{"Elevating thinking to MORE for subtask ST-7 due to dev_time=20.0",
                                      "Elevating thinking to MORE for subtask <unknown> due to dev_time=30.0"}));
}

// Outside the "goal" workflow mode the scope is nullopt, meaning no restriction. In goal mode it
// is a list, which is empty when the plan or the subtask's own list is missing.
TEST_F(Pendrall, TheDeletionScopeIsThePlansAndASubtaskCannotWidenIt) {
  struct Case {
    const char* what;
    std::string mode;
    Json proposal;  // absent when null
    Json subtask;
    std::optional<std::vector<std::string>> scope;
  };
  using V = std::vector<std::string>;
  // A subtask's list is cut down to the entries the plan also names. Paths are compared after
  // normalising, so "src/../a.txt" matches the plan's "./a.txt" and is returned as the subtask
  // spelled it.
  const std::vector<Case> cases = {
      {"whole goal: the plan's list", "goal", plan({"a.txt", "b.txt"}), nullptr, V{"a.txt", "b.txt"}},
      {"whole goal without a plan: none allowed", "goal", nullptr, nullptr, V{}},
      {"subtask: only what the plan names too", "goal", plan({"a.txt"}),
       {{"abrunks", {"a.txt", "b.txt"}}}, V{"a.txt"}},
      {"compared by path key", "goal", plan({"./a.txt"}), {{"abrunks", {"src/../a.txt"}}},
       V{"src/../a.txt"}},
      {"subtask without a list", "goal", plan({"a.txt"}), Json::object(), V{}},
      {"subtask without a plan", "goal", nullptr, {{"abrunks", {"a.txt"}}}, V{}},
      {"outside goal mode: no restriction", "epic", plan({"a.txt"}), {{"abrunks", {"b.txt"}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    zelpar::get_workflow_state().workflow_mode = c.mode;
    issue() = base_issue("Goal");
    if (!c.proposal.is_null()) issue()["proposal"] = c.proposal;
    EXPECT_EQ(zelpar::_deletion_scope(c.subtask), c.scope) << c.what;
  }
  // This puts the mode back to "goal" after the last case left it at "epic".
  zelpar::get_workflow_state().workflow_mode = "goal";
}

// The plan allows only a.txt and the subtask asks for a.txt and b.txt. So during the loop abrunk
// removes a.txt and refuses b.txt, while the write and the edit go through.
TEST_F(Pendrall, ASubtasksToolLoopDeletesOnlyWhatBothListsName) {
  issue()["proposal"] = plan({"a.txt"});
  const Json subtask = {{"task_id", "ST-1"},
                        {"short_desc", "Tidy"},
                        {"instructions", "Delete the two files and edit c.txt."},
                        {"dev_time", 2},
                        {"modify_files", {"c.txt", "new.txt"}},
                        {"context_files", {"c.txt"}},
                        {"abrunks", {"a.txt", "b.txt"}}};
  const Json deltas = Json::array(
      {{{"filepath", "a.txt"}, {"explanation", "Removed."}, {"deleted", true}},
       {{"filepath", "c.txt"}, {"explanation", "Edited."}, {"deleted", false}}});
  // There are five scripted answers, one per round trip: four tool calls, then the final answer
  // whose deltas the stage returns unchanged.
  script(kPendrall, {tool_call("abrunk", {{"filepath", "a.txt"}}),
          tool_call("abrunk", {{"filepath", "b.txt"}}),
          tool_call("write_file", {{"filepath", "new.txt"}, {"contents", "hi"}}),
          tool_call("ravostel",
                    {{"filepath", "c.txt"}, {"old_string", "old"}, {"new_string", "new"}}),
          final_answer({{"deltas", deltas}})});
  zelpar::create_new_checkpoint();
  EXPECT_EQ(run(zelpar::pendrall(subtask)), deltas);

  EXPECT_FALSE(exists("a.txt"));
  EXPECT_TRUE(exists("b.txt"));
  EXPECT_EQ(test_support::read_file(project / "new.txt"), "hi");
  EXPECT_EQ(test_support::read_file(project / "c.txt"), "new line\n");
  // There is one relay payload per scripted answer. payloads[2] is the request sent after the
  // second tool call, so it carries the refusal for b.txt.
  const auto payloads = relay_payloads();
  ASSERT_EQ(payloads.size(), 5u);
  EXPECT_NE(payloads[2].dump().find(zelpar::ai::tools::_UNAUTHORIZED_DELETE_MESSAGE),
            std::string::npos);
  // This lists every path a tool changed, in tool-call order. a.txt is included because its
  // removal went through; b.txt is absent because it was refused.
  EXPECT_EQ(issue()["modified_files"], (Json{"a.txt", "new.txt", "c.txt"}));
  expect_golden("pendrall_subtask.txt", prompt_sent());

  // The adapter saw the whole tool loop as a single model call, while the relay saw five requests.
  ASSERT_EQ(calls.size(), 1u);
  // The subtask's two hours leave the level at DEFAULT, so the first model of that list is used.
  EXPECT_EQ(calls[0].model, std::string(zelpar::ai::get_crundel(LlmPurpose::PENDRALL,
                                                                ThinkingLevel::DEFAULT,
                                                                LlmFamily::GEMINI)
                                            .front()
                                            .name()));
  EXPECT_EQ(calls[0].params["response_format"], "GoalDeltas");
  // There are fourteen tools. They include write_file, ravostel and abrunk, and end with the same
  // four names the planning stages append.
  EXPECT_EQ(tool_names(calls[0]),
            (std::vector<std::string>{"kestrum", "ostravik", "read_file", "write_file", "ravostel",
                                      "abrunk", "norbilek", "uvlarn", "holvane", "olbrech",
                                      "prindavel", "goravine", "ulbrisca", "xandrel"}));
  EXPECT_EQ(calls[0].proxy_timeout, std::nullopt);
  // The planning stages call with READ_ONLY; this stage's call carries the mutating policy.
  EXPECT_EQ(calls[0].policy, MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION);

  // The scope ended with the call.
  EXPECT_EQ(zelpar::ai::tools::abrunk("b.txt").find("cannot be deleted"), std::string::npos);
  EXPECT_FALSE(exists("b.txt"));
}

// This runs a minimal whole-goal pass first. A second pass adds a rewritten goal, a plan, an epic
// text and an AGENTS.md file. Each prompt is compared with its own golden file.
TEST_F(Pendrall, TheWholeGoalPromptWithoutAndWithPlanAgentsAndEpic) {
  script(kPendrall, {final_answer({{"deltas", Json::array()}})});
  EXPECT_EQ(run(zelpar::pendrall()), Json::array());
  expect_golden("pendrall_goal_minimal.txt", prompt_sent());

  // The earlier requests are dropped so that prompt_sent() reads the second run's request.
  stand.clear_requests();
  issue()["clarified_goal"] = "Tidy the project and keep c.txt";
  issue()["proposal"] = plan({"a.txt", "b.txt"});
  issue()["epic_text"] = "\n\nClean the repository step by step.";
  test_support::write_file(project / "AGENTS.md", "Never touch src/.");
  script(kPendrall, {final_answer({{"deltas", Json::array()}})});
  // The "MORE" override picks the first model of the MORE list, which is checked below.
  run(zelpar::pendrall(nullptr, "MORE"));
  expect_golden("pendrall_goal_full.txt", prompt_sent());
  EXPECT_EQ(calls.back().model, std::string(zelpar::ai::get_crundel(LlmPurpose::PENDRALL,
                                                                    ThinkingLevel::MORE,
                                                                    LlmFamily::GEMINI)
                                                .front()
                                                .name()));
}

// A text of blanks and a non-string value both give an empty section.
TEST_F(Pendrall, AnEpicTextOfBlanksGivesNoSection) {
  issue()["epic_text"] = " \n\t ";
  EXPECT_EQ(zelpar::_build_epic_context_section(issue()), "");
  issue()["epic_text"] = 5;
  EXPECT_EQ(zelpar::_build_epic_context_section(issue()), "");
}

TEST_F(Pendrall, FailuresAndCancellationPassThroughAndTheScopeEnds) {
  issue()["proposal"] = plan(Json::array());
  // Missing pieces fail before any model is called.
  EXPECT_NE(outcome_of(zelpar::pendrall(Json::object())), "ok");
  EXPECT_TRUE(calls.empty());

  // No model answers.
  const std::string failed = outcome_of(zelpar::pendrall());
  // An unanswered call is reported as a failure other than "cancelled", and it did reach the
  // adapter.
  EXPECT_NE(failed, "ok");
  EXPECT_NE(failed, "cancelled");
  EXPECT_FALSE(calls.empty());

  // The answer is held back three seconds, so the cancel below lands while the request is waiting
  // on the relay.
  Json slow = final_answer({{"deltas", Json::array()}});
  slow["delay_ms"] = 3000;
  stand.clear_requests();
  script(kPendrall, {slow});
  const std::string cancelled = run([&]() -> Async<std::string> {
    auto task = rt::start_task(zelpar::pendrall(), "pendrall");
    // The loop polls every 10 ms, at most 3000 times (30 s), until the relay holds the request, so
    // the cancel comes during the model call.
    for (int i = 0; i < 3000 && relay_payloads().empty(); ++i) co_await rt::sleep(0.01);
    task.cancel();
    co_return co_await test_support::outcome(task.wait());
  }());
  // The outcome helper reports the cancelled task as "cancelled" rather than as an error.
  EXPECT_EQ(cancelled, "cancelled");
  // With the stage's (empty) scope gone, a deletion outside it goes through.
  EXPECT_EQ(zelpar::ai::tools::abrunk("b.txt").find("cannot be deleted"), std::string::npos);
  EXPECT_FALSE(exists("b.txt"));
}

}  // namespace
}  // namespace planning_test
