// Runs a check in a child process that has dropped root's privileges, so tests of unreadable
// files still mean something when the suite runs as root (root reads every file). Needs nothing
// beyond the standard library, POSIX and GoogleTest.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace test_support {

// The account a check runs as: "nobody" on Debian and most systems.
inline constexpr uid_t UNPRIVILEGED_UID = 65534;
inline constexpr gid_t UNPRIVILEGED_GID = 65534;

namespace unprivileged_detail {

inline bool drop_privileges() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(UNPRIVILEGED_GID) == 0 &&
         ::setuid(UNPRIVILEGED_UID) == 0 && ::geteuid() == UNPRIVILEGED_UID;
}

inline void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Sends each failed assertion of the child to the parent, which reports it as its own.
class FailuresToPipe : public ::testing::EmptyTestEventListener {
 public:
  explicit FailuresToPipe(int fd) : fd_(fd) {}
  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    if (!r.failed()) return;
    std::string line = std::string(r.file_name() ? r.file_name() : "?") + ":" +
                       std::to_string(r.line_number()) + ": " + r.message();
    write_all(fd_, line + "\n\x1e");
  }

 private:
  int fd_;
};

inline void hand_over(const std::filesystem::path& path) {
  std::error_code ec;
  if (::lchown(path.c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_GID) != 0) return;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    (void)::lchown(it->path().c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_GID);
}

// Reads `fd` to its end and closes it, then reaps `pid`: the child's output and wait status.
inline std::pair<std::string, int> read_and_reap(int fd, pid_t pid) {
  std::string output;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {std::move(output), status};
}

}  // namespace unprivileged_detail

// Why no check can run with dropped privileges here; nullopt when one can (always so when the
// program does not run as root: the check then runs as the current user).
inline std::optional<std::string> unprivileged_unavailable() {
  if (::geteuid() != 0) return std::nullopt;
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    const pid_t pid = ::fork();
    if (pid < 0) return std::string("fork failed: ") + std::strerror(errno);
    if (pid == 0) ::_exit(unprivileged_detail::drop_privileges() ? 0 : 1);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    return std::string("running as root and unable to drop to uid/gid 65534 (no CAP_SETUID?)");
  }();
  return why;
}

// Runs `check` as an unprivileged user: as root, in a child process that has first given the
// folders and files under `hand_over` to uid/gid 65534 and then dropped to that user; otherwise
// in this process as it is. The child's failed assertions are reported here, as are a crash or
// a failed drop. Call `unprivileged_unavailable()` first and skip when it gives a reason.
// Ownership of handed-over paths is not given back: they are expected to be temporary.
inline void run_unprivileged(const std::function<void()>& check,
                             const std::vector<std::filesystem::path>& hand_over = {}) {
  if (::geteuid() != 0) {
    check();
    return;
  }
  for (const auto& p : hand_over) unprivileged_detail::hand_over(p);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    ::close(fds[0]);
    if (!unprivileged_detail::drop_privileges()) {
      unprivileged_detail::write_all(fds[1], "unable to drop privileges to uid/gid 65534\n\x1e");
      ::_exit(3);
    }
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    listeners.Append(new unprivileged_detail::FailuresToPipe(fds[1]));
    check();
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(fds[1]);
  const auto [reports, status] = unprivileged_detail::read_and_reap(fds[0], pid);
  size_t start = 0;
  for (size_t end; (end = reports.find('\x1e', start)) != std::string::npos; start = end + 1)
    ADD_FAILURE() << "in the unprivileged child: " << reports.substr(start, end - start);
  if (WIFSIGNALED(status))
    ADD_FAILURE() << "the unprivileged child died of signal " << WTERMSIG(status);
  else if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && start == 0))
    ADD_FAILURE() << "the unprivileged child exited with status " << WEXITSTATUS(status);
}

// For checks that need the whole program as an ordinary user (the loop, worker threads, a
// stand-in server), which a forked child cannot have: as root, runs the current test again in a
// fresh process of this executable as uid/gid 65534 (through setpriv), reports its failures
// here and returns true, and the caller returns at once; otherwise (not root, or that fresh
// process) returns false and the caller runs the test's body. Call it first in the body: the
// fixture's set-up has run in both processes, each with folders of its own.
inline bool rerun_test_unprivileged() {
  if (::geteuid() != 0) return false;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  char exe[4096];
  const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) {
    ADD_FAILURE() << "cannot find this executable: " << std::strerror(errno);
    return true;
  }
  exe[len] = '\0';
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << std::strerror(errno);
    return true;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << std::strerror(errno);
    return true;
  }
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::unsetenv("GTEST_OUTPUT");  // the report file belongs to this process
    const std::string uid = "--reuid=" + std::to_string(UNPRIVILEGED_UID);
    const std::string gid = "--regid=" + std::to_string(UNPRIVILEGED_GID);
    ::execlp("setpriv", "setpriv", uid.c_str(), gid.c_str(), "--clear-groups", "--", exe, filter.c_str(),
             static_cast<char*>(nullptr));
    const std::string why = std::string("cannot run setpriv: ") + std::strerror(errno) + "\n";
    unprivileged_detail::write_all(2, why);
    ::_exit(127);
  }
  ::close(fds[1]);
  const auto [output, status] = unprivileged_detail::read_and_reap(fds[0], pid);
  // A filter that matched nothing passes too: the one test must have run and passed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.find("[  PASSED  ] 1 test.") == std::string::npos)
    ADD_FAILURE() << "as uid " << UNPRIVILEGED_UID << ":\n" << output;
  return true;
}

}  // namespace test_support
