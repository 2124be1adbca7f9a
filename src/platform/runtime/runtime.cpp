#include "platform/runtime/runtime.hpp"

#include "platform/runtime/runtime_internal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace platform::runtime {

namespace asio = boost::asio;

namespace detail {
thread_local TaskState* tl_task = nullptr;
thread_local ContextMap* tl_context = nullptr;
}  // namespace detail

namespace {

using detail::tl_task;
using Clock = asio::steady_timer::clock_type;

// Each thread has its own root map, used outside any task (plain code, tests, callbacks).
thread_local ContextMap tl_root;

constexpr std::size_t WORKER_THREADS = 4;

asio::thread_pool& worker_pool() {
  static asio::thread_pool pool(WORKER_THREADS);
  return pool;
}

Clock::time_point deadline_after(double seconds) {
  if (!(seconds > 0)) return Clock::now();  // also NaN
  if (seconds > 1e9) return Clock::time_point::max();
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool cancel_pending() { return tl_task && tl_task->cancel_requested; }

// Throws Cancelled when the current task has an undelivered request, consuming it. The
// Asio-level state is reset too, so it matches: the request has been answered.
Async<void> deliver_cancel() {
  if (!cancel_pending()) co_return;
  tl_task->cancel_requested = false;
  Cancelled stop{std::exchange(tl_task->cancel_reason, {})};
  co_await asio::this_coro::reset_cancellation_state();
  throw stop;
}

// Suspends on w until it fires, expires or is aborted (by the task's cancellation or an
// Asio-level cancellation of the operation). True when it expired.
Async<bool> suspend(std::shared_ptr<Waiter> w) {
  if (w->fired) co_return false;
  auto [ec] = co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

void finish(TaskState& st, std::exception_ptr error, bool cancelled) {
  st.done = true;
  st.cancelled = cancelled;
  st.exception = std::move(error);
  st.cancel_requested = false;
  auto waiters = std::move(st.waiters);
  for (auto& w : waiters) w->fire();
  auto callbacks = std::move(st.callbacks);
  Task handle(st.shared_from_this());
  for (auto& cb : callbacks) asio::post(loop(), [cb = std::move(cb), handle] { cb(handle); });
}

Async<void> task_main(std::shared_ptr<TaskState> st, Async<void> body) {
  // Asio's own cancellation would surface as system_error, which broad handlers swallow;
  // runtime awaitables throw Cancelled instead.
  co_await asio::this_coro::throw_if_cancelled(false);
  st->started = true;
  // co_spawn runs inline up to here when called on the loop; nothing of the body may run
  // before the starter yields.
  co_await asio::post(asio::use_awaitable);
  std::exception_ptr error;
  bool cancelled = false;
  if (!st->cancel_requested) {
    try {
      co_await std::move(body);
    } catch (const Cancelled&) {
      cancelled = true;
      error = std::current_exception();
    } catch (...) {
      error = std::current_exception();
    }
  }
  // Cancelled before its first step, or asked to stop and finished without reaching a
  // cancellation point: it ends cancelled, as the request promised.
  if (!error && st->cancel_requested) {
    cancelled = true;
    error = std::make_exception_ptr(Cancelled{st->cancel_reason});
  }
  finish(*st, std::move(error), cancelled);
}

// The co_spawn completion handler. It carries the task's cancellation slot but no executor
// of its own: with one, co_spawn would store that executor (holding the task state) inside
// the task's own signal, a reference cycle.
struct TaskEnd {
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
  void operator()(std::exception_ptr e) const {
    if (e) std::rethrow_exception(e);  // task_main catches everything the body throws
  }
};

TaskState& checked(const std::shared_ptr<TaskState>& st) {
  if (!st) throw std::logic_error("empty Task handle");
  return *st;
}

Async<void> await_task(std::shared_ptr<TaskState> st, bool propagate) {
  checked(st);
  if (st.get() == tl_task) throw std::logic_error("a task cannot wait for itself");
  co_await deliver_cancel();
  if (!st->done) {
    auto w = std::make_shared<Waiter>();
    st->waiters.push_back(w);
    co_await suspend(w);
    if (!w->fired) st->waiters.remove(w);
    if (cancel_pending() && propagate) Task(st).cancel(tl_task->cancel_reason);
    co_await deliver_cancel();
    if (!w->fired) throw Cancelled{};
  }
  if (st->exception) std::rethrow_exception(st->exception);
}

Async<bool> wait_for_impl(std::shared_ptr<TaskState> st, double seconds) {
  checked(st);
  if (st.get() == tl_task) throw std::logic_error("a task cannot wait for itself");
  co_await deliver_cancel();
  if (st->done) co_return true;
  auto w = std::make_shared<Waiter>(deadline_after(seconds));
  st->waiters.push_back(w);
  bool expired = co_await suspend(w);
  if (!w->fired) st->waiters.remove(w);
  co_await deliver_cancel();
  if (w->fired) co_return true;
  if (expired) co_return false;
  throw Cancelled{};
}

// Suspends until at least one of `states` has finished. With `propagate`, a cancellation of
// the waiter is passed on to every task still running before the waiter sees it.
Async<void> wait_some(const std::vector<std::shared_ptr<TaskState>>& states, bool propagate) {
  for (const auto& st : states) {
    checked(st);
    if (st.get() == tl_task) throw std::logic_error("a task cannot wait for itself");
  }
  auto any_done = [&] {
    for (const auto& st : states)
      if (st->done) return true;
    return false;
  };
  auto cancel_running = [&] {
    std::string reason = tl_task ? tl_task->cancel_reason : std::string();
    for (const auto& st : states)
      if (!st->done) Task(st).cancel(reason);
  };
  if (cancel_pending() && propagate) cancel_running();
  co_await deliver_cancel();
  if (states.empty() || any_done()) co_return;
  // One waiter on every task: the first to finish fires it, the others find it fired.
  auto w = std::make_shared<Waiter>();
  for (const auto& st : states) st->waiters.push_back(w);
  co_await suspend(w);
  for (const auto& st : states) st->waiters.remove(w);
  if (cancel_pending() && propagate) cancel_running();
  co_await deliver_cancel();
  if (!w->fired) throw Cancelled{};
}

std::vector<std::shared_ptr<TaskState>> states_of(const std::vector<Task>& tasks) {
  std::vector<std::shared_ptr<TaskState>> out;
  out.reserve(tasks.size());
  for (const auto& t : tasks) out.push_back(t.state());
  return out;
}

std::uint64_t next_task_number() {
  static std::uint64_t n = 0;
  return ++n;
}

}  // namespace

// ---- the loop --------------------------------------------------------------------------

asio::io_context& loop() {
  // Never destroyed: handlers still queued at exit would otherwise run their destructors
  // (coroutine frames) after the thread-locals and pools they touch are gone.
  static auto* io = new asio::io_context();
  return *io;
}

void run(Async<void> main) {
  auto& io = loop();
  if (io.get_executor().running_in_this_thread())
    throw std::logic_error("run() called from inside the event loop");
  Task task = start_task(std::move(main), "main");
  // Keeps run_one() blocking while the loop waits on other threads (workers, post()).
  auto guard = asio::make_work_guard(io);
  if (io.stopped()) io.restart();
  while (!task.done()) {
    if (io.run_one() == 0) throw std::runtime_error("event loop stopped before main finished");
  }
  task.result();
}

void run_pending() {
  auto& io = loop();
  if (io.stopped()) io.restart();
  while (io.poll() > 0) {
  }
}

void post(std::function<void()> fn) {
  if (fn) asio::post(loop(), std::move(fn));
}

// ---- tasks -----------------------------------------------------------------------------

const std::string& Task::name() const {
  static const std::string none;
  return state_ ? state_->name : none;
}

bool Task::cancel(std::string reason) {
  if (!state_ || state_->done) return false;
  state_->cancel_requested = true;
  state_->cancel_ever_requested = true;
  state_->cancel_reason = std::move(reason);
  // Before task_main has turned Asio's own check off, a signal would make co_spawn throw
  // system_error; the task is in no Asio operation yet anyway and checks the flag itself.
  if (state_->started) state_->signal.emit(asio::cancellation_type::terminal);
  return true;
}

bool Task::done() const { return state_ && state_->done; }

bool Task::cancelled() const { return state_ && state_->cancelled; }

bool Task::cancel_was_requested() const { return state_ && state_->cancel_ever_requested; }

std::exception_ptr Task::exception() const {
  if (!checked(state_).done) throw std::logic_error("task '" + state_->name + "' is running");
  return state_->exception;
}

void Task::result() const {
  if (auto e = exception()) std::rethrow_exception(e);
}

std::any Task::result_value() const {
  return state_->result ? *state_->result : std::any{};
}

void Task::add_done_callback(std::function<void(const Task&)> fn) const {
  auto& st = checked(state_);
  if (!fn) return;
  if (st.done) {
    asio::post(loop(), [fn = std::move(fn), handle = *this] { fn(handle); });
  } else {
    st.callbacks.push_back(std::move(fn));
  }
}

Async<void> Task::wait() const { return await_task(state_, true); }

Async<void> Task::wait_shielded() const { return await_task(state_, false); }

Task start_task(Async<void> body, std::string name) {
  return detail::start_task_with_result(std::move(body), std::move(name), nullptr);
}

Task detail::start_task_with_result(Async<void> body, std::string name,
                                    std::shared_ptr<std::any> result_slot) {
  auto st = std::make_shared<TaskState>();
  st->name = name.empty() ? "Task-" + std::to_string(next_task_number()) : std::move(name);
  st->result = std::move(result_slot);
  st->context = *current_context();
  detail::TaskExecutor<asio::io_context::executor_type> ex(loop().get_executor(), st);
  asio::co_spawn(ex, task_main(st, std::move(body)),
                 TaskEnd{st->signal.slot()});
  return Task(std::move(st));
}

Async<bool> wait_for(const Task& task, double seconds) {
  return wait_for_impl(task.state(), seconds);
}

Async<WaitResult> wait_any(std::vector<Task> tasks) {
  co_await wait_some(states_of(tasks), false);
  WaitResult out;
  for (auto& t : tasks) (t.done() ? out.done : out.pending).push_back(std::move(t));
  co_return out;
}

Async<std::vector<std::exception_ptr>> gather(std::vector<Task> tasks) {
  auto states = states_of(tasks);
  std::vector<std::shared_ptr<TaskState>> running;
  for (;;) {
    running.clear();
    for (const auto& st : states)
      if (!st->done) running.push_back(st);
    if (running.empty()) break;
    co_await wait_some(running, true);
  }
  std::vector<std::exception_ptr> errors;
  errors.reserve(states.size());
  for (const auto& st : states) errors.push_back(st->exception);
  co_return errors;
}

Async<void> sleep(double seconds) {
  co_await deliver_cancel();
  asio::steady_timer timer(loop(), deadline_after(seconds));
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await deliver_cancel();
  if (ec) throw Cancelled{};
}

Async<void> yield() {
  co_await deliver_cancel();
  co_await asio::post(asio::use_awaitable);
  co_await deliver_cancel();
}

Async<void> check_cancelled() { co_await deliver_cancel(); }

Task current_task() { return tl_task ? Task(tl_task->shared_from_this()) : Task(); }

// ---- worker threads --------------------------------------------------------------------

namespace {

// One call handed to the pool. The loop and the worker race only for `phase`: the side that
// moves it out of QUEUED decides whether fn runs, and only that side touches fn.
struct WorkerCall {
  enum Phase { QUEUED, RUNNING, TAKEN_OFF };
  std::atomic<int> phase{QUEUED};
  std::function<void()> fn;
  std::exception_ptr error;  // written by the worker before it hands the end to the loop
  // Touched on the loop only: the worker must never hold the last reference to an Asio timer.
  std::weak_ptr<Waiter> waiter;

  bool claim(Phase to) {
    int expected = QUEUED;
    return phase.compare_exchange_strong(expected, to);
  }
};

std::atomic<std::size_t> queued_calls{0};

std::mutex start_hook_mutex;
std::shared_ptr<const std::function<void()>> start_hook;

std::shared_ptr<const std::function<void()>> current_start_hook() {
  std::lock_guard lock(start_hook_mutex);
  return start_hook;
}

void run_call(const std::shared_ptr<WorkerCall>& call, const std::shared_ptr<ContextMap>& context) {
  if (!call->claim(WorkerCall::RUNNING)) return;  // its caller was cancelled and has gone on
  --queued_calls;
  {
    detail::ContextSwitch scope(nullptr, context.get());
    std::function<void()> fn = std::move(call->fn);
    try {
      if (auto hook = current_start_hook()) (*hook)();
      fn();
    } catch (...) {
      call->error = std::current_exception();
    }
  }
  asio::post(loop(), [call] {
    if (auto w = call->waiter.lock()) w->fire();
  });
}

}  // namespace

Async<void> detail::run_on_worker(std::function<void()> fn, bool shielded) {
  if (!shielded) co_await deliver_cancel();
  auto call = std::make_shared<WorkerCall>();
  call->fn = std::move(fn);
  auto w = std::make_shared<Waiter>();
  call->waiter = w;
  auto context = std::make_shared<ContextMap>(*current_context());
  ++queued_calls;
  asio::post(worker_pool(), [call, context] { run_call(call, context); });
  co_await suspend(w);
  if (!w->fired) {
    if (!shielded && call->claim(WorkerCall::TAKEN_OFF)) {
      --queued_calls;
      call->fn = nullptr;  // its captures go now, on the loop, before the caller's frame does
      co_await deliver_cancel();
      throw Cancelled{};
    }
    // fn may read the caller's frame until it ends: later requests to stop wake this wait
    // again, and the caller stays.
    while (!w->fired) co_await suspend(w);
  }
  co_await deliver_cancel();  // asked to stop meanwhile: fn's outcome is dropped
  if (call->error) std::rethrow_exception(call->error);
}

std::size_t test_seams::worker_threads() { return WORKER_THREADS; }

std::size_t test_seams::queued_worker_calls() { return queued_calls.load(); }

void test_seams::set_worker_start_hook(std::function<void()> hook) {
  std::lock_guard lock(start_hook_mutex);
  start_hook = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
}

// ---- futures ---------------------------------------------------------------------------

struct FutureState {
  enum class Status { pending, value, error, cancelled };
  Status status = Status::pending;
  std::exception_ptr error;
  std::list<std::shared_ptr<Waiter>> waiters;
};

std::shared_ptr<FutureState> detail::make_future_state() {
  return std::make_shared<FutureState>();
}

bool detail::future_done(const FutureState& state) {
  return state.status != FutureState::Status::pending;
}

bool detail::future_cancelled(const FutureState& state) {
  return state.status == FutureState::Status::cancelled;
}

bool detail::future_settle(FutureState& state, std::exception_ptr error, bool cancel) {
  if (state.status != FutureState::Status::pending) return false;
  state.status = cancel  ? FutureState::Status::cancelled
                 : error ? FutureState::Status::error
                         : FutureState::Status::value;
  state.error = std::move(error);
  auto waiters = std::move(state.waiters);
  for (auto& w : waiters) w->fire();
  return true;
}

Async<void> detail::future_wait(std::shared_ptr<FutureState> state) {
  co_await deliver_cancel();
  if (state->status == FutureState::Status::pending) {
    auto w = std::make_shared<Waiter>();
    state->waiters.push_back(w);
    co_await suspend(w);
    if (!w->fired) state->waiters.remove(w);
    co_await deliver_cancel();
    if (!w->fired) throw Cancelled{};
  }
  switch (state->status) {
    case FutureState::Status::error:
      std::rethrow_exception(state->error);
    case FutureState::Status::cancelled:
      throw Cancelled{};
    default:
      break;
  }
}

// ---- lock and semaphore ----------------------------------------------------------------
// Both hand a released lock or permit straight to the first waiter, so no newcomer can
// overtake the queue. A waiter cancelled after being handed one passes it on.

namespace {

// Queues w and waits for its turn. True when granted; throws Cancelled otherwise (after
// passing a grant that raced with the cancellation on through `release`).
template <class Release>
Async<void> wait_turn(std::list<std::shared_ptr<Waiter>>& queue, Release release) {
  auto w = std::make_shared<Waiter>();
  queue.push_back(w);
  co_await suspend(w);
  if (w->fired) {
    if (cancel_pending()) release();
    co_await deliver_cancel();
    co_return;
  }
  queue.remove(w);
  co_await deliver_cancel();
  throw Cancelled{};
}

}  // namespace

struct AsyncLock::Impl {
  bool locked = false;
  std::list<std::shared_ptr<Waiter>> queue;
};

AsyncLock::AsyncLock() : impl_(std::make_unique<Impl>()) {}
AsyncLock::~AsyncLock() = default;

Async<void> AsyncLock::acquire() {
  co_await deliver_cancel();
  if (!impl_->locked && impl_->queue.empty()) {
    impl_->locked = true;
    co_return;
  }
  auto pass_on = [this] { release(); };
  co_await wait_turn(impl_->queue, pass_on);
}

void AsyncLock::release() {
  if (!impl_->locked) throw std::logic_error("AsyncLock released while not locked");
  if (impl_->queue.empty()) {
    impl_->locked = false;
    return;
  }
  auto w = std::move(impl_->queue.front());
  impl_->queue.pop_front();
  w->fire();  // the lock stays taken: it now belongs to w
}

bool AsyncLock::locked() const { return impl_->locked; }

Async<AsyncLock::Guard> AsyncLock::scoped() {
  co_await acquire();
  co_return Guard(this);
}

struct AsyncSemaphore::Impl {
  std::size_t permits = 0;
  std::list<std::shared_ptr<Waiter>> queue;
};

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : impl_(std::make_unique<Impl>()) {
  impl_->permits = permits;
}
AsyncSemaphore::~AsyncSemaphore() = default;

Async<void> AsyncSemaphore::acquire() {
  co_await deliver_cancel();
  if (impl_->permits > 0 && impl_->queue.empty()) {
    --impl_->permits;
    co_return;
  }
  auto pass_on = [this] { release(); };
  co_await wait_turn(impl_->queue, pass_on);
}

void AsyncSemaphore::release() {
  if (impl_->queue.empty()) {
    ++impl_->permits;
    return;
  }
  auto w = std::move(impl_->queue.front());
  impl_->queue.pop_front();
  w->fire();  // the permit goes to w
}

std::size_t AsyncSemaphore::available() const { return impl_->permits; }

Async<AsyncSemaphore::Guard> AsyncSemaphore::scoped() {
  co_await acquire();
  co_return Guard(this);
}

// ---- task-local context values ---------------------------------------------------------

ContextMap* current_context() { return detail::tl_context ? detail::tl_context : &tl_root; }

std::shared_ptr<void> detail::context_get(const void* key) {
  auto& values = current_context()->values;
  auto it = values.find(key);
  return it == values.end() ? nullptr : it->second;
}

std::shared_ptr<void> detail::context_set(const void* key, std::shared_ptr<void> value) {
  auto& values = current_context()->values;
  std::shared_ptr<void> previous;
  auto it = values.find(key);
  if (it != values.end()) {
    previous = std::move(it->second);
    if (value) {
      it->second = std::move(value);
    } else {
      values.erase(it);
    }
  } else if (value) {
    values.emplace(key, std::move(value));
  }
  return previous;
}

}  // namespace platform::runtime
