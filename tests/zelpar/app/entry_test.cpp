// The executable's command line, run as a real child process without a terminal (its own
// session, so it cannot reach the terminal the tests run in).
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <utility>
#include <string>
#include <vector>

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A status of -1 with empty output means the pipes could not be created.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the built executable as a child with args and env, stdin from /dev/null, and stdout and
// stderr captured through pipes. Reading stops after ten seconds.
Outcome run_zelpar(const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
  const std::filesystem::path exe = std::filesystem::path(ZELPAR_BINARY_DIR) / "zelpar";
  const pid_t pid = ::fork();
  // In the child, setsid leaves the test's terminal behind. The variables are set only in the
  // child's environment. If execv returns, the child exits with 127.
  if (pid == 0) {
    ::setsid();
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Outcome o;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int open_fds = 2;
  // Both pipes are polled together with a 100 ms timeout, so the child never blocks on a full pipe
  // the test is not reading. The loop ends when both pipes reach end of file or the deadline
  // passes.
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // A read returning zero or an error retires that pipe.
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  // After the deadline, any pipe still open is closed.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit gives its code. A signal gives 128 plus its number, so signal 9 becomes 137.
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

struct Bad {
  std::vector<std::string> args;
  const char* message;
};

// Each bad command line must exit with 2, print nothing on stdout, and print a usage line followed
// by "zelpar: error: " and the message on stderr.
TEST(EntryPoint, UsageErrorsShowTheMessageAndExitWithTwo) {
  const std::vector<Bad> cases = {
      {{"--thinking=high"}, "Invalid --thinking value: high (expected: more|fast|default)"},
      {{"--yolo", "--focus"}, "Missing value for --focus"},
      {{"--focus=a,b"}, "Invalid pattern: patterns must be supplied by repeating the flag (e.g. "
                        "--focus src --focus tests). Do not pass comma-separated lists."},
      {{"--goal-file"}, "argument --goal-file: expected one argument"},
      {{"--usage", "--no-index"}, "argument --usage: expected one argument"},
      {{"--no-index=yes"}, "argument --no-index: ignored explicit argument 'yes'"},
      {{"stray", "--Thinking=more"}, "unrecognised arguments: stray --Thinking=more"},
  };
  for (const auto& c : cases) {
    const Outcome o = run_zelpar(c.args);
    EXPECT_EQ(o.status, 2) << c.message;
    EXPECT_THAT(o.err, StartsWith("usage: zelpar ")) << c.message;
    EXPECT_THAT(o.err, EndsWith(std::string("zelpar: error: ") + c.message + "\n"));
    EXPECT_EQ(o.out, "");
  }
}

// Help exits with 0 and prints its usage to stdout, listing every option named below.
TEST(EntryPoint, HelpListsTheOptionsAndTheDirectives) {
  const Outcome o = run_zelpar({"--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.out, StartsWith("usage: zelpar "));
  for (const char* flag : {"--goal-file PATH", "--exit-after-goal", "--no-index", "--usage PATH",
                           "--thinking LEVEL", "--focus GLOB_PATTERN", "--no-build"}) {
    EXPECT_THAT(o.out, HasSubstr(flag));
  }
}

// The child gets a fresh HOME and state directory, which are removed right after the run. The
// options are valid, so the failure with exit 1 comes from having no terminal.
TEST(EntryPoint, WithoutATerminalItSaysSoAndExitsWithOne) {
  char tmpl[] = "/tmp/zelpar-entry-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  const Outcome o = run_zelpar({"--no-index", "--thinking", "more", "--focus", "src"},
                               {{"HOME", home}, {"XDG_STATE_HOME", home + "/state"}});
  std::filesystem::remove_all(home);
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_THAT(o.err, StartsWith("zelpar: ")) << o.err;
  EXPECT_EQ(o.out, "");
}

}  // namespace
