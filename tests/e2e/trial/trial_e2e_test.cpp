// The local trial as a newcomer runs it: `bash scripts/try` in tmux on the built tree, its
// printed goal and chat question typed as printed, the goal run through its question and plan
// to its commit in the trial project, the chat answered, and after Ctrl+Q the stand-in gone
// and the trial project named.
#include "e2e/goal/support.hpp"

namespace goal_e2e {
namespace {

using test_support::quote;
using test_support::shell;

// What follows `lead` on its row, or the next row when nothing does, trimmed.
std::string after(const std::vector<std::string>& rows, const std::string& lead) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto at = rows[i].find(lead);
    if (at == std::string::npos) continue;
    std::string rest = rows[i].substr(at + lead.size());
    if (rest.find_first_not_of(' ') == std::string::npos && i + 1 < rows.size()) rest = rows[i + 1];
    const auto first = rest.find_first_not_of(' ');
    return first == std::string::npos ? "" : test_support::rstrip(rest.substr(first));
  }
  return "";
}

// The command lines of running processes that hold `text`.
std::vector<std::string> processes_holding(const std::string& text) {
  std::vector<std::string> found;
  for (const auto& [pid, args] : test_support::process_arguments()) {
    std::string cmdline;
    for (const auto& arg : args) cmdline += arg + " ";
    if (cmdline.find(text) != std::string::npos && !test_support::process_gone(pid)) found.push_back(cmdline);
  }
  return found;
}

