// A scrolling log of styled entries (type "Log").
//
// What callers may rely on:
//  - Each write() appends one entry below the earlier ones: a Text (its line breaks kept) or
//    Markdown rendered at the log's width. With wrapping on (the default) long lines wrap
//    at the width; entries are re-wrapped when the width changes.
//  - With auto-scroll on (the default), every write scrolls to the end, as of the next frame;
//    scroll_end() likewise (no animation).
//  - Keys when focused: up/down one line, pageup/pagedown one page, home/end. An
//    application passes unhandled pageup/pagedown to its first log (App::handle_key).
//  - Appending costs only the new entry's wrapping; a frame draws only the visible lines.
//  - It keeps its newest max_entries() entries (DEFAULT_MAX_ENTRIES unless set; 0 keeps all):
//    an older entry is dropped as a new one comes, and from the first drop on the log's first
//    line says how many went ("… 90 earlier entries not kept"). A view scrolled up stays on
//    the lines it shows. A text entry keeps no wrapped copy of itself.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/tui/widget.hpp"

namespace platform::tui {

struct Markdown {
  std::string source;
};

class Log : public Widget {
 public:
  // What scrolling back can reach, about what a terminal multiplexer keeps by default: a first
  // index of a large project prints a line per file, which the log must not keep for the rest
  // of the session (each kept entry also pins the memory around it).
  static constexpr std::size_t DEFAULT_MAX_ENTRIES = 2'000;

  explicit Log(std::string id = {});

  void write(const Text& text, std::optional<bool> scroll_end = std::nullopt);
  void write(Text&& text, std::optional<bool> scroll_end = std::nullopt);
  void write(const Markdown& markdown, std::optional<bool> scroll_end = std::nullopt);
  void clear();

  bool wrap() const { return wrap_; }
  void set_wrap(bool value);
  bool auto_scroll() const { return auto_scroll_; }
  void set_auto_scroll(bool value) { auto_scroll_ = value; }

  void scroll_end();
  void scroll_home();
  void scroll_up(int lines = 1);
  void scroll_down(int lines = 1);
  void page_up();
  void page_down();

  // First line shown and the largest useful value, as of the last frame.
  int scroll_offset() const { return scroll_; }
  int max_scroll_offset() const;
  std::size_t entry_count() const { return entries_.size(); }
  std::size_t max_entries() const { return max_entries_; }
  void set_max_entries(std::size_t count);
  // Entries dropped since the log was made or last cleared.
  std::size_t dropped_count() const { return dropped_; }
  // Every line as plain text, wrapped at `width` (default: the width of the last frame;
  // unwrapped before the first).
  std::vector<std::string> lines(int width = -1) const;
  int line_count() const { return total_ + notice_lines(); }

 protected:
  bool handle_key(KeyEvent& event) override;
  int content_height(int width) const override;
  void render(Canvas& canvas) override;
  Styles default_styles() const override;

 private:
  // A text entry keeps only its count of lines at width_ and is wrapped again when it is
  // shown; a Markdown entry, dearer to lay out, keeps its lines.
  struct Entry {
    std::optional<Text> text;
    std::optional<std::string> markdown;
    std::vector<Text> lines;  // Markdown only
    int line_count = 0;       // at width_
  };
  std::vector<Text> layout_entry(const Entry& e, int width) const;
  void lay_out(Entry& e) const;
  void ensure_width(int width);
  void append_entry(Entry e, std::optional<bool> scroll_end);
  void drop_oldest();
  int notice_lines() const { return dropped_ ? 1 : 0; }
  Text notice() const;

  std::deque<Entry> entries_;
  // First line of each entry at width_, counted from the first line laid out at that width
  // (dropped entries included): dropping an entry moves `first_line_` on, not every start.
  std::deque<long long> starts_;
  long long first_line_ = 0;
  int width_ = -1;
  int total_ = 0;  // lines of the kept entries at width_
  std::size_t max_entries_ = DEFAULT_MAX_ENTRIES;
  std::size_t dropped_ = 0;
  int scroll_ = 0;
  int viewport_ = 0;
  bool pin_end_ = false;
  bool wrap_ = true;
  bool auto_scroll_ = true;
};

}  // namespace platform::tui
