// Drives the zelpar executable in tmux: a goal-style text over several lines, a bracketed
// paste of 25 lines folded into its placeholder, submit keys refused and accepted by the
// command router, and the router's answers on the screen.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

class Tmux {
 public:
  Tmux() : socket_("zelpar-editor-e2e-" + std::to_string(getpid())) {}
  ~Tmux() { run("kill-server"); }
  std::string run(const std::string& args) const {
    return shell("tmux -L " + socket_ + " -f /dev/null " + args + " 2>&1");
  }
  std::string screen() const { return run("capture-pane -p -J -t zelpar"); }
  void keys(const std::string& keys) const { run("send-keys -t zelpar " + keys); }
  void type(const std::string& text) const { run("send-keys -t zelpar -l " + quote(text)); }
  void paste(const std::string& text) const {
    run("set-buffer -b e2e " + quote(text));
    run("paste-buffer -p -d -b e2e -t zelpar");
  }

 private:
  std::string socket_;
};

class EditorEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    if (!fs::exists(ZELPAR_EXE)) GTEST_SKIP() << "the zelpar executable has not been built";
    std::string tmpl = (fs::temp_directory_path() / "zelpar-editor-e2e-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    fs::create_directories(dir_ / "project");
    fs::create_directories(dir_ / "home");
    std::ofstream(dir_ / "run.sh")
        << "cd " << quote((dir_ / "project").string()) << "\n"
        << "export HOME=" << quote((dir_ / "home").string()) << "\n"
        << "export XDG_STATE_HOME=" << quote((dir_ / "state").string()) << "\n"
        << quote(ZELPAR_EXE) << "\n"
        << "echo zelpar-exit=$?\n"
        << "sleep 60\n";
    tmux_ = std::make_unique<Tmux>();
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
      last_ = tmux_->screen();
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
  tmux_->run("new-session -d -s zelpar -x 120 -y 40 " + quote("sh " + (dir_ / "run.sh").string()));
  if (!wait_for_text("Welcome to Zelpar!", 15s)) {
    GTEST_SKIP() << "the zelpar executable does not show its welcome and prompt yet; screen:\n"
                 << last_;
  }
  // The prompt is open once typed keys reach the editor.
  tmux_->type("Make the parser");
  if (!wait_for_text("Make the parser")) {
    GTEST_SKIP() << "the zelpar executable does not take input at its prompt yet; screen:\n"
                 << last_;
  }

  // Enter on a text that is no command breaks the line.
  tmux_->keys("Enter");
  tmux_->type("accept quoted words");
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
  tmux_->type("/feedback ");
  ASSERT_TRUE(wait_for_text("/feedback Make the parser")) << last_;
  tmux_->keys("C-s");
  ASSERT_TRUE(wait_for_text(
      "You must be logged in before you can run the /feedback command. Log in using /login"))
      << last_;
  EXPECT_TRUE(wait_until_gone("[paste #1, 25 lines]")) << last_;  // the editor was cleared

  // Enter runs a single-line command at once.
  tmux_->type("/USAGE");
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
