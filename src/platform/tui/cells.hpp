// The cell buffer (one frame of the screen) and the renderer that turns the difference
// between what the terminal shows and the next frame into bytes.
//
// What callers may rely on:
//  - A cell holds one character (plus any combining marks) and its resolved style; a wide
//    character takes two cells, the second of width 0. Cells never hold control characters:
//    put() shows any that reach it as U+FFFD.
//  - Renderer::render writes only the cells that differ from the previous frame (a full
//    repaint after invalidate() or a size change), each frame wrapped in the synchronised
//    output sequences (CSI ?2026 h … l) and ending with the default style, no open
//    hyperlink and the terminal's cursor parked at the frame's cursor position (the terminal
//    keeps it hidden; widgets draw their own, and input methods find it there).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tui/style.hpp"

namespace platform::tui {

// Hyperlink targets, interned process-wide (0 = no link).
std::uint16_t intern_link(std::string_view target);
const std::string& link_target(std::uint16_t id);

struct CellStyle {
  Color fg;
  Color bg;
  std::uint16_t attrs = 0;
  std::uint16_t link = 0;
  friend bool operator==(const CellStyle&, const CellStyle&) = default;

  // `style` applied on top of this one.
  CellStyle with(const Style& style) const;
};

struct Cell {
  std::string text = " ";
  std::uint8_t width = 1;  // 0: the right half of a wide character
  CellStyle style;
  friend bool operator==(const Cell&, const Cell&) = default;
};

struct CursorPos {
  int x = 0;
  int y = 0;
  friend bool operator==(const CursorPos&, const CursorPos&) = default;
};

class CellBuffer {
 public:
  CellBuffer() = default;
  CellBuffer(int width, int height, CellStyle fill = {});

  int width() const { return width_; }
  int height() const { return height_; }
  void resize(int width, int height, CellStyle fill = {});
  void clear(CellStyle fill = {});

  const Cell& at(int x, int y) const { return cells_[static_cast<std::size_t>(y) * width_ + x]; }
  Cell& at(int x, int y) { return cells_[static_cast<std::size_t>(y) * width_ + x]; }
  bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }

  // Puts one character (with its combining marks) of the given width at (x, y); a wide one
  // that does not fit before `clip_right` becomes a space. Repairs wide characters it
  // overwrites. Returns the columns used.
  int put(int x, int y, std::string_view cluster, int width, const CellStyle& style,
          int clip_right = -1);
  // Appends zero-width code points to the character at or before (x, y).
  void attach(int x, int y, std::string_view marks);

  // Where the terminal's (hidden) cursor is parked after the frame, if anywhere.
  std::optional<CursorPos> cursor;

  // The text of a row (wide characters once, trailing spaces kept).
  std::string row_text(int y) const;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<Cell> cells_;
};

class Renderer {
 public:
  // Bytes that bring the terminal from the last rendered frame to `next`.
  std::string render(const CellBuffer& next);
  // The terminal's content is unknown (start, resize, after another program wrote): the
  // next render repaints everything.
  void invalidate() { valid_ = false; }
  const CellBuffer& shown() const { return shown_; }

 private:
  CellBuffer shown_;
  bool valid_ = false;
  std::optional<CursorPos> shown_cursor_;
};

// SGR for a complete cell style (from the default state), e.g. "\x1b[0;1;38;2;255;0;0m".
void append_sgr(std::string& out, const CellStyle& style);

}  // namespace platform::tui
