// Futures, the lock and semaphore, context values, worker threads and post(), on the real loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime_test_util.hpp"

namespace runtime_test {
namespace {

TEST(RuntimeFuture, WakesWaitersInArrivalOrderAndSettlesOnce) {
  rt::run([]() -> Async<void> {
    // Three waiters queue on f. The second is cancelled before the value arrives, so only 1 and 3
    // record it, in the order they began waiting.
    rt::Future<std::string> f;
    std::vector<std::string> order;
    std::vector<rt::Task> waiters;
    for (int i = 1; i <= 3; ++i) {
      waiters.push_back(spawn([&f, &order, i]() -> Async<void> {
        std::string v = co_await f.wait();
        order.push_back(std::to_string(i) + v);
      }));
    }
    co_await rt::yield();
    waiters[1].cancel();  // leaves the queue; the others still get the value
    // Only the first settle counts: a later set_result or cancel returns false and changes
    // nothing.
    EXPECT_TRUE(f.set_result("x"));
    EXPECT_FALSE(f.set_result("y"));
    EXPECT_FALSE(f.cancel());
    EXPECT_TRUE(f.done());
    EXPECT_FALSE(f.cancelled());
    for (auto& w : waiters) co_await outcome(w.wait());
    EXPECT_EQ(order, (std::vector<std::string>{"1x", "3x"}));
    // Waiting on an already settled future returns the stored value at once.
    std::string late = co_await f.wait();
    EXPECT_EQ(late, "x");

    rt::Future<int> failing;
    EXPECT_TRUE(failing.set_exception(std::make_exception_ptr(std::runtime_error("bad"))));
    // set_exception makes wait rethrow, which outcome reports as the exception's message.
    EXPECT_EQ(co_await outcome(discard(failing.wait())), "bad");

    rt::Future<int> dropped;
    auto waiter = spawn([&] { return discard(dropped.wait()); });
    co_await rt::yield();
    // Cancelling the future itself ends its waiter as cancelled.
    EXPECT_TRUE(dropped.cancel());
    EXPECT_TRUE(dropped.cancelled());
    EXPECT_EQ(co_await outcome(waiter.wait()), "cancelled");
  }());
}

// `p` has one free slot. Waiters are served in arrival order, a cancelled waiter leaves the
// queue, a newcomer cannot overtake, and a grant racing with cancellation is passed on.
template <class Primitive>
Async<void> check_fair(Primitive& p) {
  std::vector<int> order;
  auto user = [&](int i) {
    return spawn([&p, &order, i]() -> Async<void> {
      auto guard = co_await p.scoped();
      order.push_back(i);
      co_await rt::yield();
    });
  };
  // The test takes the only slot first, so every user must queue.
  co_await p.acquire();
  std::vector<rt::Task> users;
  for (int i = 1; i <= 4; ++i) users.push_back(user(i));
  co_await rt::yield();
  // User 2 is cancelled while queued. Release then serves 1, 3 and 4, and user 5, arriving after
  // the release, still waits behind them.
  users[1].cancel();
  co_await rt::yield();
  p.release();
  users.push_back(user(5));
  for (auto& u : users) co_await outcome(u.wait());
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4, 5}));

  co_await p.acquire();
  auto a = user(10);
  auto b = user(11);
  co_await rt::yield();
  p.release();  // hands the slot to a ...
  a.cancel();   // ... which is cancelled before it resumes
  EXPECT_EQ(co_await outcome(a.wait()), "cancelled");
  // b gets one second. If the slot handed to the cancelled a were lost, b would never run, so the
  // branch below frees it to let the test end.
  bool b_served = co_await rt::wait_for(b, 1.0);
  EXPECT_TRUE(b_served) << "the grant was lost";
  if (!b_served) {
    b.cancel();
    p.release();
  }
  EXPECT_EQ(co_await outcome(b.wait()), "ok");
  EXPECT_EQ(order.back(), 11);
}

TEST(RuntimeSync, LockServesWaitersInArrivalOrder) {
  rt::AsyncLock lock;
  rt::run(check_fair(lock));
  // check_fair must leave the lock free once every user has finished.
  EXPECT_FALSE(lock.locked());
}

TEST(RuntimeSync, SemaphoreServesWaitersInArrivalOrderAndBoundsConcurrency) {
  rt::AsyncSemaphore one(1);
  rt::run(check_fair(one));
  EXPECT_EQ(one.available(), 1u);

  rt::AsyncSemaphore two(2);
  int running = 0, peak = 0;
  // Five users share two slots and sleep while holding one, so the concurrency peak must reach 2
  // and never exceed it.
  rt::run([&]() -> Async<void> {
    std::vector<rt::Task> users;
    for (int i = 0; i < 5; ++i) {
      users.push_back(spawn([&]() -> Async<void> {
        auto guard = co_await two.scoped();
        peak = std::max(peak, ++running);
        co_await rt::sleep(0.002);
        --running;
      }));
    }
    for (auto& u : users) co_await u.wait();
  }());
  EXPECT_EQ(peak, 2);
  EXPECT_EQ(two.available(), 2u);
}

