/*
 * Keeps the text as one UTF-32 string per line plus a (row, column) cursor counted in code points,
 * and edits both in place. insert and delete_range rewrite lines_, move the cursor, then call
 * changed, which refreshes and notifies the app. layout_rows wraps each line into displayed rows
 * for a given width. content_height, render and move_vertically all search those rows from the
 * last one back to find the row that holds the cursor. render stores the width it drew at in
 * last_width_, and move_vertically reuses it, so up and down follow the wrapping of the last draw.
 */
#include "platform/tui/text_area.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/tui/app.hpp"
#include "platform/unicode/unicode.hpp"

namespace platform::tui {
namespace {

namespace uc = platform::unicode;

// Tabs advance to the next multiple of this many columns; e.g. a tab at column 6 takes 2 columns.
constexpr int TAB_STOP = 4;

// C0 controls, DEL and C1 controls; render shows each as U+FFFD in a single column.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp < 0xa0); }

// Columns of a code point at a display column of its row.
int cell_width(char32_t cp, int col) {
  // The column is counted from wherever the caller starts counting: the start of the displayed row
  // in layout_rows and render, the start of the line in content_width.
  if (cp == '\t') return TAB_STOP - col % TAB_STOP;
  if (is_control(cp)) return 1;
  // This may be 0; layout_rows counts a zero-width character at the start of a row as 1 so that
  // every row advances.
  return uc::char_width(cp);
}

// \r\n, a lone \r and \n each end a line, so the result has at least one line and a trailing break
// gives an empty last line; e.g. "a\r\nb\n" gives {"a", "b", ""}.
std::vector<std::u32string> split(std::string_view text) {
  std::vector<std::u32string> lines(1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b == '\r') {
      lines.emplace_back();
      ++pos;
      if (pos < text.size() && text[pos] == '\n') ++pos;
      continue;
    }
    if (b == '\n') {
      lines.emplace_back();
      ++pos;
      continue;
    }
    // ASCII is copied directly; other lead bytes go to next_code_point, which advances pos past
    // the whole sequence.
    if (b < 0x80) {
      lines.back() += static_cast<char32_t>(b);
      ++pos;
      continue;
    }
    lines.back() += uc::next_code_point(text, pos);
  }
  return lines;
}

std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) uc::append_utf8(out, c);
  return out;
}

bool word_char(char32_t c) { return uc::is_word(c); }

}  // namespace

TextArea::TextArea(std::string id, std::string_view text) : Widget(std::move(id)) {
  add_type_name("TextArea");
  set_can_focus(true);
  lines_ = split(text);
  // split never returns an empty vector, so back() is valid and the cursor starts after the last
  // character.
  cursor_ = {static_cast<int>(lines_.size()) - 1, static_cast<int>(lines_.back().size())};
}

Styles TextArea::default_styles() const {
  Styles s;
  s.height = Scalar::automatic();
  return s;
}

std::string TextArea::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += '\n';
    out += encode(lines_[i]);
  }
  return out;
}

std::string TextArea::line(int row) const {
  if (row < 0 || row >= line_count()) return {};
  return encode(lines_[static_cast<std::size_t>(row)]);
}

// Every text mutation ends here, so the app hears of each change exactly when the text differs.
void TextArea::changed() {
  refresh();
  if (app()) app()->post_text_area_changed(this);
}

void TextArea::set_text(std::string_view text) {
  auto lines = split(text);
  // The comparison happens before the move, so setting identical text skips the change notice,
  // though the cursor and scroll still reset.
  bool same = lines == lines_;
  lines_ = std::move(lines);
  cursor_ = {static_cast<int>(lines_.size()) - 1, static_cast<int>(lines_.back().size())};
  scroll_row_ = 0;
  if (same) {
    refresh();
    return;
  }
  changed();
}

// The row is clamped first because the allowed column range depends on that row's length; e.g.
// {10, 99} on three lines whose last has 5 code points gives {2, 5}.
Location TextArea::clamp(Location l) const {
  l.row = std::clamp(l.row, 0, line_count() - 1);
  l.column = std::clamp(l.column, 0, static_cast<int>(lines_[static_cast<std::size_t>(l.row)].size()));
  return l;
}

