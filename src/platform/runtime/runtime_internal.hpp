// Private to the runtime: task state, the context-carrying executor and the waiter every
// runtime awaitable suspends on. Only runtime.cpp includes this.
#pragma once

#include "platform/runtime/runtime.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>

#include <list>
#include <unordered_map>
#include <vector>

namespace platform::runtime {

class ContextMap {
 public:
  std::unordered_map<const void*, std::shared_ptr<void>> values;
};

struct Waiter;

struct TaskState : std::enable_shared_from_this<TaskState> {
  std::string name;
  bool started = false;  // task_main runs (Asio's throw-if-cancelled is off)
  bool done = false;
  bool cancelled = false;  // finished by cancellation
  // A cancellation asked for and not yet delivered as a Cancelled exception.
  bool cancel_requested = false;
  bool cancel_ever_requested = false;  // cancel_requested is cleared on delivery; this is not
  std::string cancel_reason;
  std::exception_ptr exception;
  std::shared_ptr<std::any> result;  // null for Async<void> bodies
  std::vector<std::function<void(const Task&)>> callbacks;
  std::list<std::shared_ptr<Waiter>> waiters;  // Task::wait and wait_for, in arrival order
  ContextMap context;
  // Bound to the task's co_spawn: emitting it aborts whatever Asio operation the task is
  // suspended in, runtime waits included.
  boost::asio::cancellation_signal signal;
};

namespace detail {

// What the loop (or a worker) is running now; null means "no task" / "the thread's root map".
extern thread_local TaskState* tl_task;
extern thread_local ContextMap* tl_context;

class ContextSwitch {
 public:
  ContextSwitch(TaskState* task, ContextMap* context) noexcept
      : prev_task_(tl_task), prev_context_(tl_context) {
    tl_task = task;
    tl_context = context;
  }
  ~ContextSwitch() {
    tl_task = prev_task_;
    tl_context = prev_context_;
  }
  ContextSwitch(const ContextSwitch&) = delete;
  ContextSwitch& operator=(const ContextSwitch&) = delete;

 private:
  TaskState* prev_task_;
  ContextMap* prev_context_;
};

// An executor that runs every handler of one task with that task installed as the current
// task and context, restoring the previous ones afterwards (handlers may run inline inside
// another task's handler). Properties are forwarded to the inner io_context executor, which
// is what any_io_executor needs.
template <class Inner>
class TaskExecutor {
 public:
  TaskExecutor(Inner inner, std::shared_ptr<TaskState> task) noexcept
      : inner_(std::move(inner)), task_(std::move(task)) {}

  template <class Property>
  auto query(const Property& p) const
      -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const -> TaskExecutor<
      std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), task_};
  }

  template <class Property>
  auto prefer(const Property& p) const -> TaskExecutor<
      std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), task_};
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute([task = task_, f = std::forward<F>(f)]() mutable {
      ContextSwitch scope(task.get(), &task->context);
      std::move(f)();
    });
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.task_ == b.task_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  std::shared_ptr<TaskState> task_;
};

}  // namespace detail

// One suspension of a runtime awaitable. fire() wakes it; the task's cancellation signal
// aborts its timer; an optional deadline makes it expire on its own.
struct Waiter {
  Waiter() : timer(loop(), boost::asio::steady_timer::time_point::max()) {}
  explicit Waiter(boost::asio::steady_timer::time_point deadline) : timer(loop(), deadline) {}

  void fire() {
    if (!fired) {
      fired = true;
      timer.cancel();
    }
  }

  boost::asio::steady_timer timer;
  bool fired = false;
};

}  // namespace platform::runtime
