#include "platform/html2md/bounded.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace platform::html2md {

namespace asio = boost::asio;

namespace {

constexpr int SOCKET_BYTES = 1024 * 1024;
constexpr int WORKER_FD = 3;

// What goes over a worker's socket: a job (but the first of a forked worker, which has it from
// the fork) and its result, each a head and then bytes.
struct JobHead {
  std::uint64_t bytes;
  std::int64_t cpu_micros;
};
struct ResultHead {
  std::uint64_t failed;
  std::uint64_t bytes;
};

bool _write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool _read_all(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// SIGPROF's default action ends the process once it has used `seconds` more CPU time; 0 lifts
// the limit.
void _limit_cpu(double seconds) {
  const long long micros = seconds > 0 ? std::max(1LL, std::llround(seconds * 1e6)) : 0;
  itimerval budget{};
  budget.it_value.tv_sec = static_cast<time_t>(micros / 1'000'000);
  budget.it_value.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
  ::setitimer(ITIMER_PROF, &budget, nullptr);
}

// Converts `html` under a limit of `cpu_seconds`, then each page it is sent, each under its own
// limit and in the parser memory of the one before, until its socket closes.
[[noreturn]] void _serve(std::string_view html, double cpu_seconds) {
  KeptRoom room;
  const Pieces pieces{std::clamp(std::thread::hardware_concurrency(), 1u, MAX_PIECES)};
  std::string page;
  for (;;) {
    ResultHead head{1, 0};
    std::string markdown;
    _limit_cpu(cpu_seconds);
    try {
      markdown = convert(html, room, pieces);
      head = {0, markdown.size()};
    } catch (...) {  // nobody to hand it to but the result's head
    }
    _limit_cpu(0);
    if (!_write_all(WORKER_FD, &head, sizeof head) ||
        !_write_all(WORKER_FD, markdown.data(), markdown.size()))
      ::_exit(0);
    markdown = {};
    JobHead job{};
    if (!_read_all(WORKER_FD, &job, sizeof job)) ::_exit(0);
    page.resize(job.bytes);
    if (!_read_all(WORKER_FD, page.data(), page.size())) ::_exit(0);
    html = page;
    cpu_seconds = static_cast<double>(job.cpu_micros) / 1e6;
  }
}

constexpr char WORKER_ENV[] = "ZELPAR_HTML2MD_WORKER";

#if defined(__SANITIZE_ADDRESS__)
// The allocator of gcc 12's AddressSanitizer is not made usable in the child of a fork: a lock
// another thread held at the fork stays held there, and the child's first allocation waits for
// ever. In that build the worker is this program started again, which serves (its first page
// comes over the socket too) before any initialisation of its own.
constexpr bool WORKER_BY_EXEC = true;

[[gnu::constructor(101)]] void _serve_when_started_as_worker() {
  if (!std::getenv(WORKER_ENV)) return;
  JobHead job{};
  if (!_read_all(WORKER_FD, &job, sizeof job)) ::_exit(0);
  std::string html(job.bytes, '\0');
  if (!_read_all(WORKER_FD, html.data(), html.size())) ::_exit(0);
  _serve(html, static_cast<double>(job.cpu_micros) / 1e6);
}
#else
constexpr bool WORKER_BY_EXEC = false;
#endif

// The worker: a copy of a process that has other threads, so until the first conversion starts
// it makes only system calls, which take no lock a vanished thread could hold. The conversion
// itself needs nothing but memory, and glibc's malloc is reset for the child by fork().
[[noreturn]] void _run_worker(std::string_view html, int sock, double cpu_seconds) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
  ::setpgid(0, 0);
  if (sock < WORKER_FD) sock = ::fcntl(sock, F_DUPFD, WORKER_FD);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int fd = 0; fd < WORKER_FD; ++fd) ::dup2(null, fd);
  }
  if (sock != WORKER_FD) ::dup2(sock, WORKER_FD);
  ::close_range(WORKER_FD + 1, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  _serve(html, cpu_seconds);
}

