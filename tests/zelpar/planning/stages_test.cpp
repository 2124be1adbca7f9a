// The planning stages against the operator stand-in: each prompt as the relay received it
// (golden files, one per shape), the model call's arguments as zandrop handed them to the
// adapter, and the handling of the model's answer.
#include "support.hpp"

#include "zelpar/ai/llm.hpp"
#include "zelpar/dolvrim.hpp"
#include "zelpar/dusperin.hpp"
#include "zelpar/ilvestra.hpp"
#include "zelpar/nistrel.hpp"
#include "zelpar/obrantis.hpp"
#include "zelpar/tembrosk.hpp"

#include <sys/stat.h>

namespace planning_test {
namespace {

using zelpar::LlmFamily;
using zelpar::LlmPurpose;
using zelpar::MCPAccessPolicy;
using zelpar::ThinkingLevel;

// The stage markers the stand-in's rules match the requests by.
const char* const kObrantis = "==ZEL==SELECT_FILE_INSTRUCTIONS==PAR==";
const char* const kTembrosk = "==ZEL==TEMBROSK_INSTRUCTIONS==PAR==";
const char* const kEpicMarker = "==ZEL==CLARIFY_EPIC_INSTRUCTIONS==PAR==";
const char* const kIlvestra = "==ZEL==ILVESTRA==PAR==";
// The summary stage is matched by a heading its prompt carries, not by a marker in the ==ZEL==
// form.
const char* const kDusperin = "# Previous Task Details";
const char* const kDolvrim = "==ZEL==DOLVRIM_INSTRUCTIONS==PAR==";
const char* const kNistrel = "==ZEL==NISTREL==PAR==";

// with_mcp appends these four names after a stage's own tools, for the stages whose tool lists end
// with them.
const std::vector<std::string> kMcp = {"prindavel", "goravine", "ulbrisca", "xandrel"};

// Returns the name of the first model the crundel list gives for a purpose and an optional level,
// with the GEMINI family. This is the model a stage's first call is expected to use.
std::string first_model(LlmPurpose purpose, std::optional<ThinkingLevel> level = std::nullopt) {
  return std::string(zelpar::ai::get_crundel(purpose, level, LlmFamily::GEMINI).front().name());
}

std::vector<std::string> with_mcp(std::vector<std::string> tools) {
  tools.insert(tools.end(), kMcp.begin(), kMcp.end());
  return tools;
}

// Every test here indexes four files and two folders, each with a short description, before it
// builds its issue.
class Stages : public StageTest {
 protected:
  void SetUp() override {
    StageTest::SetUp();
    index({{"README.md", "Project overview"},
           {"src/app.py", "Application entry point"},
           {"src/util.py", "Helpers"},
           {"tests/test_app.py", "Tests of the app"}},
          {{"src/", "The application code"}, {"tests/", "The tests"}});
  }
  // Equality with this record checks that a stage hands the model's proposal back unchanged. Its
  // abrunks list is empty, so the plan allows no deletions.
  static Json proposal(const std::string& text = "1. Add the page.") {
    return {{"text", text},
            {"dev_time", 5},
            {"modify_files", {"src/app.py"}},
            {"context_files", {"src/util.py"}},
            {"abrunks", Json::array()}};
  }
  // Builds a subtask record with the given id, in the shape the subtask stage returns.
  static Json subtask(const std::string& id) {
    return {{"task_id", id},          {"short_desc", "Do " + id},
            {"instructions", "Steps"}, {"dev_time", 3},
            {"modify_files", {"src/app.py"}}, {"context_files", Json::array()},
            {"abrunks", Json::array()}};
  }
};

// ---- obrantis ------------------------------------------------------------------------------

TEST_F(Stages, SelectionKeepsProjectFilesThatPassTheGoalsOwnPatterns) {
  issue() = base_issue("Add a login page");
  // The goal's own ignore patterns are read from user_lists.
  issue()["user_lists"]["ignore"] = {"tests/**"};
  // The answer mixes duplicates, a "./" spelling, an absolute path, a file that does not exist,
  // and one under tests/.
  script(kObrantis, {final_answer({{"files",
                         {"src/util.py", "src/app.py", "src/util.py", "./src/app.py",
                          (project / "README.md").string(), "missing.py", "tests/test_app.py"}}})});
  const auto selected = run(zelpar::obrantis(issue()));
  // Only the two source files remain, once each and in the order first named. The duplicate and
  // the "./" spelling collapse into them. missing.py and the ignored tests file are dropped, and
  // so is the absolute README.md path.
  EXPECT_EQ(selected, (std::vector<std::string>{"src/util.py", "src/app.py"}));
  expect_golden("obrantis_first_run.txt", prompt_sent());

  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].model, first_model(LlmPurpose::OBRANTIS));
  // There are exactly two parameters: the answer format, and four tools with no MCP names.
  EXPECT_EQ(calls[0].params, (Json{{"response_format", "Selections"},
                                   {"tools", {"kestrum", "ostravik", "read_file", "elvorask"}}}));
  EXPECT_EQ(calls[0].proxy_timeout, std::nullopt);
  // The call is READ_ONLY, like every planning stage in this file.
  EXPECT_EQ(calls[0].policy, MCPAccessPolicy::READ_ONLY);
}

