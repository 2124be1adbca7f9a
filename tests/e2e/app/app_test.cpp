// The real zelpar binary in tmux, in a temporary project with a temporary HOME and a
// deployment file of loopback addresses: the welcome, the settings file, Ctrl+R, Ctrl+Q with
// the terminal given back, and a usage error.
#include "support/e2e_deployment.hpp"
#include "support/files.hpp"
#include "support/tmux.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::join;
using test_support::quote;
using test_support::read_file;

class AppE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping happens before the temporary directory is made, so dir_ stays empty and TearDown
    // removes nothing.
    if (!test_support::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    dir_ = test_support::make_temp_dir("zelpar-app-e2e");
    home_ = dir_ / "home";
    project_ = dir_ / "project";
    fs::create_directories(home_);
    fs::create_directories(project_);
    // The deployment file sits in dir_, beside the project rather than inside it, and start passes
    // its path through ZELPAR_DEPLOYMENT.
    std::ofstream(dir_ / "deployment.json") << test_support::CLOSED_PORT_DEPLOYMENT;
  }
  void TearDown() override {
    // The tmux session is destroyed first, so the program and its shell stop before the directory
    // they run in is deleted.
    tmux_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs zelpar with `args` in the pane: terminal settings before and after, then its exit
  // status on screen.
  void start(const std::string& args, int width = 120, int height = 40) {
    // The script runs from project_, so "../before.txt" and "../after.txt" land in dir_, and tail
    // drops the first line of stty -a (speed and window size) so only the mode flags are compared;
    // env -i leaves the program only PATH, TERM, HOME and ZELPAR_DEPLOYMENT; `args` is pasted
    // unquoted, so several words split into several arguments; the echoed "zelpar-exit=N" is the
    // marker tests wait for, and sleep 60 keeps the pane open so the screen can still be read
    // after the program ends.
    std::ofstream(dir_ / "run.sh")
        << "cd " << quote(project_.string()) << "\n"
        << "stty -a | tail -n +2 > ../before.txt\n"
        << "env -i PATH=/usr/bin:/bin TERM=\"$TERM\" HOME=" << quote(home_.string())
        << " ZELPAR_DEPLOYMENT=" << quote((dir_ / "deployment.json").string()) << " "
        << quote(ZELPAR_EXE) << " " << args << "\n"
        << "echo zelpar-exit=$?\n"
        << "stty -a | tail -n +2 > ../after.txt\n"
        << "sleep 60\n";
    tmux_->start("sh " + (dir_ / "run.sh").string(), width, height);
  }

  // The welcome counts as drawn only once its last line is on screen: the first wait allows 10 s
  // for start-up, the second only 5 s because that line follows at once; rows gets the last
  // captured screen for failure messages.
  bool wait_for_welcome(std::vector<std::string>* rows) {
    return tmux_->wait_for_text("Suggested workflows:", 10, rows) &&
           tmux_->wait_for_text("launch a goal in the chat.", 5, rows);
  }

  fs::path dir_, home_, project_;
  std::unique_ptr<test_support::Tmux> tmux_ = std::make_unique<test_support::Tmux>();
};