// A worker's process id until it is reaped. One that is dropped before (the conversion was
// stopped, failed or cancelled, or the worker is not kept) is killed and reaped by a thread
// of its own, since taking down a large address space can take a while.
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

  // Waits for the exit of a worker that has closed its socket, which it does only by exiting:
  // the wait is short.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  // False once it has ended (something else killed it); it is then reaped.
  bool alive() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }

 private:
  pid_t pid_;
};

// A worker and this process's end of its socket, closed unless taken.
struct Worker {
  Child child;
  int sock;
  Worker(Child c, int fd) : child(std::move(c)), sock(fd) {}
  Worker(Worker&& other) noexcept
      : child(std::move(other.child)), sock(std::exchange(other.sock, -1)) {}
  Worker& operator=(Worker&&) = delete;
  ~Worker() {
    if (sock >= 0) ::close(sock);
  }
};

std::optional<Worker> _move_out(std::optional<Worker>& from) {
  std::optional<Worker> out;
  if (from) out.emplace(std::move(*from));
  from.reset();
  return out;
}

// The one worker kept warm between conversions. It is ended after IDLE_SECONDS without a job
// by a thread that waits that long and gives up when the worker is taken sooner. Never
// destroyed: such a thread may still wait when the process exits.
class Pool {
 public:
  std::optional<Worker> take() {
    std::unique_lock lock(mutex_);
    ++generation_;
    std::optional<Worker> taken = _move_out(idle_);
    lock.unlock();
    changed_.notify_all();
    return taken;
  }

  void keep(Worker worker) {
    std::unique_lock lock(mutex_);
    std::optional<Worker> dropped = _move_out(idle_);  // killed once the lock is let go
    idle_.emplace(std::move(worker));
    const std::uint64_t generation = ++generation_;
    lock.unlock();
    changed_.notify_all();
    try {
      std::thread([this, generation] { retire_after_idle(generation); }).detach();
    } catch (const std::system_error&) {
      take();
    }
  }

 private:
  void retire_after_idle(std::uint64_t generation) {
    std::unique_lock lock(mutex_);
    const auto idle = std::chrono::duration<double>(IDLE_SECONDS);
    if (changed_.wait_for(lock, idle, [&] { return generation_ != generation; })) return;
    std::optional<Worker> retired = _move_out(idle_);
    lock.unlock();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Worker> idle_;
  std::uint64_t generation_ = 0;
};

Pool& _pool() {
  static Pool* pool = new Pool;
  return *pool;
}

// This program started again as a worker, the socket `sock` its descriptor WORKER_FD; -1 and
// errno when it cannot be.
pid_t _spawn_worker(int sock) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < WORKER_FD; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, sock, WORKER_FD);
  posix_spawn_file_actions_addclosefrom_np(&actions, WORKER_FD + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(WORKER_ENV) + "=1");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char name[] = "zelpar-html2md-worker";
  char* argv[] = {name, nullptr};
  pid_t pid = -1;
  const int error =
      ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  errno = error;
  return error == 0 ? pid : -1;
}

// Throws ConvertError when the worker cannot be started.
Worker _start_worker(std::string_view html, double cpu_seconds) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw ConvertError(std::string("cannot make a socket for the conversion: ") +
                       std::strerror(errno));
  }
  // Megabytes through the default buffers took a switch between the processes for every few
  // hundred KiB; a buffer cannot be made larger than the system allows, and then stays as it is.
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SOCKET_BYTES, sizeof SOCKET_BYTES);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SOCKET_BYTES, sizeof SOCKET_BYTES);
  }
  if constexpr (WORKER_BY_EXEC) {
    if (fds[1] < WORKER_FD) {  // the descriptors below it are the worker's /dev/null
      const int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, WORKER_FD + 1);
      ::close(std::exchange(fds[1], moved));
    }
    const pid_t pid = fds[1] < 0 ? -1 : _spawn_worker(fds[1]);
    const int spawn_error = errno;
    if (fds[1] >= 0) ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      throw ConvertError(std::string("cannot start the conversion: ") +
                         std::strerror(spawn_error));
    }
    return Worker(Child(pid), fds[0]);
  }
  // Signals stay blocked across the fork, so none reaches the child before its handlers are
  // the defaults (one of ours would run in the child, on the parent's descriptors).
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) _run_worker(html, fds[1], cpu_seconds);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    throw ConvertError(std::string("cannot start the conversion: ") + std::strerror(fork_error));
  }
  return Worker(Child(pid), fds[0]);
}