// The prompt picks up the rewritten goal, the question-and-answer pairs, the plan, the previous
// goal's context and the files already chosen. The golden file holds the result.
TEST_F(Stages, SelectionPromptCarriesRewriteAnswersPlanContextAndEarlierPicks) {
  issue() = base_issue("Add a login page");
  issue()["clarified_goal"] = "Add a login page with a remember-me box";
  issue()["clarification"] = {{{"question", "Which page?"}, {"answer", "/login"}}};
  issue()["proposal"] = proposal();
  issue()["prev_goal_context"] = "The signup page was added.";
  issue()["files"] = {"src/app.py"};
  script(kObrantis, {final_answer({{"files", Json::array()}})});
  // An empty files list gives an empty selection.
  EXPECT_TRUE(run(zelpar::obrantis(issue())).empty());
  expect_golden("obrantis_with_context.txt", prompt_sent());
}

TEST_F(Stages, SelectionWhoseFilesAreNoListFailsLikeAnyBrokenAnswer) {
  issue() = base_issue("Goal");
  // Here "files" is a string instead of a list.
  script(kObrantis, {final_answer({{"files", "src/app.py"}})});
  EXPECT_NE(outcome_of(zelpar::obrantis(issue())), "ok");
  // Every model of the list was tried, so nothing reached the stage's own handling.
  EXPECT_GE(calls.size(), 1u);
  // Nothing from the failed answer was stored on the issue.
  EXPECT_FALSE(issue().contains("files") && !issue()["files"].empty());

  // The issue record needs its lists.
  issue().erase("user_lists");
  EXPECT_NE(outcome_of(zelpar::obrantis(issue())), "ok");
}

// ---- tembrosk ------------------------------------------------------------------------------

TEST_F(Stages, QuestionsOfAFirstRoundCloseWithTheCatchAll) {
  issue() = base_issue("Add a login page");
  issue()["files"] = {"src/app.py", "src/util.py"};
  const Json before = issue();
  script(kTembrosk, {final_answer({{"questions", {"Which framework?"}}})});
  // The catch-all question is appended after the model's own.
  const Json questions = run(zelpar::tembrosk(issue()));
  EXPECT_EQ(questions, (Json::array({{{"question", "Which framework?"}},
                                     {{"question", "Is there anything else you'd like to add?"}}})));
  expect_golden("tembrosk_goal_first_round.txt", prompt_sent());
  // The stage reads the issue without changing it.
  EXPECT_EQ(issue(), before);

  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].model, first_model(LlmPurpose::TEMBROSK));
  EXPECT_EQ(calls[0].params["response_format"], "Questions");
  EXPECT_EQ(tool_names(calls[0]), with_mcp({"kestrum", "ostravik", "read_file", "elvorask",
                                            "holvane", "olbrech"}));
  // There are only two parameters: the answer format and the tools.
  EXPECT_EQ(calls[0].params.size(), 2u);
  EXPECT_EQ(calls[0].proxy_timeout, std::nullopt);
  EXPECT_EQ(calls[0].policy, MCPAccessPolicy::READ_ONLY);
}

