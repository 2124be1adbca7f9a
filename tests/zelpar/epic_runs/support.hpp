// Test support for the epic and goal-file commands and the unattended goal run: the goal
// pipeline's session against the operator stand-in with the application on the headless back
// end (zelpar/pipeline/support.hpp), goal files in the project, and standard error taken over
// by a pipe or a terminal of the test's own.
#pragma once

#include "zelpar/pipeline/support.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

namespace epic_runs_test {

using namespace pipeline_test;

// While it lives, the process's standard error (fd 2) is the writing end of a pipe, or with
// `terminal` the follower side of a new pseudo-terminal. text() gives what reached it so far.
class StderrCapture {
 public:
  explicit StderrCapture(bool terminal = false) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int writer = -1;
    if (terminal) {
      read_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (read_fd_ >= 0 && ::grantpt(read_fd_) == 0 && ::unlockpt(read_fd_) == 0) {
        writer = ::open(::ptsname(read_fd_), O_RDWR | O_NOCTTY);
      }
    } else {
      int fds[2];
      if (::pipe(fds) == 0) {
        read_fd_ = fds[0];
        writer = fds[1];
      }
    }
    if (read_fd_ >= 0) ::fcntl(read_fd_, F_SETFL, ::fcntl(read_fd_, F_GETFL) | O_NONBLOCK);
    if (writer >= 0) {
      ::dup2(writer, STDERR_FILENO);
      ::close(writer);
      ok_ = true;
    }
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    if (read_fd_ >= 0) ::close(read_fd_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  bool ok() const { return ok_; }
  std::string text() {
    std::fflush(stderr);
    char buf[4096];
    for (ssize_t n; (n = ::read(read_fd_, buf, sizeof buf)) > 0;) got_.append(buf, static_cast<std::size_t>(n));
    return got_;
  }

 private:
  int saved_ = -1;
  int read_fd_ = -1;
  bool ok_ = false;
  std::string got_;
};

// The lines the pipeline's quiet goal ends with, and what a goal file must say to run one.
inline const char* const kDone = "Task completed! Zel on! \U0001F918";
inline std::string quiet_goal(const std::string& text) { return text + " #full-auto" + kGemini; }

class EpicRunsTest : public PipelineTest {
 protected:
  // A selection request that fails, so the goal that makes it ends with "failure".
  void script_failing_selection(int count = 20) {
    stand.load_script(Json{{"replies", Json::array({{{"match", kObrantis},
                                                     {"status", 500},
                                                     {"count", count},
                                                     {"reply", {{"error", "busy"}}}}})}});
  }
  // Holds the selection request back, so a goal is still running when the test acts.
  void script_slow_selection(int delay_ms = 5000) {
    Json reply = final_answer({{"files", {"src/app.py"}}});
    reply["delay_ms"] = delay_ms;
    script(kObrantis, reply, 1);
  }
  // Waits until `predicate` holds (at most `seconds`).
  template <class P>
  Async<bool> until(P predicate, double seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!predicate()) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      co_await rt::sleep(0.02);
    }
    co_return true;
  }
};

}  // namespace epic_runs_test
