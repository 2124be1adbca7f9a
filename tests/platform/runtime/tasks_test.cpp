// Tasks, the loop and cancellation, on the real loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "runtime_test_util.hpp"

namespace runtime_test {
namespace {

// The first run returns the coroutine's value after a yield. The second shows that an exception
// escaping the main coroutine is rethrown by run itself. The last run shows the loop still works
// after that throw and after run_pending.
TEST(RuntimeLoop, RunReturnsRethrowsAndCanBeCalledAgain) {
  EXPECT_EQ(rt::run([]() -> Async<int> {
              co_await rt::yield();
              co_return 42;
            }()),
            42);
  EXPECT_THROW(rt::run([]() -> Async<void> {
                 co_await rt::sleep(0.001);
                 throw std::runtime_error("main failed");
               }()),
               std::runtime_error);
  // A task started from plain code, driven by run_pending (which leaves the loop stopped).
  bool ran = false;
  // Spawned from plain code, the body does not run yet; run_pending drives it to completion
  // without run.
  auto t = spawn([&]() -> Async<void> {
    ran = true;
    co_return;
  });
  rt::run_pending();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(t.done());
  EXPECT_EQ(rt::run([]() -> Async<std::string> { co_return "again"; }()), "again");
}

TEST(RuntimeTask, StartsOnlyWhenTheStarterYieldsAndKeepsItsTypedResult) {
  rt::run([]() -> Async<void> {
    bool ran = false;
    rt::Task self;
    // Inside a task, spawn does not enter the child at once: its first step waits until the
    // spawning task suspends, so ran is still false just after.
    auto t = spawn(
        [&]() -> Async<int> {
          ran = true;
          self = rt::current_task();
          co_return 7;
        },
        "answer");
    EXPECT_FALSE(ran);
    EXPECT_EQ(t.name(), "answer");
    EXPECT_FALSE(t.done());
    // Asking for the result of an unfinished task throws logic_error instead of returning a
    // default value.
    EXPECT_THROW(t.result(), std::logic_error);
    co_await t.wait();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(t.done());
    EXPECT_FALSE(t.cancelled());
    EXPECT_EQ(t.exception(), nullptr);
    EXPECT_EQ(t.result_as<int>(), 7);
    // Handles compare and hash by identity.
    EXPECT_TRUE(self == t);
    // Three elements but size 2: self is the same task as t, and current_task() here is the main
    // task, so identity hashing merges the duplicate.
    std::unordered_set<rt::Task, rt::TaskHash> set{t, self, rt::current_task()};
    EXPECT_EQ(set.size(), 2u);
  }());
  // Once run has returned, no task is current, so the handle is invalid.
  EXPECT_FALSE(rt::current_task().valid());
}

TEST(RuntimeTask, ExceptionsAndDoneCallbacks) {
  rt::run([]() -> Async<void> {
    std::vector<std::string> log;
    auto t = spawn([]() -> Async<void> {
      co_await rt::yield();
      throw std::runtime_error("boom");
    });
    // Callbacks added before completion run in the order they were added, and the task already
    // reports done when they are called, so "first" rather than "early" is logged.
    t.add_done_callback([&](const rt::Task& d) { log.push_back(d.done() ? "first" : "early"); });
    t.add_done_callback([&](const rt::Task&) { log.push_back("second"); });
    EXPECT_EQ(co_await outcome(t.wait()), "boom");
    EXPECT_TRUE(t.done());
    EXPECT_FALSE(t.cancelled());
    EXPECT_NE(t.exception(), nullptr);
    EXPECT_THROW(t.result(), std::runtime_error);
    // Added after completion, the callback is not called from inside add_done_callback but queued
    // to the loop; it appears only after the next yield, behind the two earlier ones.
    t.add_done_callback([&](const rt::Task&) { log.push_back("late"); });
    EXPECT_EQ(std::count(log.begin(), log.end(), "late"), 0) << "must be posted, not inline";
    co_await rt::yield();
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "late"}));
  }());
}

TEST(RuntimeCancel, CancelBeforeTheFirstStepNeverRunsTheBody) {
  bool ran = false;
  auto body = [&]() -> Async<void> {
    ran = true;
    co_return;
  };
  auto outside = spawn(body);  // from plain code
  // cancel on a task that has not taken its first step returns true; run_pending then finishes it
  // as cancelled with the given reason, and its body is never entered.
  EXPECT_TRUE(outside.cancel("stop"));
  rt::run_pending();
  EXPECT_TRUE(outside.done());
  EXPECT_TRUE(outside.cancelled());
  try {
    outside.result();
    ADD_FAILURE() << "no Cancelled";
  } catch (const Cancelled& c) {
    EXPECT_EQ(c.reason, "stop");
  }
  // A finished task cannot be cancelled any more, so cancel returns false.
  EXPECT_FALSE(outside.cancel()) << "already finished";

  rt::run([&]() -> Async<void> {
    // Cancelled before the spawning task yields, this child never gets a first step, which is why
    // ran stays false across both halves.
    auto inside = spawn(body);  // from a task, cancelled in the same step
    inside.cancel();
    EXPECT_EQ(co_await outcome(inside.wait()), "cancelled");
    EXPECT_TRUE(inside.cancelled());
  }());
  EXPECT_FALSE(ran);
}

