// Holds every worker call at its start until released, so that a test can cancel a caller at
// a chosen point of its to_thread() call: while the call waits behind a full pool, or once it
// has started. Needs only the runtime layer (platform_runtime).
#pragma once

#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

class WorkerHold {
 public:
  WorkerHold() {
    // The hook owns what it touches: a worker that fetched it just before the hold ends may
    // still run it.
    platform::runtime::test_seams::set_worker_start_hook([state = state_] {
      std::unique_lock lock(state->mutex);
      ++state->started;
      state->changed.wait(lock, [&] { return state->released; });
    });
  }
  ~WorkerHold() {
    release();
    platform::runtime::test_seams::set_worker_start_hook({});
  }
  WorkerHold(const WorkerHold&) = delete;
  WorkerHold& operator=(const WorkerHold&) = delete;

  // Lets every held call go on, and every later one pass.
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

  // Calls that have reached their start since the hold began.
  int started() const {
    std::lock_guard lock(state_->mutex);
    return state_->started;
  }

  platform::Async<void> until_started(int n) const {
    co_await until([&] { return started() >= n; }, "worker calls started: " + std::to_string(n));
  }
  // A call counts as queued from being handed to the pool until a worker takes it, so a
  // pool still being filled shows queued calls too: fill it first.
  platform::Async<void> until_queued(std::size_t n) const {
    co_await until([&] { return platform::runtime::test_seams::queued_worker_calls() >= n; },
                   "worker calls queued: " + std::to_string(n));
  }

  // Gives every worker thread a held call of its own, so that the next call waits in the queue.
  platform::Async<void> fill_pool() {
    const int before = started();
    const auto n = platform::runtime::test_seams::worker_threads();
    for (std::size_t i = 0; i < n; ++i)
      fillers_.push_back(platform::runtime::start_task(platform::runtime::to_thread([] {}), "filler"));
    co_await until_started(before + static_cast<int>(n));
  }

  // Releases the hold and awaits the pool's own calls, so none outlives the test.
  platform::Async<void> finish() {
    release();
    for (const auto& t : fillers_) co_await t.wait_shielded();
    fillers_.clear();
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    bool released = false;
  };

  template <class Pred>
  static platform::Async<void> until(Pred ready, std::string what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("gave up waiting for " + what);
      co_await platform::runtime::sleep(0.002);
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::vector<platform::runtime::Task> fillers_;
};

}  // namespace test_support
