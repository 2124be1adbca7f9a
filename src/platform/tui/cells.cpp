/*
 * Turns a grid of styled cells into terminal output. CellBuffer keeps one Cell per column; a wide
 * character is a lead cell of width 2 followed by a tail cell of width 0, and put() keeps such
 * pairs intact. Renderer compares each new buffer with the one it last showed and emits cursor
 * moves, SGR styles and OSC 8 hyperlinks only for cells that differ, with each frame wrapped
 * between 2026 mode set and reset sequences. Hyperlink targets are interned into one process-wide
 * table under a mutex; cells carry a 16-bit id, with 0 meaning no link.
 */
#include "platform/tui/cells.hpp"

#include <deque>
#include <mutex>
#include <unordered_map>

#include "platform/tui/text.hpp"

namespace platform::tui {
namespace {

struct LinkTable {
  std::mutex mutex;
  // Index 0 holds the empty target, which is what id 0 resolves to.
  std::deque<std::string> targets{std::string()};  // deque: references stay valid
  std::unordered_map<std::string, std::uint16_t> ids;
};

LinkTable& links() {
  // Function-local static: initialised once, with thread-safe initialisation guaranteed by the
  // language.
  static LinkTable table;
  return table;
}

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // C0 controls and DEL, plus the C1 controls U+0080 to U+009F, which UTF-8 encodes as C2
    // followed by 80 to 9F.
    if (b < 0x20 || b == 0x7f) return true;
    if (b == 0xC2 && i + 1 < s.size()) {
      unsigned char n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

void append_int(std::string& out, int v) { out += std::to_string(v); }

void append_color(std::string& out, const Color& c, bool background) {
  // Each part starts with ';' because it follows the "\x1b[0" of append_sgr(). A default colour
  // adds nothing, since the leading 0 already reset it. Example: indexed 9 as foreground gives
  // 90+9-8 = 91, index 200 gives 38;5;200.
  switch (c.kind) {
    case Color::Kind::Default:
      return;
    case Color::Kind::Indexed:
      out += ';';
      if (c.index() < 8) {
        append_int(out, (background ? 40 : 30) + c.index());
      } else if (c.index() < 16) {
        append_int(out, (background ? 100 : 90) + c.index() - 8);
      } else {
        out += background ? "48;5;" : "38;5;";
        append_int(out, c.index());
      }
      return;
    case Color::Kind::Rgb:
      out += background ? ";48;2;" : ";38;2;";
      append_int(out, c.r);
      out += ';';
      append_int(out, c.g);
      out += ';';
      append_int(out, c.b);
      return;
  }
}

// Cursor position is 1-based as row;column: x=0, y=2 gives ESC[3;1H.
void append_cup(std::string& out, int x, int y) {
  out += "\x1b[";
  append_int(out, y + 1);
  out += ';';
  append_int(out, x + 1);
  out += 'H';
}

void append_link(std::string& out, std::uint16_t link) {
  out += "\x1b]8;;";
  // Id 0 writes an empty target, which ends the current link.
  if (link) out += link_target(link);
  out += "\x1b\\";
}

// A full frame clears the screen first, so cells like this need not be written.
bool blank_default(const Cell& c) {
  return c.width == 1 && c.text == " " && c.style == CellStyle{};
}

}  // namespace

std::uint16_t intern_link(std::string_view target) {
  std::string clean = strip_controls(target);
  // An empty target gets id 0, meaning no link.
  if (clean.empty()) return 0;
  auto& t = links();
  std::lock_guard lock(t.mutex);
  if (auto it = t.ids.find(clean); it != t.ids.end()) return it->second;
  // Once the table reaches 0xffff entries, new targets get no link, so ids always fit in 16 bits.
  if (t.targets.size() >= 0xffff) return 0;
  auto id = static_cast<std::uint16_t>(t.targets.size());
  t.targets.push_back(clean);
  t.ids.emplace(std::move(clean), id);
  return id;
}

const std::string& link_target(std::uint16_t id) {
  auto& t = links();
  std::lock_guard lock(t.mutex);
  // An unknown id resolves to the empty target.
  return id < t.targets.size() ? t.targets[id] : t.targets[0];
}

CellStyle CellStyle::with(const Style& style) const {
  CellStyle out = *this;
  if (style.color) out.fg = *style.color;
  if (style.background) out.bg = *style.background;
  // Bits in attrs_off are cleared first, then attrs_on is set, so on wins where both name a bit.
  // Example: BOLD|ITALIC with off=ITALIC and on=UNDERLINE gives BOLD|UNDERLINE.
  out.attrs = static_cast<std::uint16_t>((out.attrs & ~style.attrs_off) | style.attrs_on);
  if (style.link) out.link = intern_link(*style.link);
  return out;
}

void append_sgr(std::string& out, const CellStyle& s) {
  // Every sequence starts by resetting, so its result never depends on the terminal's previous
  // style.
  out += "\x1b[0";
  if (s.attrs & ATTR_BOLD) out += ";1";
  if (s.attrs & ATTR_DIM) out += ";2";
  if (s.attrs & ATTR_ITALIC) out += ";3";
  if (s.attrs & ATTR_UNDERLINE) out += ";4";
  if (s.attrs & ATTR_REVERSE) out += ";7";
  if (s.attrs & ATTR_STRIKE) out += ";9";
  append_color(out, s.fg, false);
  append_color(out, s.bg, true);
  out += 'm';
}

CellBuffer::CellBuffer(int width, int height, CellStyle fill) { resize(width, height, fill); }

// Negative sizes become 0. The contents become blank `fill` cells and the cursor is removed.
void CellBuffer::resize(int width, int height, CellStyle fill) {
  width_ = std::max(0, width);
  height_ = std::max(0, height);
  cells_.assign(static_cast<std::size_t>(width_) * height_, Cell{" ", 1, fill});
  cursor.reset();
}

void CellBuffer::clear(CellStyle fill) {
  for (auto& c : cells_) {
    c.text.assign(1, ' ');
    c.width = 1;
    c.style = fill;
  }
  cursor.reset();
}

int CellBuffer::put(int x, int y, std::string_view cluster, int width, const CellStyle& style,
                    int clip_right) {
  // A negative or oversized clip_right means the full width. The return value is the number of
  // columns used, and 0 when nothing was written.
  if (clip_right < 0 || clip_right > width_) clip_right = width_;
  if (!contains(x, y) || x >= clip_right) return 0;
  // A wide character whose second half would cross the clip becomes a single space.
  if (width >= 2 && x + 1 >= clip_right) {
    cluster = " ";
    width = 1;
  }
  width = width >= 2 ? 2 : 1;
  // Keep wide characters whole: a half that is overwritten takes its other half with it.
  Cell& c = at(x, y);
  // Overwriting a tail blanks its lead.
  if (c.width == 0 && x > 0) {
    Cell& lead = at(x - 1, y);
    lead.text.assign(1, ' ');
    lead.width = 1;
  }
  int last = x + width - 1;
  // If the last covered cell leads a wide character, that character's tail is blanked. Example:
  // writing a width-1 cell at x=3 over a wide character at 3-4 blanks cell 4.
  if (at(last, y).width == 2 && last + 1 < width_) {
    Cell& tail = at(last + 1, y);
    tail.text.assign(1, ' ');
    tail.width = 1;
  }
  if (has_control(cluster)) {
    // U+FFFD, the replacement character, in UTF-8.
    c.text = "\xEF\xBF\xBD";
  } else {
    c.text.assign(cluster.data(), cluster.size());
  }
  c.width = static_cast<std::uint8_t>(width);
  c.style = style;
  if (width == 2) {
    Cell& tail = at(x + 1, y);
    tail.text.clear();
    tail.width = 0;
    // The tail carries the same style, so the renderer's comparison sees changes to it.
    tail.style = style;
  }
  return width;
}

void CellBuffer::attach(int x, int y, std::string_view marks) {
  if (!contains(x, y) || has_control(marks)) return;
  // Marks placed on a tail go to its lead.
  if (at(x, y).width == 0 && x > 0) --x;
  at(x, y).text.append(marks);
}

std::string CellBuffer::row_text(int y) const {
  std::string out;
  if (y < 0 || y >= height_) return out;
  for (int x = 0; x < width_; ++x) {
    const Cell& c = at(x, y);
    if (c.width > 0) out += c.text;
  }
  return out;
}

std::string Renderer::render(const CellBuffer& next) {
  const int w = next.width();
  const int h = next.height();
  // First frame, a frame after invalidation, or a new size: clear the screen and write every
  // non-blank cell.
  bool full = !valid_ || shown_.width() != w || shown_.height() != h;
  std::string body;
  CellStyle pen;  // every frame starts and ends in the default state
  // -1 forces a cursor move before the first cell. After each write, the cursor advances by the
  // cell's width, so adjacent cells need no move.
  int cx = -1, cy = -1;
  if (full) body += "\x1b[0m\x1b[H\x1b[2J";

  auto changed = [&](int x, int y) {
    return full ? !blank_default(next.at(x, y)) : !(next.at(x, y) == shown_.at(x, y));
  };
  auto write_cell = [&](int x, int y) {
    const Cell& c = next.at(x, y);
    if (cx != x || cy != y) append_cup(body, x, y);
    if (c.style.link != pen.link) append_link(body, c.style.link);
    if (!(c.style.fg == pen.fg && c.style.bg == pen.bg && c.style.attrs == pen.attrs)) {
      append_sgr(body, c.style);
    }
    pen = c.style;
    body += c.text;
    cx = x + c.width;
    cy = y;
  };

  for (int y = 0; y < h; ++y) {
    int x = 0;
    while (x < w) {
      if (!changed(x, y)) {
        ++x;
        continue;
      }
      int start = x;
      // A change that starts on a tail rewrites from the lead.
      if (next.at(start, y).width == 0 && start > 0) --start;  // rewrite the whole character
      x = start;
      while (x < w) {
        if (next.at(x, y).width == 0) {
          ++x;
          continue;
        }
        // A wide character is also rewritten when only its tail changed.
        if (changed(x, y) || (x + 1 < w && next.at(x + 1, y).width == 0 && changed(x + 1, y))) {
          write_cell(x, y);
          x += next.at(x, y).width;
          continue;
        }
        // An unchanged stretch: rewriting a few cells is cheaper than moving the cursor.
        int gap_end = x;
        while (gap_end < w && gap_end - x < 4 && !changed(gap_end, y)) ++gap_end;
        // The gap is rewritten only when a changed cell follows within four cells and each gap
        // cell is narrow and already in the pen's style, so no SGR is needed. Example: cells 5 and
        // 8 changed and 6-7 match the pen, so 6 and 7 are written instead of a cursor move.
        // Otherwise the outer loop skips the gap and moves the cursor at the next change.
        bool more = gap_end < w && gap_end - x < 4;
        bool cheap = more;
        for (int k = x; cheap && k < gap_end; ++k) {
          const Cell& g = next.at(k, y);
          cheap = g.width == 1 && g.style == pen;
        }
        if (!cheap) break;
        for (int k = x; k < gap_end; ++k) write_cell(k, y);
        x = gap_end;
      }
    }
  }

  // A moved or removed cursor alone still produces output.
  bool cursor_changed = full || next.cursor != shown_cursor_;
  if (body.empty() && !cursor_changed) {
    shown_ = next;
    return {};
  }
  std::string out = "\x1b[?2026h";
  out += body;
  // Closing the link and resetting the style leaves the terminal in the default state that the
  // next frame's `pen` assumes.
  if (pen.link) append_link(out, 0);
  if (!(pen == CellStyle{})) out += "\x1b[0m";
  if (next.cursor) {
    append_cup(out, next.cursor->x, next.cursor->y);
  }
  out += "\x1b[?2026l";
  shown_ = next;
  shown_cursor_ = next.cursor;
  valid_ = true;
  return out;
}

}  // namespace platform::tui