// With three answered rounds and a previous goal, the prompt shows the history. An empty list from
// the model stays empty, with no catch-all added.
TEST_F(Stages, QuestionsAfterThreeRoundsWithPreviousGoalContext) {
  issue() = base_issue("Add a login page");
  issue()["clarification"] = {{{"question", "Q one?"}, {"answer", "A one"}},
                              {{"question", "Q two?"}, {"answer", "A two"}},
                              {{"question", "Q three?"}, {"answer", "A three"}}};
  issue()["prev_goal_context"] = "The signup page was added.";
  script(kTembrosk, {final_answer({{"questions", Json::array()}})});
  EXPECT_EQ(run(zelpar::tembrosk(issue())), Json::array());
  expect_golden("tembrosk_goal_history.txt", prompt_sent());
}

TEST_F(Stages, TheEpicVariantIgnoresThePreviousGoalAndInvitesMcpResearch) {
  issue() = base_issue("Rebuild the billing system");
  issue()["clarification"] = {{{"question", "Which provider?"}, {"answer", "Stripe"}}};
  issue()["prev_goal_context"] = "Must not appear.";
  // The model's own list may end with the catch-all: it is listed twice.
  script(kEpicMarker, {final_answer({{"questions", {"Scope?", "Is there anything else you'd like to add?"}}})});
  const Json questions = run(zelpar::tembrosk(issue(), /*epic=*/true));
  // The catch-all is appended even though the model's list already ended with it, so it appears
  // twice at the end.
  ASSERT_EQ(questions.size(), 3u);
  EXPECT_EQ(questions[1], questions[2]);
  // The golden file is where the previous goal's text is shown to be absent.
  expect_golden("tembrosk_epic.txt", prompt_sent());
  EXPECT_EQ(calls.at(0).policy, MCPAccessPolicy::READ_ONLY);
  // There are ten tools, the same count as the goal variant's six plus the four MCP names.
  EXPECT_EQ(tool_names(calls.at(0)).size(), 10u);
}

// Without files on the issue, the stage fails before any model call.
TEST_F(Stages, QuestionsNeedTheGoalAndItsFiles) {
  issue() = base_issue("Goal");
  issue().erase("files");
  EXPECT_NE(outcome_of(zelpar::tembrosk(issue())), "ok");
  EXPECT_TRUE(calls.empty());
}

// ---- ilvestra ------------------------------------------------------------------------------

TEST_F(Stages, TheRewriteStartsFromTheGoalAndEveryAnswerAndReturnsTheTextAsItCame) {
  // The rewrite starts from the goal and every answer. The earlier rewrite is not quoted, and the
  // model's text comes back untrimmed.
  issue() = base_issue("Add a login page");
  issue()["clarified_goal"] = "An earlier rewrite, not quoted";
  issue()["clarification"] = {{{"question", "Which page?"}, {"answer", "/login"}},
                              {{"question", "Tests?"}, {"answer", "Yes"}}};
  script(kIlvestra, {final_answer({{"clarified_goal", "  Add /login with tests.  "}})});
  EXPECT_EQ(run(zelpar::ilvestra(issue())), "  Add /login with tests.  ");
  expect_golden("ilvestra.txt", prompt_sent());

  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].model, first_model(LlmPurpose::ILVESTRA));
  // Only the answer format is passed; this stage gets no tools.
  EXPECT_EQ(calls[0].params, (Json{{"response_format", "ClarifiedGoal"}}));
  EXPECT_EQ(calls[0].proxy_timeout, std::nullopt);
  EXPECT_EQ(calls[0].policy, MCPAccessPolicy::READ_ONLY);
}