TEST(RuntimeCancel, AwaitingCodeSeesCancelledThroughStdExceptionHandlers) {
  // Cancelled does not derive from std::exception, so catch (const std::exception&) blocks never
  // swallow it.
  static_assert(!std::is_base_of_v<std::exception, Cancelled>);
  rt::run([]() -> Async<void> {
    int broad = 0;
    bool watcher_saw = false;
    auto sleeper = spawn([&]() -> Async<void> {
      try {
        co_await rt::sleep(10);
      } catch (const std::exception&) {
        ++broad;
      }
    });
    // The watcher awaits the sleeper and receives its Cancelled: the inner std::exception handler
    // is skipped and the outer Cancelled handler catches it. Because it is handled, the watcher
    // itself ends normally.
    auto watcher = spawn([&]() -> Async<void> {
      try {
        try {
          co_await sleeper.wait();
        } catch (const std::exception&) {
          ++broad;
        }
      } catch (const Cancelled&) {
        watcher_saw = true;
      }
    });
    // One yield lets both tasks start and suspend before the cancel.
    co_await rt::yield();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(sleeper.cancel());
    co_await watcher.wait();
    // Under a second against a ten-second sleep shows the sleep was woken by the cancel rather
    // than waited out.
    EXPECT_LT(seconds_since(t0), 1.0);
    EXPECT_TRUE(watcher_saw);
    EXPECT_EQ(broad, 0);
    EXPECT_TRUE(sleeper.cancelled());
    EXPECT_TRUE(watcher.done());
    EXPECT_FALSE(watcher.cancelled()) << "the watcher handled it";
  }());
}

// Every runtime wait a task can be suspended in wakes with Cancelled at once.
TEST(RuntimeCancel, CancelWakesEveryRuntimeWait) {
  rt::run([]() -> Async<void> {
    // The main task holds the lock and the semaphore has no permits, so both acquires block.
    // Nobody sets never, so its wait blocks too.
    rt::AsyncLock lock;
    co_await lock.acquire();
    rt::AsyncSemaphore empty(0);
    rt::Future<int> never;
    auto long_task = spawn([]() -> Async<void> { co_await rt::sleep(10); });

    struct Case {
      std::string name;
      std::function<Async<void>()> wait;
    };
    std::vector<Case> cases{
        {"sleep", [] { return rt::sleep(10); }},
        {"future", [&]() -> Async<void> { co_await never.wait(); }},
        {"lock", [&] { return lock.acquire(); }},
        {"semaphore", [&] { return empty.acquire(); }},
        {"wait_shielded", [&] { return long_task.wait_shielded(); }},
        {"wait_for", [&]() -> Async<void> { co_await rt::wait_for(long_task, 10); }},
    };
    std::vector<rt::Task> tasks;
    // Each wait runs in its own task named after its case, so a failing expectation names the
    // wait.
    for (auto& c : cases) tasks.push_back(spawn(c.wait, c.name));
    co_await rt::yield();
    auto t0 = std::chrono::steady_clock::now();
    for (auto& t : tasks) t.cancel();
    for (auto& t : tasks) {
      EXPECT_EQ(co_await outcome(t.wait_shielded()), "cancelled") << t.name();
      EXPECT_TRUE(t.cancelled()) << t.name();
    }
    EXPECT_LT(seconds_since(t0), 1.0);
    // The wait_shielded and wait_for tasks were cancelled, but long_task, which they waited on,
    // keeps running.
    EXPECT_FALSE(long_task.done()) << "shielded waits leave it alone";
    // long_task is cancelled and awaited and the lock released, so neither outlives this run.
    long_task.cancel();
    co_await outcome(long_task.wait());
    lock.release();
  }());
}

