// Waiting for several tasks: wait_any and the gather.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime_test_util.hpp"

// gtest's ASSERT_* return, which a coroutine cannot.
#define CO_ASSERT_EQ(a, b)        \
  do {                            \
    EXPECT_EQ(a, b);              \
    if (!((a) == (b))) co_return; \
  } while (0)

namespace runtime_test {
namespace {

// Turns a stored exception into a string that can be compared: "cancelled" for Cancelled, what()
// for a std::exception.
std::string what(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Cancelled&) {
    return "cancelled";
  } catch (const std::exception& ex) {
    return ex.what();
  }
}

// A task that ends when its gate is opened: with the value, or failing when it is negative.
rt::Task gated(rt::Future<int> gate, std::string name = {}) {
  // A negative gate value makes the task fail with "failed " and the value, so -2 gives "failed
  // -2", the text the gather test compares.
  return spawn(
      [gate]() -> Async<int> {
        int v = co_await gate.wait();
        if (v < 0) throw std::runtime_error("failed " + std::to_string(v));
        co_return v;
      },
      std::move(name));
}

// wait_any returns as soon as one task finishes; both done and pending keep the order of the input
// list.
TEST(RuntimeWaitAny, ReturnsOnTheFirstFinisherAndSplitsInListOrder) {
  rt::run([]() -> Async<void> {
    rt::Future<int> a, b, c;
    std::vector<rt::Task> tasks{gated(a), gated(b), gated(c)};
    auto waiter = spawn([&]() -> Async<rt::WaitResult> { co_return co_await rt::wait_any(tasks); });
    // Two yields let the waiter and the gated tasks start and block on their gates.
    co_await rt::yield();
    co_await rt::yield();
    EXPECT_FALSE(waiter.done());
    b.set_result(2);
    co_await waiter.wait();
    auto r = waiter.result_as<rt::WaitResult>();
    // CO_ASSERT_EQ ends the coroutine when the size is wrong, so the indexing below never reads
    // past the end.
    CO_ASSERT_EQ(r.done.size(), 1u);
    EXPECT_TRUE(r.done[0] == tasks[1]);
    CO_ASSERT_EQ(r.pending.size(), 2u);
    EXPECT_TRUE(r.pending[0] == tasks[0]);
    EXPECT_TRUE(r.pending[1] == tasks[2]);

    // Already finished tasks (a failure counts as finished) return at once, in list order.
    c.set_result(-1);
    // c fails with -1. Waiting for tasks[2] makes sure the next wait_any finds two finished tasks.
    co_await rt::wait_for(tasks[2], 5);
    auto again = co_await rt::wait_any(tasks);
    CO_ASSERT_EQ(again.done.size(), 2u);
    EXPECT_TRUE(again.done[0] == tasks[1]);
    EXPECT_TRUE(again.done[1] == tasks[2]);
    EXPECT_EQ(again.pending.size(), 1u);
    // An empty list returns at once with nothing done.
    EXPECT_TRUE((co_await rt::wait_any({})).done.empty());
    // Opening a lets the last gated task finish before run ends.
    a.set_result(1);
    co_await tasks[0].wait();
  }());
}

TEST(RuntimeWaitAny, CancellingTheWaiterLeavesTheTasksRunning) {
  rt::run([]() -> Async<void> {
    rt::Future<int> a, b;
    std::vector<rt::Task> tasks{gated(a), gated(b)};
    // Cancelling a task blocked in wait_any ends that task only; both gated tasks still finish
    // with their values once their gates open.
    auto waiter = spawn([&] { return discard(rt::wait_any(tasks)); });
    co_await rt::yield();
    waiter.cancel();
    EXPECT_EQ(co_await outcome(waiter.wait_shielded()), "cancelled");
    EXPECT_FALSE(tasks[0].done());
    EXPECT_FALSE(tasks[1].done());
    a.set_result(1);
    b.set_result(2);
    co_await tasks[0].wait();
    co_await tasks[1].wait();
    EXPECT_EQ(tasks[1].result_as<int>(), 2);
  }());
}

// gather waits for every task and returns one exception_ptr per task in list order, null for a
// task that succeeded.
TEST(RuntimeGather, KeepsEachErrorInListOrderAndCancelsNothingOnFailure) {
  rt::run([]() -> Async<void> {
    rt::Future<int> a, b, c;
    std::vector<rt::Task> tasks{gated(a), gated(b), gated(c)};
    auto waiter = spawn(
        [&]() -> Async<std::vector<std::exception_ptr>> { co_return co_await rt::gather(tasks); });
    co_await rt::yield();
    // Finish out of order, the middle one failing first: the others still run to their end.
    b.set_result(-2);
    co_await rt::wait_for(tasks[1], 5);
    EXPECT_FALSE(waiter.done());
    EXPECT_FALSE(tasks[0].done() || tasks[0].cancelled());
    c.set_result(3);
    a.set_result(1);
    co_await waiter.wait();
    auto errors = waiter.result_as<std::vector<std::exception_ptr>>();
    CO_ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], nullptr);
    EXPECT_EQ(what(errors[1]), "failed -2");
    EXPECT_EQ(errors[2], nullptr);

    // The typed form starts the calls and gives values and errors in the calls' order.
    auto slow = [](int v, double delay) -> Async<int> {
      co_await rt::sleep(delay);
      if (v == 0) throw std::runtime_error("zero");
      co_return v;
    };
    std::vector<Async<int>> calls;
    calls.push_back(slow(7, 0.05));
    calls.push_back(slow(0, 0.0));
    calls.push_back(slow(9, 0.01));
    auto outcomes = co_await rt::gather(std::move(calls));
    CO_ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].value, 7);
    EXPECT_FALSE(outcomes[1].ok());
    EXPECT_EQ(what(outcomes[1].error), "zero");
    EXPECT_EQ(outcomes[2].value, 9);
    // An empty task list gives an empty vector.
    EXPECT_TRUE((co_await rt::gather(std::vector<rt::Task>{})).empty());
  }());
}