// With no clarifications, the block in the prompt is an empty fence. An empty rewrite comes back
// as an empty string, not as none.
TEST_F(Stages, TheRewriteWithoutAnswersAndWithAnEmptyAnswer) {
  issue() = base_issue("Add a login page");
  script(kIlvestra, {final_answer({{"clarified_goal", ""}})});
  EXPECT_EQ(run(zelpar::ilvestra(issue())), "");
  EXPECT_NE(prompt_sent().find("### Clarifications\n```\n\n```\n"), std::string::npos);
}

// ---- dusperin ------------------------------------------------------------------------------

TEST_F(Stages, PreviousGoalContextIsCondensedWhenTheFileIsThere) {
  issue() = base_issue("Continue");
  const std::string context = "## Goal\n\nAdd signup\n\n## Implementation Plan\n\n(Not provided)";
  test_support::write_file(project / zelpar::PREV_GOAL_CONTEXT_FILE, context);
  // This uses gemini_text, not final_answer, because this stage takes free text; hence there is no
  // response_format and no tools below.
  script(kDusperin, {gemini_text("  Signup was added.  ")});
  // The model's text comes back untrimmed, blanks included.
  EXPECT_EQ(run(zelpar::dusperin(issue())), "  Signup was added.  ");
  const std::string prompt = prompt_sent();
  expect_golden("dusperin.txt", prompt);
  // Together with the empty-file test below, this shows the prompt is the file's text plus 825
  // characters of its own.
  EXPECT_EQ(prompt.size(), context.size() + 825);
  ASSERT_EQ(calls.size(), 1u);
  // The call uses the SUMMARIES models, chosen with no level.
  EXPECT_EQ(calls[0].model, first_model(LlmPurpose::SUMMARIES));
  EXPECT_FALSE(calls[0].params.contains("response_format"));
  EXPECT_FALSE(calls[0].params.contains("tools"));
  EXPECT_EQ(calls[0].policy, MCPAccessPolicy::READ_ONLY);
}

// Each unusable form of the context file makes the stage return nothing without a model call. The
// forms are: missing, a folder, a link leading out of the project, a FIFO, and bytes that are not
// UTF-8. Only the last also warns.
TEST_F(Stages, NoUsableContextFileMeansNoModelCall) {
  issue() = base_issue("Continue");
  const fs::path file = project / zelpar::PREV_GOAL_CONTEXT_FILE;
  const fs::path outside = test_support::fresh_test_dir("zelpar-planning-outside");
  test_support::write_file(outside / "secret.md", "do not send");
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* warning;  // a warning line that begins so, or none
    const char* info;
  };
  const std::vector<Case> cases = {
      {"no file", [] {}, nullptr, "No last goal context file found; skipping summarisation."},
      {"a folder", [&] { fs::create_directories(file); }, nullptr,
       "No last goal context file found; skipping summarisation."},
      {"a link out of the project", [&] { fs::create_symlink(outside / "secret.md", file); },
       nullptr, "No last goal context file found; skipping summarisation."},
      {"a FIFO", [&] { ::mkfifo(file.c_str(), 0600); }, nullptr,
       "No last goal context file found; skipping summarisation."},
      {"not UTF-8", [&] { test_support::write_file(file, "ok \xff\xfe"); },
       "Unable to read previous goal context from ",
       "Previous goal context file could not be read; skipping summarisation."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This clears whatever the previous case made at the path, whether file, folder or link,
    // before the next case makes its own.
    fs::remove_all(file);
    zelpar::ensure_zelpar_dir(project);
    c.make();
    // A fresh capture is taken for each case, so each case's log lines are checked on their own.
    test_support::LogCapture log;
    EXPECT_EQ(run(zelpar::dusperin(issue())), std::nullopt);
    EXPECT_TRUE(log.has(spdlog::level::info, c.info));
    // Only the undecodable file logs a warning; the other cases skip with just the info line.
    if (c.warning) {
      EXPECT_TRUE(log.has(spdlog::level::warn, c.warning));
    }
  }
  // None of the five cases reached the model.
  EXPECT_TRUE(calls.empty());
  fs::remove_all(file);
  fs::remove_all(outside);
}