TEST(RuntimeCancel, CancellingTheWaiterCancelsTheAwaitedTaskUnlessShielded) {
  rt::run([]() -> Async<void> {
    // Shielded: the task runs on to its result.
    auto work = spawn([]() -> Async<int> {
      co_await rt::sleep(0.02);
      co_return 5;
    });
    // The waiter uses wait_shielded, so cancelling it ends the waiter only; work still runs on to
    // 5.
    auto shielded = spawn([&] { return work.wait_shielded(); });
    co_await rt::yield();
    shielded.cancel();
    EXPECT_EQ(co_await outcome(shielded.wait()), "cancelled");
    EXPECT_FALSE(work.done());
    co_await work.wait();
    EXPECT_EQ(work.result_as<int>(), 5);

    // Plain wait: the cancellation reaches the awaited task.
    auto doomed = spawn([]() -> Async<void> { co_await rt::sleep(10); });
    // The waiter uses plain wait, so its cancellation is passed on to doomed, carrying its reason:
    // doomed's Cancelled holds "user abort".
    auto waiter = spawn([&] { return doomed.wait(); });
    co_await rt::yield();
    waiter.cancel("user abort");
    EXPECT_EQ(co_await outcome(waiter.wait_shielded()), "cancelled");
    EXPECT_EQ(co_await outcome(doomed.wait_shielded()), "cancelled");
    EXPECT_TRUE(doomed.cancelled());
    try {
      doomed.result();
    } catch (const Cancelled& c) {
      EXPECT_EQ(c.reason, "user abort");
    }
  }());
}

TEST(RuntimeTask, WaitForTimesOutWhileTheTaskRunsOn) {
  rt::run([]() -> Async<void> {
    auto work = spawn([]() -> Async<int> {
      co_await rt::sleep(0.15);
      co_return 1;
    });
    auto t0 = std::chrono::steady_clock::now();
    // wait_for returns false on time-out, after at least the 0.03 s asked for, and neither cancels
    // nor finishes the task.
    bool in_time = co_await rt::wait_for(work, 0.03);
    EXPECT_FALSE(in_time);
    EXPECT_GE(seconds_since(t0), 0.03);
    EXPECT_FALSE(work.done());
    EXPECT_FALSE(work.cancelled());

    // Cancelling a wait_for waiter leaves the task alone too.
    auto waiter = spawn([&]() -> Async<void> { co_await rt::wait_for(work, 10); });
    co_await rt::yield();
    waiter.cancel();
    EXPECT_EQ(co_await outcome(waiter.wait()), "cancelled");
    EXPECT_FALSE(work.done());

    // Five seconds is ample for the 0.15 s task, and the check against t0 shows it returned when
    // the task finished, not at the limit.
    in_time = co_await rt::wait_for(work, 5);
    EXPECT_TRUE(in_time);
    EXPECT_LT(seconds_since(t0), 1.0);
    EXPECT_EQ(work.result_as<int>(), 1);
    // A zero time-out on a finished task still returns true.
    in_time = co_await rt::wait_for(work, 0);
    EXPECT_TRUE(in_time) << "already finished";
  }());
}

// A cancellation request is delivered once. After the body catches Cancelled, later sleeps, worker
// calls and check_cancelled run normally, and the task ends ok rather than cancelled.
TEST(RuntimeCancel, DeliveredOnceSoCleanUpCanStillAwait) {
  rt::run([]() -> Async<void> {
    bool cleaned = false;
    auto handled = spawn([&]() -> Async<void> {
      try {
        co_await rt::sleep(10);
      } catch (const Cancelled&) {
        cleaned = true;
      }
      // Clean-up after the stop: the request was answered, so these run normally.
      co_await rt::sleep(0.001);
      co_await rt::to_thread([] {});
      co_await rt::check_cancelled();
    });
    co_await rt::yield();
    handled.cancel();
    EXPECT_EQ(co_await outcome(handled.wait()), "ok");
    EXPECT_TRUE(cleaned);
    EXPECT_FALSE(handled.cancelled()) << "it swallowed the stop";

    // Asked to stop while it runs, finishing without a cancellation point: it ends cancelled.
    auto self_stopping = spawn([]() -> Async<int> {
      // A request made while the task runs, with no await afterwards, still leaves it cancelled;
      // its co_return 3 is not kept.
      rt::current_task().cancel("self");
      co_return 3;
    });
    EXPECT_EQ(co_await outcome(self_stopping.wait()), "cancelled");
    EXPECT_TRUE(self_stopping.cancelled());

    // check_cancelled is a cancellation point of its own.
    auto busy = spawn([]() -> Async<void> {
      rt::current_task().cancel();
      // check_cancelled raises the pending request even though no wait came in between.
      co_await rt::check_cancelled();
      ADD_FAILURE() << "ran past check_cancelled";
    });
    EXPECT_EQ(co_await outcome(busy.wait()), "cancelled");
  }());
}

}  // namespace
}  // namespace runtime_test
