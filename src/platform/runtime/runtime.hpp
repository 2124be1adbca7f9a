// The event loop and its tasks: the one place that knows how Asio runs coroutines.
//
// Contract for callers:
//  - Async<T> is boost::asio::awaitable<T>; one io_context (loop()) runs on the main thread.
//  - Cancelling a task makes the awaitable it is suspended on (or the next runtime awaitable
//    it reaches) throw platform::Cancelled, which is not a std::exception, so broad
//    `catch (const std::exception&)` handlers let it through.
//  - Each task carries a map of context values (see ContextVar). A task started from another
//    copies the starter's map; values are shared pointers, so records changed in place are
//    shared while a set() inside the child never reaches the starter.
//  - A cancellation request is delivered once: the next runtime awaitable the task reaches
//    (or the one it is suspended in) throws Cancelled, and later awaits work again, so
//    clean-up after a caught Cancelled may still await.
//  - A function handed to to_thread() never outlives its caller's frame: a caller cancelled
//    before the call started takes it off the queue, one cancelled later waits for its end.
//  - Everything here is used from the loop thread only, except post(), which any thread may
//    call, and ContextVar::get/set, which also work inside a to_thread() call on the copy
//    the call was given.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <any>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace platform {

template <class T = void>
using Async = boost::asio::awaitable<T>;

// A stop requested by the user (or by a caller's time-out). Deliberately not derived from
// std::exception.
struct Cancelled {
  std::string reason;
};

namespace runtime {

// ---- the loop --------------------------------------------------------------------------

boost::asio::io_context& loop();
// Runs the loop until `main` finishes; returns its result or rethrows its exception.
// Meant for the entry point and tests.
void run(Async<void> main);
template <class T>
T run(Async<T> main);
// Runs every handler that is ready, and those that become ready meanwhile, until none is
// (tests). Timers and worker calls still in flight are not waited for.
void run_pending();
// Queues fn to run on the loop, outside any task. Safe from any thread: other threads hand
// their results to the loop this way.
void post(std::function<void()> fn);

namespace detail {
template <class T>
Async<void> store_value(Async<T> body, std::shared_ptr<std::optional<T>> slot) {
  T value = co_await std::move(body);
  slot->emplace(std::move(value));
}
}  // namespace detail

template <class T>
T run(Async<T> main) {
  auto slot = std::make_shared<std::optional<T>>();
  run(detail::store_value(std::move(main), slot));
  return std::move(**slot);
}

// ---- tasks -----------------------------------------------------------------------------

struct TaskState;  // shared state of one task; defined in the implementation

// A shared handle to a coroutine running on the loop. Handles compare and hash by identity.
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }
  const std::string& name() const;
  // Requests cancellation; returns false when the task had already finished.
  bool cancel(std::string reason = {});
  bool done() const;
  bool cancelled() const;  // finished by cancellation
  // Whether cancel() was ever called while it ran; stays true after the request has been
  // delivered, so code that caught a Cancelled can tell its own task's from another one's.
  bool cancel_was_requested() const;
  // The finished task's exception, or null; throws std::logic_error while it runs.
  std::exception_ptr exception() const;
  // Rethrows the task's exception (Cancelled included); throws std::logic_error while it runs.
  void result() const;
  // Typed result of a task started from Async<T>; rethrows as result() does.
  template <class T>
  T result_as() const;
  // Runs fn on the loop once the task has finished (at once, posted, when it already has).
  void add_done_callback(std::function<void(const Task&)> fn) const;

  // Awaits the task's end and rethrows its exception. Cancelling the waiter cancels the task
  // too (the waiter then sees Cancelled).
  Async<void> wait() const;
  // Awaits the task's end without propagating the waiter's cancellation to the task.
  Async<void> wait_shielded() const;

  friend bool operator==(const Task& a, const Task& b) { return a.state_ == b.state_; }
  std::size_t hash() const { return std::hash<const void*>{}(state_.get()); }
  const std::shared_ptr<TaskState>& state() const { return state_; }

 private:
  std::any result_value() const;
  std::shared_ptr<TaskState> state_;
};

struct TaskHash {
  std::size_t operator()(const Task& t) const { return t.hash(); }
};

// Starts `body` as a task on the loop. The first step runs when the loop next gets control,
// so nothing of it runs before the caller's next suspension (background_task semantics).
Task start_task(Async<void> body, std::string name = {});

namespace detail {
Task start_task_with_result(Async<void> body, std::string name,
                            std::shared_ptr<std::any> result_slot);
template <class T>
Async<void> store_result(Async<T> body, std::shared_ptr<std::any> slot) {
  *slot = co_await std::move(body);
}
}  // namespace detail

template <class T>
  requires(!std::is_void_v<T>)
Task start_task(Async<T> body, std::string name = {}) {
  auto slot = std::make_shared<std::any>();
  return detail::start_task_with_result(detail::store_result(std::move(body), slot),
                                        std::move(name), slot);
}