std::string _seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

// The socket and the wall-clock limit. Shared with the limit's handler, which may run after
// the conversion has returned.
struct Reading {
  asio::local::stream_protocol::socket socket;
  asio::steady_timer limit;
  bool timed_out = false;
  explicit Reading(int fd)
      : socket(runtime::loop(), asio::local::stream_protocol(), fd), limit(runtime::loop()) {}
};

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

void end_warm_worker() { _pool().take(); }

namespace {

// One job of `worker`: `html` sent first unless the worker was forked with it; the Markdown,
// or ConvertError. The socket is handed back to the worker only when the job succeeded.
Async<std::string> _run_job(Worker& worker, const std::string* html, double cpu_seconds) {
  auto reading = std::make_shared<Reading>(std::exchange(worker.sock, -1));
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
    reading->socket.cancel(ignored);
  });
  // Checked after every step: one that completed as the limit or the cancellation came was not
  // aborted by it.
  auto checked = [&](const boost::system::error_code& ec) -> Async<bool> {
    if (reading->timed_out)
      throw ConvertError("the conversion was stopped after " + _seconds(cpu_seconds * WALL_FACTOR));
    co_await runtime::check_cancelled();
    co_return !ec;
  };

  if (html) {
    const JobHead job{html->size(), std::llround(cpu_seconds * 1e6)};
    const std::array<asio::const_buffer, 2> out{asio::buffer(&job, sizeof job),
                                                asio::buffer(*html)};
    auto [ec, n] = co_await asio::async_write(reading->socket, out,
                                              asio::as_tuple(asio::use_awaitable));
    if (!co_await checked(ec)) throw ConvertError("cannot send the page: " + ec.message());
  }
  ResultHead head{};
  auto [ec, n] = co_await asio::async_read(reading->socket, asio::buffer(&head, sizeof head),
                                           asio::as_tuple(asio::use_awaitable));
  if (!co_await checked(ec)) {
    if (ec != asio::error::eof) throw ConvertError("cannot read the conversion: " + ec.message());
    const int status = worker.child.wait();
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGPROF)
      throw ConvertError("the conversion used up its " + _seconds(cpu_seconds) + " of CPU time");
    throw ConvertError("the conversion failed (status " + std::to_string(status) + ")");
  }
  if (head.failed) throw ConvertError("the conversion failed");
  if (head.bytes > MAX_OUTPUT_BYTES)
    throw ConvertError("the Markdown is larger than " + std::to_string(MAX_OUTPUT_BYTES) +
                       " bytes");
  std::string markdown(head.bytes, '\0');
  auto [read_ec, read_n] = co_await asio::async_read(
      reading->socket, asio::buffer(markdown), asio::as_tuple(asio::use_awaitable));
  if (!co_await checked(read_ec))
    throw ConvertError("cannot read the conversion: " + read_ec.message());
  worker.sock = reading->socket.release();
  co_return markdown;
}

}  // namespace

Async<std::string> convert_bounded(std::shared_ptr<const std::string> html) {
  co_await runtime::check_cancelled();
  const double cpu_seconds = cpu_budget(html->size());
  std::optional<Worker> worker = _pool().take();
  if (worker && !worker->child.alive()) worker.reset();
  const bool warm = worker.has_value();
  if (!warm) {
    // A fork copies the page tables of this whole process, tens of milliseconds when it is
    // large: that is done on a worker thread, not on the loop. A child that nobody waits for
    // any more (the caller was cancelled meanwhile) goes with `worker`.
    auto start = [&] { worker.emplace(_start_worker(*html, cpu_seconds)); };
    co_await runtime::to_thread(start);
  }
  // A forked worker has its first page already.
  const bool send = warm || WORKER_BY_EXEC;
  std::string markdown = co_await _run_job(*worker, send ? html.get() : nullptr, cpu_seconds);
  _pool().keep(std::move(*worker));
  co_return markdown;
}

}  // namespace platform::html2md
