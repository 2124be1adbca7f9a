// Drives examples/tui_demo in tmux: type, paste, resize and quit, checking the screen after
// each step against tui_demo.screens, then that the terminal was given back (main screen,
// cursor shown, terminal settings and bracketed paste as before).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string rstrip(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(rstrip(line));
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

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

std::string join(const std::vector<std::string>& rows) {
  std::string out;
  for (const auto& r : rows) out += "|" + r + "\n";
  return out;
}

class Tmux {
 public:
  Tmux() : socket_("zelpar-e2e-" + std::to_string(getpid())) {}
  ~Tmux() { run("kill-server"); }
  std::string run(const std::string& args) const {
    return shell("tmux -L " + socket_ + " -f /dev/null " + args + " 2>&1");
  }
  std::vector<std::string> screen() const { return split_lines(run("capture-pane -p -t demo")); }

 private:
  std::string socket_;
};

class TuiDemo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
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
  std::unique_ptr<Tmux> tmux_ = std::make_unique<Tmux>();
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
  tmux_->run("new-session -d -s demo -x 80 -y 24 " + quote("sh " + (dir_ / "run.sh").string()));
  expect_screen("start");

  tmux_->run("send-keys -t demo -l 'hello world'");
  expect_screen("typed");
  tmux_->run("send-keys -t demo C-s");
  expect_screen("sent");

  tmux_->run("set-buffer -b e2e " + quote("first line\nsecond line"));
  tmux_->run("paste-buffer -p -d -b e2e -t demo");
  expect_screen("pasted");
  tmux_->run("send-keys -t demo C-s");
  expect_screen("pasted-sent");

  tmux_->run("resize-window -t demo -x 60 -y 20");
  expect_screen("resized");

  tmux_->run("send-keys -t demo C-q");
  expect_screen("exited");
  EXPECT_EQ(rstrip(tmux_->run("display -p -t demo '#{alternate_on} #{cursor_flag}'")), "0 1");
  std::string before = read_file("before.txt");
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(read_file("after.txt"), before);  // raw mode undone

  // Bracketed paste is off again: the shell's reader gets the text without markers.
  tmux_->run("set-buffer -b e2e " + quote("plain\n"));
  tmux_->run("paste-buffer -p -d -b e2e -t demo");
  EXPECT_EQ(rstrip(read_file("pasted.txt")), "plain");
}

}  // namespace
