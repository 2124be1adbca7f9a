/*
 * Reads clipboard text by running each reader command in turn as a child process and collecting
 * its standard output through a pipe until end of file or a deadline. run_reader spawns, polls and
 * reads; finish_child reaps the child, killing it once the deadline passes. read_text takes the
 * first complete output from a child that exited with status 0 and repairs its UTF-8. Fd closes
 * the pipe ends on every return path.
 */
#include "platform/clipboard/clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/unicode/unicode.hpp"

extern char** environ;

namespace platform::clipboard {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it at most once; copying is deleted so two owners never close the
// same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Time left in whole milliseconds for poll, truncated and clamped at 0; 1.7 ms left gives 1.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reaps the child; kills it first when it has not ended by the deadline. True when it
// exited on its own with status 0.
bool finish_child(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  while (true) {
    // WNOHANG checks without blocking, so the loop retries every 2 ms until the deadline.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r < 0 && errno != EINTR) return false;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  // After SIGKILL the blocking wait is retried only on EINTR, so the child is always reaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

// The program's output when it exits with status 0 in time; nothing otherwise.
std::optional<std::string> run_reader(const std::vector<std::string>& command, double timeout) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of the child; only the copy made by dup2 onto descriptor 1
  // survives the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read would never see end of file and every call would
  // run to the deadline.
  write_end.reset();
  if (rc != 0) return std::nullopt;  // not installed, or not runnable

  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout));
  std::string out;
  char buf[65536];
  bool eof = false;
  while (!eof) {
    const int wait = remaining_ms(deadline);
    if (wait <= 0) break;
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) break;
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      eof = true;
    } else if (errno != EINTR && errno != EAGAIN) {
      break;
    }
  }
  // Without the end of the output the text may be cut short: never use it.
  const bool ok = finish_child(pid, eof ? deadline : Clock::now());
  if (!eof || !ok) return std::nullopt;
  return out;
}

}  // namespace

const std::vector<std::vector<std::string>>& reader_commands() {
  static const std::vector<std::vector<std::string>> commands = {
      {"wl-paste", "--no-newline", "--type", "text"},
      {"xclip", "-selection", "clipboard", "-o"},
      {"xsel", "--clipboard", "--output"},
  };
  return commands;
}

std::string read_text(double timeout_seconds) {
  // Zero, negative and NaN all fail this test and fall back to the default.
  if (!(timeout_seconds > 0)) timeout_seconds = DEFAULT_TIMEOUT_SECONDS;
  for (const auto& command : reader_commands()) {
    if (auto text = run_reader(command, timeout_seconds)) {
      return unicode::replace_invalid(*text);
    }
  }
  throw ClipboardUnavailable("no clipboard program answered (wl-paste, xclip, xsel)");
}

}  // namespace platform::clipboard