TEST_F(AppE2E, FirstStartInAnUninitialisedProject) {
  start("");
  std::vector<std::string> rows;
  ASSERT_TRUE(wait_for_welcome(&rows)) << join(rows);
  // The working directory row uses fs::canonical, so the test expects the resolved path even when
  // the temporary directory is reached through a symbolic link.
  const std::vector<std::string> expected = {
      "",
      " Welcome to Zelpar! \U0001F918",
      " (Preview release: v0.1.0)",
      "",
      " Working directory: " + fs::canonical(project_).string(),
      "",
      " \U0001F446 Make sure the working directory above is the project root.",
      "",
      " New Features:",
      "   \u2022 Multiple large paste operations supported in text inputs.",
      "   \u2022 /epic to decompose an epic into smaller goals.",
      "   \u2022 /hurnolt to work on multiple goals defined in a file.",
      "   \u2022 Support for Gemini 3.8 Flash, GPT 6.1 and fast service tiers.",
      "   \u2022 MCP support for tools and resources.",
      "",
      " Steps to start Zelin'! \U0001F918",
      "",
      "   1. Log in using /login",
      "   2. Add funds to your account using /add-funds <amount>",
      "   3. Initialise Zelpar using /init",
      "",
      " Once ready, tell Zelpar your goal using /goal",
      "",
      " Chat with Zelpar about your codebase using /chat",
      "",
      " Enter /help for instructions.",
      "",
      " Suggested workflows:",
      "   \u2022 If you know what you want, e.g. a new feature, use /goal.",
      "   \u2022 If unsure, e.g. debugging, start in /chat to understand the issue, then ask the AI "
      "to launch a goal in the chat.",
  };
  // Both sides are joined into one text, so a mismatch prints the whole screen against the whole
  // expectation.
  EXPECT_EQ(join(rows), join(expected));

  // The user settings file: every default, for the owner alone.
  const fs::path settings = home_ / ".zelpar.json";
  // The exact text is checked: two-space indentation and no trailing line break.
  EXPECT_EQ(read_file(settings),
            "{\n  \"login\": {\n    \"auto\": true\n  },\n  \"balance\": {\n    \"auto_charge\": "
            "true,\n    \"charge_amount\": 10,\n    \"trigger_balance\": 2,\n    "
            "\"charge_cooldown\": 3600\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  // Masking with 07777 keeps the permission bits plus setuid, setgid and sticky, so 0600 means
  // read and write for the owner and nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(AppE2E, CtrlRResetsAndCtrlQQuitsGivingTheTerminalBack) {
  start("");
  std::vector<std::string> rows;
  ASSERT_TRUE(wait_for_welcome(&rows)) << join(rows);

  tmux_->keys("C-r");
  EXPECT_TRUE(tmux_->wait_for_text(" Zelpar has been reset, enter a command to continue.", 5, &rows))
      << join(rows);
  // The line is submitted with Ctrl+S rather than Enter.
  tmux_->text("/nothing");
  tmux_->keys("C-s");
  EXPECT_TRUE(
      tmux_->wait_for_text(" Command not recognised. Type '/help' for a list of commands.", 5, &rows))
      << join(rows);

  // The clock starts just before Ctrl+Q: the wait below allows 6 s, so a slow shutdown still
  // reaches the stricter 5 s check and fails there.
  const auto sent = std::chrono::steady_clock::now();
  tmux_->keys("C-q");
  ASSERT_TRUE(tmux_->wait_for_text("zelpar-exit=0", 6, &rows)) << join(rows);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  EXPECT_LT(took, 5.0);
  // In tmux's format, alternate_on 0 means the main screen is back and cursor_flag 1 means the
  // cursor is visible.
  EXPECT_EQ(tmux_->display("#{alternate_on} #{cursor_flag}"), "0 1");
  // The shell's own lines are back on the main screen.
  EXPECT_TRUE(tmux_->wait_for_text("zelpar-exit=0", 1, &rows));
  std::string before, after;
  // Polls up to 100 × 50 ms = 5 s; after.txt is written by the script after the exit marker is
  // echoed, so it can lag behind the screen.
  for (int i = 0; i < 100 && (before.empty() || after.empty()); ++i) {
    before = read_file(dir_ / "before.txt");
    after = read_file(dir_ / "after.txt");
    if (after.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(after, before);  // raw mode undone
}

// An unattended run with nobody signed in (no saved login): standard error is the terminal the
// display draws on, so its line (which begins with a line break) is written once the terminal
// is back, and the exit status is 1.
TEST_F(AppE2E, AGoalRunWithoutASignInSaysSoOnceTheTerminalIsBack) {
  // The relative name g.md resolves because the script changes into the project first.
  std::ofstream(project_ / "g.md") << "# A goal\n";
  start("--goal-file g.md --exit-after-goal");
  std::vector<std::string> rows;
  // Only the "zelpar-exit=" prefix is awaited, so a wrong exit status still reaches the full
  // comparison below and shows there.
  ASSERT_TRUE(tmux_->wait_for_text("zelpar-exit=", 10, &rows)) << join(rows);
  // The empty first row is the line break the message starts with.
  EXPECT_EQ(join(rows), join({"", "Automatic login failed; aborting CLI goal: g.md", "zelpar-exit=1"}));
  EXPECT_EQ(tmux_->display("#{alternate_on} #{cursor_flag}"), "0 1");
}

// kill -TSTP: the shell gets a normal terminal while zelpar is stopped; kill -CONT: zelpar
// takes it over again, draws its log and editor anew and reads keys raw.
TEST_F(AppE2E, SuspendAndContinueGiveTheTerminalBackAndTakeItAgain) {
  start("");
  std::vector<std::string> rows;
  ASSERT_TRUE(wait_for_welcome(&rows)) << join(rows);
  tmux_->text("draft text");
  ASSERT_TRUE(tmux_->wait_for_text("draft text", 5, &rows)) << join(rows);

  // zelpar is the child of the pane's shell.
  const std::string shell_pid = tmux_->display("#{pane_pid}");
  std::string zelpar_pid;
  for (int i = 0; i < 50 && zelpar_pid.empty(); ++i) {
    // The kernel's children file for the shell's main thread lists child pids separated by spaces;
    // the first one is read, retrying up to 50 × 50 ms while the list is still empty.
    std::istringstream in(read_file("/proc/" + shell_pid + "/task/" + shell_pid + "/children"));
    in >> zelpar_pid;
    if (zelpar_pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(zelpar_pid.empty());
  // The pane's tty is kept so its modes can be read with stty -F while zelpar is stopped.
  const std::string tty = tmux_->display("#{pane_tty}");

  // shell returns the command's output, so an empty string means kill printed no error.
  ASSERT_EQ(test_support::shell("kill -TSTP " + zelpar_pid), "");
  bool normal = false;
  for (int i = 0; i < 100 && !normal; ++i) {
    normal = tmux_->display("#{alternate_on} #{cursor_flag}") == "0 1";
    if (!normal) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(normal);
  std::string state;
  for (int i = 0; i < 100 && state != "T"; ++i) {
    const std::string stat = read_file("/proc/" + zelpar_pid + "/stat");
    // The state letter follows the command name in parentheses, and rfind of ") " skips any
    // parentheses or spaces inside that name; "T" means stopped.
    const auto close = stat.rfind(") ");
    state = close == std::string::npos ? "" : stat.substr(close + 2, 1);
    if (state != "T") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(state, "T");  // stopped
  const std::string modes = test_support::shell("stty -a -F " + tty);
  // The spaces around " echo " and " icanon " exclude "-echo" and "echoe", so these checks pass
  // only when echo and canonical input are switched on.
  EXPECT_NE(modes.find(" echo "), std::string::npos) << modes;
  EXPECT_NE(modes.find(" icanon "), std::string::npos) << modes;

  ASSERT_EQ(test_support::shell("kill -CONT " + zelpar_pid), "");
  ASSERT_TRUE(tmux_->wait_for_text("Suggested workflows:", 5, &rows)) << join(rows);
  EXPECT_TRUE(tmux_->wait_for_text("draft text", 5, &rows)) << join(rows);
  EXPECT_EQ(tmux_->display("#{alternate_on}"), "1");
  // Text appended to the same line shows that keys are read again and that the editor kept its
  // contents across the stop.
  tmux_->text(" and more");
  EXPECT_TRUE(tmux_->wait_for_text("draft text and more", 5, &rows)) << join(rows);
  tmux_->keys("C-q");
  ASSERT_TRUE(tmux_->wait_for_text("zelpar-exit=0", 6, &rows)) << join(rows);
  EXPECT_EQ(tmux_->display("#{alternate_on} #{cursor_flag}"), "0 1");
}

TEST_F(AppE2E, ABadDirectiveFlagIsAUsageError) {
  start("--thinking=high");
  std::vector<std::string> rows;
  ASSERT_TRUE(tmux_->wait_for_text("zelpar-exit=", 10, &rows)) << join(rows);
  EXPECT_EQ(join(rows),
            join({"usage: zelpar [-h] [--goal-file PATH] [--exit-after-goal] [--no-index] [--usage "
                  "PATH]",
                  "              [--DIRECTIVE[=VALUE] ...]",
                  "zelpar: error: Invalid --thinking value: high (expected: more|fast|default)",
                  "zelpar-exit=2"}));
  // A usage error ends the program before the settings file is written, unlike a normal start,
  // which creates it.
  EXPECT_FALSE(fs::exists(home_ / ".zelpar.json"));
}

}  // namespace
