// The failing-test detection: when the test command runs and when a model is asked, the prompt
// (golden file) with its filtering rules, and its failures.
#include "support.hpp"

#include "zelpar/ai/llm.hpp"
#include "zelpar/jorvenk.hpp"

namespace verification_test {
namespace {

using zelpar::LlmFamily;
using zelpar::LlmPurpose;

// The scripted replies for the failing-test call are filed under this text.
const char* const kDetection = "Extract the list of failing test files";

// The project with one failing test: tests/a_test.sh.
class Jorvenk : public VerificationTest {
 protected:
  // With src/value.txt not holding 42, tests/a_test.sh fails. The tests write 42 when they need a
  // passing run.
  void SetUp() override {
    VerificationTest::SetUp();
    value_project();
    test_support::write_file(project / "src/other.txt", "ok");
  }
};

TEST_F(Jorvenk, NothingToRunARunThatCannotStartAndAPassingRunAskNoModel) {
  // An empty command gives null and never reaches the "Running test command" log line.
  EXPECT_TRUE(run(zelpar::jorvenk("")).is_null());
  EXPECT_FALSE(log_.contains("Running test command"));

  // The shell cannot start in a folder that is gone.
  auto& ps = zelpar::get_project_state();
  // Pointing the root at a missing folder keeps the shell from starting: the result is null and a
  // warning is logged. The root is put back so that later steps run in the project.
  ps.project_root = project / "gone";
  EXPECT_TRUE(run(zelpar::jorvenk("sh run_tests.sh")).is_null());
  EXPECT_TRUE(log_.has(spdlog::level::warn, "Failed to run tests"));
  ps.project_root = project;

  test_support::write_file(project / "src/value.txt", "42");
  // The issue becomes a plain string, not an object. The run still succeeds, which shows a passing
  // run never reads the record. The result is an empty array, not null, so "ran and passed" stays
  // apart from "could not run".
  issue() = "not a record: a passing run never reads it";
  EXPECT_EQ(run(zelpar::jorvenk("sh run_tests.sh")), Json::array());
  EXPECT_TRUE(log_.has(spdlog::level::info, "No failing tests"));
  EXPECT_TRUE(log_.has(spdlog::level::info,
                       "Running test command for failing-test extraction: sh run_tests.sh"));
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(prints().empty());
}

TEST_F(Jorvenk, AFailingRunSendsTheWholeRecordAndReturnsTheAnswerAsGiven) {
  issue()["clarified_goal"] = "Make src/value.txt hold 42";
  issue()["deltas"] = Json::array(
      {{{"filepath", "src/value.txt"}, {"deleted", false}, {"explanation", "Set the value."}}});
  // The model's list is returned as it came. The duplicate tests/a_test.sh and the missing
  // no/such_test.sh are neither merged nor checked, so the log counts 3.
  const Json files = Json::array(
      {{{"filepath", "tests/a_test.sh"}, {"why_failed", "- value: expected 42"}},
       {{"filepath", "tests/a_test.sh"}, {"why_failed", "- again"}},
       {{"filepath", "no/such_test.sh"}, {"why_failed", "- unchecked"}}});
  script(kDetection, {final_answer({{"test_files", files}})});
  EXPECT_EQ(run(zelpar::jorvenk("sh run_tests.sh")), files);
  expect_golden("jorvenk_filtered.txt", prompt_sent());
  EXPECT_TRUE(log_.has(spdlog::level::info, "Found 3 relevant failing tests."));
  ASSERT_EQ(calls.size(), 1u);
  // The answer is requested in the FailedTestFilesList format.
  EXPECT_EQ(calls[0].params["response_format"], "FailedTestFilesList");
  EXPECT_EQ(calls[0].model,
            std::string(zelpar::ai::get_crundel(LlmPurpose::FAILING_TESTS, std::nullopt,
                                                LlmFamily::GEMINI)
                            .front()
                            .name()));
  EXPECT_EQ(calls[0].policy, zelpar::MCPAccessPolicy::READ_ONLY);

  // No filter: every failing file is asked for, the issue is not quoted.
  stand.clear_requests();
  script(kDetection, {final_answer({{"test_files", Json::array()}})});
  // The second argument turns filtering off. The prompt then carries the no-filter instructions
  // and omits the clarified goal set above.
  EXPECT_EQ(run(zelpar::jorvenk("sh run_tests.sh", false)), Json::array());
  EXPECT_TRUE(log_.has(spdlog::level::info, "Found 0 relevant failing tests."));
  const std::string prompt = prompt_sent();
  EXPECT_NE(prompt.find("# Filtering Instructions\nNo filtering required, return the complete "
                        "list of all test files with failing tests. Do not include test files "
                        "where all the tests in the file pass.\n\n# Task Completion\n"),
            std::string::npos);
  EXPECT_EQ(prompt.find("Make src/value.txt hold 42"), std::string::npos);
}

TEST_F(Jorvenk, TheFilterSectionsGoalAndChangedFiles) {
  struct Case {
    const char* what;
    Json issue;
    std::string tail;  // from "## Modified Files"
  };
  const Json delta = {{"filepath", "a.py"}, {"deleted", false}, {"explanation", "Edited."}};
  // Missing and empty change records both read "No files were modified.". An empty clarified goal
  // falls back to the goal, and a non-empty one replaces it. The changed files are rendered by
  // collate_deltas.
  const std::vector<Case> cases = {
      {"no change records", {{"goal", "G"}}, "## Modified Files\nNo files were modified.\n\n## Goal\nG\n"},
      {"empty change records", {{"goal", "G"}, {"deltas", Json::array()}},
       "## Modified Files\nNo files were modified.\n\n## Goal\nG\n"},
      {"empty clarified goal", {{"goal", "G"}, {"clarified_goal", ""}, {"deltas", {delta}}},
       "## Modified Files\n" + zelpar::collate_deltas(Json::array({delta})) + "\n\n## Goal\nG\n"},
      {"clarified goal wins", {{"goal", "G"}, {"clarified_goal", "C"}},
       "## Modified Files\nNo files were modified.\n\n## Goal\nC\n"},
  };
  for (const auto& c : cases) {
    issue() = c.issue;
    const std::string section = zelpar::_jorvenk_build_filter_section(true);
    // The length check comes first: substr with a start past the end would throw instead of
    // failing the case.
    ASSERT_GE(section.size(), c.tail.size()) << c.what;
    EXPECT_EQ(section.substr(section.size() - c.tail.size()), c.tail) << c.what;
    // rfind at position 0 returning 0 is a starts-with test.
    EXPECT_EQ(section.rfind("\nFilter the list of test files based on the following logic:\n\n", 0), 0u)
        << c.what;
  }
  // Three line breaks between the goal and the completion section.
  issue() = {{"goal", "G"}};
  // An empty object as the test output is rendered as {} inside a json fence.
  const std::string prompt = zelpar::_jorvenk_build_prompt("cmd", Json::object(), true);
  EXPECT_NE(prompt.find("\n## Goal\nG\n\n\n# Task Completion\n"), std::string::npos);
  EXPECT_NE(prompt.find("Executed Test Command: `cmd`\n\n# Test Output\n```json\n{}\n```\n"),
            std::string::npos);
}

TEST_F(Jorvenk, AFailedModelCallIsLoggedAndRaisedWithTheStagesPrefix) {
  // Nothing scripted: every model fails.
  const std::string failure = outcome_of(zelpar::jorvenk("sh run_tests.sh"));
  EXPECT_EQ(failure.rfind("LLM call failed while extracting failing tests: ", 0), 0u) << failure;
  EXPECT_TRUE(log_.has(spdlog::level::err, "LLM call failed while extracting failing tests: "));
  // At least one request reached a model before the failure was raised.
  EXPECT_FALSE(calls.empty());
}

}  // namespace
}  // namespace verification_test
