// A goal's steps after the code, end to end: the real binary in tmux against the stand-in
// program, in a git repository made with `git init -b main`. Testing, linting, building and the
// automatic commit are configured in ".zelparrc": the tests fail until the scripted model
// repairs the test file, lint passes, the build fails once and the model reports it fixed, and
// the goal is committed. Then "/goal continue" sends the saved context to the condensing model.
#include "support.hpp"

namespace goal_e2e {
namespace {

// These texts are passed as the last argument of the script entries below, next to the support
// header's own markers; kDusperin is also searched for in the received payloads to find the
// condensing request.
const char* const kJorvenk = "Extract the list of failing test files from the provided test output";
const char* const kSklodder = "==ZEL==SKLODDER_INSTRUCTIONS==PAR==";
const char* const kLorvish = "You are a build assistant with access to filesystem tools.";
const char* const kTitle = "Here is the goal to summarize:";
const char* const kDusperin = "# Previous Task Details";
// Both the end of the first goal and the anchor above the prompt that "/goal continue" opens.
const char* const kDone = "Task completed! Zel on! 🤘";

// One entry of a "deltas" answer; deleted stays false, so the file is reported as kept.
Json delta(const std::string& path, const std::string& explanation) {
  return {{"filepath", path}, {"explanation", explanation}, {"deleted", false}};
}

// Whether some text value of `value`, at any depth, holds `needle`.
bool holds_text(const Json& value, const std::string& needle) {
  // Strings are searched directly; arrays and objects are walked over their values, so {"a": [1,
  // "xyz"]} holds "y"; numbers, booleans and null never match.
  if (value.is_string()) return value.get<std::string>().find(needle) != std::string::npos;
  if (value.is_structured())
    for (const auto& v : value) if (holds_text(v, needle)) return true;
  return false;
}

class AfterCodeE2E : public GoalE2E {
 protected:
  void SetUp() override {
    GoalE2E::SetUp();
    // A skipped base set-up has no home to write into, so nothing more is done.
    if (IsSkipped()) return;
    // Gives git run with this home a name and email, which the start commit and the automatic
    // commit need.
    write_file(home_ / ".gitconfig", "[user]\n\tname = E2E Tester\n\temail = e2e@example.com\n");
  }
  std::string git(const std::string& args) const {
    // Standard error is merged in, so a git failure shows up in the compared text; the output
    // keeps its trailing newline, hence "1\n" below.
    return test_support::shell("git -C " + test_support::quote(project_.string()) + " " + args + " 2>&1");
  }
};

TEST_F(AfterCodeE2E, TestsRepairedLintBuildCommitThenContinue) {
  // The marker lives in dir_, outside the project, so it never lands in the goal's commit.
  const std::string built_once = (dir_ / "built-once").string();
  write_file(project_ / "src/greet.py", "def greet():\n    return 'Hello'\n");
  // The test script passes only once this file contains "fixed", which the kSklodder write_file
  // call supplies.
  write_file(project_ / "tests/test_greet.py", "BROKEN\n");
  write_file(project_ / "run_tests.sh",
             "if grep -q fixed tests/test_greet.py; then echo '1 passed'; exit 0; fi\n"
             "echo 'FAILED tests/test_greet.py::test_greet'; exit 1\n");
  write_file(project_ / "lint.sh", "echo 'lint clean'\n");
  // The first build touches the marker and fails; the second sees it and succeeds, so the build
  // fails exactly once.
  write_file(project_ / "build.sh", "if [ -f " + test_support::quote(built_once) +
                                        " ]; then echo 'build ok'; exit 0; fi\n"
                                        "touch " + test_support::quote(built_once) +
                                        "; echo 'error: build failed'; exit 1\n");
  // The empty lint fix command leaves only the check, which always passes.
  write_file(project_ / ".zelparrc",
             Json{{"ignore_files", {".gitignore"}},
                  {"testing", {{"enabled", true}, {"command", "sh run_tests.sh"}}},
                  {"linting", {{"enabled", true}, {"check", "sh lint.sh"}, {"fix", ""}}},
                  {"building", {{"enabled", true}, {"command", "sh build.sh"}}},
                  {"auto_commit", true}}
                 .dump(2));
  // Keeps .zelpar/ out of git, so the commit checked below holds src/farewell.py alone.
  write_file(project_ / ".gitignore", ".zelpar/\n");
  test_support::shell("cd " + test_support::quote(project_.string()) +
                      " && git init -q -b main && git add -A && git commit -q -m start 2>&1");
  // One commit before the goal, so a count of two afterwards means exactly one commit was added.
  ASSERT_EQ(git("rev-list --count HEAD"), "1\n");

  const Json proposal = {{"text", "1. Add `farewell` in src/farewell.py."},
                         {"dev_time", 1},
                         {"modify_files", {"src/farewell.py"}},
                         {"context_files", {"src/greet.py"}},
                         {"abrunks", Json::array()}};
  // The write_file call and the deltas answer are the code stage; the kJorvenk answer names the
  // failing file, kSklodder repairs it and returns the re-run command, kLorvish reports the build
  // fixed, and kTitle and kDusperin serve the commit title and the condensing request.
  const std::vector<Json> script = {
      matching(openai_marquelin({{"files", {"src/greet.py"}}}), kObrantis, 4),
      matching(openai_marquelin(proposal), kDolvrim, 2),
      call("c1", "write_file",
           {{"filepath", "src/farewell.py"}, {"contents", "def farewell():\n    return 'Goodbye'\n"}},
           kPendrall),
      answer({{"deltas", {delta("src/farewell.py", "Added the farewell function.")}}}, kPendrall),
      // The failing test file, then its repair and the command that re-runs it.
      answer({{"test_files",
               {{{"filepath", "tests/test_greet.py"}, {"why_failed", "- test_greet: the file is broken"}}}}},
             kJorvenk),
      call("c2", "write_file", {{"filepath", "tests/test_greet.py"}, {"contents", "fixed\n"}}, kSklodder),
      text("sh run_tests.sh", kSklodder, 1),
      // The build's repair.
      text("SUCCESS", kLorvish, 1),
      text("Add a farewell function", kTitle, 1),
      text("The farewell function was added to src/farewell.py.", kDusperin, 1)};
  test_support::E2EOptions o = with_script(script);
  o.zelpar_args = "--no-index";
  o.width = 200;
  o.height = 200;
  start_signed_in(o);

  enter_goal({"Add a farewell function #no-clarify"});
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(wait_below("Do you accept the proposal?", "Ctrl+R to reset.", 60)) << join(rows_);
  tmux_->keys("y");
  // The longer wait covers the tests, lint and the build that run after the code.
  ASSERT_TRUE(wait_for_text(kDone, 120)) << join(rows_);
  ASSERT_TRUE(wait_for_prompt()) << join(rows_);

  // Tests: failing, repaired, passed.
  EXPECT_TRUE(screen_has("Saved goal context to .zelpar/prev_goal_context.md")) << join(rows_);
  EXPECT_TRUE(screen_has("The following files have failing tests:")) << join(rows_);
  EXPECT_TRUE(screen_has("tests/test_greet.py: PASSED")) << join(rows_);
  EXPECT_EQ(read_file(project_ / "tests/test_greet.py"), "fixed\n");
  // Lint, the build, the commit.
  EXPECT_TRUE(screen_has("Linting checks have passed!")) << join(rows_);
  EXPECT_TRUE(screen_has("Build succeeded!")) << join(rows_);
  EXPECT_TRUE(fs::exists(built_once));
  EXPECT_TRUE(screen_has("Changes committed to branch 'main'.")) << join(rows_);
  EXPECT_FALSE(screen_has("Failed to complete goal.")) << join(rows_);
  EXPECT_EQ(git("rev-list --count HEAD"), "2\n");
  // The title comes from the kTitle reply and each file line from its delta's explanation.
  EXPECT_EQ(git("log -1 --format=%B"),
            "Add a farewell function\n\nModified files:\n  - src/farewell.py\n    Added the farewell function.\n");
  EXPECT_EQ(git("show --name-status --format= HEAD"), "A\tsrc/farewell.py\n");
  const std::string context = read_file(project_ / ".zelpar" / "prev_goal_context.md");
  // No earlier goal ran, so the previous context reads "(Not provided)".
  EXPECT_EQ(context,
            "## Goal\n\nAdd a farewell function\n\n"
            "## Implementation Plan\n\n1. Add `farewell` in src/farewell.py.\n\n"
            "## Code changes\n\n- src/farewell.py\nAdded the farewell function.\n\n"
            "## Previous Goal Context\n\n(Not provided)");

  // "/goal continue": the condensing request quotes the saved context whole.
  tmux_->text("/goal continue");
  tmux_->keys("Enter");
  ASSERT_TRUE(wait_below(kDone, "Please enter your goal.", 20)) << join(rows_);
  tmux_->text("Add a second farewell #no-clarify");
  ASSERT_TRUE(wait_for_text("Add a second farewell #no-clarify", 10)) << join(rows_);
  tmux_->keys("C-s");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Each call rescans every request received so far and returns the first matching payload.
  auto condensing = [&]() -> std::optional<Json> {
    for (const auto& r : received())
      if (r.value("endpoint", "") == "rendolf" && holds_text(r["payload"], kDusperin)) return r["payload"];
    return std::nullopt;
  };
  // Polls for up to 60 seconds; the request is looked up once more afterwards so the assertion
  // sees the final state.
  while (!condensing() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto request = condensing();
  ASSERT_TRUE(request) << stand_in_requests();
  // The saved context must appear whole, fenced as a markdown block, exactly as read from disk
  // above.
  EXPECT_TRUE(holds_text(*request, "```markdown\n" + context + "\n```")) << request->dump(2);
  // The second goal waits for its proposal review: leave it.
  ASSERT_TRUE(wait_below("Add a second farewell", "Do you accept the proposal?", 60)) << join(rows_);
  // Ctrl+R leaves the second goal at its review, so no further replies are needed before quitting.
  tmux_->keys("C-r");
  ASSERT_TRUE(wait_for_prompt()) << join(rows_);
  quit();
  EXPECT_EQ(exit_status(), 0);
}

}  // namespace
}  // namespace goal_e2e