TEST_F(Stages, AnEmptyContextFileIsStillCondensedAndAnEmptyAnswerGivesNone) {
  issue() = base_issue("Continue");
  test_support::write_file(project / zelpar::PREV_GOAL_CONTEXT_FILE, "");
  script(kDusperin, {gemini_text("")});
  // An empty answer gives none, unlike the rewrite stage, which returns an empty string as it
  // came.
  EXPECT_EQ(run(zelpar::dusperin(issue())), std::nullopt);
  // The prompt of an empty file is the 825 characters the stage adds around the text.
  EXPECT_EQ(prompt_sent().size(), 825u);
}

// ---- dolvrim -------------------------------------------------------------------------------

TEST_F(Stages, TheFirstPlanUsesTheGoalsOwnLevelAndClearsTheBoost) {
  // The first plan call uses the DEFAULT list and leaves the boost flag false.
  issue() = base_issue("Add a login page");
  issue()["files"] = {"src/app.py"};
  issue()["clarified_goal"] = "";  // an empty rewrite gives way to the goal
  script(kDolvrim, {final_answer(proposal())});
  EXPECT_EQ(run(zelpar::dolvrim()), proposal());
  expect_golden("dolvrim_first_plan.txt", prompt_sent());
  EXPECT_EQ(issue()["thinking_boost"], false);
  // The proposal's dev_time stays in the returned record and is not copied onto the issue.
  EXPECT_FALSE(issue().contains("dev_time"));

  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].model, first_model(LlmPurpose::DOLVRIM, ThinkingLevel::DEFAULT));
  EXPECT_EQ(calls[0].params["response_format"], "Proposal");
  // akvennor is the tool whose dev_time argument can move the call to the boost model, as a later
  // test shows.
  EXPECT_EQ(tool_names(calls[0]), with_mcp({"kestrum", "ostravik", "read_file", "elvorask",
                                            "holvane", "olbrech", "akvennor"}));
  EXPECT_EQ(calls[0].params.size(), 2u);
  // A proxy timeout of 1200.0 is set here, where the selection, question and rewrite stages set
  // none.
  EXPECT_EQ(calls[0].proxy_timeout, 1200.0);
  EXPECT_EQ(calls[0].policy, MCPAccessPolicy::READ_ONLY);
}

TEST_F(Stages, ARevisedPlanCarriesFeedbackAgentsTestingAndPreviousGoal) {
  issue() = base_issue("Add a login page");
  issue()["files"] = {"src/app.py", "src/util.py"};
  issue()["clarified_goal"] = "Add /login with a remember-me box";
  issue()["prev_goal_context"] = "The signup page was added.";
  // This testing command has blanks around it.
  zelpar::get_project_state().project_config = {{"testing", {{"command", "  pytest -q  "}}}};
  test_support::write_file(project / "AGENTS.md", "Run the linter first.");
  script(kDolvrim, {final_answer(proposal("2. Revised."))});
  // The call gets the previous plan, the feedback and a 17-hour estimate.
  run(zelpar::dolvrim("1. First plan.", "Use sessions.", 17.0));
  expect_golden("dolvrim_revised_plan.txt", prompt_sent());
  // 17 hours on a goal at DEFAULT: the list of the level MORE.
  EXPECT_EQ(calls.at(0).model, first_model(LlmPurpose::DOLVRIM, ThinkingLevel::MORE));
}

