/*
 * Tests the styled text layer: sanitising of text bound for the terminal, display widths, word
 * wrapping by cell width, building and styling spans, and parsing style strings. Text objects are
 * checked both through their plain string and through their list of spans, each span carrying a
 * piece of text and its style. The wrapping tests compare each produced line's plain text, and a
 * sweep over widths 1 to 29 checks that no line comes out wider than allowed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tui/text.hpp"

namespace platform::tui {
namespace {

// Reduces wrapped lines to their plain strings so a whole result can be compared in one
// expectation.
std::vector<std::string> plain_lines(const std::vector<Text>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.plain());
  return out;
}

TEST(Sanitize, NeutralisesEverythingThatCouldSteerTheTerminal) {
  struct Case {
    std::string in, out;
  };
  // Complete escape sequences vanish with their payload, while an unterminated one or a lone
  // escape is kept as a visible symbol so nothing after it is hidden; other control bytes become
  // visible symbols, invalid UTF-8 becomes the replacement character, and tab and newline pass
  // through.
  const std::vector<Case> cases = {
      {"plain text\twith tab\n", "plain text\twith tab\n"},
      {"\x1b[31mred\x1b[0m", "red"},                          // colours dropped
      {"a\x1b[2J\x1b[Hb", "ab"},                               // clear screen, cursor home
      {"\x1b]0;title\x07x", "x"},                              // window title
      {"\x1b]8;;http://evil\x1b\\click\x1b]8;;\x1b\\", "click"},  // hyperlink
      {"\x1b]0;no end", "\xE2\x90\x9B]0;no end"},              // unterminated: nothing hidden
      {"\x1b", "\xE2\x90\x9B"},                                // lone ESC shown
      {"bell\x07", "bell\xE2\x90\x87"},                        // ␇
      {"back\bspace", "back\xE2\x90\x88space"},                // ␈
      {"del\x7f", "del\xE2\x90\xA1"},                          // ␡
      {"cr\r\nlf", "cr\nlf"},
      {"over\rwrite", "over\nwrite"},                          // a lone CR cannot overwrite
      {"c1\xC2\x9B" "31m", "c1\xEF\xBF\xBD" "31m"},            // 8-bit CSI
      {"bad\xff", "bad\xEF\xBF\xBD"},
      {"ok é 中 😀", "ok é 中 😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.out) << c.in;
  // Unlike sanitize, strip_controls removes the terminated sequence and the newline outright,
  // joining the URL back together.
  EXPECT_EQ(strip_controls("https://x.test/\x1b]a\x07\n?q"), "https://x.test/?q");
  // Without a terminator only the escape byte is removed, and the tab is dropped as well.
  EXPECT_EQ(strip_controls("https://x.test/\x1b]a\t"), "https://x.test/]a");
}

TEST(Width, DisplayWidths) {
  EXPECT_EQ(display_width("abc"), 3);
  EXPECT_EQ(display_width("中文"), 4);
  EXPECT_EQ(display_width("😀"), 2);
  EXPECT_EQ(display_width("e\xCC\x81"), 1);  // e + combining acute
  // The tab advances from column 1 to the stop at 8, and b adds one more: 9.
  EXPECT_EQ(display_width("a\tb"), 9);         // tab to column 8
  EXPECT_EQ(display_width(""), 0);
}

TEST(Wrap, BreaksAtSpacesByDisplayWidth) {
  struct Case {
    std::string text;
    int width;
    std::vector<std::string> lines;
  };
  // Breaks fall at spaces, which are dropped at the break; a word longer than the width is cut at
  // the width, and a wide character moves whole to the next line, so at width 5 "中文中" fits two
  // wide characters (4 cells) per line. Width 0 still yields the text on one line.
  const std::vector<Case> cases = {
      {"hello world", 20, {"hello world"}},
      {"hello world", 5, {"hello", "world"}},
      {"hello world", 8, {"hello", "world"}},
      {"aaaa bbbb cccc", 9, {"aaaa bbbb", "cccc"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},           // long word split
      {"one\ntwo", 10, {"one", "two"}},
      {"", 10, {""}},
      {"trailing   spaces", 9, {"trailing", "spaces"}},
      {"    indented word", 8, {"    inde", "nted", "word"}},
      {"中文中文中", 4, {"中文", "中文", "中"}},              // wide characters never split
      {"中文中", 5, {"中文", "中"}},
      {"ab 中文", 4, {"ab", "中文"}},
      {"e\xCC\x81" "e\xCC\x81" "e\xCC\x81", 2, {"e\xCC\x81" "e\xCC\x81", "e\xCC\x81"}},
      {"x", 0, {"x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_lines(Text(c.text).wrap(c.width)), c.lines) << c.text << " @" << c.width;
  }
  // Nothing wider than the width ever comes out.
  Text long_text("The quick brown fox jumps over the lazy dog, 中文字符 and 😀 emoji too.");
  // std::max(w, 2) lets width 1 hold one wide character, which cannot be split.
  for (int w = 1; w < 30; ++w) {
    for (const auto& l : long_text.wrap(w)) EXPECT_LE(l.cell_width(), std::max(w, 2)) << w;
  }
}

TEST(Wrap, KeepsStylesAcrossBreaks) {
  Text t;
  // append returns the text, so calls chain, and each piece keeps its own style through the wrap
  // at 9.
  t.append("red words ", "red").append("bold tail", "bold");
  auto lines = t.wrap(9);
  ASSERT_EQ(plain_lines(lines), (std::vector<std::string>{"red words", "bold tail"}));
  // The space dropped at the break leaves one red span on the first line rather than an extra
  // empty one.
  EXPECT_EQ(lines[0].spans().size(), 1u);
  // The style name red maps to palette index 1 and bold to ATTR_BOLD.
  EXPECT_EQ(lines[0].spans()[0].style.color, Color::indexed(1));
  EXPECT_EQ(lines[1].spans()[0].style.attrs_on, ATTR_BOLD);
}

TEST(TextBuilding, SpansJoinAndStylize) {
  Text t = Text("\nIf the page did not open, visit: ") + Text("https://x.test/a", "blue");
  // With only a start, stylize runs from offset 34 to the end; the first piece is exactly 34 code
  // points, so the link lands on the URL span and the span count stays at 2.
  t.stylize("link https://x.test/a", 34);
  ASSERT_EQ(t.spans().size(), 2u);
  EXPECT_EQ(t.spans()[0].text, "\nIf the page did not open, visit: ");
  EXPECT_FALSE(t.spans()[0].style.link);
  EXPECT_EQ(t.spans()[1].style.link, "https://x.test/a");
  EXPECT_EQ(t.spans()[1].style.color, Color::indexed(4));
  EXPECT_EQ(t.length(), 50u);

  Text u("abcdef");
  // Styling offsets 2 to 4 splits the single span into three, the middle one "cd", and leaves the
  // plain text unchanged.
  u.stylize("bold", 2, 4);
  ASSERT_EQ(u.spans().size(), 3u);
  EXPECT_EQ(u.spans()[1].text, "cd");
  EXPECT_EQ(u.plain(), "abcdef");
  // Text from outside is sanitised on the way in.
  EXPECT_EQ(Text("x\x1b[2Jy").plain(), "xy");
}

TEST(Styles, Parse) {
  // Both "default" and the empty string give a style with nothing set.
  EXPECT_TRUE(parse_style("default").empty());
  EXPECT_TRUE(parse_style("").empty());
  Style s = parse_style("bold underline");
  EXPECT_EQ(s.attrs_on, ATTR_BOLD | ATTR_UNDERLINE);
  s = parse_style("bold green on #2f2f2f");
  EXPECT_EQ(s.color, Color::indexed(2));
  EXPECT_EQ(s.background, Color::rgb(0x2f, 0x2f, 0x2f));
  EXPECT_EQ(parse_style("#fff").color, Color::rgb(255, 255, 255));
  EXPECT_EQ(parse_style("rgb(1, 2, 3)").color, Color::rgb(1, 2, 3));
  EXPECT_EQ(parse_style("color(200)").color, Color::indexed(200));
  EXPECT_EQ(parse_style("Bright_Blue").color, Color::indexed(12));
  EXPECT_EQ(parse_style("link https://a.test/X").link, "https://a.test/X");
  // When styles are added the right side wins: "not bold" clears the bold the left side set.
  EXPECT_EQ((parse_style("bold") + parse_style("not bold")).attrs_on, 0);
  // A misspelled name, a short hex colour, "on" with no colour, "link" with no URL, too few rgb
  // parts and an index of 300 each throw StyleError.
  for (const char* bad : {"blod", "#12", "on", "link", "rgb(1,2)", "color(300)"}) {
    EXPECT_THROW(parse_style(bad), StyleError) << bad;
  }
  EXPECT_EQ(Color::parse("#2F2F2F").to_string(), "#2f2f2f");
  EXPECT_EQ(Color::parse("red").to_string(), "red");
  // Blending halfway takes the midpoint of each channel: 200 gives 100, 100 gives 50 and 50 gives
  // 25.
  EXPECT_EQ(blend(Color::rgb(0, 0, 0), Color::rgb(200, 100, 50), 0.5), Color::rgb(100, 50, 25));
}

}  // namespace
}  // namespace platform::tui
