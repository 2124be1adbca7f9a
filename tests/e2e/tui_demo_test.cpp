// Drives examples/tui_demo in tmux: type, paste, resize and quit, checking the screen after
// each step against tui_demo.screens, then that the terminal was given back (main screen,
// cursor shown, terminal settings and bracketed paste as before).
#include "support/tmux.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

using test_support::join;
using test_support::quote;
using test_support::rstrip;
using test_support::Tmux;

// The expected screens: "=== name" opens one; its lines follow. A line starting with "re:"
// is a regular expression for the whole row; others must equal the row (trailing spaces
// ignored). Rows after the last expected line must be empty.
std::map<std::string, std::vector<std::string>> load_screens(const fs::path& file) {
  std::map<std::string, std::vector<std::string>> screens;
  std::ifstream in(file);
  std::string line, current;
  while (std::getline(in, line)) {
    if (line.rfind("=== ", 0) == 0) {
      current = line.substr(4);
      screens[current];
    } else if (!current.empty()) {
      screens[current].push_back(rstrip(line));
    }
  }
  for (auto& [name, rows] : screens) {
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
  }
  return screens;
}

bool matches(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  if (actual.size() > expected.size()) {
    for (std::size_t i = expected.size(); i < actual.size(); ++i) {
      if (!actual[i].empty()) return false;
    }
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string row = i < actual.size() ? actual[i] : std::string();
    const std::string& want = expected[i];
    if (want.rfind("re:", 0) == 0) {
      if (!std::regex_match(row, std::regex(want.substr(3)))) return false;
    } else if (row != want) {
      return false;
    }
  }
  return true;
}

class TuiDemo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    dir_ = fs::temp_directory_path() / ("tui-e2e-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    screens_ = load_screens(fs::path(ZELPAR_SOURCE_DIR) / "tests/e2e/tui_demo.screens");
  }
  void TearDown() override {
    tmux_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Waits until the pane shows the named screen; fails with both versions otherwise.
  void expect_screen(const std::string& name) {
    ASSERT_TRUE(screens_.count(name)) << "no screen " << name;
    std::vector<std::string> actual;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      actual = tmux_->screen();
      if (matches(actual, screens_[name])) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "screen \"" << name << "\" not shown.\nexpected:\n"
                  << join(screens_[name]) << "actual:\n" << join(actual);
  }

  std::string read_file(const std::string& name, int wait_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (true) {
      std::ifstream in(dir_ / name);
      std::stringstream s;
      s << in.rdbuf();
      if (!s.str().empty() || std::chrono::steady_clock::now() > deadline) return s.str();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  fs::path dir_;
  std::map<std::string, std::vector<std::string>> screens_;
  std::unique_ptr<Tmux> tmux_ = std::make_unique<Tmux>("tui-demo");
};

TEST_F(TuiDemo, TypePasteResizeQuit) {
  // The pane runs a shell script: settings before, the demo, settings after, then one
  // pasted line read in cooked mode.
  std::ofstream(dir_ / "run.sh") << "cd " << quote(dir_.string()) << "\n"
                                 << "stty -a | tail -n +2 > before.txt\n"
                                 << quote(TUI_DEMO) << "\n"
                                 << "echo demo-exit=$?\n"
                                 << "stty -a | tail -n +2 > after.txt\n"
                                 << "head -n 1 | cat -v > pasted.part && mv pasted.part pasted.txt\n"
                                 << "sleep 60\n";
  tmux_->start("sh " + (dir_ / "run.sh").string(), 80, 24, "demo");
  expect_screen("start");

  tmux_->text("hello world");
  expect_screen("typed");
  tmux_->keys("C-s");
  expect_screen("sent");

  tmux_->paste("first line\nsecond line");
  expect_screen("pasted");
  tmux_->keys("C-s");
  expect_screen("pasted-sent");

  tmux_->run("resize-window -t demo -x 60 -y 20");
  expect_screen("resized");

  tmux_->keys("C-q");
  expect_screen("exited");
  EXPECT_EQ(tmux_->display("#{alternate_on} #{cursor_flag}"), "0 1");
  std::string before = read_file("before.txt");
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(read_file("after.txt"), before);  // raw mode undone

  // Bracketed paste is off again: the shell's reader gets the text without markers.
  tmux_->paste("plain\n");
  EXPECT_EQ(rstrip(read_file("pasted.txt")), "plain");
}

}  // namespace
