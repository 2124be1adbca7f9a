// The full-screen application: a widget tree drawn on a terminal (or the headless back end),
// driven by the event loop of platform::runtime.
//
// What callers may rely on:
//  - run() takes over the terminal: raw mode with every key reaching the program (Ctrl+C,
//    Ctrl+S, Ctrl+Q, Ctrl+Z, Ctrl+J included), the alternate screen, bracketed paste, the
//    kitty keyboard protocol and xterm modifyOtherKeys where the terminal has them, no mouse
//    reporting. The terminal is restored when run() ends, also by an exception, on SIGTERM,
//    SIGHUP, SIGINT and SIGQUIT (which close the application the normal way) and on a crash
//    signal (restored at once from the signal handler).
//  - Order of a run: compose() builds the tree under the screen; the widgets are mounted;
//    on_mount() is awaited; then events are handled one at a time, each to its end
//    (asynchronous handlers included) before the next; exit() ends the run after the
//    current event; on_unmount() is awaited; the terminal is restored.
//  - A key event goes to the focused widget (unless it is disabled), up its parents, then to
//    on_key(); unless the default was prevented the application then handles "tab" and
//    "shift+tab" (focus), "ctrl+q" (exit) and "pageup"/"pagedown" (the first Log).
//  - Resize events (SIGWINCH) call on_resize() in event order; the screen is redrawn at
//    the new size at once. Text-area changes call on_text_area_changed() soon after, outside
//    the event order.
//  - The screen is redrawn on the event loop after changes, at most about 60 times a
//    second, writing only what changed; call_after_refresh() runs a callback after the next
//    redraw.
//  - An exception from a handler or hook ends the run (on_unmount() still runs) and is
//    rethrown by run()/run_async() after the terminal is restored. A platform::Cancelled
//    from a handler ends only that handler.
#pragma once

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/tui/events.hpp"
#include "platform/tui/input.hpp"
#include "platform/tui/log.hpp"
#include "platform/tui/stylesheet.hpp"
#include "platform/tui/text_area.hpp"
#include "platform/tui/widget.hpp"

namespace platform::tui {

class App;

// Where frames go and input comes from.
class Backend {
 public:
  virtual ~Backend() = default;
  // Take over the device and start delivering input to app.feed_input / feed_resize.
  virtual void start(App& app) = 0;
  // Give the device back; safe to call more than once.
  virtual void stop() = 0;
  virtual Size size() const = 0;
  virtual void write(std::string_view bytes) = 0;
  // Shortest time between two frames.
  virtual std::chrono::milliseconds frame_interval() const { return std::chrono::milliseconds(0); }
};

class App {
 public:
  // `css`: the application's style sheet (see stylesheet.hpp); throws StyleSheetError.
  explicit App(std::string_view css = {});
  virtual ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- hooks ----
  virtual std::vector<std::unique_ptr<Widget>> compose();
  virtual Async<void> on_mount();
  virtual Async<void> on_key(KeyEvent& event);
  virtual void on_resize(const ResizeEvent& event);
  virtual void on_text_area_changed(const TextAreaChanged& event);
  virtual Async<void> on_unmount();

  // ---- running ----
  // On the real terminal, on platform::runtime's loop; returns when the application exits.
  // Throws std::runtime_error when there is no terminal.
  void run();
  Async<void> run_async(Backend& backend);
  // Ends the run after the event being handled (callable from anywhere on the loop).
  void exit();
  bool is_running() const { return running_; }
  // Between the end of on_mount() and the start of on_unmount().
  bool is_mounted() const { return mounted_; }
  // The application shows its screen (mounted, not yet closing).
  bool has_screen() const { return mounted_ && root_ != nullptr; }
  Size size() const { return size_; }

  // ---- widgets ----
  Screen* screen() const { return root_.get(); }
  Widget& query_one(std::string_view selector) const;
  template <class W>
  W& query_one(std::string_view selector) const {
    Widget& w = query_one(selector);
    if (auto* p = dynamic_cast<W*>(&w)) return *p;
    throw WrongType("widget \"" + std::string(selector) + "\" has the wrong type");
  }
  // The first widget of type W.
  template <class W>
  W& query_one() const {
    W* found = nullptr;
    walk([&](Widget& w) {
      if (!found) found = dynamic_cast<W*>(&w);
    });
    if (!found) throw NoMatches("no widget of the requested type");
    return *found;
  }
  template <class W = Widget>
  std::vector<W*> query() const {
    std::vector<W*> out;
    walk([&](Widget& w) {
      if (auto* p = dynamic_cast<W*>(&w)) out.push_back(p);
    });
    return out;
  }

  Widget* focused() const { return focused_; }
  // Focuses `widget` (null: nothing); a widget that cannot take the focus is ignored.
  void set_focus(Widget* widget);
  void focus_next(int direction = 1);

  StyleSheet& stylesheet() { return sheet_; }
  const StyleSheet& stylesheet() const { return sheet_; }

  // ---- screen ----
  void refresh();
  void call_after_refresh(std::function<void()> callback);

  // ---- for back ends and widgets ----
  void feed_input(std::string_view bytes);
  void feed_resize(Size size);
  void post_text_area_changed(TextArea* area);
  void forget_widget(Widget* widget);
  // Resolves once every queued event has been handled and the screen is up to date.
  Async<void> wait_idle();
  // Queue a key or paste as if it had been decoded from the terminal.
  void feed_key(KeyEvent key);
  void feed_paste(std::string text);
  // Reports what a half-received escape sequence holds now, as its time-out would.
  void flush_input();
  std::size_t frame_count() const { return frames_; }

 protected:
  // The application's built-in key handling (after on_key, unless prevented).
  virtual bool handle_key(KeyEvent& event);

 private:
  using QueuedEvent = std::variant<KeyEvent, PasteEvent, ResizeEvent>;
  template <class F>
  void walk(F f) const {
    if (!root_) return;
    std::vector<Widget*> stack{root_.get()};
    while (!stack.empty()) {
      Widget* w = stack.back();
      stack.pop_back();
      f(*w);
      const auto& kids = w->children();
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(it->get());
    }
  }
  void enqueue(QueuedEvent event);
  void wake();
  void arm_escape_timer();
  Async<void> event_loop();
  Async<void> dispatch(QueuedEvent& event);
  Async<void> dispatch_key(KeyEvent& event);
  void dispatch_paste(PasteEvent& event);
  void schedule_frame();
  void draw_frame();
  void fail(std::exception_ptr error);

  struct Timers;
  StyleSheet sheet_;
  std::unique_ptr<Screen> root_;
  Widget* focused_ = nullptr;
  Backend* backend_ = nullptr;
  InputDecoder decoder_;
  std::deque<QueuedEvent> queue_;
  std::optional<runtime::Future<bool>> wakeup_;
  std::unique_ptr<Timers> timers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<std::function<void()>> after_refresh_;
  Renderer renderer_;
  CellBuffer frame_;
  Size size_{80, 24};
  std::exception_ptr error_;
  std::size_t frames_ = 0;
  int pending_posts_ = 0;
  bool running_ = false;
  bool mounted_ = false;
  bool exiting_ = false;
  bool busy_ = false;
  bool frame_scheduled_ = false;
  bool dirty_ = false;
};

}  // namespace platform::tui
