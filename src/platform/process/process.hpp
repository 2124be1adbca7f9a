// Child processes started without a shell, in a process group of their own: ChildProcess,
// with pipes for its three standard streams, and start_detached() for a program that is left
// to run on its own (a browser).
//
// What callers may rely on:
//  - spawn() never goes through a shell: the program is looked up on the PATH of the
//    environment it is given (not ours) when its name holds no "/", and receives exactly the
//    arguments and the environment given. Only the three pipes are open in the child; signal
//    dispositions and the signal mask are the defaults.
//  - Signals go to the whole process group, so helpers the program starts (a launcher's
//    child, for instance) are stopped with it. When the leader is found to have exited,
//    whatever is left of its group is killed before the leader is reaped, so no process of
//    the group outlives it and no signal ever reaches a reused process id.
//  - The destructor kills the group and reaps the leader if that has not happened yet (in a
//    detached thread when it does not die at once), so no zombie is left behind.
//  - With SpawnOptions a child may start in a given working directory, and in a session of
//    its own with standard input on /dev/null: it then has no controlling terminal, so a
//    program asking for a password on the terminal fails at once instead of drawing over
//    our screen or stopping for input nobody gives.
//  - run_captured() runs a program to its end with a time limit, reading both output streams
//    concurrently into bounded buffers (and writing the given input to its standard input); on the time limit or a cancellation the group gets
//    SIGTERM, then SIGKILL after a grace, and it returns (or passes the cancellation on) only
//    once the group is gone.
//  - Everything but the destructor's reaper runs on the event loop thread.
#pragma once

#include "platform/runtime/runtime.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platform::process {

using Clock = std::chrono::steady_clock;
using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// The program could not be started; what() says why, naming the program but nothing of its
// arguments or environment.
struct SpawnError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The environment of a child: HOME, LOGNAME, PATH, SHELL, TERM, USER, LANG and every LC_
// variable of ours (in our order), then `overrides` in their order, each replacing an
// inherited entry of the same name. Throws SpawnError for a name holding "=" or a NUL, or a
// value holding a NUL.
std::vector<std::string> server_environment(const EnvEntries& overrides);

// The names inherited by server_environment (LC_ variables aside).
bool is_inherited_variable(std::string_view name);

// Our whole environment, in our order.
std::vector<std::string> current_environment();

struct SpawnOptions {
  // Where the child starts; empty means our own working directory.
  std::filesystem::path working_directory;
  // A session of its own (setsid) with standard input on /dev/null instead of a pipe (in()
  // is then closed). The session is also the child's process group.
  bool new_session = false;
  // With new_session: standard input stays a pipe, for bytes the caller writes.
  bool stdin_pipe = false;
  // A descriptor of ours the child gets as its descriptor 3 (every other one is closed).
  int fd_3 = -1;
};

// How a detached program stood when start_detached() returned.
struct DetachedOutcome {
  bool running = false;            // still running after the grace
  std::optional<int> exit_code;    // it exited normally within the grace
  std::optional<int> term_signal;  // it was killed by a signal within the grace
};

// Starts `program` (looked up as spawn() does) in a process group of its own with its
// standard streams on /dev/null and no other descriptor open, then waits up to
// `grace_seconds` for it to exit. A program still running then is left to run: a detached
// thread reaps it whenever it ends, so no zombie stays behind. Blocks the calling thread for
// the grace; call it off the event loop. Throws SpawnError.
DetachedOutcome start_detached(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& environment, double grace_seconds);

// Bounds of the shutdown steps, in seconds: after closing stdin, after SIGTERM, after SIGKILL.
struct ShutdownGraces {
  double after_close = 2.0;
  double after_term = 2.0;
  double after_kill = 1.0;
};

class ChildProcess {
 public:
  // Throws SpawnError.
  static std::unique_ptr<ChildProcess> spawn(const std::string& program,
                                             const std::vector<std::string>& args,
                                             const std::vector<std::string>& environment,
                                             const SpawnOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  boost::asio::posix::stream_descriptor& in() { return in_; }
  boost::asio::posix::stream_descriptor& out() { return out_; }
  boost::asio::posix::stream_descriptor& err() { return err_; }
  void close_stdin();

  // Reaps the leader if it has exited (killing what is left of its group first); true once
  // it has been reaped.
  bool poll_exit();
  bool exited() const { return reaped_; }
  // "exited with status 1", "was killed by signal 9", or "is running".
  std::string describe_exit() const;
  std::optional<int> exit_code() const;  // set when it exited normally
  std::optional<int> term_signal() const;  // set when a signal ended it

  // Waits until the leader exits or `deadline` passes; true when it exited. A cancellation
  // point (Cancelled).
  Async<bool> wait_exit(Clock::time_point deadline);
  // Sends `sig` to the group unless the leader has been reaped.
  void signal_group(int sig);
  // Closes stdin, then SIGTERM, then SIGKILL, each step bounded by its grace, the graces
  // shrunk in proportion when `deadline` leaves less time than their sum. Returns once the
  // leader is reaped or the time is up (the destructor then finishes the job). Not a
  // cancellation point: it always runs to its end.
  Async<void> shutdown(Clock::time_point deadline, ShutdownGraces graces = {});
  // At once: closes the pipes, kills the group unless the leader has been reaped, and leaves
  // the reaping to a detached thread when the leader does not die at once. Nothing else is
  // done with the process afterwards.
  void abandon();

 private:
  ChildProcess(int pid, int in_fd, int out_fd, int err_fd);
  int pid_;
  bool reaped_ = false;
  bool abandoned_ = false;
  int status_ = 0;
  boost::asio::posix::stream_descriptor in_, out_, err_;
};

// One output stream of run_captured: the first `cap` bytes, and how many more were dropped.
struct StreamCapture {
  std::string data;
  std::uint64_t dropped = 0;
};

struct RunOptions {
  SpawnOptions spawn;
  double timeout_seconds = 300;
  std::size_t output_cap = 8 * 1024 * 1024;  // per stream
  double term_grace = 2.0;                   // between SIGTERM and SIGKILL
  // Written to the child's standard input, which is then closed (a child that exits without
  // reading it all is no error). Needs a stdin pipe: no new_session, or stdin_pipe with it.
  std::optional<std::string> input;
};

struct RunOutcome {
  StreamCapture out, err;
  bool timed_out = false;
  std::optional<int> exit_code;    // it exited normally
  std::optional<int> term_signal;  // a signal ended it
  // Neither is set when it outlived SIGKILL's grace and was left to a reaper thread.
};

// Runs `program` until it exits or the time limit passes, reading standard output and error
// concurrently (what lies beyond the cap is read and dropped, so the child never stalls).
// When the leader exits, what is left of its group is killed, so a background grandchild
// that still holds a pipe open does not keep the call waiting. Throws SpawnError when it
// cannot start, and Cancelled when the task is cancelled, but only after the group is gone.
Async<RunOutcome> run_captured(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& environment,
                               const RunOptions& options);

}  // namespace platform::process