void TextArea::set_cursor_location(Location location) {
  cursor_ = clamp(location);
  refresh();
}

// The first part joins the text before the cursor, later parts become new lines, and the old tail
// is appended to the last part with the cursor in front of it. E.g. inserting "x\ny" at column 2
// of "abcd" gives "abx" and "ycd", with the cursor at {row + 1, 1}. The cursor must already be in
// range, as clamp keeps it.
void TextArea::insert(std::string_view text) {
  if (text.empty()) return;
  auto parts = split(text);
  // This reference is only used before lines_.insert runs, since growing the vector may move its
  // elements; the last line is fetched again afterwards.
  auto& line = lines_[static_cast<std::size_t>(cursor_.row)];
  std::u32string tail = line.substr(static_cast<std::size_t>(cursor_.column));
  line.erase(static_cast<std::size_t>(cursor_.column));
  line += parts[0];
  int row = cursor_.row;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    lines_.insert(lines_.begin() + ++row, parts[i]);
  }
  auto& last = lines_[static_cast<std::size_t>(row)];
  int column = static_cast<int>(last.size());
  last += tail;
  cursor_ = {row, column};
  changed();
}

// Both ends are clamped and ordered. The text before a is then joined with the text after b, and
// the rows in between are dropped. An empty range returns without a change notice.
void TextArea::delete_range(Location a, Location b) {
  a = clamp(a);
  b = clamp(b);
  if (b.row < a.row || (b.row == a.row && b.column < a.column)) std::swap(a, b);
  if (a == b) return;
  auto& first = lines_[static_cast<std::size_t>(a.row)];
  std::u32string rest = lines_[static_cast<std::size_t>(b.row)].substr(static_cast<std::size_t>(b.column));
  first.erase(static_cast<std::size_t>(a.column));
  first += rest;
  // Removes rows a.row + 1 through b.row; when both ends are on one row this range is empty.
  lines_.erase(lines_.begin() + a.row + 1, lines_.begin() + b.row + 1);
  cursor_ = a;
  changed();
}

void TextArea::set_placeholder(std::string_view text) {
  placeholder_ = std::string(text);
  refresh();
}

void TextArea::set_tab_behavior(std::string_view value) {
  if (value == "focus") set_tab_behavior(TabBehavior::Focus);
  else if (value == "indent") set_tab_behavior(TabBehavior::Indent);
  else throw std::invalid_argument("tab behaviour must be \"focus\" or \"indent\"");
}

// Each Row is a half-open code point range [start, end) of one line, and a width below 1 turns
// wrapping off. When the next character would pass the width, the row breaks after the last space
// past start, or else before that character. E.g. "ab cd" at width 4: "d" would reach column 5, so
// the break falls after the space, giving [0,3) "ab " and [3,5) "cd".
std::vector<TextArea::Row> TextArea::layout_rows(int width) const {
  std::vector<Row> rows;
  for (int li = 0; li < line_count(); ++li) {
    const auto& l = lines_[static_cast<std::size_t>(li)];
    int n = static_cast<int>(l.size());
    if (width < 1) {
      rows.push_back({li, 0, n});
      continue;
    }
    int start = 0, col = 0, after_space = -1;
    for (int i = 0; i < n; ++i) {
      int w = cell_width(l[static_cast<std::size_t>(i)], col);
      if (w == 0 && i == start) w = 1;
      if (col + w > width && i > start) {
        int brk = after_space > start ? after_space : i;
        rows.push_back({li, start, brk});
        start = brk;
        col = 0;
        // The characters that move to the new row are measured again from column 0, because a
        // tab's width depends on its column.
        for (int k = start; k < i; ++k) {
          int kw = cell_width(l[static_cast<std::size_t>(k)], col);
          col += (kw == 0 && k == start) ? 1 : kw;
        }
        after_space = -1;
        w = cell_width(l[static_cast<std::size_t>(i)], col);
        if (w == 0 && i == start) w = 1;
      }
      col += w;
      // Remembers the position just after a space as the preferred break for the current row.
      if (l[static_cast<std::size_t>(i)] == U' ') after_space = i + 1;
    }
    // An empty line still yields one row {li, 0, 0}, so every line has at least one displayed row.
    rows.push_back({li, start, n});
  }
  return rows;
}