class TrialE2E : public GoalE2E {
 protected:
  // `bash scripts/try` in a new pane, with the temporary folders under this test's folder; its
  // exit status goes where exit_status() reads it.
  void start_trial() {
    std::ostringstream script;
    script << "cd " << quote(dir_.string()) << "\n"
           << "env -u http_proxy -u https_proxy -u all_proxy TMPDIR=" << quote(dir_.string()) << " bash "
           << quote(std::string(ZELPAR_SOURCE_DIR) + "/scripts/try") << "\n"
           << "echo $? > " << quote((dir_ / "status.tmp").string()) << "\n"
           << "mv " << quote((dir_ / "status.tmp").string()) << " " << quote(status_path().string()) << "\n"
           << "sleep 60\n";
    const fs::path run = dir_ / "trial.sh";
    std::ofstream(run) << script.str();
    tmux_ = std::make_unique<test_support::Tmux>("trial");
    tmux_->start("sh " + quote(run.string()), 120, 200);
  }
  std::string git(const std::string& args) const {
    return shell("git -C " + quote(trial_project_.string()) + " " + args + " 2>&1");
  }
  // The sign-in from the saved login has asked its last question (the account's look-up after
  // its set-up): the prompt opens when that answer is in.
  bool wait_for_sign_in(double seconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
      bool set_up = false;
      for (const auto& r : received()) {
        if (r.value("endpoint", "") == "ensure_user_account") set_up = true;
        if (set_up && r.value("endpoint", "") == "lookup") return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  fs::path trial_project_;
};

TEST_F(TrialE2E, TheSuggestedGoalRunsToItsCommitAndTheStandInGoesWithZelpar) {
  // The script builds and runs the default preset's tree: from another tree this test would
  // build that one first.
  if (fs::path(ZELPAR_EXE) != fs::path(ZELPAR_SOURCE_DIR) / "build" / "default" / "zelpar")
    GTEST_SKIP() << "scripts/try runs the default preset's build, not " << ZELPAR_EXE;
  start_trial();
  // The build has nothing to do here, but the installer and the configure step still run.
  ASSERT_TRUE(wait_for_text("Press Enter to start Zelpar.", 180)) << join(rows_);
  // Read as lines, not rows: a long temporary folder may wrap.
  const std::vector<std::string> intro = test_support::split_lines(tmux_->joined_screen());
  const std::string goal = after(intro, "then this goal and Ctrl+S:");
  const std::string question = after(intro, "then this question and Ctrl+S:");
  trial_project_ = after(intro, "a copy of examples/trial-project in");
  const std::string address = after(intro, "The operator stand-in serves on http://127.0.0.1:");
  ASSERT_FALSE(goal.empty()) << join(rows_);
  ASSERT_FALSE(question.empty()) << join(rows_);
  // The trial's folders are under this test's, and the log tail of a failure is the trial's.
  ASSERT_EQ(trial_project_.filename(), "project") << join(rows_);
  ASSERT_EQ(trial_project_.parent_path().parent_path(), dir_) << join(rows_);
  home_ = trial_project_.parent_path() / "home";
  stand_in_port_ = std::atoi(address.c_str());
  ASSERT_GT(stand_in_port_, 0) << join(rows_);
  EXPECT_EQ(git("rev-list --count HEAD"), "1\n");

  tmux_->keys("Enter");
  ASSERT_TRUE(wait_for_text("Suggested workflows:", 30)) << join(rows_);
  ASSERT_TRUE(wait_for_sign_in(30)) << stand_in_requests();
  ASSERT_TRUE(wait_for_prompt(30)) << join(rows_);
  EXPECT_FALSE(screen_has("Automatic login failed")) << join(rows_);

  enter_goal({goal});
  if (HasFatalFailure()) return;
  // The index of the trial project, then one question and the catch-all, then the plan.
  ASSERT_TRUE(wait_for_text("Q1: ", 90)) << join(rows_);
  EXPECT_TRUE(screen_has("Analysed: temperature.py")) << join(rows_);
  EXPECT_FALSE(screen_has(".git/")) << join(rows_);
  ASSERT_TRUE(wait_below("Q1: ", "Enter your answer (Ctrl+S/Ctrl+Enter to submit)", 30)) << join(rows_);
  tmux_->text("Yes");
  ASSERT_TRUE(wait_for_text("Yes", 10)) << join(rows_);
  tmux_->keys("C-s");
  ASSERT_TRUE(wait_below("Q2: Is there anything else you'd like to add?", "Enter your answer", 30)) << join(rows_);
  tmux_->keys("C-s");
  ASSERT_TRUE(wait_below("Here's the proposed implementation:", "Ctrl+R to reset.", 60)) << join(rows_);
  EXPECT_TRUE(screen_has("A1: Yes")) << join(rows_);
  tmux_->keys("y");

  // The code, its explanations, the tests passing, the commit.
  ASSERT_TRUE(wait_for_text("Task completed! Zel on! 🤘", 120)) << join(rows_);
  ASSERT_TRUE(wait_for_prompt()) << join(rows_);
  for (const char* line : {"Explanation of code changes:", "Added fahrenheit_to_celsius",
                           "Related tests have passed!", "Changes committed to branch 'main'."})
    EXPECT_TRUE(screen_has(line)) << line << "\n" << join(rows_);
  EXPECT_FALSE(screen_has("Failed to complete goal.")) << join(rows_);
  EXPECT_EQ(git("rev-list --count HEAD"), "2\n");
  EXPECT_EQ(git("log -1 --format=%s"), "Add fahrenheit_to_celsius\n");
  EXPECT_EQ(git("show --name-only --format= HEAD"), "README.md\ntemperature.py\n");
  EXPECT_EQ(git("status --porcelain"), "");
  EXPECT_EQ(shell("cd " + quote(trial_project_.string()) + " && python3 -m unittest -q >/dev/null 2>&1; echo $?"),
            "0\n");

  // The chat question.
  tmux_->text("/chat");
  tmux_->keys("Enter");
  ASSERT_TRUE(wait_for_text("Enter your chat message here", 30)) << join(rows_);
  tmux_->text(question);
  ASSERT_TRUE(wait_below("How can I help?", question, 10)) << join(rows_);
  tmux_->keys("C-s");
  ASSERT_TRUE(wait_for_text("distance.py converts between kilometres and miles", 60)) << join(rows_);
  ASSERT_TRUE(wait_below("distance.py converts", "Enter your chat message here", 30)) << join(rows_);
  tmux_->text("/end");
  tmux_->keys("Enter");
  ASSERT_TRUE(wait_for_text("Chat session ended.", 10)) << join(rows_);

  // Ctrl+Q: Zelpar closes, the script stops the stand-in and names the trial project.
  const std::string trial = trial_project_.parent_path().string();
  EXPECT_FALSE(processes_holding(trial).empty());
  quit();
  EXPECT_EQ(exit_status(), 0);
  ASSERT_TRUE(tmux_->wait_for(
      [&](const std::vector<std::string>&) {
        return tmux_->joined_screen().find("The trial project is in " + trial_project_.string()) != std::string::npos;
      },
      10, &rows_))
      << join(rows_);
  EXPECT_THAT(processes_holding(trial), ::testing::IsEmpty());
}

}  // namespace
}  // namespace goal_e2e
