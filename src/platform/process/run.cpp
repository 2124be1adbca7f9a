// run_captured: a child run to its end with bounded output and a time limit.
#include "platform/process/process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace asio = boost::asio;

namespace platform::process {
namespace {

// How long the pipes may stay open once the group is gone: only a process that left the
// group (a daemon) can still hold them, and its output is not waited for.
constexpr double DRAIN_SECONDS = 1.0;
constexpr double KILL_GRACE = 1.0;

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(std::max(0.0, seconds)));
}

void keep(StreamCapture& capture, const char* data, std::size_t n, std::size_t cap) {
  std::size_t room = cap > capture.data.size() ? cap - capture.data.size() : 0;
  std::size_t taken = std::min(room, n);
  capture.data.append(data, taken);
  capture.dropped += n - taken;
}

// Reads one stream to its end (or until its descriptor is closed). The child is shared so the
// descriptor outlives a read still pending when the caller has moved on.
Async<void> read_stream(std::shared_ptr<ChildProcess> child, bool error_stream,
                        std::shared_ptr<StreamCapture> capture, std::size_t cap) {
  auto& fd = error_stream ? child->err() : child->out();
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await fd.async_read_some(asio::buffer(buffer),
                                               asio::as_tuple(asio::use_awaitable));
    keep(*capture, buffer.data(), n, cap);
    if (ec) co_return;
  }
}

// Writes `input` to the child's standard input, then closes it. A child that exits (or closes
// its end) before reading it all ends the write with an error, which is no failure here.
Async<void> write_input(std::shared_ptr<ChildProcess> child, std::shared_ptr<const std::string> input) {
  co_await asio::async_write(child->in(), asio::buffer(*input), asio::as_tuple(asio::use_awaitable));
  child->close_stdin();
}

// A descriptor that becomes readable when the leader exits (a pidfd), so its exit wakes the
// waiter at once instead of at its next poll; nothing when the kernel has none.
struct ExitWatch {
  std::shared_ptr<asio::posix::stream_descriptor> fd;
  ExitWatch(int pid, std::shared_ptr<asio::steady_timer> wake) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return;
    fd = std::make_shared<asio::posix::stream_descriptor>(runtime::loop(), pidfd);
    fd->async_wait(asio::posix::stream_descriptor::wait_read,
                   [wake, keep = fd](const boost::system::error_code&) { wake->cancel(); });
  }
  ~ExitWatch() {
    boost::system::error_code ec;
    if (fd) fd->close(ec);
  }
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
};

// Waits, in growing steps, until the leader has exited or `deadline` passes; its exit (through
// the pidfd) or a finished reader wakes it at once. With
// `cancellable`, a cancellation of the task ends it with Cancelled.
Async<bool> wait_leader(ChildProcess& child, asio::steady_timer& wake, Clock::time_point deadline,
                        bool cancellable) {
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    if (child.poll_exit()) co_return true;
    auto now = Clock::now();
    if (now >= deadline) co_return false;
    wake.expires_after(std::min<Clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(50));
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    // Not only on operation_aborted: a wake that had already fired when the cancellation came
    // leaves the request pending, and it must not wait for the deadline.
    if (cancellable) co_await runtime::check_cancelled();
  }
}

// Waits, not cancellably, until both readers are done or `deadline` passes.
Async<bool> wait_readers(const runtime::Task& a, const runtime::Task& b, asio::steady_timer& wake,
                         Clock::time_point deadline) {
  for (;;) {
    if (a.done() && b.done()) co_return true;
    auto now = Clock::now();
    if (now >= deadline) co_return false;
    wake.expires_after(std::min<Clock::duration>(std::chrono::milliseconds(50), deadline - now));
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

Async<RunOutcome> run_captured(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& environment,
                               const RunOptions& options) {
  if (options.input && options.spawn.new_session && !options.spawn.stdin_pipe)
    throw SpawnError("cannot write input to '" + program + "': its standard input is /dev/null");
  std::shared_ptr<ChildProcess> child =
      ChildProcess::spawn(program, args, environment, options.spawn);
  auto out = std::make_shared<StreamCapture>();
  auto err = std::make_shared<StreamCapture>();
  // Shared with the readers' done callbacks, which may run after this call has returned.
  auto wake = std::make_shared<asio::steady_timer>(runtime::loop());
  auto start_reader = [&](bool error_stream, std::shared_ptr<StreamCapture> capture) {
    auto task = runtime::start_task(read_stream(child, error_stream, capture, options.output_cap),
                                    error_stream ? "stderr reader" : "stdout reader");
    task.add_done_callback([wake](const runtime::Task&) { wake->cancel(); });
    return task;
  };
  runtime::Task out_reader = start_reader(false, out);
  runtime::Task err_reader = start_reader(true, err);
  if (options.input) {
    runtime::start_task(write_input(child, std::make_shared<const std::string>(*options.input)),
                        "stdin writer");
  }
  ExitWatch exit_watch(child->pid(), wake);

  RunOutcome outcome;
  bool cancelled = false;
  try {
    outcome.timed_out = !co_await wait_leader(*child, *wake, after(options.timeout_seconds), true);
  } catch (const platform::Cancelled&) {
    cancelled = true;
  }
  if (outcome.timed_out || cancelled) {
    child->signal_group(SIGTERM);
    if (!co_await wait_leader(*child, *wake, after(options.term_grace), false)) {
      child->signal_group(SIGKILL);
      if (!co_await wait_leader(*child, *wake, after(KILL_GRACE), false)) child->abandon();
    }
  }
  // A write the child never took must not keep its pipe open.
  child->close_stdin();
  // The leader is reaped and its group killed, so the pipes end unless a process that left
  // the group holds them; then they are closed and its output given up.
  if (!co_await wait_readers(out_reader, err_reader, *wake, after(DRAIN_SECONDS))) {
    boost::system::error_code ec;
    child->out().close(ec);
    child->err().close(ec);
    co_await wait_readers(out_reader, err_reader, *wake, after(DRAIN_SECONDS));
  }
  if (cancelled) throw platform::Cancelled{};
  outcome.exit_code = child->exit_code();
  outcome.term_signal = child->term_signal();
  outcome.out = std::move(*out);
  outcome.err = std::move(*err);
  co_return outcome;
}

}  // namespace platform::process
