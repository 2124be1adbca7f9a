// The real terminal back end, on a pseudo-terminal the test creates: raw mode while the
// application runs, and the terminal given back after a normal exit, an exception,
// SIGTERM and a crash.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/tui/terminal.hpp"

namespace platform::tui {
namespace {

struct Child {
  int master = -1;
  pid_t pid = -1;
  std::string slave_name;
  std::string output;

  Child() {
    winsize ws{};
    ws.ws_row = 12;
    ws.ws_col = 40;
    char name[256] = {};
    pid = forkpty(&master, name, nullptr, &ws);
    if (pid == 0) {
      execl(TUI_PROBE, TUI_PROBE, static_cast<char*>(nullptr));
      _exit(127);
    }
    slave_name = name;
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (master >= 0) close(master);
  }

  // Reads until `needle` has appeared (true) or the time is up / the child closed (false).
  bool read_until(std::string_view needle, int ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (output.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return output.find(needle) != std::string::npos;
      output.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  int wait_status() {
    read_until("\x01never", 300);  // drain what is left
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }

  termios slave_settings() const {
    termios t{};
    int fd = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    if (fd >= 0) {
      tcgetattr(fd, &t);
      close(fd);
    }
    return t;
  }

  void send(std::string_view bytes) { (void)!write(master, bytes.data(), bytes.size()); }
};

void expect_raw(const termios& t) {
  EXPECT_FALSE(t.c_lflag & ICANON);
  EXPECT_FALSE(t.c_lflag & ECHO);
  EXPECT_FALSE(t.c_lflag & ISIG);
  EXPECT_FALSE(t.c_iflag & IXON);
  EXPECT_FALSE(t.c_iflag & ICRNL);
}

void expect_cooked(const termios& t) {
  EXPECT_TRUE(t.c_lflag & ICANON);
  EXPECT_TRUE(t.c_lflag & ECHO);
  EXPECT_TRUE(t.c_lflag & ISIG);
}

TEST(Terminal, TakesOverAndGivesBackOnCtrlQ) {
  Child c;
  ASSERT_TRUE(c.read_until("ready")) << c.output;
  EXPECT_NE(c.output.find(terminal_enter_sequence()), std::string::npos);
  expect_raw(c.slave_settings());
  c.send("\x11");  // Ctrl+Q: reaches the program despite flow control
  ASSERT_TRUE(c.read_until("exited normally")) << c.output;
  int status = c.wait_status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(c.output.find(terminal_restore_sequence()), std::string::npos);
  EXPECT_LT(c.output.find(terminal_restore_sequence()), c.output.find("exited normally"));
  expect_cooked(c.slave_settings());
}

TEST(Terminal, GivesBackOnException) {
  Child c;
  ASSERT_TRUE(c.read_until("ready"));
  c.send("t");
  ASSERT_TRUE(c.read_until("caught: boom")) << c.output;
  int status = c.wait_status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  EXPECT_LT(c.output.find(terminal_restore_sequence()), c.output.find("caught: boom"));
  expect_cooked(c.slave_settings());
}

TEST(Terminal, GivesBackOnSigterm) {
  Child c;
  ASSERT_TRUE(c.read_until("ready"));
  kill(c.pid, SIGTERM);
  ASSERT_TRUE(c.read_until("exited normally")) << c.output;
  c.wait_status();
  EXPECT_NE(c.output.find(terminal_restore_sequence()), std::string::npos);
  expect_cooked(c.slave_settings());
}

TEST(Terminal, GivesBackOnCrash) {
  Child c;
  ASSERT_TRUE(c.read_until("ready"));
  c.send("k");
  int status = c.wait_status();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  EXPECT_NE(c.output.find(terminal_restore_sequence()), std::string::npos) << c.output;
  expect_cooked(c.slave_settings());
}

// The crash handler has a stack of its own, so even a stack overflow gives the terminal back.
TEST(Terminal, GivesBackOnStackOverflow) {
  Child c;
  ASSERT_TRUE(c.read_until("ready"));
  c.send("o");
  int status = c.wait_status();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  EXPECT_NE(c.output.find(terminal_restore_sequence()), std::string::npos) << c.output;
  expect_cooked(c.slave_settings());
}

// SIGTSTP hands the terminal back before the process stops; SIGCONT takes it over again,
// draws the screen anew and reads keys raw.
TEST(Terminal, SuspendGivesBackAndContinueTakesOverAgain) {
  Child c;
  ASSERT_TRUE(c.read_until("ready"));
  c.send("a");
  ASSERT_TRUE(c.read_until("key a")) << c.output;
  c.output.clear();
  kill(c.pid, SIGTSTP);
  ASSERT_TRUE(c.read_until(terminal_restore_sequence())) << c.output;
  int status = 0;
  ASSERT_EQ(waitpid(c.pid, &status, WUNTRACED), c.pid);
  EXPECT_TRUE(WIFSTOPPED(status)) << status;
  expect_cooked(c.slave_settings());

  c.output.clear();
  kill(c.pid, SIGCONT);
  ASSERT_TRUE(c.read_until(terminal_enter_sequence())) << c.output;
  ASSERT_TRUE(c.read_until("key a")) << c.output;  // the whole screen again
  EXPECT_LT(c.output.find(terminal_enter_sequence()), c.output.find("key a"));
  expect_raw(c.slave_settings());
  c.send("b");
  ASSERT_TRUE(c.read_until("key b")) << c.output;
  c.send("\x11");
  ASSERT_TRUE(c.read_until("exited normally")) << c.output;
  status = c.wait_status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  expect_cooked(c.slave_settings());
}

}  // namespace
}  // namespace platform::tui
