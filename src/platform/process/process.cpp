/*
 * Starts programs with posix_spawn, without a shell, and tracks them until they are reaped.
 * resolve_program finds the executable and server_environment builds the child's environment,
 * while SpawnAttributes and Argv give posix_spawn its attributes and arrays. spawn wires pipes to
 * a child's standard streams; start_detached puts them on /dev/null and waits out a grace with
 * blocking polls. A ChildProcess keeps pid_, reaped_, abandoned_ and status_: poll_exit reaps on
 * the loop, abandon leaves reaping to a detached thread, and the exit accessors read status_ only
 * once reaped_ is set. wait_exit and shutdown wait through poll_until's growing timer.
 */
#include "platform/process/process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

// The process's own environment array, read by current_environment and server_environment.
extern char** environ;

namespace asio = boost::asio;

namespace platform::process {
namespace {

// Names passed on by server_environment; LC_ variables are matched separately, by prefix.
constexpr const char* INHERITED[] = {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER", "LANG"};

// For an entry with no '=', find gives npos and substr keeps the whole entry as the name.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Writing to a pipe whose reader has gone must fail with EPIPE, not kill the program.
void ignore_sigpipe() {
  // call_once sets the disposition once per process, however many spawns follow.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it names a path, else the first executable file of that
// name on the server's PATH (empty entries, which would mean the working directory, are
// skipped).
std::string resolve_program(const std::string& program, const std::vector<std::string>& env) {
  // A name holding '/' ("./tool", "bin/run") is used as given, with no PATH search.
  if (program.find('/') != std::string::npos) return program;
  std::string path_var;
  bool have_path = false;
  // The loop does not stop at a match, so when env holds PATH twice the last one wins; substr(5)
  // skips "PATH=".
  for (const auto& e : env) {
    if (name_of(e) == "PATH") {
      path_var = e.substr(5);
      have_path = true;
    }
  }
  // confstr returns the size needed including the NUL, so a value longer than buf gives n > 256
  // and the fixed fallback is used, as it is for n == 0.
  if (!have_path) {
    char buf[256];
    std::size_t n = ::confstr(_CS_PATH, buf, sizeof buf);
    path_var = (n > 0 && n <= sizeof buf) ? std::string(buf) : std::string("/bin:/usr/bin");
  }
  std::size_t start = 0;
  // The `<=` also visits an empty field after a trailing colon: "/bin::/usr/bin" yields "/bin", ""
  // (skipped), "/usr/bin", then start passes the size and the loop ends.
  while (start <= path_var.size()) {
    std::size_t end = path_var.find(':', start);
    if (end == std::string::npos) end = path_var.size();
    std::string dir = path_var.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + program;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  throw SpawnError("command '" + program + "' was not found on PATH");
}

// Both ends are close-on-exec, so only the copies dup2 makes in the child survive exec; release
// hands one end out so the destructor leaves it open.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fd, O_CLOEXEC) != 0) throw SpawnError(std::string("cannot create a pipe: ") + std::strerror(errno));
  }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  int release(int i) { return std::exchange(fd[i], -1); }
};

}  // namespace

bool is_inherited_variable(std::string_view name) {
  for (const char* n : INHERITED)
    if (name == n) return true;
  return false;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// An override replaces a same-named entry in place, keeping its position, and a new name is
// appended; when overrides repeat a name, the later value replaces the earlier.
std::vector<std::string> server_environment(const EnvEntries& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = name_of(entry);
    if (is_inherited_variable(name) || name.substr(0, 3) == "LC_") env.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) {
    // A name holding '=' would be split at the wrong place by name_of when read back.
    if (name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
      throw SpawnError("the environment variable name '" + name + "' is not valid");
    if (value.find('\0') != std::string::npos)
      throw SpawnError("the value of the environment variable '" + name + "' holds a NUL character");
    std::string entry = name + "=" + value;
    auto same = std::find_if(env.begin(), env.end(),
                             [&name](const std::string& e) { return name_of(e) == name; });
    if (same != env.end())
      *same = std::move(entry);
    else
      env.push_back(std::move(entry));
  }
  return env;
}

namespace {

// The attributes every child gets: default signal dispositions, an empty signal mask, a
// process group of its own, or with `new_session` a session of its own (a session leader
// cannot change its group, and its session is its group anyway).
struct SpawnAttributes {
  posix_spawnattr_t attr;
  explicit SpawnAttributes(bool new_session = false) {
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session) {
      flags |= POSIX_SPAWN_SETSID;
    } else {
      // Group 0 makes the child's group id its own pid, which is why kill(-pid) reaches the whole
      // group.
      posix_spawnattr_setpgroup(&attr, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

struct Argv {
  std::vector<char*> argv, envp;
  Argv(const std::string& program, const std::vector<std::string>& args,
       const std::vector<std::string>& environment) {
    // argv[0] is the program as given, not the resolved path; the pointers stay valid only while
    // program, args and environment live.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
};

}  // namespace

DetachedOutcome start_detached(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& environment, double grace_seconds) {
  if (program.empty()) throw SpawnError("the command is empty");
  std::string path = resolve_program(program, environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 0 to 2 go to /dev/null and every descriptor from 3 up is closed in the child.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  SpawnAttributes attr;
  Argv argv(program, args, environment);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr.attr, argv.argv.data(), argv.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw SpawnError("cannot run '" + program + "': " + std::strerror(rc));

  DetachedOutcome outcome;
  // A negative grace is clamped to zero, so the loop checks once and then reports the child as
  // running.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::max(0.0, grace_seconds)));
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) outcome.term_signal = WTERMSIG(status);
      return outcome;
    }
    if (r < 0 && errno != EINTR) return outcome;  // reaped elsewhere: nothing known
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  outcome.running = true;
  // The thread blocks in waitpid until the program ends, reaping it; the outcome carries neither
  // an exit code nor a signal.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return outcome;
}

ChildProcess::ChildProcess(int pid, int in_fd, int out_fd, int err_fd)
    : pid_(pid), in_(runtime::loop()), out_(runtime::loop(), out_fd), err_(runtime::loop(), err_fd) {
  if (in_fd >= 0) in_.assign(in_fd);
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const std::vector<std::string>& environment,
                                                  const SpawnOptions& options) {
  ignore_sigpipe();
  if (program.empty()) throw SpawnError("the command is empty");
  std::string path = resolve_program(program, environment);

  std::optional<Pipe> in;
  // Without a new session standard input is always a pipe; with one, only when stdin_pipe asks for
  // it.
  if (!options.new_session || options.stdin_pipe) in.emplace();
  Pipe out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in)
    posix_spawn_file_actions_adddup2(&actions, in->fd[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  if (options.fd_3 >= 0) posix_spawn_file_actions_adddup2(&actions, options.fd_3, 3);
  // Descriptors of ours that lack close-on-exec (a library's) must not reach the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, options.fd_3 >= 0 ? 4 : 3);
  if (!options.working_directory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());

  SpawnAttributes attr(options.new_session);
  Argv argv(program, args, environment);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr.attr, argv.argv.data(),
                         argv.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::string where;
    if (!options.working_directory.empty())
      where = " in '" + options.working_directory.string() + "'";
    throw SpawnError("cannot run '" + program + "'" + where + ": " + std::strerror(rc));
  }

  // The child's ends are closed by the Pipe destructors; ours are handed over.
  int in_fd = in ? in->release(1) : -1, out_fd = out.release(0), err_fd = err.release(0);
  try {
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, in_fd, out_fd, err_fd));
  } catch (...) {
    if (in_fd >= 0) ::close(in_fd);
    ::close(out_fd);
    ::close(err_fd);
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw;
  }
}

ChildProcess::~ChildProcess() { abandon(); }

void ChildProcess::abandon() {
  boost::system::error_code ec;
  in_.close(ec);
  out_.close(ec);
  err_.close(ec);
  // Checking first keeps the real status of a leader that already exited instead of reporting it
  // as killed.
  if (reaped_ || poll_exit()) return;
  ::kill(-pid_, SIGKILL);
  if (poll_exit()) return;
  // SIGKILL takes effect at once but the exit may take a moment: reap it off the loop.
  reaped_ = true;
  abandoned_ = true;
  std::thread([pid = pid_] { ::waitpid(pid, nullptr, 0); }).detach();
}

void ChildProcess::close_stdin() {
  boost::system::error_code ec;
  in_.close(ec);
}

bool ChildProcess::poll_exit() {
  if (reaped_) return true;
  siginfo_t info{};
  // Look without reaping, so the group can still be signalled by its id.
  int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  if (rc != 0) {
    // status_ 0 then reads as a normal exit with status 0. Other errors return false, and the next
    // poll tries again.
    if (errno == ECHILD) {  // reaped by someone else (SIGCHLD ignored): nothing to wait for
      reaped_ = true;
      status_ = 0;
      return true;
    }
    return false;
  }
  // With WNOHANG and nothing to report, waitid returns 0 and si_pid stays 0 from the zeroed info,
  // so the leader is still running.
  if (info.si_pid != pid_) return false;
  ::kill(-pid_, SIGKILL);  // what is left of the group must not outlive its leader
  int status = 0;
  // When waitpid fails, status_ keeps its earlier value.
  if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
  reaped_ = true;
  return true;
}

std::optional<int> ChildProcess::exit_code() const {
  if (reaped_ && !abandoned_ && WIFEXITED(status_)) return WEXITSTATUS(status_);
  return std::nullopt;
}

std::optional<int> ChildProcess::term_signal() const {
  if (reaped_ && !abandoned_ && WIFSIGNALED(status_)) return WTERMSIG(status_);
  return std::nullopt;
}

std::string ChildProcess::describe_exit() const {
  if (!reaped_) return "is running";
  if (abandoned_) return "was killed";
  if (WIFEXITED(status_)) return "exited with status " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) return "was killed by signal " + std::to_string(WTERMSIG(status_));
  return "exited";
}

void ChildProcess::signal_group(int sig) {
  // Polling first means a signal never goes to the group id of a leader already reaped.
  if (!reaped_ && !poll_exit()) ::kill(-pid_, sig);
}

namespace {

// Polls for the exit until the deadline. With `cancellable` a task cancellation ends the
// wait with Cancelled; without, the request is left for the caller's next cancellation point.
Async<bool> poll_until(ChildProcess& child, Clock::time_point deadline, bool cancellable) {
  asio::steady_timer timer(runtime::loop());
  // The step doubles from 2 ms to a 20 ms cap (2, 4, 8, 16, 20, 20…), each wait also cut to the
  // time left before the deadline.
  auto step = std::chrono::milliseconds(2);
  for (;;) {
    if (child.poll_exit()) co_return true;
    auto now = Clock::now();
    if (now >= deadline) co_return false;
    timer.expires_after(std::min<Clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Also after a normal expiry, which leaves a cancellation that came meanwhile pending.
    if (cancellable) co_await runtime::check_cancelled();
  }
}

}  // namespace

Async<bool> ChildProcess::wait_exit(Clock::time_point deadline) {
  co_return co_await poll_until(*this, deadline, true);
}

Async<void> ChildProcess::shutdown(Clock::time_point deadline, ShutdownGraces graces) {
  auto now = Clock::now();
  // Example: 2.5 s left against graces of 2 + 2 + 1 = 5 s gives scale 0.5, so steps of 1, 1 and
  // 0.5 s; all-zero graces keep scale 1.
  double budget = std::max(0.0, std::chrono::duration<double>(deadline - now).count());
  double total = graces.after_close + graces.after_term + graces.after_kill;
  double scale = total > 0 && budget < total ? budget / total : 1.0;
  auto after = [](Clock::time_point from, double seconds) {
    return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  auto close_end = after(now, graces.after_close * scale);
  auto term_end = after(close_end, graces.after_term * scale);
  auto kill_end = after(term_end, graces.after_kill * scale);

  close_stdin();
  // Each step ends early once the leader is reaped; none is cancellable, so a pending cancellation
  // cannot cut the sequence short.
  if (co_await poll_until(*this, close_end, false)) co_return;
  signal_group(SIGTERM);
  if (co_await poll_until(*this, term_end, false)) co_return;
  signal_group(SIGKILL);
  co_await poll_until(*this, kill_end, false);
}

}  // namespace platform::process
