// Unattended goal runs end to end: the real binary in tmux against the stand-in program, with
// the saved login, standard error to a file and the exit status recorded. A goal that succeeds
// (0), one that fails (1), a missing goal file (1), no saved login (1), and without
// --exit-after-goal the prompt back for an interactive goal that no longer has the command
// line's directives.
#include "e2e/goal/support.hpp"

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
  const std::string err = stderr_text();
  EXPECT_EQ(err.rfind("Error: failed to read goal file goal.md: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(UnattendedE2E, NoSavedLoginExits1) {
  fs::remove(home_ / ".zelpar.json");
  write_file(project_ / "goal.md", "Change the greeting #full-auto\n");
  const auto status = run(quiet_goal_replies(), "--exit-after-goal", 30);
  ASSERT_TRUE(status.has_value()) << screen_text();
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(stderr_text(), "\nAutomatic login failed; aborting CLI goal: goal.md\n");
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
