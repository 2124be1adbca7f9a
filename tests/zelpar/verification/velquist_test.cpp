// The lint stage with real check and fix scripts: the configuration gaps, the deterministic
// paths that call no model, the model repair with its prompt (golden files) and the verdict.
#include "support.hpp"

#include "zelpar/ai/llm.hpp"
#include "zelpar/velquist.hpp"

namespace verification_test {
namespace {

using zelpar::LlmFamily;
using zelpar::LlmPurpose;

// Handed to script() with the replies the linting model gives; only runs that reach the model
// consume them.
const char* const kLinter = "You are a linting assistant";
// Both a passing check and a model answer of exactly SUCCESS print this one line.
const std::string kPass = plain("green", "\nLinting checks have passed!");

// check.sh passes once src/a.py holds "clean" and counts its runs in checks.log; fix.sh makes
// the file clean and still exits 1; noop_fix.sh changes nothing.
class Velquist : public VerificationTest {
 protected:
  void SetUp() override {
    VerificationTest::SetUp();
    // Each run appends a line to checks.log before testing, so checks() counts every check run,
    // passing or failing.
    script_file("check.sh", "echo run >> checks.log\ngrep -q clean src/a.py || { echo 'src/a.py:1: E1'; exit 1; }\n");
    script_file("fix.sh", "echo clean > src/a.py\nexit 1\n");
    script_file("noop_fix.sh", "exit 0\n");
    test_support::write_file(project / "src/a.py", "dirty\n");
    issue()["modified_files"] = {"src/a.py", "src/b.py"};
  }
  // The blanks around the check command are trimmed before use, as the no-fix prompt shows "`sh
  // check.sh`"; an empty fix string means no fixer.
  void lint(Json fix = "") {
    set_config("linting", {{"enabled", true}, {"check", " sh check.sh "}, {"fix", std::move(fix)}});
  }
  int checks() const {
    // checks.log exists only once check.sh has run at least once.
    const std::string log = read("checks.log");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
};

// Every gap prints at most one warning, never starts check.sh and never calls a model; an empty or
// absent modified-files entry ends the stage without printing anything.
TEST_F(Velquist, ConfigurationGapsRunNothing) {
  struct Case {
    const char* what;
    Json linting;  // null: no section
    Json modified;
    std::vector<std::string> printed;
  };
  const std::vector<Case> cases = {
      {"no section", nullptr, {"src/a.py"},
       {plain("yellow", "\nLinting not enabled (enable with /linting).")}},
      {"not enabled", {{"enabled", false}, {"check", "sh check.sh"}}, {"src/a.py"},
       {plain("yellow", "\nLinting not enabled (enable with /linting).")}},
      {"a check of blanks", {{"enabled", true}, {"check", "   "}}, {"src/a.py"},
       {plain("yellow", "\nLinting command not specified.")}},
      {"no modified file", {{"enabled", true}, {"check", "sh check.sh"}}, Json::array(), {}},
      {"no modified-file entry", {{"enabled", true}, {"check", "sh check.sh"}}, nullptr, {}},
  };
  for (const auto& c : cases) {
    clear_prints();
    // The whole configuration is reset so one case's linting section does not carry into the next.
    zelpar::get_project_state().project_config = Json::object();
    // A null linting value stands for a configuration without the section, so nothing is set.
    if (!c.linting.is_null()) set_config("linting", c.linting);
    if (c.modified.is_null()) issue().erase("modified_files");
    else issue()["modified_files"] = c.modified;
    run(zelpar::velquist());
    EXPECT_EQ(prints(), c.printed) << c.what;
    EXPECT_FALSE(exists("checks.log")) << c.what;
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(Velquist, TheCheckAndTheFixerDecideBeforeAnyModel) {
  // A passing first check: the fixer does not run.
  test_support::write_file(project / "src/a.py", "clean\n");
  // A fixer is configured, but the first check passes, so the fixer must not run; the marker file
  // proves it.
  lint("sh fix.sh");
  script_file("fix.sh", "touch fixed\n");
  run(zelpar::velquist());
  EXPECT_EQ(prints(), (std::vector<std::string>{kPass}));
  EXPECT_FALSE(exists("fixed"));

  // A fixer that exits 1 and a re-check that passes.
  test_support::write_file(project / "src/a.py", "dirty\n");
  // Trace: check (2nd run overall) fails, fix.sh cleans and exits 1, the re-check (3rd) passes;
  // the fixer's exit status does not matter, the re-check decides.
  script_file("fix.sh", "echo clean > src/a.py\nexit 1\n");
  run(zelpar::velquist());
  EXPECT_EQ(prints(), (std::vector<std::string>{kPass, kPass}));
  EXPECT_EQ(checks(), 3);

  // A check that cannot start.
  zelpar::get_project_state().project_root = project / "gone";
  run(zelpar::velquist());
  zelpar::get_project_state().project_root = project;
  EXPECT_EQ(prints().back(), plain("red", "\nLinting command failed or timed out."));
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(log_.has(spdlog::level::info, "==VELQUIST=="));
}

TEST_F(Velquist, ErrorsLeftAfterTheFixerGoToOneModelCall) {
  // The no-op fixer leaves the error in place, so check, fixer and re-check run before the one
  // model call.
  lint("sh noop_fix.sh");
  script(kLinter, {gemini_text("SUCCESS")});
  run(zelpar::velquist());
  EXPECT_EQ(prints(), (std::vector<std::string>{kPass}));
  EXPECT_EQ(checks(), 2);  // the model's word is the verdict: no check after it
  expect_golden("velquist_with_fix.txt", prompt_sent());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(tool_names(calls[0]),
            (std::vector<std::string>{"read_file", "ravostel", "norbilek", "uvlarn"}));
  EXPECT_EQ(calls[0].policy, zelpar::MCPAccessPolicy::READ_ONLY);
  EXPECT_EQ(calls[0].model, std::string(zelpar::ai::get_crundel(LlmPurpose::VELQUIST, std::nullopt,
                                                                LlmFamily::GEMINI)
                                            .front()
                                            .name()));

  // Without a fixer the model comes straight after the first check.
  stand.clear_requests();
  lint();
  script(kLinter, {gemini_text("SUCCESS")});
  run(zelpar::velquist());
  // One more check before the model: 2 + 1 = 3.
  EXPECT_EQ(checks(), 3);
  expect_golden("velquist_no_fix.txt", prompt_sent());
  // With no fixer its part of the prompt is empty, leaving the blank lines between the check line
  // and the list.
  EXPECT_NE(prompt_sent().find("  - Lint check: `sh check.sh`\n\n\n\nThe list below"),
            std::string::npos);
}

// Only an answer equal to SUCCESS passes. Any other answer is split at commas and each piece is
// printed after two spaces, the pieces joined by newlines; pieces keep their own blanks, so
// "src/a.py, src/b.py" prints "  src/a.py\n   src/b.py", and an empty reply prints two spaces
// alone.
TEST_F(Velquist, OnlyTheExactWordIsASuccessAndAnyOtherAnswerIsSplitAtCommas) {
  const std::string header = plain("red", "\nThe following files still have linting errors:");
  struct Case {
    Json reply;
    std::vector<std::string> printed;
  };
  const std::vector<Case> cases = {
      {gemini_text(" SUCCESS"), {header, plain("default", "   SUCCESS")}},
      {gemini_text("SUCCESS\n"), {header, plain("default", "  SUCCESS\n")}},
      {gemini_text("success"), {header, plain("default", "  success")}},
      {gemini_text("src/a.py, src/b.py"), {header, plain("default", "  src/a.py\n   src/b.py")}},
      {gemini_text("a.py,,b.py"), {header, plain("default", "  a.py\n  \n  b.py")}},
      {gemini_reply(Json::array()), {header, plain("default", "  ")}},
  };
  // No fixer: every case goes from the failing check straight to one model call.
  lint();
  for (const auto& c : cases) {
    clear_prints();
    script(kLinter, {c.reply});
    run(zelpar::velquist());
    EXPECT_EQ(prints(), c.printed) << c.reply.dump();
  }
}

}  // namespace
}  // namespace verification_test
