#include "platform/html2md/bounded.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace platform::html2md {

namespace asio = boost::asio;

namespace {

constexpr std::size_t PIPE_BYTES = 1024 * 1024;

bool _write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The child: a copy of a process that has other threads, so until the conversion starts it
// makes only system calls, which take no lock a vanished thread could hold. The conversion
// itself needs nothing but memory, and glibc's malloc is reset for the child by fork().
[[noreturn]] void _run_child(std::string_view html, int out_fd, double cpu_seconds) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
  ::setpgid(0, 0);
  ::dup2(out_fd, STDOUT_FILENO);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDERR_FILENO);
  }
  ::close_range(3, ~0U, 0);
  // SIGPROF's default action ends the process once it has used its CPU time.
  const long long micros = std::max(1LL, std::llround(cpu_seconds * 1e6));
  itimerval budget{};
  budget.it_value.tv_sec = static_cast<time_t>(micros / 1'000'000);
  budget.it_value.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
  ::setitimer(ITIMER_PROF, &budget, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int status = 2;
  try {
    status = _write_all(STDOUT_FILENO, convert(html)) ? 0 : 3;
  } catch (...) {  // nobody to hand it to but the exit status
  }
  ::_exit(status);
}

// The child's process id until it is reaped. One that is dropped before (the conversion was
// stopped, failed or cancelled) is killed and reaped by a thread of its own, since taking
// down a large address space can take a while.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    const pid_t pid = pid_;
    try {
      std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    } catch (const std::system_error&) {
      ::waitpid(pid, nullptr, 0);
    }
  }
  Child& operator=(Child&&) = delete;

  // Waits for the exit of a child that has closed its end of the pipe, which it does only by
  // exiting: the wait is short.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

// The pipe and the wall-clock limit. Shared with the limit's handler, which may run after the
// conversion has returned.
struct Reading {
  asio::posix::stream_descriptor pipe;
  asio::steady_timer limit;
  bool timed_out = false;
  explicit Reading(int fd) : pipe(runtime::loop(), fd), limit(runtime::loop()) {}
};

// A started child and the read end of its pipe, closed unless taken.
struct Started {
  Child child;
  int out;
  Started(Child c, int fd) : child(std::move(c)), out(fd) {}
  Started(Started&& other) noexcept
      : child(std::move(other.child)), out(std::exchange(other.out, -1)) {}
  ~Started() {
    if (out >= 0) ::close(out);
  }
};

// Throws ConvertError when the child cannot be started.
Started _start_child(std::string_view html, double cpu_seconds) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw ConvertError(std::string("cannot make a pipe for the conversion: ") +
                       std::strerror(errno));
  }
  // Megabytes of Markdown through the default 64 KiB took a switch between the processes for
  // every 64 KiB; a pipe cannot be made larger than the system allows, and then stays as it is.
  ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(PIPE_BYTES));
  // Signals stay blocked across the fork, so none reaches the child before its handlers are
  // the defaults (one of ours would run in the child, on the parent's descriptors).
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) _run_child(html, fds[1], cpu_seconds);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    throw ConvertError(std::string("cannot start the conversion: ") + std::strerror(fork_error));
  }
  return Started(Child(pid), fds[0]);
}

std::string _seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

}  // namespace

double cpu_budget(std::size_t bytes) {
  // An AddressSanitizer build converts three to five times slower; its budget grows alike, so
  // a page that passes in a release build passes there too.
#if defined(__SANITIZE_ADDRESS__)
  constexpr double BUILD_SLOWDOWN = 5.0;
#else
  constexpr double BUILD_SLOWDOWN = 1.0;
#endif
  return BUILD_SLOWDOWN *
         (CPU_SECONDS_BASE + CPU_SECONDS_PER_MIB * static_cast<double>(bytes) / (1024.0 * 1024.0));
}

namespace {

Async<std::string> _await_child(Child child, std::shared_ptr<Reading> reading,
                                double cpu_seconds, std::size_t expected_bytes) {
  co_await runtime::check_cancelled();
  struct StopLimit {
    Reading& r;
    ~StopLimit() { r.limit.cancel(); }
  } stop_limit{*reading};
  reading->limit.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(cpu_seconds * WALL_FACTOR)));
  reading->limit.async_wait([reading](const boost::system::error_code& ec) {
    if (ec) return;
    reading->timed_out = true;
    boost::system::error_code ignored;
    reading->pipe.cancel(ignored);
  });

  std::string markdown;
  markdown.reserve(std::min(expected_bytes, MAX_OUTPUT_BYTES));
  std::vector<char> buffer(PIPE_BYTES);
  for (;;) {
    auto [ec, n] = co_await reading->pipe.async_read_some(asio::buffer(buffer),
                                                          asio::as_tuple(asio::use_awaitable));
    if (markdown.size() + n > MAX_OUTPUT_BYTES)
      throw ConvertError("the Markdown is larger than " + std::to_string(MAX_OUTPUT_BYTES) +
                         " bytes");
    markdown.append(buffer.data(), n);
    if (ec == asio::error::eof) break;
    // Checked after every read: one that completed as the limit or the cancellation came was
    // not aborted by it.
    if (reading->timed_out)
      throw ConvertError("the conversion was stopped after " + _seconds(cpu_seconds * WALL_FACTOR));
    co_await runtime::check_cancelled();
    if (!ec) continue;
    throw ConvertError("cannot read the conversion: " + ec.message());
  }
  const int status = child.wait();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) co_return markdown;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGPROF)
    throw ConvertError("the conversion used up its " + _seconds(cpu_seconds) + " of CPU time");
  throw ConvertError("the conversion failed (status " + std::to_string(status) + ")");
}

}  // namespace

Async<std::string> convert_bounded(std::shared_ptr<const std::string> html) {
  co_await runtime::check_cancelled();
  const double cpu_seconds = cpu_budget(html->size());
  // A fork copies the page tables of this whole process, tens of milliseconds when it is
  // large: that is done on a worker, not on the loop. A child that nobody waits for any more
  // (the caller was cancelled meanwhile) goes with `started`.
  std::optional<Started> started;
  auto start = [&] { started.emplace(_start_child(*html, cpu_seconds)); };
  co_await runtime::to_thread(start);
  Started taken = std::move(*started);
  auto reading = std::make_shared<Reading>(std::exchange(taken.out, -1));
  co_return co_await _await_child(std::move(taken.child), std::move(reading), cpu_seconds,
                                  html->size());
}

}  // namespace platform::html2md
