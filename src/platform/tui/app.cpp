/*
 * Runs a widget tree against a Backend. run_async() starts the back end, builds and mounts the
 * tree, awaits on_mount(), runs the event loop, awaits on_unmount(), stops the back end and then
 * rethrows the first recorded error. The feed_* calls push key, paste and resize events onto
 * queue_ and resolve the loop's wakeup_ future; the loop handles one event at a time. refresh()
 * marks the screen dirty and keeps at most one frame pending, spaced by the back end's
 * frame_interval(). Timer and posted callbacks hold a weak_ptr to alive_, so any that run after
 * the App is destroyed return without touching it.
 */
#include "platform/tui/app.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/tui/terminal.hpp"

namespace platform::tui {

// Made fresh for each run. `escape` fires when a half-received escape sequence times out, `frame`
// delays a frame until the interval has passed, and `last_frame` (the epoch until the first draw)
// is when the last frame was drawn.
struct App::Timers {
  boost::asio::steady_timer escape{runtime::loop()};
  boost::asio::steady_timer frame{runtime::loop()};
  std::chrono::steady_clock::time_point last_frame{};
};

App::App(std::string_view css) {
  if (!css.empty()) sheet_.add(css);
}

// Clearing each widget's app_ stops widgets that are destroyed with root_ from calling back into
// this object.
App::~App() {
  *alive_ = false;
  focused_ = nullptr;
  // Widgets tell their application when they go; it is going too.
  if (root_) {
    std::vector<Widget*> stack{root_.get()};
    while (!stack.empty()) {
      Widget* w = stack.back();
      stack.pop_back();
      w->app_ = nullptr;
      for (auto& c : w->children_) stack.push_back(c.get());
    }
  }
}

// The default hooks: an empty tree and handlers that do nothing, so a subclass overrides only the
// ones it needs.
std::vector<std::unique_ptr<Widget>> App::compose() { return {}; }
Async<void> App::on_mount() { co_return; }
Async<void> App::on_key(KeyEvent&) { co_return; }
void App::on_resize(const ResizeEvent&) {}
void App::on_text_area_changed(const TextAreaChanged&) {}
Async<void> App::on_unmount() { co_return; }

void App::run() {
  TerminalBackend terminal;
  runtime::run(run_async(terminal));
}

namespace {

// Gives the device back however the run ends.
struct BackendGuard {
  Backend* backend;
  // On a normal end, run_async() has already called stop(), so this is a second call;
  // Backend::stop() allows repeated calls.
  ~BackendGuard() {
    if (backend) backend->stop();
  }
};

}  // namespace

Async<void> App::run_async(Backend& backend) {
  // A second concurrent run would share the queue, the timers and the tree.
  if (running_) throw std::logic_error("the application is already running");
  backend_ = &backend;
  timers_ = std::make_unique<Timers>();
  running_ = true;
  exiting_ = false;
  mounted_ = false;
  error_ = nullptr;
  queue_.clear();
  // Resets the run state however the coroutine ends. It is declared before `guard`, so it is
  // destroyed after it: the back end stops first, then the timers are cancelled, and their
  // handlers see an error code and do not draw or flush.
  struct RunningFlag {
    App* app;
    ~RunningFlag() {
      app->running_ = false;
      app->mounted_ = false;
      app->backend_ = nullptr;
      if (app->timers_) {
        app->timers_->escape.cancel();
        app->timers_->frame.cancel();
      }
      app->frame_scheduled_ = false;
    }
  } running_flag{this};
  BackendGuard guard{&backend};
  backend.start(*this);
  size_ = backend.size();

  root_ = std::make_unique<Screen>();
  for (auto& w : compose()) root_->mount_widget(std::move(w));
  root_->attach(this);
  // With nothing focused yet, the first focusable and enabled widget in tree order gets the focus.
  if (!focused_) focus_next(1);
  renderer_.invalidate();
  mounted_ = true;
  refresh();

  std::exception_ptr failure;
  try {
    co_await on_mount();
  } catch (const platform::Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  // fail() sets exiting_, so an error in on_mount() skips the event loop but on_unmount() still
  // runs.
  if (failure) fail(failure);
  // An exit() called during on_mount() also skips the loop.
  if (!exiting_) co_await event_loop();

  mounted_ = false;
  failure = nullptr;
  try {
    co_await on_unmount();
  } catch (const platform::Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  // The first error wins; an on_unmount() error is kept only when nothing failed earlier.
  if (failure && !error_) error_ = failure;
  // running_ and backend_ are still set here, so pending changes reach the device before it is
  // given back.
  if (dirty_) draw_frame();
  backend.stop();
  if (error_) std::rethrow_exception(error_);
}

Async<void> App::event_loop() {
  while (!exiting_) {
    if (queue_.empty()) {
      wakeup_.emplace();
      runtime::Future<bool> wakeup = *wakeup_;
      co_await wakeup.wait();
      // Checks the loop condition again: a wake from exit() arrives with the queue still empty.
      continue;
    }
    QueuedEvent event = std::move(queue_.front());
    queue_.pop_front();
    // busy_ makes wait_idle() wait until the handler has finished.
    busy_ = true;
    std::exception_ptr failure;
    try {
      co_await dispatch(event);
    } catch (const platform::Cancelled&) {
      // A handler whose awaited work was cancelled ends; the application goes on.
    } catch (...) {
      failure = std::current_exception();
    }
    busy_ = false;
    if (failure) {
      fail(failure);
      // Events still in the queue are dropped; the next run_async() clears them.
      break;
    }
  }
}

Async<void> App::dispatch(QueuedEvent& event) {
  if (auto* key = std::get_if<KeyEvent>(&event)) {
    co_await dispatch_key(*key);
  } else if (auto* paste = std::get_if<PasteEvent>(&event)) {
    dispatch_paste(*paste);
  } else if (auto* resize = std::get_if<ResizeEvent>(&event)) {
    on_resize(*resize);
  }
}

namespace {

// False when the widget or any of its ancestors is disabled.
bool enabled_chain(const Widget* w) {
  for (; w; w = w->parent()) {
    if (w->disabled()) return false;
  }
  return true;
}

}  // namespace

// Bubbles from the focused widget up to the root. A widget that handles the key stops it, and a
// stopped event skips the application's hooks. With no eligible focus, the event goes straight to
// on_key().
Async<void> App::dispatch_key(KeyEvent& event) {
  Widget* target = focused_ && enabled_chain(focused_) ? focused_ : nullptr;
  for (Widget* w = target; w; w = w->parent()) {
    co_await w->on_key(event);
    if (!event.default_prevented() && w->handle_key(event)) event.stop();
    if (event.stopped()) co_return;
  }
  co_await on_key(event);
  if (!event.default_prevented()) handle_key(event);
}

// Like dispatch_key(), but without an application-level hook, so a paste that no widget stops is
// dropped.
void App::dispatch_paste(PasteEvent& event) {
  Widget* target = focused_ && enabled_chain(focused_) ? focused_ : nullptr;
  for (Widget* w = target; w; w = w->parent()) {
    w->on_paste(event);
    if (!event.default_prevented() && w->handle_paste(event)) event.stop();
    if (event.stopped()) return;
  }
}

bool App::handle_key(KeyEvent& event) {
  const std::string& k = event.key;
  if (k == "tab" || k == "shift+tab") {
    focus_next(k == "tab" ? 1 : -1);
    return true;
  }
  if (k == "ctrl+q") {
    exit();
    return true;
  }
  if (k == "pageup" || k == "pagedown") {
    // Tree order is pre-order with children left to right, so this acts on the first Log in that
    // order.
    auto logs = query<Log>();
    if (logs.empty()) return false;
    if (k == "pageup") logs.front()->page_up();
    else logs.front()->page_down();
    return true;
  }
  return false;
}

void App::exit() {
  exiting_ = true;
  // Wakes an idle loop. A handler that is running finishes before the loop sees exiting_.
  wake();
}

Widget& App::query_one(std::string_view selector) const {
  if (root_) {
    if (Widget* w = root_->find(selector)) return *w;
  }
  throw NoMatches("no widget matches \"" + std::string(selector) + "\"");
}

void App::set_focus(Widget* widget) {
  // A null widget passes these checks and clears the focus.
  if (widget && (!widget->can_focus() || !enabled_chain(widget) || widget->app() != this)) return;
  if (focused_ == widget) return;
  focused_ = widget;
  refresh();
}

void App::focus_next(int direction) {
  std::vector<Widget*> order;
  walk([&](Widget& w) {
    if (w.can_focus() && enabled_chain(&w)) order.push_back(&w);
  });
  // Only the sign of `direction` matters. Example with three candidates and focus at index 0: a
  // direction of -1 gives (0+3-1)%3 = 2, the last one; a focus outside the list starts at the
  // first or last candidate.
  if (order.empty()) return;
  auto it = std::find(order.begin(), order.end(), focused_);
  std::size_t n = order.size();
  std::size_t i;
  if (it == order.end()) {
    i = direction >= 0 ? 0 : n - 1;
  } else {
    auto cur = static_cast<std::size_t>(it - order.begin());
    i = direction >= 0 ? (cur + 1) % n : (cur + n - 1) % n;
  }
  set_focus(order[i]);
}

void App::forget_widget(Widget* widget) {
  if (focused_ == widget) focused_ = nullptr;
}

// ---- input -------------------------------------------------------------------------------

void App::wake() {
  // Only a waiting, unresolved future is resolved, so several wakes between two waits count as
  // one.
  if (wakeup_ && !wakeup_->done()) wakeup_->set_result(true);
}

void App::enqueue(QueuedEvent event) {
  queue_.push_back(std::move(event));
  wake();
}

void App::feed_input(std::string_view bytes) {
  std::vector<InputEvent> events;
  decoder_.feed(bytes, events);
  for (auto& e : events) {
    if (auto* k = std::get_if<KeyEvent>(&e)) enqueue(std::move(*k));
    else enqueue(std::move(std::get<PasteEvent>(e)));
  }
  // Re-armed after every feed, because the decoder may now hold the start of an escape sequence.
  arm_escape_timer();
}

void App::feed_key(KeyEvent key) { enqueue(std::move(key)); }
void App::feed_paste(std::string text) { enqueue(PasteEvent(std::move(text))); }

void App::flush_input() {
  std::vector<InputEvent> events;
  decoder_.timeout(events);
  for (auto& e : events) {
    if (auto* k = std::get_if<KeyEvent>(&e)) enqueue(std::move(*k));
    else enqueue(std::move(std::get<PasteEvent>(e)));
  }
  if (timers_) timers_->escape.cancel();
}

void App::arm_escape_timer() {
  if (!timers_) return;
  auto wait = decoder_.pending_timeout();
  if (!wait) {
    timers_->escape.cancel();
    return;
  }
  // expires_after() cancels the previous wait, whose handler then returns on its error code.
  timers_->escape.expires_after(*wait);
  std::weak_ptr<bool> alive = alive_;
  timers_->escape.async_wait([this, alive](const boost::system::error_code& ec) {
    if (ec || alive.expired() || !running_) return;
    flush_input();
  });
}

void App::feed_resize(Size size) {
  // Stored before the ResizeEvent is handled, so frames drawn while the event waits in the queue
  // already use the new size.
  size_ = size;
  renderer_.invalidate();
  enqueue(ResizeEvent{size});
  refresh();
}

void App::post_text_area_changed(TextArea* area) {
  if (!running_) return;
  // Counts the pending callback so wait_idle() waits for it; the callback runs through
  // runtime::post(), outside the event queue.
  ++pending_posts_;
  std::weak_ptr<bool> alive = alive_;
  runtime::post([this, alive, area] {
    if (alive.expired()) return;
    --pending_posts_;
    if (!running_) return;
    try {
      on_text_area_changed(TextAreaChanged{area});
    } catch (...) {
      fail(std::current_exception());
    }
  });
}

Async<void> App::wait_idle() {
  // Returns at once when the application is not running.
  while (running_ && (!queue_.empty() || busy_ || frame_scheduled_ || dirty_ || pending_posts_ > 0)) {
    co_await runtime::yield();
  }
}

// ---- drawing -----------------------------------------------------------------------------

void App::refresh() {
  // A refresh made while not running only sets dirty_, which the final draw in run_async()
  // honours.
  dirty_ = true;
  schedule_frame();
}

void App::call_after_refresh(std::function<void()> callback) {
  after_refresh_.push_back(std::move(callback));
  refresh();
}

void App::schedule_frame() {
  if (!running_ || !timers_ || frame_scheduled_) return;
  frame_scheduled_ = true;
  std::weak_ptr<bool> alive = alive_;
  // Example: an interval of 16 ms and a last frame at 100 ms put a refresh at 105 ms on the timer
  // for 116 ms. A refresh at 120 ms, or the first frame (last_frame at the epoch), is posted at
  // once.
  auto interval = backend_ ? backend_->frame_interval() : std::chrono::milliseconds(0);
  auto due = timers_->last_frame + interval;
  auto now = std::chrono::steady_clock::now();
  if (due <= now) {
    runtime::post([this, alive] {
      if (alive.expired()) return;
      frame_scheduled_ = false;
      draw_frame();
    });
    return;
  }
  timers_->frame.expires_at(due);
  timers_->frame.async_wait([this, alive](const boost::system::error_code& ec) {
    if (alive.expired()) return;
    frame_scheduled_ = false;
    // A cancelled timer clears the flag without drawing.
    if (!ec) draw_frame();
  });
}

void App::draw_frame() {
  if (!running_ || !backend_ || !root_) return;
  auto callbacks = std::move(after_refresh_);
  // A moved-from vector is valid but unspecified; clearing it guarantees an empty list. Callbacks
  // added while this frame draws wait for the next one.
  after_refresh_.clear();
  // Cleared before drawing, so a refresh() from a callback below schedules another frame.
  dirty_ = false;
  try {
    if (frame_.width() != size_.width || frame_.height() != size_.height) {
      frame_.resize(size_.width, size_.height);
    }
    render_tree(*root_, sheet_, frame_);
    std::string bytes = renderer_.render(frame_);
    if (!bytes.empty()) backend_->write(bytes);
    // Counts rendered frames, including those that produced no bytes.
    ++frames_;
    if (timers_) timers_->last_frame = std::chrono::steady_clock::now();
    for (auto& cb : callbacks) cb();
  } catch (...) {
    fail(std::current_exception());
  }
}

void App::fail(std::exception_ptr error) {
  if (!error_) error_ = std::move(error);
  exit();
}

}  // namespace platform::tui