template <class T>
T Task::result_as() const {
  result();
  return std::any_cast<T>(result_value());
}

// Awaits the task's end, at most `seconds`. True when it finished in time (whatever its
// outcome); the task keeps running otherwise. Cancelling the waiter leaves the task alone.
Async<bool> wait_for(const Task& task, double seconds);

// ---- waiting for several tasks ---------------------------------------------------------

// The given tasks split by whether they have finished, each part in the given order.
struct WaitResult {
  std::vector<Task> done;
  std::vector<Task> pending;
};
// Awaits the end of at least one of `tasks` (at once when one has already finished, or when
// the list is empty). No time limit; cancelling the waiter throws Cancelled in the waiter and
// leaves the tasks running.
Async<WaitResult> wait_any(std::vector<Task> tasks);

// Awaits the end of every one of `tasks` and gives each task's exception in list order (null
// for a task that succeeded; a cancelled task's Cancelled is kept like any error). A failing
// task cancels nothing. Cancelling the waiter cancels the tasks still running, as
// Task::wait() does, and the waiter sees Cancelled.
Async<std::vector<std::exception_ptr>> gather(std::vector<Task> tasks);

// What one call of a gather ended with: its value, or its error (Cancelled included).
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  bool ok() const { return error == nullptr; }
};
// Starts every call as a task at once, then gathers them as above; the outcomes are in the
// calls' order.
template <class T>
  requires(!std::is_void_v<T>)
Async<std::vector<Outcome<T>>> gather(std::vector<Async<T>> calls, std::string name = {});

// Suspends the current task; throws Cancelled when it is cancelled meanwhile.
Async<void> sleep(double seconds);
// Lets other ready work run; a cancellation point.
Async<void> yield();
// Throws Cancelled when the current task has been asked to stop.
Async<void> check_cancelled();
// The task the caller runs in, or an invalid handle outside any task.
Task current_task();

template <class T>
  requires(!std::is_void_v<T>)
Async<std::vector<Outcome<T>>> gather(std::vector<Async<T>> calls, std::string name) {
  std::vector<Task> tasks;
  tasks.reserve(calls.size());
  for (auto& call : calls) tasks.push_back(start_task(std::move(call), name));
  auto errors = co_await gather(tasks);
  std::vector<Outcome<T>> out(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (errors[i]) {
      out[i].error = errors[i];
    } else {
      out[i].value.emplace(tasks[i].template result_as<T>());
    }
  }
  co_return out;
}

// ---- worker threads --------------------------------------------------------------------

namespace detail {
Async<void> run_on_worker(std::function<void()> fn, bool shielded);
template <class F>
auto call_on_worker(F fn, bool shielded) -> Async<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await run_on_worker(std::move(fn), shielded);
  } else {
    auto out = std::make_shared<std::optional<R>>();
    std::function<void()> call = [fn = std::move(fn), out]() mutable { out->emplace(fn()); };
    co_await run_on_worker(std::move(call), shielded);
    co_return std::move(**out);
  }
}
}  // namespace detail

// Runs fn on the shared worker pool with a copy of the caller's context values and resumes
// on the loop with its result or exception. fn must be copyable.
//
// fn never outlives the caller's frame, so it may refer to the caller's locals: cancelling
// the caller while fn still waits in the pool's queue takes it off the queue (it never runs)
// and the caller sees Cancelled at once; once fn has started, the caller sees Cancelled only
// after fn has ended (its result or error is dropped). A cancelled caller thus waits as long
// as the call it made, so calls handed here are bounded (disk and CPU work, a child process or
// a lock with a time-out), never an open-ended wait.
//
// g++ 12 destroys the by-value captures of a lambda twice when the lambda is a temporary in
// the same full-expression as a co_await. Name such a lambda first:
//   auto scan = [root] { return list_files(root); };
//   auto files = co_await to_thread(scan);
// (reference captures and capture-less lambdas are unaffected).
template <class F>
auto to_thread(F fn) -> Async<std::invoke_result_t<F>> {
  return detail::call_on_worker(std::move(fn), false);
}

// to_thread for work that must not be skipped (putting files back): fn runs to its end even
// when the caller is cancelled before or while it waits; the caller then sees Cancelled once
// fn has ended.
template <class F>
auto to_thread_shielded(F fn) -> Async<std::invoke_result_t<F>> {
  return detail::call_on_worker(std::move(fn), true);
}

// Seams for tests that must cancel a caller at a chosen point of its worker call.
namespace test_seams {
std::size_t worker_threads();
// Worker calls waiting in the queue (a call taken off it is not counted).
std::size_t queued_worker_calls();
// Runs on the worker as each call starts, before the call itself; an empty function removes
// it. A test holds calls at their start with it.
void set_worker_start_hook(std::function<void()> hook);
}  // namespace test_seams

// ---- futures, lock and semaphore -------------------------------------------------------