// A previous plan with empty feedback gives no previous-proposal section, and a command of blanks
// gives no testing line.
TEST_F(Stages, APreviousPlanWithoutFeedbackAddsNothing) {
  issue() = base_issue("Goal");
  zelpar::get_project_state().project_config = {{"testing", {{"command", "   "}}}};
  script(kDolvrim, {final_answer(proposal())});
  run(zelpar::dolvrim("1. First plan.", "", std::nullopt));
  const std::string prompt = prompt_sent();
  EXPECT_EQ(prompt.find("# Previous Proposal"), std::string::npos);
  EXPECT_EQ(prompt.find("Testing command"), std::string::npos);
  // rfind at position 0 tests the prefix. The prompt starts with the marker, followed directly by
  // the newlines the empty sections leave behind.
  EXPECT_EQ(prompt.rfind("\n==ZEL==DOLVRIM_INSTRUCTIONS==PAR==\n\n\n\n\n\nHere's the information", 0), 0u);
}

// Only an absent or DEFAULT level rises, and only for an estimate above 16: 16.0 stays DEFAULT and
// 17.0 gives MORE. FAST, MORE and MAX stay as they are, even at 40 hours.
TEST_F(Stages, TheProposalLevelRisesOnlyFromDefaultAndOnlyAboveSixteenHours) {
  struct Case {
    Json thinking;  // absent when null
    std::optional<double> dev_time;
    ThinkingLevel level;
  };
  const std::vector<Case> cases = {
      {"DEFAULT", std::nullopt, ThinkingLevel::DEFAULT},
      {"DEFAULT", 16.0, ThinkingLevel::DEFAULT},
      {"DEFAULT", 17.0, ThinkingLevel::MORE},
      {nullptr, 17.0, ThinkingLevel::MORE},
      {"FAST", 40.0, ThinkingLevel::FAST},
      {"MORE", 40.0, ThinkingLevel::MORE},
      {"MAX", 40.0, ThinkingLevel::MAX},
      {"FAST", std::nullopt, ThinkingLevel::FAST},
  };
  for (const auto& c : cases) {
    issue() = Json::object();
    if (!c.thinking.is_null()) issue()["thinking"] = c.thinking;
    // The streamed values name the failing case, with -1 standing for no estimate.
    EXPECT_EQ(zelpar::_set_thinking_level(c.dev_time), c.level)
        << c.thinking << " " << c.dev_time.value_or(-1);
  }
}

// The akvennor call with 40 hours sets the boost. The next request in the same tool loop then goes
// to the boost model of the first DEFAULT model, and it carries a note about the new estimate.
TEST_F(Stages, ALargeEstimateMovesTheRestOfTheCallToTheBoostModel) {
  issue() = base_issue("Add a login page");
  script(kDolvrim, {tool_call("akvennor", {{"dev_time", 40}}), final_answer(proposal())});
  EXPECT_EQ(run(zelpar::dolvrim()), proposal());
  const auto payloads = relay_payloads();
  ASSERT_EQ(payloads.size(), 2u);
  const LlmModel model = zelpar::ai::get_crundel(LlmPurpose::DOLVRIM, ThinkingLevel::DEFAULT,
                                                 LlmFamily::GEMINI).front();
  EXPECT_EQ(payloads[0]["model"], model.id());
  EXPECT_EQ(payloads[1]["model"], zelpar::ai::get_boost_model(model).id());
  EXPECT_NE(payloads[1].dump().find("Received updated developer time estimate"),
            std::string::npos);
  // The boost is cleared once the call ends.
  EXPECT_EQ(issue()["thinking_boost"], false);
}