namespace {

struct CursorSpot {
  int row = 0;  // displayed row
  int x = 0;
  bool extra = false;  // the cursor sits on a row of its own after a full one
};

}  // namespace

// Measures each line from column 0 and adds one column for a cursor standing after the widest
// line's end.
int TextArea::content_width() const {
  int widest = 0;
  for (const auto& l : lines_) {
    int col = 0;
    for (char32_t c : l) col += cell_width(c, col);
    widest = std::max(widest, col);
  }
  return widest + 1;
}

// An empty area is as tall as its wrapped placeholder, with at least one row.
int TextArea::content_height(int width) const {
  if (lines_.size() == 1 && lines_[0].empty()) {
    if (placeholder_.empty() || width < 1) return 1;
    return std::max<int>(1, static_cast<int>(Text(placeholder_).wrap(width).size()));
  }
  auto rows = layout_rows(width);
  int n = static_cast<int>(rows.size());
  // The cursor behind a full last row takes a row of its own.
  for (int r = n - 1; r >= 0; --r) {
    const Row& row = rows[static_cast<std::size_t>(r)];
    // The row holding the cursor is the last row of its line that starts at or before the cursor
    // column; scanning backwards finds it first.
    if (row.line != cursor_.row || row.start > cursor_.column) continue;
    int col = 0;
    const auto& l = lines_[static_cast<std::size_t>(row.line)];
    for (int k = row.start; k < cursor_.column; ++k) col += cell_width(l[static_cast<std::size_t>(k)], col);
    // E.g. at width 4 with the cursor after "abcd", the column is 4 and the cursor needs a
    // fifth-column row below.
    if (width >= 1 && col >= width) ++n;
    break;
  }
  return std::max(1, n);
}

void TextArea::render(Canvas& canvas) {
  const int width = canvas.width();
  const int height = canvas.height();
  // move_vertically wraps at this width, so its vertical moves match what was last drawn.
  last_width_ = width;
  bool show_cursor = has_focus() && !disabled();
  if (lines_.size() == 1 && lines_[0].empty()) {
    scroll_row_ = 0;
    if (!placeholder_.empty()) {
      auto lines = Text(placeholder_, parse_style("dim")).wrap(width);
      for (int r = 0; r < height && r < static_cast<int>(lines.size()); ++r) canvas.draw_text(0, r, lines[static_cast<std::size_t>(r)]);
    }
    if (show_cursor) {
      canvas.add_attrs(0, 0, ATTR_REVERSE);
      canvas.set_cursor(0, 0);
    }
    return;
  }
  auto rows = layout_rows(width);
  CursorSpot spot;
  // The same backward search as in content_height. A cursor past a full row goes to column 0 of an
  // extra displayed row.
  for (int r = static_cast<int>(rows.size()) - 1; r >= 0; --r) {
    const Row& row = rows[static_cast<std::size_t>(r)];
    if (row.line != cursor_.row || row.start > cursor_.column) continue;
    const auto& l = lines_[static_cast<std::size_t>(row.line)];
    int col = 0;
    for (int k = row.start; k < cursor_.column; ++k) col += cell_width(l[static_cast<std::size_t>(k)], col);
    spot = {r, col, false};
    if (width >= 1 && col >= width) spot = {r + 1, 0, true};
    break;
  }
  // The scroll keeps the cursor's row inside [scroll_row_, scroll_row_ + height) and then stops
  // past the last row; e.g. height 3 with the cursor on row 7 and scroll 0 gives scroll 5, showing
  // rows 5 to 7.
  int total = static_cast<int>(rows.size()) + (spot.extra ? 1 : 0);
  if (spot.row < scroll_row_) scroll_row_ = spot.row;
  if (spot.row >= scroll_row_ + height) scroll_row_ = spot.row - height + 1;
  scroll_row_ = std::clamp(scroll_row_, 0, std::max(0, total - height));
  for (int r = 0; r < height; ++r) {
    int index = scroll_row_ + r;
    // The extra cursor row has no Row entry, so drawing stops here.
    if (index >= static_cast<int>(rows.size())) break;
    const Row& row = rows[static_cast<std::size_t>(index)];
    const auto& l = lines_[static_cast<std::size_t>(row.line)];
    std::string shown;
    int col = 0;
    for (int k = row.start; k < row.end; ++k) {
      char32_t c = l[static_cast<std::size_t>(k)];
      int w = cell_width(c, col);
      // Tabs are expanded to spaces at this area's 4-column stops, so the canvas, which uses
      // 8-column stops, never sees a tab.
      if (c == '\t') {
        shown.append(static_cast<std::size_t>(w), ' ');
      } else if (is_control(c)) {
        uc::append_utf8(shown, uc::REPLACEMENT_CHARACTER);
      } else {
        uc::append_utf8(shown, c);
      }
      col += w;
    }
    Text t;
    t.append_raw(std::move(shown), Style{});
    canvas.draw_text(0, r, t);
  }
  if (show_cursor) {
    int y = spot.row - scroll_row_;
    canvas.add_attrs(spot.x, y, ATTR_REVERSE);
    canvas.set_cursor(spot.x, y);
  }
}