struct FutureState;

namespace detail {
std::shared_ptr<FutureState> make_future_state();
bool future_done(const FutureState& state);
bool future_cancelled(const FutureState& state);
// Settles a pending future with its value (error null, cancel false), an exception or a
// cancellation, waking its waiters in arrival order; false when it was settled already.
bool future_settle(FutureState& state, std::exception_ptr error, bool cancel);
// Awaits the settlement; rethrows the exception, Cancelled when cancelled.
Async<void> future_wait(std::shared_ptr<FutureState> state);
template <class T>
Async<T> future_value(std::shared_ptr<FutureState> state,
                      std::shared_ptr<std::optional<T>> value) {
  co_await future_wait(std::move(state));
  co_return **value;
}
}  // namespace detail

// A one-shot value: resolved (or failed, or cancelled) once, awaited by any number of waiters.
template <class T>
class Future {
 public:
  Future();
  bool done() const;
  bool cancelled() const;
  // Each returns false when the future was already settled.
  bool set_result(T value);
  bool set_exception(std::exception_ptr e);
  bool cancel();
  // Awaits the value; Cancelled when the future was cancelled or the waiter is.
  Async<T> wait() const;

 private:
  std::shared_ptr<FutureState> state_;
  std::shared_ptr<std::optional<T>> value_;
};

template <class T>
Future<T>::Future()
    : state_(detail::make_future_state()), value_(std::make_shared<std::optional<T>>()) {}
template <class T>
bool Future<T>::done() const {
  return detail::future_done(*state_);
}
template <class T>
bool Future<T>::cancelled() const {
  return detail::future_cancelled(*state_);
}
template <class T>
bool Future<T>::set_result(T value) {
  if (done()) return false;
  value_->emplace(std::move(value));
  return detail::future_settle(*state_, nullptr, false);
}
template <class T>
bool Future<T>::set_exception(std::exception_ptr e) {
  if (!e) throw std::invalid_argument("Future::set_exception needs an exception");
  return detail::future_settle(*state_, std::move(e), false);
}
template <class T>
bool Future<T>::cancel() {
  return detail::future_settle(*state_, nullptr, true);
}
template <class T>
Async<T> Future<T>::wait() const {
  return detail::future_value(state_, value_);
}

// Fair (first come, first served) asynchronous lock.
class AsyncLock {
 public:
  AsyncLock();
  ~AsyncLock();
  Async<void> acquire();
  void release();
  bool locked() const;

  class Guard {
   public:
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->release();
    }

   private:
    AsyncLock* lock_;
  };
  // co_await lock.scoped() holds the lock until the guard dies.
  Async<Guard> scoped();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Fair counting semaphore.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();
  Async<void> acquire();
  void release();
  std::size_t available() const;

  class Guard {
   public:
    explicit Guard(AsyncSemaphore* s) : sem_(s) {}
    Guard(Guard&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (sem_) sem_->release();
    }

   private:
    AsyncSemaphore* sem_;
  };
  Async<Guard> scoped();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- task-local context values ---------------------------------------------------------

// The context map of the running task (or worker call); values are type-erased shared
// pointers keyed by the ContextVar's identity.
class ContextMap;
ContextMap* current_context();

namespace detail {
std::shared_ptr<void> context_get(const void* key);
// Returns the previous value (null when unset) for restoring.
std::shared_ptr<void> context_set(const void* key, std::shared_ptr<void> value);
}  // namespace detail

// A per-task value. get() returns the value set in this task or inherited from its starter,
// or the default.
template <class T>
class ContextVar {
 public:
  explicit ContextVar(std::string name, T default_value = T{})
      : name_(std::move(name)), default_(std::move(default_value)) {}

  class Token {
   public:
    Token() = default;

   private:
    friend class ContextVar;
    Token(const ContextVar* var, std::shared_ptr<void> previous)
        : var_(var), previous_(std::move(previous)) {}
    const ContextVar* var_ = nullptr;
    std::shared_ptr<void> previous_;
  };

  // The shared value (null when unset here and in every starter), for in-place changes.
  std::shared_ptr<T> get_ptr() const {
    return std::static_pointer_cast<T>(detail::context_get(this));
  }
  T get() const {
    auto p = get_ptr();
    return p ? *p : default_;
  }
  Token set(T value) const {
    return Token(this, detail::context_set(this, std::make_shared<T>(std::move(value))));
  }
  Token set_ptr(std::shared_ptr<T> value) const {
    return Token(this, detail::context_set(this, std::move(value)));
  }
  void reset(const Token& token) const { detail::context_set(this, token.previous_); }

  // set() for a scope.
  class Scope {
   public:
    Scope(const ContextVar& var, T value) : var_(var), token_(var.set(std::move(value))) {}
    ~Scope() { var_.reset(token_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const ContextVar& var_;
    Token token_;
  };

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  T default_;
};

}  // namespace runtime
}  // namespace platform