TEST_F(Stages, TheBoostIsClearedAfterAFailedAndAfterACancelledProposalCall) {
  issue() = base_issue("Add a login page");
  // The estimate sets the boost, then no model answers any more.
  script(kDolvrim, {tool_call("akvennor", {{"dev_time", 40}})});
  // Only the tool call is scripted, so the request after it gets no answer and the call fails.
  EXPECT_NE(outcome_of(zelpar::dolvrim()), "ok");
  EXPECT_EQ(issue()["thinking_boost"], false);

  issue() = base_issue("Add a login page");
  Json slow = final_answer(proposal());
  slow["delay_ms"] = 3000;
  script(kDolvrim, {tool_call("akvennor", {{"dev_time", 40}}), slow});
  const std::string result = run([&]() -> Async<std::string> {
    auto task = rt::start_task(zelpar::dolvrim(), "dolvrim");
    // Cancel once the tool has set the flag, while the next request waits on the relay.
    for (int i = 0; i < 3000 && !issue().value("thinking_boost", false); ++i) {
      co_await rt::sleep(0.01);
    }
    task.cancel();
    co_return co_await test_support::outcome(task.wait());
  }());
  EXPECT_EQ(result, "cancelled");
  // The boost is cleared even though the call was cancelled.
  EXPECT_EQ(issue()["thinking_boost"], false);
}

// ---- nistrel -------------------------------------------------------------------------------

TEST_F(Stages, SubtasksAreAskedForAtLevelMoreWhateverTheGoalSays) {
  // The subtask stage asks the MORE list even though the goal says FAST.
  issue() = base_issue("Add a login page");
  issue()["thinking"] = "FAST";
  issue()["files"] = {"src/app.py"};
  const Json tasks = Json::array({subtask("ST-2"), subtask("ST-1")});
  script(kNistrel, {final_answer({{"tasks", tasks}})});
  // The tasks come back in the model's order, ST-2 before ST-1, without sorting.
  EXPECT_EQ(run(zelpar::nistrel()), tasks);
  expect_golden("nistrel_no_proposal.txt", prompt_sent());

  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].model, first_model(LlmPurpose::NISTREL, ThinkingLevel::MORE));
  EXPECT_EQ(calls[0].params["response_format"], "TaskSequence");
  EXPECT_EQ(tool_names(calls[0]), with_mcp({"kestrum", "ostravik", "read_file", "elvorask",
                                            "holvane", "olbrech"}));
  // This is the same proxy timeout as the plan stage.
  EXPECT_EQ(calls[0].proxy_timeout, 1200.0);
  EXPECT_EQ(calls[0].policy, MCPAccessPolicy::READ_ONLY);
}

// The plan, AGENTS.md and the testing command reach the prompt, and the issue is left unchanged.
TEST_F(Stages, SubtaskPromptWithPlanAgentsAndTesting) {
  issue() = base_issue("Add a login page");
  issue()["clarified_goal"] = "Add /login";
  issue()["proposal"] = proposal("1. Route.\n2. Template.");
  zelpar::get_project_state().project_config = {{"testing", {{"command", "make test"}}}};
  test_support::write_file(project / "AGENTS.md", "Keep functions short.");
  const Json before = issue();
  script(kNistrel, {final_answer({{"tasks", Json::array()}})});
  EXPECT_EQ(run(zelpar::nistrel()), Json::array());
  expect_golden("nistrel_with_plan.txt", prompt_sent());
  EXPECT_EQ(issue(), before);
}

TEST_F(Stages, APlanThatIsNoRecordReadsAsNoProposal) {
  // A string, a record whose text is empty, and null all read as no proposal in the plan block.
  for (const Json& plan : {Json("just text"), Json{{"text", ""}}, Json(nullptr)}) {
    issue() = base_issue("Goal");
    issue()["proposal"] = plan;
    // The earlier requests are dropped each time, so prompt_sent() reads this iteration's request.
    stand.clear_requests();
    script(kNistrel, {final_answer({{"tasks", Json::array()}})});
    run(zelpar::nistrel());
    EXPECT_NE(prompt_sent().find("# Plan\n```markdown\nNo proposal available\n```"),
              std::string::npos)
        << plan;
  }
}

}  // namespace
}  // namespace planning_test