// Finds the displayed row and x column of the cursor, then puts the cursor in the target row at
// the last position whose column does not pass x. Before any render, last_width_ is 0, which means
// no wrapping.
void TextArea::move_vertically(int delta) {
  auto rows = layout_rows(last_width_);
  int current = 0;
  int x = 0;
  for (int r = static_cast<int>(rows.size()) - 1; r >= 0; --r) {
    const Row& row = rows[static_cast<std::size_t>(r)];
    if (row.line != cursor_.row || row.start > cursor_.column) continue;
    current = r;
    const auto& l = lines_[static_cast<std::size_t>(row.line)];
    for (int k = row.start; k < cursor_.column; ++k) x += cell_width(l[static_cast<std::size_t>(k)], x);
    break;
  }
  int target = current + delta;
  // Moving above the first row goes to the start of the text, and moving below the last row goes
  // to its end.
  if (target < 0) {
    cursor_ = {0, 0};
    return;
  }
  if (target >= static_cast<int>(rows.size())) {
    cursor_ = {line_count() - 1, static_cast<int>(lines_.back().size())};
    return;
  }
  const Row& row = rows[static_cast<std::size_t>(target)];
  const auto& l = lines_[static_cast<std::size_t>(row.line)];
  int col = 0;
  int k = row.start;
  bool last_of_line = target + 1 >= static_cast<int>(rows.size()) || rows[static_cast<std::size_t>(target) + 1].line != row.line;
  // On a wrapped row that is not its line's last row, the cursor stops before the final code
  // point. Column row.end would be found on the next row by the backward search; e.g. with rows
  // [0,3) and [3,5), column 3 belongs to the second row.
  int limit = last_of_line ? row.end : std::max(row.start, row.end - 1);
  while (k < limit) {
    int w = cell_width(l[static_cast<std::size_t>(k)], col);
    if (col + w > x) break;
    col += w;
    ++k;
  }
  cursor_ = {row.line, k};
}

// At column 0 this moves to the end of the previous line. Otherwise it skips non-word characters
// and then word characters; e.g. "foo bar|" goes to before "bar", and "foo |" goes to column 0.
Location TextArea::word_left() const {
  Location c = cursor_;
  if (c.column == 0) return c.row > 0 ? Location{c.row - 1, static_cast<int>(lines_[static_cast<std::size_t>(c.row) - 1].size())} : c;
  const auto& l = lines_[static_cast<std::size_t>(c.row)];
  int i = c.column;
  while (i > 0 && !word_char(l[static_cast<std::size_t>(i) - 1])) --i;
  while (i > 0 && word_char(l[static_cast<std::size_t>(i) - 1])) --i;
  return {c.row, i};
}

