/*
 * Implements the Log widget. Entries go into a deque, and once a frame has set a width each new
 * entry is laid out at once, so its line count and starting line are known. render binary-searches
 * those starts for the first visible entry and draws only the rows that fit. Text entries are
 * wrapped again when shown, while Markdown entries keep their lines. Dropping entries past the cap
 * moves a base offset instead of rewriting every start, and scroll-to-end requests are kept as a
 * pin that the next render turns into an offset.
 */
#include "platform/tui/log.hpp"

#include <algorithm>

#include "platform/tui/markdown.hpp"

namespace platform::tui {

Log::Log(std::string id) : Widget(std::move(id)) {
  add_type_name("Log");
  // Focusable so the scroll keys reach handle_key.
  set_can_focus(true);
}

Styles Log::default_styles() const {
  Styles s;
  s.height = Scalar::fraction(1);
  return s;
}

std::vector<Text> Log::layout_entry(const Entry& e, int width) const {
  // With wrapping off, entries are laid out at width 0, the same width lines() uses before any
  // frame, so only an entry's own line breaks split it.
  int w = wrap_ ? width : 0;
  if (e.markdown) return render_markdown(*e.markdown, w);
  return e.text->wrap(w);
}

void Log::lay_out(Entry& e) const {
  std::vector<Text> lines = layout_entry(e, width_);
  e.line_count = static_cast<int>(lines.size());
  if (e.markdown) e.lines = std::move(lines);
}

// Renumbers every start from 0, since the old first_line_ base belongs to the old width. Entries
// of 2, 0 and 3 lines give starts 0, 2, 2 and a total of 5.
void Log::ensure_width(int width) {
  if (width == width_) return;
  width_ = width;
  starts_.clear();
  first_line_ = 0;
  total_ = 0;
  for (auto& e : entries_) {
    lay_out(e);
    starts_.push_back(total_);
    total_ += e.line_count;
  }
}

void Log::append_entry(Entry e, std::optional<bool> scroll_end_now) {
  // Before the first frame width_ is -1, so the entry gets no layout and no start. The first
  // render's ensure_width lays out every entry, which keeps starts_ either empty or one per entry.
  if (width_ >= 0) {
    lay_out(e);
    // Starts keep counting past dropped lines: with first_line_ 40 and total_ 12, the new entry
    // starts at 52.
    starts_.push_back(first_line_ + total_);
    total_ += e.line_count;
  }
  entries_.push_back(std::move(e));
  while (max_entries_ && entries_.size() > max_entries_) drop_oldest();
  // An explicit argument overrides auto_scroll_. The pin is applied at the next render, when the
  // viewport height is known.
  if (scroll_end_now.value_or(auto_scroll_)) pin_end_ = true;
  refresh();
}

void Log::drop_oldest() {
  const int gone = entries_.front().line_count;  // none before the first frame
  const int notice_before = notice_lines();
  entries_.pop_front();
  if (!starts_.empty()) {
    starts_.pop_front();
    first_line_ += gone;
    total_ -= gone;
  }
  ++dropped_;
  // Keeps the view on the same lines. The kept lines above it shrink by the dropped entry, and the
  // first drop adds the notice line. From offset 10, a first drop of a 3-line entry gives 10 - 3 +
  // 1 = 8; a view inside the dropped entry stops at 0.
  scroll_ = std::max(0, scroll_ - gone + (notice_lines() - notice_before));
}

void Log::set_max_entries(std::size_t count) {
  max_entries_ = count;
  while (max_entries_ && entries_.size() > max_entries_) drop_oldest();
  refresh();
}

Text Log::notice() const {
  return Text("… " + std::to_string(dropped_) + (dropped_ == 1 ? " earlier entry" : " earlier entries") +
                  " not kept",
              "dim");
}

void Log::write(const Text& text, std::optional<bool> scroll_end_now) {
  Entry e;
  e.text = text;
  append_entry(std::move(e), scroll_end_now);
}

void Log::write(Text&& text, std::optional<bool> scroll_end_now) {
  Entry e;
  e.text = std::move(text);
  append_entry(std::move(e), scroll_end_now);
}

void Log::write(const Markdown& markdown, std::optional<bool> scroll_end_now) {
  Entry e;
  e.markdown = markdown.source;
  append_entry(std::move(e), scroll_end_now);
}

void Log::clear() {
  entries_.clear();
  starts_.clear();
  first_line_ = 0;
  total_ = 0;
  dropped_ = 0;
  scroll_ = 0;
  // Clearing the pin as well makes the next frame start at the top.
  pin_end_ = false;
  refresh();
}

void Log::set_wrap(bool value) {
  if (wrap_ == value) return;
  wrap_ = value;
  int w = width_;
  if (w >= 0) {
    width_ = -1;  // forces the re-wrap
    ensure_width(w);
  }
  refresh();
}

// Uses the last frame's viewport; before any frame viewport_ is 0, so every line counts as
// scrollable.
int Log::max_scroll_offset() const { return std::max(0, line_count() - viewport_); }

void Log::scroll_end() {
  pin_end_ = true;
  refresh();
}

void Log::scroll_home() {
  pin_end_ = false;
  scroll_ = 0;
  refresh();
}

void Log::scroll_up(int lines) {
  pin_end_ = false;
  scroll_ = std::clamp(scroll_ - lines, 0, max_scroll_offset());
  refresh();
}

void Log::scroll_down(int lines) {
  pin_end_ = false;
  scroll_ = std::clamp(scroll_ + lines, 0, max_scroll_offset());
  refresh();
}

// At least one line, so paging before the first frame (viewport 0) still moves.
void Log::page_up() { scroll_up(std::max(1, viewport_)); }
void Log::page_down() { scroll_down(std::max(1, viewport_)); }

std::vector<std::string> Log::lines(int width) const {
  // A negative width means the last frame's width, or 0 (unwrapped) before any frame.
  int w = width >= 0 ? width : std::max(width_, 0);
  std::vector<std::string> out;
  if (dropped_) out.push_back(notice().plain());
  for (const auto& e : entries_) {
    const std::vector<Text>* ls = &e.lines;
    std::vector<Text> tmp;
    // Stored Markdown lines are reused only when they were laid out at exactly this width;
    // anything else is laid out afresh, just for this call.
    if (w != width_ || width_ < 0 || !e.markdown) {
      tmp = layout_entry(e, w);
      ls = &tmp;
    }
    for (const auto& l : *ls) out.push_back(l.plain());
  }
  return out;
}

// Returns false for any other key so the event can go on to other handlers.
bool Log::handle_key(KeyEvent& event) {
  const std::string& k = event.key;
  if (k == "up") scroll_up();
  else if (k == "down") scroll_down();
  else if (k == "pageup") page_up();
  else if (k == "pagedown") page_down();
  else if (k == "home") scroll_home();
  else if (k == "end") scroll_end();
  else return false;
  return true;
}

int Log::content_height(int width) const {
  // The cached count answers only at the laid-out width; any other width lays out every entry.
  if (width == width_) return line_count();
  int n = notice_lines();
  for (const auto& e : entries_) n += static_cast<int>(layout_entry(e, width).size());
  return n;
}

void Log::render(Canvas& canvas) {
  ensure_width(canvas.width());
  viewport_ = canvas.height();
  // The pin becomes an offset only here, using this frame's height and line count.
  if (pin_end_) {
    scroll_ = max_scroll_offset();
    pin_end_ = false;
  }
  scroll_ = std::clamp(scroll_, 0, max_scroll_offset());
  if (viewport_ <= 0) return;
  int row = 0;
  // When entries were dropped, offset 0 is the notice, so the kept entries' lines begin at
  // notice_lines().
  int line = scroll_ - notice_lines();  // in the kept entries' lines
  if (line < 0) {
    canvas.draw_text(0, row++, notice());
    line = 0;
  }
  if (entries_.empty()) return;
  auto it = std::upper_bound(starts_.begin(), starts_.end(), first_line_ + line);
  std::size_t entry = static_cast<std::size_t>(std::distance(starts_.begin(), it)) - 1;
  line = static_cast<int>(first_line_ + line - starts_[entry]);
  std::vector<Text> wrapped;
  // Text entries are wrapped into one shared buffer, so each call replaces the previous text
  // entry's lines; only the current entry is read.
  auto lines_of = [&](const Entry& e) -> const std::vector<Text>& {
    if (e.markdown) return e.lines;
    wrapped = layout_entry(e, width_);
    return wrapped;
  };
  const std::vector<Text>* lines = &lines_of(entries_[entry]);
  for (; row < viewport_; ++row) {
    // Skips entries with no lines and stops once the last entry runs out, leaving the remaining
    // rows undrawn.
    while (line >= static_cast<int>(lines->size())) {
      if (++entry >= entries_.size()) return;
      line = 0;
      lines = &lines_of(entries_[entry]);
    }
    canvas.draw_text(0, row, (*lines)[static_cast<std::size_t>(line++)]);
  }
}

}  // namespace platform::tui
