// Worker calls and cancellation: a function handed to to_thread never outlives its caller's
// frame. The calls below read a heap-backed local of the caller, so a read after the frame
// is gone is a use-after-free that the sanitize build reports.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "runtime_test_util.hpp"
#include "support/worker_hold.hpp"

namespace runtime_test {
namespace {

using test_support::WorkerHold;
namespace seams = rt::test_seams;

enum class When { BEFORE_THE_CALL, QUEUED, RUNNING };

TEST(RuntimeWorker, ACancelledCallerNeverLeavesItsCallBehind) {
  struct Row {
    const char* name;
    bool shielded;
    When cancelled;
    bool runs;          // the call reads the frame at all
    bool caller_waits;  // the caller sees Cancelled only after the call's end
  } rows[] = {
      {"before the call", false, When::BEFORE_THE_CALL, false, false},
      {"queued behind a full pool", false, When::QUEUED, false, false},
      {"running", false, When::RUNNING, true, true},
      {"shielded, before the call", true, When::BEFORE_THE_CALL, true, true},
      {"shielded, queued", true, When::QUEUED, true, true},
      {"shielded, running", true, When::RUNNING, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rt::run([&]() -> Async<void> {
      WorkerHold hold;
      if (row.cancelled == When::QUEUED) co_await hold.fill_pool();
      const int started_before = hold.started();
      auto seen = std::make_shared<std::atomic<long>>(-1);
      auto caller = spawn([&row, seen]() -> Async<void> {
        const std::string frame_text(1000, 'x');
        auto read = [&frame_text, seen] { *seen = static_cast<long>(frame_text.size()); };
        if (row.cancelled == When::BEFORE_THE_CALL) rt::current_task().cancel();
        if (row.shielded) {
          co_await rt::to_thread_shielded(read);
        } else {
          co_await rt::to_thread(read);
        }
        ADD_FAILURE() << "the caller went on past its cancellation";
      });
      if (row.cancelled == When::QUEUED) {
        co_await hold.until_queued(1);
        caller.cancel();
      } else if (row.cancelled == When::RUNNING) {
        co_await hold.until_started(started_before + 1);
        caller.cancel();
      }
      if (row.caller_waits) {
        EXPECT_FALSE(co_await rt::wait_for(caller, 0.05));
        caller.cancel("again");  // a second request does not let it go either
        EXPECT_FALSE(co_await rt::wait_for(caller, 0.05));
        hold.release();
      } else {
        // At once, while the pool is still held.
        EXPECT_TRUE(co_await rt::wait_for(caller, 30));
        EXPECT_EQ(seams::queued_worker_calls(), 0u) << "taken off the queue";
      }
      EXPECT_EQ(co_await outcome(caller.wait_shielded()), "cancelled");
      EXPECT_EQ(seen->load(), row.runs ? 1000 : -1);
      co_await hold.finish();
    }());
  }
}

TEST(RuntimeWorker, TheCallsErrorIsDroppedForTheCancellation) {
  rt::run([]() -> Async<void> {
    WorkerHold hold;
    auto caller = spawn([]() -> Async<void> {
      co_await rt::to_thread([] { throw std::runtime_error("worker failed"); });
    });
    co_await hold.until_started(1);
    caller.cancel();
    hold.release();
    EXPECT_EQ(co_await outcome(caller.wait_shielded()), "cancelled");
  }());
}

// The loop may stop while a call runs (the application closing): the caller's frame stays,
// never resumed until the loop runs again, so the call still reads live memory.
TEST(RuntimeWorker, TheLoopStoppingWhileACallRunsLeavesTheFrameInPlace) {
  WorkerHold hold;
  auto seen = std::make_shared<std::atomic<long>>(-1);
  rt::Task caller;
  rt::run([&]() -> Async<void> {
    caller = spawn([seen]() -> Async<void> {
      const std::string frame_text(1000, 'x');
      auto read = [&frame_text, seen] { *seen = static_cast<long>(frame_text.size()); };
      co_await rt::to_thread(read);
    });
    co_await hold.until_started(1);
  }());
  EXPECT_FALSE(caller.done());
  hold.release();
  rt::run([&]() -> Async<void> { EXPECT_EQ(co_await outcome(caller.wait()), "ok"); }());
  EXPECT_EQ(seen->load(), 1000);
}

}  // namespace
}  // namespace runtime_test
