/*
 * Tests the Renderer, which turns a CellBuffer frame into bytes of terminal output. Each output is
 * fed to a VirtualTerminal emulator and compared cell by cell with the frame. The Renderer
 * remembers the last frame it drew, so later calls write only the differences. `invalidate` or a
 * size change forces a full repaint.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/tui/cells.hpp"
#include "platform/tui/headless.hpp"
#include "platform/unicode/unicode.hpp"

namespace platform::tui {
namespace {

CellStyle styled(std::uint8_t r, std::uint16_t attrs = 0) {
  CellStyle s;
  s.fg = Color::rgb(r, 0, 0);
  s.bg = Color::indexed(4);
  s.attrs = attrs;
  return s;
}

// Zero-width code points, such as a combining mark after "e", attach to the cell before them. put
// returns how many columns the text took, which advances x.
void put_text(CellBuffer& b, int x, int y, std::string_view text, const CellStyle& st) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = platform::unicode::next_code_point(text, pos);
    int w = platform::unicode::char_width(cp);
    if (w == 0 && x > 0) {
      b.attach(x - 1, y, text.substr(start, pos - start));
      continue;
    }
    x += b.put(x, y, text.substr(start, pos - start), w, st);
  }
}

// The emulated terminal shows exactly the frame, cell by cell.
void expect_same(const VirtualTerminal& term, const CellBuffer& frame) {
  ASSERT_EQ(term.width(), frame.width());
  for (int y = 0; y < frame.height(); ++y) {
    EXPECT_EQ(term.screen().row_text(y), frame.row_text(y)) << "row " << y;
    for (int x = 0; x < frame.width(); ++x) {
      // Width-0 cells are right halves of wide characters, so their style is not compared.
      if (frame.at(x, y).width == 0) continue;
      EXPECT_EQ(term.screen().at(x, y).style, frame.at(x, y).style) << x << "," << y;
    }
  }
}

TEST(Renderer, FirstFrameIsAFullSynchronisedRepaint) {
  CellBuffer frame(20, 3);
  put_text(frame, 0, 0, "hello", styled(200, ATTR_BOLD));
  put_text(frame, 2, 2, "中文 é", CellStyle{});
  Renderer r;
  std::string out = r.render(frame);
  // The whole frame is wrapped in synchronised-update start and end sequences and includes a
  // clear-screen.
  EXPECT_TRUE(out.starts_with("\x1b[?2026h"));
  EXPECT_TRUE(out.ends_with("\x1b[?2026l"));
  EXPECT_NE(out.find("\x1b[2J"), std::string::npos);
  VirtualTerminal term(20, 3);
  term.feed(out);
  expect_same(term, frame);
  EXPECT_FALSE(term.synchronized_update());
  // Nothing changed: nothing is written.
  EXPECT_EQ(r.render(frame), "");
}

TEST(Renderer, OneCharacterChangeWritesAFewBytes) {
  CellBuffer frame(200, 60);
  for (int y = 0; y < 60; ++y) put_text(frame, 0, y, std::string(200, 'a' + y % 26), styled(static_cast<std::uint8_t>(y)));
  Renderer r;
  VirtualTerminal term(200, 60);
  std::string full = r.render(frame);
  term.feed(full);
  // 200 by 60 cells is 12,000 characters, so even a full repaint without style codes would exceed
  // this.
  EXPECT_GT(full.size(), 12000u);
  frame.at(100, 30).text = "Z";
  std::string diff = r.render(frame);
  term.feed(diff);
  // Changing one cell must not repaint its row or its neighbours.
  EXPECT_LT(diff.size(), 80u) << diff;
  expect_same(term, frame);
}

TEST(Renderer, HyperlinksAndWideCharacterRepairs) {
  CellBuffer frame(10, 2);
  CellStyle link;
  link.link = intern_link("https://x.test/\x1b]evil");
  put_text(frame, 0, 0, "go", link);
  put_text(frame, 3, 0, "中中", CellStyle{});
  Renderer r;
  VirtualTerminal term(10, 2);
  std::string out = r.render(frame);
  // The ESC is stripped from the link address before it goes into the hyperlink sequence.
  EXPECT_NE(out.find("\x1b]8;;https://x.test/]evil\x1b\\go"), std::string::npos);
  term.feed(out);
  EXPECT_EQ(link_target(term.screen().at(0, 0).style.link), "https://x.test/]evil");
  // Column 2 is the gap between "go" and the wide characters, and 0 means no link.
  EXPECT_EQ(term.screen().at(2, 0).style.link, 0);
  // Overwrite the right half of a wide character: the left half becomes a space.
  put_text(frame, 4, 0, "x", CellStyle{});
  // The first 中 filled columns 3 and 4, so writing "x" at 4 blanks column 3. The row becomes "go",
  // two spaces, "x", the second 中 in columns 5 and 6, and three spaces.
  EXPECT_EQ(frame.row_text(0), "go  x中   ");
  term.feed(r.render(frame));
  expect_same(term, frame);
  // Controls never reach a cell.
  frame.put(0, 1, "\x1b", 1, CellStyle{});
  EXPECT_EQ(frame.at(0, 1).text, "\xEF\xBF\xBD");
}

TEST(Renderer, RandomFramesAlwaysMatchTheScreen) {
  // A fixed seed makes the 200 rounds repeatable.
  std::mt19937 rng(7);
  const char* pieces[] = {"a", "b", "中", "😀", "e\xCC\x81", " ", "x"};
  CellBuffer frame(30, 8);
  Renderer r;
  VirtualTerminal term(30, 8);
  for (int round = 0; round < 200; ++round) {
    int changes = 1 + static_cast<int>(rng() % 20);
    for (int k = 0; k < changes; ++k) {
      int x = static_cast<int>(rng() % 30), y = static_cast<int>(rng() % 8);
      put_text(frame, x, y, pieces[rng() % 7], styled(static_cast<std::uint8_t>(rng() % 3), static_cast<std::uint16_t>(rng() % 4)));
    }
    // Every 50th round forces a full repaint, so both the full and the differential paths are
    // compared.
    if (round % 50 == 49) r.invalidate();
    term.feed(r.render(frame));
    expect_same(term, frame);
    // Stopping at the first failing round avoids a flood of follow-on mismatches.
    if (HasFailure()) return;
  }
}

TEST(Renderer, SizeChangeRepaintsEverything) {
  CellBuffer frame(10, 2);
  put_text(frame, 0, 0, "abc", CellStyle{});
  Renderer r;
  r.render(frame);
  frame.resize(12, 3);
  put_text(frame, 0, 0, "abc", CellStyle{});
  std::string out = r.render(frame);
  // The new 12 by 3 size does not match the remembered frame, so the output clears and redraws.
  EXPECT_NE(out.find("\x1b[2J"), std::string::npos);
}

}  // namespace
}  // namespace platform::tui