TEST(RuntimeContext, ChildInheritsItsOwnSetStaysLocalInPlaceChangesAreShared) {
  // who has a default for when nothing is set; seen has none.
  rt::ContextVar<std::string> who("who", "nobody");
  rt::ContextVar<std::vector<int>> seen("seen");
  rt::run([&]() -> Async<void> {
    auto token = who.set("parent");
    seen.set({1});
    std::string worker_read, child_after_worker;
    auto child = spawn([&]() -> Async<void> {
      EXPECT_EQ(who.get(), "parent");
      who.set("child");
      // get_ptr reaches the stored vector in place, so this push is visible to the parent, unlike
      // the child's set.
      seen.get_ptr()->push_back(2);
      co_await rt::yield();
      // A plain function on a worker reads a copy of the child's context.
      worker_read = co_await rt::to_thread([&] {
        std::string read = who.get();
        who.set("worker");
        if (auto p = seen.get_ptr()) p->push_back(3);
        return read;
      });
      child_after_worker = who.get();
    });
    co_await rt::yield();
    EXPECT_EQ(who.get(), "parent") << "the child's set must not reach its starter";
    co_await child.wait();
    // The worker read the child's value, and its own set stayed on its copy. Its push_back still
    // reached the shared vector, giving 1, 2, 3.
    EXPECT_EQ(worker_read, "child");
    EXPECT_EQ(child_after_worker, "child");
    EXPECT_EQ(who.get(), "parent");
    EXPECT_EQ(seen.get(), (std::vector<int>{1, 2, 3}));

    // Interleaved siblings each keep their own value across suspensions.
    std::vector<rt::Task> siblings;
    int mismatches = 0;
    for (std::string v : {"a", "b", "c"}) {
      siblings.push_back(spawn([&, v]() -> Async<void> {
        who.set(v);
        for (int k = 0; k < 3; ++k) {
          co_await rt::yield();
          if (who.get() != v) ++mismatches;
        }
      }));
    }
    for (auto& s : siblings) co_await s.wait();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(who.get(), "parent");

    // reset with the token from the first set restores the value from before it, here the default
    // nobody.
    who.reset(token);
    EXPECT_EQ(who.get(), "nobody");
  }());
}

TEST(RuntimeContext, RootContextServesPlainCodeAndScopesRestore) {
  rt::ContextVar<int> depth("depth", -1);
  EXPECT_EQ(depth.get(), -1);
  {
    // A Scope sets a value for its lifetime and restores the previous one when destroyed, nesting
    // like a stack.
    rt::ContextVar<int>::Scope outer(depth, 1);
    {
      rt::ContextVar<int>::Scope inner(depth, 2);
      EXPECT_EQ(depth.get(), 2);
    }
    EXPECT_EQ(depth.get(), 1);
    auto token = depth.set(5);
    depth.reset(token);
    EXPECT_EQ(depth.get(), 1);

    int inherited = 0;
    auto t = spawn([&]() -> Async<void> {
      inherited = depth.get();
      depth.set(9);
      co_return;
    });
    // Outside run, run_pending drives the spawned task to completion. The task starts from a copy
    // of the current context, so its set of 9 does not come back.
    rt::run_pending();
    EXPECT_TRUE(t.done());
    EXPECT_EQ(inherited, 1);
    EXPECT_EQ(depth.get(), 1);
  }
  EXPECT_EQ(depth.get(), -1);
  // With every scope gone nothing is set: get returns the default and get_ptr returns nullptr.
  EXPECT_EQ(depth.get_ptr(), nullptr);
}

TEST(RuntimeThreads, ToThreadRunsOffTheLoopAndHandsBackResultsAndErrors) {
  rt::run([]() -> Async<void> {
    auto loop_id = std::this_thread::get_id();
    // to_thread runs the callable on another thread, and the coroutine then resumes on the loop
    // thread.
    auto worker_id = co_await rt::to_thread([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker_id, loop_id);
    EXPECT_EQ(std::this_thread::get_id(), loop_id);
    EXPECT_EQ(co_await outcome(rt::to_thread([] { throw std::runtime_error("worker failed"); })),
              "worker failed");
  }());
}

TEST(RuntimeThreads, PostFromAnotherThreadWakesTheIdleLoop) {
  rt::run([]() -> Async<void> {
    rt::Future<int> handed;
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // post from a foreign thread queues the callable on the loop and wakes it while it is idle
      // in wait.
      rt::post([&] { handed.set_result(5); });
    });
    int v = co_await handed.wait();
    other.join();
    EXPECT_EQ(v, 5);
  }());
}

}  // namespace
}  // namespace runtime_test