// At the end of a line this moves to the start of the next line. Otherwise it skips non-word
// characters and then word characters; e.g. "|foo bar" goes to after "foo".
Location TextArea::word_right() const {
  Location c = cursor_;
  const auto& l = lines_[static_cast<std::size_t>(c.row)];
  int n = static_cast<int>(l.size());
  if (c.column >= n) return c.row + 1 < line_count() ? Location{c.row + 1, 0} : c;
  int i = c.column;
  while (i < n && !word_char(l[static_cast<std::size_t>(i)])) ++i;
  while (i < n && word_char(l[static_cast<std::size_t>(i)])) ++i;
  return {c.row, i};
}

// Returns true when the key was consumed. Unknown keys, and tab when the behaviour is not Indent,
// return false so that other handling can take them.
bool TextArea::handle_key(KeyEvent& event) {
  if (disabled()) return false;
  const std::string& k = event.key;
  auto line_len = [&](int row) { return static_cast<int>(lines_[static_cast<std::size_t>(row)].size()); };
  auto moved = [&](Location l) {
    cursor_ = clamp(l);
    refresh();
    return true;
  };
  if (event.character) {
    insert(*event.character);
    return true;
  }
  if (k == "enter" || k == "shift+enter") {
    insert("\n");
    return true;
  }
  if (k == "tab") {
    if (tab_behavior_ != TabBehavior::Indent) return false;
    int col = 0;
    const auto& l = lines_[static_cast<std::size_t>(cursor_.row)];
    // Zero-width characters count as one column here; e.g. with indent width 4 and the cursor at
    // column 6, two spaces are inserted.
    for (int i = 0; i < cursor_.column; ++i) col += std::max(1, cell_width(l[static_cast<std::size_t>(i)], col));
    insert(std::string(static_cast<std::size_t>(indent_width_ - col % indent_width_), ' '));
    return true;
  }
  if (k == "backspace") {
    // At column 0 this removes the line break before the cursor, joining the row onto the previous
    // one.
    if (cursor_.column > 0) delete_range({cursor_.row, cursor_.column - 1}, cursor_);
    else if (cursor_.row > 0) delete_range({cursor_.row - 1, line_len(cursor_.row - 1)}, cursor_);
    return true;
  }
  if (k == "delete") {
    if (cursor_.column < line_len(cursor_.row)) delete_range(cursor_, {cursor_.row, cursor_.column + 1});
    else if (cursor_.row + 1 < line_count()) delete_range(cursor_, {cursor_.row + 1, 0});
    return true;
  }
  if (k == "ctrl+w" || k == "meta+backspace" || k == "ctrl+backspace") {
    delete_range(word_left(), cursor_);
    return true;
  }
  if (k == "meta+d" || k == "ctrl+delete") {
    delete_range(cursor_, word_right());
    return true;
  }
  if (k == "ctrl+u") {
    delete_range({cursor_.row, 0}, cursor_);
    return true;
  }
  if (k == "ctrl+k") {
    delete_range(cursor_, {cursor_.row, line_len(cursor_.row)});
    return true;
  }
  if (k == "left") {
    if (cursor_.column > 0) return moved({cursor_.row, cursor_.column - 1});
    if (cursor_.row > 0) return moved({cursor_.row - 1, line_len(cursor_.row - 1)});
    return true;
  }
  if (k == "right") {
    if (cursor_.column < line_len(cursor_.row)) return moved({cursor_.row, cursor_.column + 1});
    if (cursor_.row + 1 < line_count()) return moved({cursor_.row + 1, 0});
    return true;
  }
  if (k == "up" || k == "down") {
    // move_vertically only sets cursor_, so the refresh happens here.
    move_vertically(k == "up" ? -1 : 1);
    refresh();
    return true;
  }
  if (k == "home" || k == "ctrl+a") return moved({cursor_.row, 0});
  if (k == "end" || k == "ctrl+e") return moved({cursor_.row, line_len(cursor_.row)});
  if (k == "ctrl+home") return moved({0, 0});
  if (k == "ctrl+end") return moved({line_count() - 1, line_len(line_count() - 1)});
  if (k == "ctrl+left" || k == "meta+b") return moved(word_left());
  if (k == "ctrl+right" || k == "meta+f") return moved(word_right());
  return false;
}

bool TextArea::handle_paste(PasteEvent& event) {
  if (disabled()) return false;
  insert(event.text);
  return true;
}

}  // namespace platform::tui
