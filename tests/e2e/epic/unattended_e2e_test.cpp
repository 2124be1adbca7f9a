// Unattended goal runs end to end: the real binary in tmux against the stand-in program, with
// the saved login, standard error to a file and the exit status recorded. A goal that succeeds
// (0), one that fails (1), a missing goal file (1), no saved login (1), a goal stopped at a
// prompt by Ctrl+Q or by SIGTERM (1), and without --exit-after-goal the prompt back for an
// interactive goal that no longer has the command line's directives.
#include "e2e/goal/support.hpp"

#include <signal.h>

namespace goal_e2e {
namespace {

// A stage's structured answer for up to `count` requests.
Json rule(Json record, const char* marker, int count = 20) {
  return matching(openai_marquelin(std::move(record)), marker, count);
}

// The replies of a goal without questions that writes nothing.
std::vector<Json> quiet_goal_replies() {
  return {rule({{"files", {"src/app.py"}}}, kObrantis),
          rule({{"text", "1. Change the greeting."},
                {"dev_time", 2},
                {"modify_files", {"src/app.py"}},
                {"context_files", Json::array()},
                {"abrunks", Json::array()}},
               kDolvrim),
          rule({{"tasks", Json::array()}}, kNistrel),
          rule({{"deltas", Json::array()}}, kPendrall)};
}

// The zelpar process running in `project` (its working folder), or -1.
pid_t zelpar_in(const fs::path& project) {
  std::error_code ec;
  const fs::path exe = fs::canonical(ZELPAR_EXE, ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code e1, e2;
    if (fs::read_symlink(entry.path() / "exe", e1) == exe && fs::read_symlink(entry.path() / "cwd", e2) == project)
      return static_cast<pid_t>(std::stoi(name));
  }
  return -1;
}

class UnattendedE2E : public GoalE2E {
 protected:
  void SetUp() override {
    GoalE2E::SetUp();
    if (IsSkipped()) return;
    git_project({{".zelparrc", "{}\n"}, {"src/app.py", "print('hi')\n"}});
  }
  // zelpar started on `goal.md` with `args`, waiting at most `seconds` for its exit status.
  std::optional<int> run(const std::vector<Json>& replies, const std::string& args, double seconds = 90) {
    test_support::E2EOptions o = with_script(replies);
    o.zelpar_args = "--no-index --goal-file goal.md " + args;
    start(o);
    return exit_status(seconds);
  }
};

TEST_F(UnattendedE2E, AGoalThatSucceedsExits0) {
  write_file(project_ / "goal.md", "Change the greeting #full-auto\n");
  const auto status = run(quiet_goal_replies(), "--exit-after-goal");
  ASSERT_TRUE(status.has_value()) << screen_text();
  EXPECT_EQ(*status, 0) << stderr_text();
  EXPECT_EQ(stderr_text(), "CLI goal completed successfully.\n");
}

TEST_F(UnattendedE2E, AGoalThatFailsExits1) {
  write_file(project_ / "goal.md", "Change the greeting #full-auto\n");
  const Json failing = {{"match", kObrantis}, {"status", 500}, {"count", 50}, {"reply", {{"error", "busy"}}}};
  const auto status = run({failing}, "--exit-after-goal", 180);
  ASSERT_TRUE(status.has_value()) << screen_text();
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(stderr_text(), "CLI goal failed.\n");
}

TEST_F(UnattendedE2E, AMissingGoalFileExits1) {
  const auto status = run({}, "--exit-after-goal", 30);
  ASSERT_TRUE(status.has_value()) << screen_text();
  EXPECT_EQ(*status, 1);
  // The system's message alone.
  EXPECT_EQ(stderr_text(), "Error: failed to read goal file goal.md: No such file or directory\n");
}

TEST_F(UnattendedE2E, NoSavedLoginExits1) {
  fs::remove(home_ / ".zelpar.json");
  write_file(project_ / "goal.md", "Change the greeting #full-auto\n");
  const auto status = run(quiet_goal_replies(), "--exit-after-goal", 30);
  ASSERT_TRUE(status.has_value()) << screen_text();
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(stderr_text(), "\nAutomatic login failed; aborting CLI goal: goal.md\n");
}

// A goal that never ended is no success, whoever closed the program: the developer (Ctrl+Q) or
// a CI runner's SIGTERM, here at a clarifying question.
TEST_F(UnattendedE2E, AGoalStoppedAtAPromptExits1) {
  struct Case {
    const char* name;
    const char* line;
  };
  for (const Case& c : {Case{"Ctrl+Q", "CLI goal cancelled by user.\n"}, Case{"SIGTERM", "CLI goal stopped.\n"}}) {
    SCOPED_TRACE(c.name);
    write_file(project_ / "goal.md", "Change the greeting\n");
    std::vector<Json> replies = quiet_goal_replies();
    replies.push_back(rule({{"questions", {"Which greeting should it be?"}}}, kTembrosk));
    test_support::E2EOptions o = with_script(replies);
    o.zelpar_args = "--no-index --goal-file goal.md --exit-after-goal";
    start(o);
    ASSERT_TRUE(wait_for_text("Q1: Which greeting should it be?", 60)) << join(rows_);
    ASSERT_TRUE(wait_for_text("Enter your answer (Ctrl+S/Ctrl+Enter to submit)", 20)) << join(rows_);
    if (std::string(c.name) == "SIGTERM") {
      const pid_t pid = zelpar_in(project_);
      ASSERT_GT(pid, 0);
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
    } else {
      tmux_->keys("C-q");
    }
    const auto status = exit_status(15);
    ASSERT_TRUE(status.has_value()) << screen_text();
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(stderr_text(), c.line);
    stop_stand_in();  // the next case's script starts afresh
  }
}

// The command line's --full-auto is this goal's alone: a "/goal" typed afterwards asks its
// clarifying questions.
TEST_F(UnattendedE2E, WithoutExitTheNextGoalIsInteractive) {
  write_file(project_ / "goal.md", "Change the greeting\n");
  std::vector<Json> replies = quiet_goal_replies();
  replies.push_back(rule({{"questions", {"Which page should the form go on?"}}}, kTembrosk));
  test_support::E2EOptions o = with_script(replies);
  o.zelpar_args = "--no-index --goal-file goal.md --full-auto";
  o.height = 60;
  start(o);
  ASSERT_TRUE(wait_for_text("Task completed! Zel on!", 90)) << join(rows_);
  ASSERT_TRUE(wait_for_prompt(30)) << join(rows_);
  EXPECT_TRUE(screen_has("Applied CLI directives: --full-auto")) << join(rows_);
  enter_goal({"Add a form"});
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(wait_for_text("Q1: Which page should the form go on?", 60)) << join(rows_);
  EXPECT_FALSE(exit_status().has_value());
  quit();
  EXPECT_EQ(stderr_text(), "");
  EXPECT_EQ(exit_status(), 0);
}

}  // namespace
}  // namespace goal_e2e