TEST(RuntimeGather, CancellingTheWaiterCancelsTheTasksStillRunning) {
  rt::run([]() -> Async<void> {
    rt::Future<int> a, b;
    std::vector<rt::Task> tasks{gated(a), gated(b)};
    auto waiter = spawn([&] { return discard(rt::gather(tasks)); });
    co_await rt::yield();
    a.set_result(1);
    co_await tasks[0].wait();
    // Cancelling the gathering waiter cancels only the members still running: tasks[1] ends
    // cancelled, while the finished tasks[0] keeps its value 1.
    waiter.cancel("stop");
    EXPECT_EQ(co_await outcome(waiter.wait_shielded()), "cancelled");
    EXPECT_EQ(co_await outcome(tasks[1].wait_shielded()), "cancelled");
    EXPECT_TRUE(tasks[1].cancelled());
    EXPECT_FALSE(tasks[0].cancelled());
    EXPECT_EQ(tasks[0].result_as<int>(), 1);

    // A cancelled member is kept as its error, like any other.
    rt::Future<int> c, d;
    std::vector<rt::Task> more{gated(c), gated(d)};
    auto gathering = spawn(
        [&]() -> Async<std::vector<std::exception_ptr>> { co_return co_await rt::gather(more); });
    co_await rt::yield();
    // A cancelled member does not end the gather; its Cancelled is stored in its slot, and the
    // other member still reports success.
    more[0].cancel();
    d.set_result(4);
    co_await gathering.wait();
    auto errors = gathering.result_as<std::vector<std::exception_ptr>>();
    EXPECT_EQ(what(errors[0]), "cancelled");
    EXPECT_EQ(errors[1], nullptr);
  }());
}

}  // namespace
}  // namespace runtime_test
