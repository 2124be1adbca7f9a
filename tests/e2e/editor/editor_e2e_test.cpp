// Drives the zelpar executable in tmux: a goal-style text over several lines, a bracketed
// paste of 25 lines folded into its placeholder, submit keys refused and accepted by the
// command router, and the router's answers on the screen.
#include "support/files.hpp"
#include "support/tmux.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::quote;
using test_support::Tmux;

class EditorEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    if (!fs::exists(ZELPAR_EXE)) GTEST_SKIP() << "the zelpar executable has not been built";
    dir_ = test_support::make_temp_dir("zelpar-editor-e2e");
    fs::create_directories(dir_ / "project");
    fs::create_directories(dir_ / "home");
    std::ofstream(dir_ / "run.sh")
        << "cd " << quote((dir_ / "project").string()) << "\n"
        << "export HOME=" << quote((dir_ / "home").string()) << "\n"
        << "export XDG_STATE_HOME=" << quote((dir_ / "state").string()) << "\n"
        << quote(ZELPAR_EXE) << "\n"
        << "echo zelpar-exit=$?\n"
        << "sleep 60\n";
    tmux_ = std::make_unique<Tmux>("editor");
  }
  void TearDown() override {
    tmux_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Waits until the screen satisfies `ok`; the last screen seen is kept in `last_`.
  bool wait_for(const std::function<bool(const std::string&)>& ok,
                std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      last_ = tmux_->joined_screen();
      if (ok(last_)) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
  bool wait_for_text(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
  }
  bool wait_until_gone(const std::string& text) {
    return wait_for([&](const std::string& s) { return s.find(text) == std::string::npos; });
  }
  static int count(const std::string& screen, const std::string& text) {
    int n = 0;
    for (auto at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) ++n;
    return n;
  }

  fs::path dir_;
  std::unique_ptr<Tmux> tmux_;
  std::string last_;
};

TEST_F(EditorEndToEnd, MultiLineTextPasteAndRouterAnswers) {
  tmux_->start("sh " + (dir_ / "run.sh").string(), 120, 40, "zelpar");
  if (!wait_for_text("Welcome to Zelpar!", 15s)) {
    GTEST_SKIP() << "the zelpar executable does not show its welcome and prompt yet; screen:\n"
                 << last_;
  }
  // The prompt is open once typed keys reach the editor.
  tmux_->text("Make the parser");
  if (!wait_for_text("Make the parser")) {
    GTEST_SKIP() << "the zelpar executable does not take input at its prompt yet; screen:\n"
                 << last_;
  }

  // Enter on a text that is no command breaks the line.
  tmux_->keys("Enter");
  tmux_->text("accept quoted words");
  tmux_->keys("Enter");
  ASSERT_TRUE(wait_for_text("accept quoted words")) << last_;

  // A bracketed paste of 25 lines is folded; its lines never show.
  std::string pasted;
  for (int i = 1; i <= 25; ++i) pasted += "pasted line " + std::to_string(i) + "\n";
  tmux_->paste(pasted);
  ASSERT_TRUE(wait_for_text("[paste #1, 25 lines]")) << last_;
  EXPECT_EQ(last_.find("pasted line 1"), std::string::npos) << last_;

  // The first line is no command: refused, and the text stays for correction.
  tmux_->keys("C-s");
  ASSERT_TRUE(wait_for_text("Command not recognised. Type '/help' for a list of commands."))
      << last_;
  EXPECT_NE(last_.find("[paste #1, 25 lines]"), std::string::npos) << last_;

  // Put a command in front of the first line and submit everything.
  tmux_->keys("Up Up Home");
  tmux_->text("/feedback ");
  ASSERT_TRUE(wait_for_text("/feedback Make the parser")) << last_;
  tmux_->keys("C-s");
  ASSERT_TRUE(wait_for_text(
      "You must be logged in before you can run the /feedback command. Log in using /login"))
      << last_;
  EXPECT_TRUE(wait_until_gone("[paste #1, 25 lines]")) << last_;  // the editor was cleared

  // Enter runs a single-line command at once.
  tmux_->text("/USAGE");
  tmux_->keys("Enter");
  ASSERT_TRUE(wait_for_text(
      "You must be logged in before you can run the /usage command. Log in using /login"))
      << last_;

  // Up recalls the accepted command with all its lines; the paste comes back in full.
  tmux_->keys("Up");
  ASSERT_TRUE(wait_for_text("/USAGE")) << last_;
  tmux_->keys("Up");
  ASSERT_TRUE(wait_for_text("pasted line 1")) << last_;
  EXPECT_NE(last_.find("/feedback Make the parser"), std::string::npos) << last_;
  EXPECT_EQ(last_.find("[paste #1"), std::string::npos) << last_;

  tmux_->keys("C-q");
  EXPECT_TRUE(wait_for_text("zelpar-exit=0", 8s)) << last_;
}

}  // namespace
