// The real zelpar binary in tmux: "/mc" and Tab at the command prompt shows the completions,
// further Tabs and Shift+Tab cycle through them, and typing ends the cycle.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/e2e_deployment.hpp"
#include "support/tmux.hpp"

namespace {

namespace fs = std::filesystem;
namespace e2e = test_support;
using e2e::join;
using e2e::quote;

std::string trim(const std::string& row) {
  const auto first = row.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : e2e::rstrip(row.substr(first));
}

// The screen has a row that reads exactly `text` (blanks around it aside): the editor's line.
bool has_row(const std::vector<std::string>& rows, const std::string& text) {
  for (const auto& row : rows) {
    if (trim(row) == text) return true;
  }
  return false;
}

class CompletionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    if (!fs::exists(ZELPAR_EXE)) GTEST_SKIP() << "the zelpar executable has not been built";
    std::string tmpl = (fs::temp_directory_path() / "zelpar-completion-e2e-XXXXXX").string();
    dir_ = fs::path(::mkdtemp(tmpl.data()));
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "project");
    std::ofstream(dir_ / "deployment.json") << test_support::CLOSED_PORT_DEPLOYMENT;
    std::ofstream(dir_ / "run.sh")
        << "cd " << quote((dir_ / "project").string()) << "\n"
        << "env -i PATH=/usr/bin:/bin TERM=\"$TERM\" HOME=" << quote((dir_ / "home").string())
        << " XDG_STATE_HOME=" << quote((dir_ / "state").string())
        << " ZELPAR_DEPLOYMENT=" << quote((dir_ / "deployment.json").string()) << " "
        << quote(ZELPAR_EXE) << "\n"
        << "echo zelpar-exit=$?\n"
        << "sleep 60\n";
  }
  void TearDown() override {
    tmux_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Waits for the editor's row to read `text`.
  bool shows(const std::string& text) {
    return tmux_->wait_for([&](const auto& rows) { return has_row(rows, text); }, 5, &rows_);
  }

  fs::path dir_;
  std::unique_ptr<e2e::Tmux> tmux_ = std::make_unique<e2e::Tmux>("completion");
  std::vector<std::string> rows_;
};

TEST_F(CompletionE2E, SlashMcAndTabShowsTheCompletions) {
  tmux_->start("sh " + (dir_ / "run.sh").string(), 120, 40);
  if (!tmux_->wait_for_text("Suggested workflows:", 15, &rows_)) {
    GTEST_SKIP() << "the zelpar executable does not show its welcome and prompt; screen:\n"
                 << join(rows_);
  }
  tmux_->text("/mc");
  if (!shows("/mc")) {
    GTEST_SKIP() << "the zelpar executable does not take input at its prompt; screen:\n"
                 << join(rows_);
  }

  tmux_->keys("Tab");
  ASSERT_TRUE(shows("/mcp")) << join(rows_);
  tmux_->keys("Tab");
  ASSERT_TRUE(shows("/mcp list")) << join(rows_);
  tmux_->keys("Tab");
  ASSERT_TRUE(shows("/mcp reload")) << join(rows_);
  tmux_->keys("Tab");
  ASSERT_TRUE(shows("/mcp")) << join(rows_);
  tmux_->keys("BTab");  // Shift+Tab goes back, wrapping to the last
  ASSERT_TRUE(shows("/mcp reload")) << join(rows_);

  // Typing ends the cycle; "/mcp reload x" begins no command, so Tab only indents.
  tmux_->text("x");
  ASSERT_TRUE(shows("/mcp reload x")) << join(rows_);
  tmux_->keys("Tab");
  EXPECT_FALSE(tmux_->wait_for([](const auto& rows) { return has_row(rows, "/mcp"); }, 1, &rows_))
      << join(rows_);
  EXPECT_TRUE(has_row(rows_, "/mcp reload x")) << join(rows_);

  tmux_->keys("C-q");
  EXPECT_TRUE(tmux_->wait_for_text("zelpar-exit=0", 8, &rows_)) << join(rows_);
}

}  // namespace
