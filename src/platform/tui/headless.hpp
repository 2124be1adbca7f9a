// The headless back end: an in-memory terminal of a given size that runs an application
// without a real terminal, and a Pilot that drives it from a test.
//
//   MyApp app;
//   HeadlessScreen screen(80, 24);
//   platform::runtime::run([&]() -> platform::Async<void> {
//     Pilot pilot(app, screen);
//     co_await pilot.start();                 // composed, mounted, first frame drawn
//     co_await pilot.type("hello");           // one key per character
//     co_await pilot.press("ctrl+s");         // a key by name (see events.hpp)
//     co_await pilot.paste("two\nlines");     // a bracketed paste
//     co_await pilot.feed("\x1b[13;5u");      // raw input bytes, through the decoder
//     co_await pilot.resize(100, 30);
//     EXPECT_EQ(screen.row(0), "...");        // screen rows as text
//     EXPECT_TRUE(screen.cell(0, 0).bold());  // and the style of a cell
//     co_await pilot.stop();                  // exit(), on_unmount(), terminal restored
//   }());
//
// What callers may rely on:
//  - The screen is what a terminal would show after the bytes the application wrote: they
//    pass through a small VT emulator (cursor moves, erase, SGR, OSC 8, the modes the
//    toolkit sets), so tests see the diff renderer's real output.
//  - Every Pilot action returns when the application has handled everything queued and the
//    screen is up to date. An error that ended the application is rethrown by the next
//    action (or stop()).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tui/app.hpp"
#include "platform/tui/cells.hpp"

namespace platform::tui {

// A cell as the emulated terminal shows it.
struct ScreenCell {
  std::string text;
  CellStyle style;
  bool bold() const { return style.attrs & ATTR_BOLD; }
  bool dim() const { return style.attrs & ATTR_DIM; }
  bool italic() const { return style.attrs & ATTR_ITALIC; }
  bool underline() const { return style.attrs & ATTR_UNDERLINE; }
  bool strike() const { return style.attrs & ATTR_STRIKE; }
  bool reverse() const { return style.attrs & ATTR_REVERSE; }
  Color fg() const { return style.fg; }
  Color bg() const { return style.bg; }
  std::string link() const { return style.link ? link_target(style.link) : std::string(); }
};

// A minimal terminal emulator: enough of VT100/xterm for what the toolkit writes.
class VirtualTerminal {
 public:
  VirtualTerminal(int width, int height);
  void feed(std::string_view bytes);
  void resize(int width, int height);

  int width() const { return screen().width(); }
  int height() const { return screen().height(); }
  const CellBuffer& screen() const { return alternate_ ? alt_ : main_; }
  CursorPos cursor() const { return cursor_; }
  bool cursor_visible() const { return cursor_visible_; }
  bool alternate_screen() const { return alternate_; }
  bool bracketed_paste() const { return bracketed_paste_; }
  bool synchronized_update() const { return synchronized_; }
  int kitty_flags_depth() const { return kitty_depth_; }
  int modify_other_keys() const { return modify_other_keys_; }

 private:
  CellBuffer& active() { return alternate_ ? alt_ : main_; }
  void print(std::string_view cluster, int width);
  void csi(char final_byte, std::string_view params, char prefix);
  void sgr(std::string_view params);
  void line_feed();

  CellBuffer main_, alt_;
  CursorPos cursor_;
  CellStyle pen_;
  bool pending_wrap_ = false;
  bool cursor_visible_ = true;
  bool alternate_ = false;
  bool bracketed_paste_ = false;
  bool synchronized_ = false;
  int kitty_depth_ = 0;
  int modify_other_keys_ = 0;
  std::string partial_;  // an incomplete sequence or UTF-8 character between two feeds
  int last_x_ = -1, last_y_ = -1;
};

class HeadlessScreen : public Backend {
 public:
  HeadlessScreen(int width = 80, int height = 24);

  // ---- Backend ----
  void start(App& app) override;
  void stop() override;
  Size size() const override { return size_; }
  void write(std::string_view bytes) override;

  // ---- reading the screen ----
  // Row y as text, trailing spaces removed.
  std::string row(int y) const;
  std::vector<std::string> rows() const;
  // All rows joined with "\n", trailing empty rows removed.
  std::string text() const;
  bool contains(std::string_view text) const;
  ScreenCell cell(int x, int y) const;
  const VirtualTerminal& terminal() const { return term_; }

  // Every byte the application wrote, and a way to measure one step.
  const std::string& output() const { return output_; }
  std::size_t bytes_written() const { return output_.size(); }
  void clear_output() { output_.clear(); }
  bool started() const { return app_ != nullptr; }

  void set_size(int width, int height);

 private:
  VirtualTerminal term_;
  Size size_;
  std::string output_;
  App* app_ = nullptr;
};

class Pilot {
 public:
  Pilot(App& app, HeadlessScreen& screen) : app_(app), screen_(screen) {}
  ~Pilot();

  Async<void> start();
  Async<void> feed(std::string_view bytes);
  // Keys by name, queued together and handled in order.
  template <class... More>
  Async<void> press(std::string_view key, More... more) {
    app_.feed_key(KeyEvent::from_name(key));
    (app_.feed_key(KeyEvent::from_name(std::string_view(more))), ...);
    co_await settle();
  }
  // One key per code point: "\n" is "enter", " " is "space", "\t" is "tab".
  Async<void> type(std::string_view text);
  Async<void> paste(std::string_view text);
  Async<void> resize(int width, int height);
  // Lets a half-received escape sequence time out now.
  Async<void> flush();
  Async<void> idle();
  // Calls exit() and waits for the run to end.
  Async<void> stop();
  // Waits for a run that ends by itself (e.g. after "ctrl+q").
  Async<void> wait_for_exit();
  bool running() const;

 private:
  Async<void> settle();
  App& app_;
  HeadlessScreen& screen_;
  runtime::Task task_;
};

}  // namespace platform::tui
