// The test-fixing stage against scripted models and a real test script: the report lines, the
// two attempts and their levels, the per-file deletion scope, the re-run command through the
// shell tool's decision, and the prompt (golden file).
#include "support.hpp"

#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/tools/abrunk.hpp"
#include "zelpar/sklodder.hpp"

namespace verification_test {
namespace {

using zelpar::LlmFamily;
using zelpar::LlmPurpose;
using zelpar::ThinkingLevel;

// Replies for the detection call and for each fixer call are filed under these texts.
const char* const kDetection = "Extract the list of failing test files";
const char* const kFixer = "==ZEL==SKLODDER_INSTRUCTIONS==PAR==";
// The configured command plus one test path. Tests that set neither yolo nor a grant use it as the
// fixer's final answer, and it runs.
const std::string kRerunA = "sh run_tests.sh tests/a_test.sh";

Json failing(const char* path) { return {{"filepath", path}, {"why_failed", "- it fails"}}; }
// Writing 42 into src/value.txt makes tests/a_test.sh pass.
Json fix_value() { return tool_call("write_file", {{"filepath", "src/value.txt"}, {"contents", "42"}}); }

// The expected model for a thinking level is the first entry for SKLODDER with the Gemini family.
// std::nullopt is passed through as no level.
std::string model_for(std::optional<ThinkingLevel> level) {
  return std::string(
      zelpar::ai::get_crundel(LlmPurpose::SKLODDER, level, LlmFamily::GEMINI).front().name());
}

class Sklodder : public VerificationTest {
 protected:
  void SetUp() override {
    VerificationTest::SetUp();
    value_project();
    test_support::write_file(project / "src/other.txt", "ok");
    set_config("testing", {{"enabled", true}, {"command", "sh run_tests.sh"}});
  }
  // The detection names `files`; the fixer's replies follow in script order.
  void script_run(Json files, Json fixer_replies) {
    // Fixer replies are used up in order across attempts and files. In the raising test below, the
    // five replies go one to a_test.sh's first attempt, two to its second, and one to each of
    // b_test.sh's attempts.
    script(kDetection, {final_answer({{"test_files", std::move(files)}})});
    script(kFixer, std::move(fixer_replies));
  }
  std::vector<std::string> header(std::vector<std::string> paths) {
    // The header is a yellow title, each path indented by two spaces in white, and a bold "Fixing
    // tests:". For one file that is three lines, and the result line makes four.
    std::vector<std::string> out = {plain("yellow", "\nThe following files have failing tests:")};
    for (const auto& p : paths) out.push_back(plain("white", "  " + p));
    out.push_back(plain("bold", "\nFixing tests:"));
    return out;
  }
  static std::vector<std::string> operator_plus(std::vector<std::string> a,
                                                const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
};

TEST_F(Sklodder, TestsThatCannotRunOrPassPrintOneLine) {
  // An empty command can't run and prints one red line. The passing run then adds one green line.
  // Neither asks a model.
  run(zelpar::sklodder(""));
  EXPECT_EQ(prints(), (std::vector<std::string>{plain("red", "\nFailed to run tests.")}));
  test_support::write_file(project / "src/value.txt", "42");
  run(zelpar::sklodder("sh run_tests.sh"));
  EXPECT_EQ(prints(), (std::vector<std::string>{plain("red", "\nFailed to run tests."),
                                                plain("green", "\nRelated tests have passed!")}));
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(log_.has(spdlog::level::info, "==SKLODDER=="));
}

TEST_F(Sklodder, AFirstAttemptWhoseReRunPassesEndsTheFile) {
  issue()["clarified_goal"] = "Make src/value.txt hold 42";
  issue()["deltas"] = Json::array(
      {{{"filepath", "src/value.txt"}, {"deleted", false}, {"explanation", "Set the value."}}});
  // The fixer writes the fix, and its final text is taken as the re-run command.
  script_run({failing("tests/a_test.sh")}, {fix_value(), gemini_text(kRerunA)});
  run(zelpar::sklodder("sh run_tests.sh"));
  EXPECT_EQ(prints(), operator_plus(header({"tests/a_test.sh"}), {"  tests/a_test.sh: PASSED"}));
  EXPECT_EQ(read("src/value.txt"), "42");
  // Two calls: the detection, then one fixing attempt at the DEFAULT level.
  ASSERT_EQ(calls.size(), 2u);  // the detection, one fixing call
  EXPECT_EQ(calls[1].model, model_for(ThinkingLevel::DEFAULT));
  EXPECT_EQ(tool_names(calls[1]),
            (std::vector<std::string>{"kestrum", "ostravik", "read_file", "ravostel", "write_file",
                                      "abrunk", "norbilek", "uvlarn", "holvane", "olbrech",
                                      "prindavel", "goravine", "ulbrisca", "xandrel"}));
  // The fixer may change files under authorization. With no response_format, its final answer is
  // free text.
  EXPECT_EQ(calls[1].policy, zelpar::MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION);
  EXPECT_EQ(calls[1].params.count("response_format"), 0u);
  expect_golden("sklodder.txt", prompt_sent(1));
  for (const char* line : {"Failing test file: tests/a_test.sh", "Fixing test: tests/a_test.sh",
                           "Fixed test: tests/a_test.sh"})
    EXPECT_TRUE(log_.has(spdlog::level::info, line)) << line;
  // The file's record is logged as JSON, followed by its status.
  EXPECT_TRUE(log_.contains("\"tests/a_test.sh\",\"why_failed\":\"- it fails\"}: PASSED"));
  // The file was worked on after a checkpoint of its own.
  zelpar::revert_to_checkpoint();
  EXPECT_EQ(read("src/value.txt"), "41");
}

TEST_F(Sklodder, ASecondAttemptAtMoreFollowsARunThatStillFails) {
  struct Case {
    const char* what;
    Json thinking;  // absent when "absent"
    std::optional<ThinkingLevel> first;
  };
  // A missing entry means DEFAULT and a null entry means no level. MAX and FAST are used as given.
  // The second attempt is always at MORE, whatever the first was.
  const std::vector<Case> cases = {
      {"no entry", "absent", ThinkingLevel::DEFAULT},
      {"a null entry", nullptr, std::nullopt},
      {"the goal's MAX", "MAX", ThinkingLevel::MAX},
      {"the goal's FAST", "FAST", ThinkingLevel::FAST},
  };
  for (const auto& c : cases) {
    calls.clear();
    stand.clear_requests();
    // The value is reset to 41 because the previous case fixed it.
    test_support::write_file(project / "src/value.txt", "41");
    issue() = base_issue("Make the value right");
    if (c.thinking == "absent") issue().erase("thinking");
    else issue()["thinking"] = c.thinking;
    // The first attempt only re-runs, and the test still fails. The second writes the fix and
    // re-runs, which makes three calls.
    script_run({failing("tests/a_test.sh")}, {gemini_text(kRerunA), fix_value(), gemini_text(kRerunA)});
    run(zelpar::sklodder("sh run_tests.sh"));
    ASSERT_EQ(calls.size(), 3u) << c.what;  // the detection, the first and the second attempt
    EXPECT_EQ(calls[1].model, model_for(c.first)) << c.what;
    EXPECT_EQ(calls[2].model, model_for(ThinkingLevel::MORE)) << c.what;
    EXPECT_EQ(prints().back(), "  tests/a_test.sh: PASSED") << c.what;
  }
  // A re-run that still fails is not an error, so the "First pass" error line, which a raising
  // attempt writes, never appears.
  EXPECT_FALSE(log_.contains("First pass at fixing test file"));
}

TEST_F(Sklodder, AnAttemptThatRaisesIsLoggedAndTheNextAttemptOrFileFollows) {
  // A blocked re-run command with nobody to ask raises inside the attempt.
  script_run({failing("tests/a_test.sh"), failing("tests/b_test.sh")},
             {gemini_text("sh other.sh"), fix_value(), gemini_text(kRerunA),
              gemini_text("sh other.sh"), gemini_text("sh other.sh")});
  // The script exists before the run, so any execution would leave ran.txt.
  script_file("other.sh", "touch ran.txt\n");
  run(zelpar::sklodder("sh run_tests.sh"));
  EXPECT_EQ(prints(), operator_plus(header({"tests/a_test.sh", "tests/b_test.sh"}),
                                    {"  tests/a_test.sh: PASSED",
                                     "  tests/b_test.sh: FAILED (unable to fix)"}));
  EXPECT_FALSE(exists("ran.txt"));
  EXPECT_TRUE(log_.has(spdlog::level::err,
                       "First pass at fixing test file {\"filepath\":\"tests/a_test.sh\""));
  EXPECT_TRUE(log_.has(spdlog::level::err,
                       "{\"filepath\":\"tests/b_test.sh\",\"why_failed\":\"- it fails\"}: FAILED\n"));
  EXPECT_TRUE(log_.has(spdlog::level::info, "Unable to fix test: tests/b_test.sh"));
}

TEST_F(Sklodder, TheFixerMayDeleteOnlyTheTestFileItIsFixing) {
  // For b_test.sh, deleting src/value.txt is refused. Deleting ./tests/b_test.sh is allowed, since
  // the leading ./ still names the file being fixed, and the answer reports it as deleted. For
  // a_test.sh, deleting src/other.txt is refused before the fix.
  script_run({failing("tests/b_test.sh"), failing("tests/a_test.sh")},
             {tool_call("abrunk", {{"filepath", "src/value.txt"}}),
              tool_call("abrunk", {{"filepath", "./tests/b_test.sh"}}),
              gemini_text("I DELETED it."),
              tool_call("abrunk", {{"filepath", "src/other.txt"}}), fix_value(),
              gemini_text(kRerunA)});
  test_support::write_file(project / "src/other.txt", "no");
  run(zelpar::sklodder("sh run_tests.sh"));
  EXPECT_EQ(prints(), operator_plus(header({"tests/b_test.sh", "tests/a_test.sh"}),
                                    {"  tests/b_test.sh: DELETED", "  tests/a_test.sh: PASSED"}));
  EXPECT_FALSE(exists("tests/b_test.sh"));
  EXPECT_EQ(read("src/value.txt"), "42");
  const auto payloads = relay_payloads();
  // Seven requests, one per model turn: the detection and six fixer turns. Index 2 follows the
  // refused src/value.txt deletion, index 4 starts a_test.sh's conversation with no refusal in it,
  // and index 5 follows the refused src/other.txt deletion.
  ASSERT_EQ(payloads.size(), 7u);
  EXPECT_NE(payloads[2].dump().find(zelpar::ai::tools::_UNAUTHORIZED_DELETE_MESSAGE),
            std::string::npos);
  // While a_test.sh is fixed, only a_test.sh may go.
  EXPECT_EQ(payloads[4].dump().find(zelpar::ai::tools::_UNAUTHORIZED_DELETE_MESSAGE),
            std::string::npos);
  EXPECT_NE(payloads[5].dump().find(zelpar::ai::tools::_UNAUTHORIZED_DELETE_MESSAGE),
            std::string::npos);
  EXPECT_TRUE(exists("src/other.txt"));
  EXPECT_TRUE(log_.contains("}: DELETED"));
  // The scope ended with the stage.
  EXPECT_EQ(zelpar::ai::tools::abrunk("src/other.txt").find("cannot be deleted"), std::string::npos);
}

TEST_F(Sklodder, TheReRunCommandGoesThroughTheShellToolsDecision) {
  script_file("other.sh", "touch ran.txt\n");
  struct Case {
    const char* what;
    Json flags;
    Json answer;  // a reply
    const char* status;
    bool ran;
  };
  // Under full_auto or unattended, sh other.sh is refused. yolo or a grant in
  // approved_shell_commands lets it run and pass. Lower-case "deleted" is treated as a command,
  // not a deletion report. A blank answer or no text runs nothing.
  const std::vector<Case> cases = {
      {"blocked in a fully automatic goal: not run, not asked", {{"full_auto", true}},
       gemini_text("sh other.sh"), "FAILED (unable to fix)", false},
      {"unattended: not run", {{"unattended", true}}, gemini_text("sh other.sh"),
       "FAILED (unable to fix)", false},
      {"yolo runs it", {{"yolo", true}}, gemini_text("sh other.sh"), "PASSED", true},
      {"a granted command runs", {{"granted", true}}, gemini_text("sh other.sh"), "PASSED", true},
      {"lower-case deleted is a command", {{"yolo", true}}, gemini_text("deleted"),
       "FAILED (unable to fix)", false},
      {"an empty answer runs nothing", {{"yolo", true}}, gemini_text(" \n"),
       "FAILED (unable to fix)", false},
      {"no answer text runs nothing", {{"yolo", true}}, gemini_reply(Json::array()),
       "FAILED (unable to fix)", false},
  };
  for (const auto& c : cases) {
    stand.clear_requests();
    fs::remove(project / "ran.txt");
    issue() = base_issue("Make the value right");
    auto& wf = zelpar::get_workflow_state();
    wf.unattended = c.flags.contains("unattended");
    // The grants are cleared on every pass so one case's grant doesn't carry into the next.
    wf.approved_shell_commands.clear();
    if (c.flags.contains("granted")) wf.approved_shell_commands.insert("sh other.sh");
    if (c.flags.contains("full_auto")) issue()["full_auto"] = true;
    if (c.flags.contains("yolo")) issue()["yolo"] = true;
    // An attempt that passes ends the file: no second reply is used up.
    Json replies = {c.answer};
    // A failing case goes through both attempts and so needs two replies.
    if (std::string(c.status) != "PASSED") replies.push_back(c.answer);
    script_run({failing("tests/a_test.sh")}, replies);
    const std::size_t before = prints().size();
    run(zelpar::sklodder("sh run_tests.sh"));
    // One file's header is three lines and its result one more, so each run adds exactly four.
    EXPECT_EQ(prints().size(), before + 4) << c.what;
    EXPECT_EQ(prints().back(), std::string("  tests/a_test.sh: ") + c.status) << c.what;
    EXPECT_EQ(exists("ran.txt"), c.ran) << c.what;
    // Unlike the raising test above, no case here logs an error, blocked ones included.
    EXPECT_TRUE(log_.root(spdlog::level::err).empty()) << c.what;
  }
  zelpar::get_workflow_state().unattended = false;
}

TEST_F(Sklodder, ThePromptsGoalAndModifiedFiles) {
  struct Case {
    const char* what;
    Json issue;
    std::string goal;
  };
  // An object without a goal and a null record both give "No goal". An empty goal stays empty, and
  // an empty clarified goal falls back to the goal. With no change records, the Modified Files
  // section holds only blank lines.
  const std::vector<Case> cases = {
      {"no goal at all", Json::object(), "No goal"},
      {"a missing record", nullptr, "No goal"},
      {"an empty goal", {{"goal", ""}}, ""},
      {"an empty clarified goal", {{"goal", "G"}, {"clarified_goal", ""}}, "G"},
      {"the clarified goal", {{"goal", "G"}, {"clarified_goal", "C"}}, "C"},
  };
  for (const auto& c : cases) {
    issue() = c.issue;
    const std::string prompt = zelpar::_sklodder_build_prompt("tests/x_test.sh", "make test");
    EXPECT_NE(prompt.find("\n# Goal\n" + c.goal + "\n\n\n# Modified Files\n\n\n\n# Available Tools\n"),
              std::string::npos)
        << c.what;
    std::size_t n = 0;
    // Each search starts one past the last hit, so every occurrence of the path is counted once.
    // The test file is named exactly twice.
    for (auto at = prompt.find("tests/x_test.sh"); at != std::string::npos;
         at = prompt.find("tests/x_test.sh", at + 1))
      ++n;
    EXPECT_EQ(n, 2u) << c.what;
    EXPECT_NE(prompt.find("Test command: `make test`\n"), std::string::npos) << c.what;
    const std::string end = "Resource searching and reading are read-only operations.\n";
    EXPECT_EQ(prompt.substr(prompt.size() - end.size()), end) << c.what;
  }
}

TEST_F(Sklodder, TheReportLinesAreTwoSpansAndALogLine) {
  // The fake app makes the print calls record into printed. Resetting it to null afterwards keeps
  // later code off it.
  zelpar::get_state().tui = test_support::fake_app();  // no tool runs here
  const Json file = failing("tests/a_test.sh");
  zelpar::print_passed(file);
  zelpar::print_failed(file);
  zelpar::print_deleted(file);
  zelpar::get_state().tui = nullptr;
  // Each report line is two spans: the indented path in white, then the status in green, red or
  // yellow. Each also writes one info log line.
  EXPECT_EQ(printed, (test_support::Prints{{"  tests/a_test.sh: ", "white"},
                                           {"PASSED", "green"},
                                           {"  tests/a_test.sh: ", "white"},
                                           {"FAILED (unable to fix)", "red"},
                                           {"  tests/a_test.sh: ", "white"},
                                           {"DELETED", "yellow"}}));
  EXPECT_EQ(log_.root(spdlog::level::info),
            (std::vector<std::string>{"Fixed test: tests/a_test.sh",
                                      "Unable to fix test: tests/a_test.sh",
                                      "Deleted test: tests/a_test.sh"}));
}

}  // namespace
}  // namespace verification_test
