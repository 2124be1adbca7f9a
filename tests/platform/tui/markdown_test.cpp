/*
 * Tests `render_markdown`, which turns Markdown source and a column width into styled lines.
 * `plain` reduces the lines to text for comparison, and `style_of` finds the style of a given
 * word. The cases cover block layout, wrapping by display cells inside lists and quotes, and
 * inline styles. They also cover aligned tables, the removal of escape bytes from text and link
 * addresses, and very deep nesting. A width of 0 means no wrapping, and a positive width is an
 * upper bound on each line's cell width.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tui/markdown.hpp"

// g++ 12 sees out-of-bounds copies in std::string's inlined code where there are none.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"

namespace platform::tui {
namespace {

std::vector<std::string> plain(const std::vector<Text>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.plain());
  return out;
}

// The style of the span holding `needle` in the rendered lines.
Style style_of(const std::vector<Text>& lines, std::string_view needle) {
  // The first span that contains the needle wins, so each needle must be unique in the rendered
  // text.
  for (const auto& l : lines) {
    for (const auto& s : l.spans()) {
      if (s.text.find(needle) != std::string::npos) return s.style;
    }
  }
  // On a miss the test is marked failed but continues with a default style.
  ADD_FAILURE() << "no span holds " << needle;
  return {};
}

TEST(Markdown, BlocksRenderAsLines) {
  struct Case {
    std::string source;
    int width;
    std::vector<std::string> lines;
  };
  // At width 12, fenced code is padded to the full width and its tab expands to four spaces. An
  // ordered list keeps its starting number, two trailing spaces force a line break, raw HTML stays
  // literal, and an empty source yields no lines.
  const std::vector<Case> cases = {
      {"# Title\n\nSome *text* here.", 40, {"Title", "", "Some text here."}},
      {"para one\nsoft break\n\npara two", 40, {"para one soft break", "", "para two"}},
      {"line  \nbreak", 40, {"line", "break"}},
      {"- one\n- two\n  - nested\n- three", 40, {"• one", "• two", "  ◦ nested", "• three"}},
      {"3. c\n4. d", 40, {"3. c", "4. d"}},
      {"- loose\n\n- list", 40, {"• loose", "", "• list"}},
      {"> quoted\n> text", 40, {"▌ quoted text"}},
      {"```\ncode  line\n\tx\n```", 12, {"code  line  ", "    x       "}},
      {"    indented code", 0, {"indented code"}},
      {"a\n\n---\n\nb", 5, {"a", "", "─────", "", "b"}},
      {"`code` and ~~gone~~", 40, {"code and gone"}},
      {"[site](https://a.test) and <https://b.test>", 60, {"site (https://a.test) and https://b.test"}},
      {"<b>html</b>", 40, {"<b>html</b>"}},
      {"", 40, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(plain(render_markdown(c.source, c.width)), c.lines) << c.source;
}

TEST(Markdown, WrapsByDisplayWidthInsideListsAndQuotes) {
  // At width 12, "• alpha beta" fills all 12 cells, and continuation lines indent under the bullet
  // text. Each CJK character takes two cells, so "▌ " plus five characters makes 12, and the sixth
  // character wraps.
  auto lines = render_markdown("- alpha beta gamma delta\n\n> 中文中文中文", 12);
  EXPECT_EQ(plain(lines), (std::vector<std::string>{"• alpha beta", "  gamma", "  delta", "", "▌ 中文中文中", "▌ 文"}));
  for (const auto& l : lines) EXPECT_LE(l.cell_width(), 12);
}

TEST(Markdown, Styles) {
  auto lines = render_markdown("# Head\n\n**strong** *em* `code` ~~strike~~ [link](https://x.test/\x1b[31m)", 80);
  // Headings are bold and underlined together.
  EXPECT_EQ(style_of(lines, "Head").attrs_on, ATTR_BOLD | ATTR_UNDERLINE);
  EXPECT_EQ(style_of(lines, "strong").attrs_on, ATTR_BOLD);
  EXPECT_EQ(style_of(lines, "em").attrs_on, ATTR_ITALIC);
  EXPECT_TRUE(style_of(lines, "code").background.has_value());
  EXPECT_EQ(style_of(lines, "strike").attrs_on, ATTR_STRIKE);
  Style link = style_of(lines, "link");
  ASSERT_TRUE(link.link);
  EXPECT_EQ(link.link->find('\x1b'), std::string::npos);  // no control reaches the address
  EXPECT_TRUE(link.attrs_on & ATTR_UNDERLINE);
}

TEST(Markdown, Tables) {
  const char* src =
      "| Name | Value |\n"
      "|:-----|------:|\n"
      "| a    | 1     |\n"
      "| long name | 22 |\n";
  auto lines = render_markdown(src, 40);
  // The first column is as wide as "long name" plus a gap. The Value column is right-aligned, as
  // its ":" marker in the separator row asks.
  EXPECT_EQ(plain(lines), (std::vector<std::string>{
                              "Name      │ Value",
                              "──────────┼──────",
                              "a         │     1",
                              "long name │    22",
                          }));
  // Header cells are bold.
  EXPECT_EQ(style_of(lines, "Name").attrs_on, ATTR_BOLD);
  // Too narrow: the widest column gives way and its cells wrap.
  auto narrow = render_markdown(src, 14);
  for (const auto& l : narrow) EXPECT_LE(l.cell_width(), 14);
  // At width 14, the Value column keeps its six cells plus the separator, so the name column
  // shrinks to seven and "long name" wraps.
  EXPECT_EQ(plain(narrow)[0], "Name   │ Value");
}

TEST(Markdown, SourceIsSanitised) {
  // This checks both a raw ESC and a numeric character reference that decodes to ESC.
  auto lines = render_markdown("evil \x1b[2J text &#27;[31m", 80);
  for (const auto& l : lines) {
    for (const auto& s : l.spans()) EXPECT_EQ(s.text.find('\x1b'), std::string::npos);
  }
}

TEST(Markdown, DeepNestingRendersFlatAndKeepsTheWidth) {
  struct Case {
    std::string source;
    int width;
  };
  // Nesting is 100,000 levels deep, and 30 quote markers at width 3 cannot each add a prefix.
  // Lines can only stay within the width if nesting is flattened past some depth.
  std::string quotes_100k, bullets_100k, quotes_30 = std::string(30, '>') + " deep quoted text here";
  for (int i = 0; i < 100000; ++i) quotes_100k += "> ";
  for (int i = 0; i < 100000; ++i) bullets_100k += "- ";
  quotes_100k += "bottom";
  bullets_100k += "bottom";
  std::string stairs;  // nested list items, one level more per line
  // Line i is indented by 2i spaces, which gives 300 nested levels.
  for (int i = 0; i < 300; ++i) stairs += std::string(static_cast<std::size_t>(2 * i), ' ') + "- item\n";
  const Case cases[] = {
      {quotes_100k, 80}, {bullets_100k, 80}, {quotes_100k, 0}, {bullets_100k, 0},
      {quotes_30, 20},   {quotes_30, 3},
      {stairs, 40},      {stairs, 0},        {"> > > - - - x", 4},
  };
  for (const auto& c : cases) {
    // Only the first 30 characters are traced, since some sources are 200,000 bytes long.
    SCOPED_TRACE(c.source.substr(0, 30) + " at width " + std::to_string(c.width));
    auto lines = render_markdown(c.source, c.width);
    ASSERT_FALSE(lines.empty());
    std::string all;
    for (const auto& l : lines) {
      if (c.width >= 1) {
        EXPECT_LE(l.cell_width(), c.width) << l.plain();
      }
      all += l.plain();
    }
    // Unwrapped, the innermost text arrives whole.
    if (c.width == 0 && c.source.find("bottom") != std::string::npos) {
      // The lines are joined without separators, so this checks that the innermost text is not
      // lost, not that it stays on one line.
      EXPECT_NE(all.find("bottom"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace platform::tui
