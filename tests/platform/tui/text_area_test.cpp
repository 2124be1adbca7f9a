/*
 * Exercises the terminal text area through a thin subclass that makes content_height callable here
 * and feeds the area keys by name. Each test builds a fresh area and places the cursor. It then
 * edits either through the public editing calls or through key names, and checks the resulting
 * text and the cursor as (row, column) counted in code points rather than bytes. Key handling
 * reports whether a key was consumed, so the tests also check which keys are left to the
 * application.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/tui/text_area.hpp"

namespace platform::tui {
namespace {

struct Area : TextArea {
  using TextArea::TextArea;
  using TextArea::content_height;
  // Builds the event from a key name such as "ctrl+w" and returns whether the area handled it, so
  // a test can tell consumed keys from keys left to the application.
  bool key(std::string_view name) {
    KeyEvent e = KeyEvent::from_name(name);
    return handle_key(e);
  }
  // Sends each named key in order and ignores whether it was handled.
  void keys(std::initializer_list<std::string_view> names) {
    for (auto n : names) key(n);
  }
};

TEST(TextArea, TextAndCursorInCodePoints) {
  Area a("t", "héllo\nwörld");
  EXPECT_EQ(a.text(), "héllo\nwörld");
  EXPECT_EQ(a.line_count(), 2);
  // Constructing with text leaves the cursor at the end: row 1, column 5, because "wörld" is five
  // code points although ö takes two bytes.
  EXPECT_EQ(a.cursor_location(), (Location{1, 5}));
  a.set_cursor_location(0, 99);  // beyond the row: its end
  EXPECT_EQ(a.cursor_location(), (Location{0, 5}));
  // Row 7 does not exist, so the cursor lands on the last row, and column 9 is clamped to that
  // row's end, 5.
  a.set_cursor_location(7, 9);
  EXPECT_EQ(a.cursor_location(), (Location{1, 5}));
  a.set_cursor_location(0, 2);
  // Inserting at (0, 2) splits "héllo": "XY" joins the head, "Z" starts a new row followed by
  // "llo", and the cursor ends just after Z at (1, 1).
  a.insert("XY\nZ");
  EXPECT_EQ(a.text(), "héXY\nZllo\nwörld");
  EXPECT_EQ(a.cursor_location(), (Location{1, 1}));
  // The range is given end first, and deleting it restores the text with the cursor at the earlier
  // point, (0, 2).
  a.delete_range({1, 1}, {0, 2});
  EXPECT_EQ(a.text(), "héllo\nwörld");
  EXPECT_EQ(a.cursor_location(), (Location{0, 2}));
  // Both CRLF and a lone CR become line breaks, giving three rows, and set_text puts the cursor at
  // the end of the last row.
  a.set_text("a\r\nb\rc");
  EXPECT_EQ(a.text(), "a\nb\nc");
  EXPECT_EQ(a.cursor_location(), (Location{2, 1}));
  a.clear();
  EXPECT_EQ(a.text(), "");
  EXPECT_EQ(a.cursor_location(), (Location{0, 0}));
}

TEST(TextArea, EditingKeys) {
  struct Case {
    std::string start;
    Location cursor;
    std::vector<std::string_view> keys;
    std::string text;
    Location after;
  };
  // Each case gives the starting text, cursor, keys, expected text and expected cursor; for
  // example ctrl+w at the end of "one two three" removes the last word but keeps the space before
  // it, leaving column 8.
  const std::vector<Case> cases = {
      {"", {0, 0}, {"a", "b", "space", "é"}, "ab é", {0, 4}},
      {"ab", {0, 1}, {"enter"}, "a\nb", {1, 0}},
      {"ab", {0, 2}, {"shift+enter"}, "ab\n", {1, 0}},
      {"abc", {0, 3}, {"backspace"}, "ab", {0, 2}},
      {"a\nb", {1, 0}, {"backspace"}, "ab", {0, 1}},
      {"abc", {0, 0}, {"delete"}, "bc", {0, 0}},
      {"a\nb", {0, 1}, {"delete"}, "ab", {0, 1}},
      {"ab", {0, 0}, {"backspace"}, "ab", {0, 0}},
      {"a\nb", {0, 1}, {"right"}, "a\nb", {1, 0}},
      {"a\nb", {1, 0}, {"left"}, "a\nb", {0, 1}},
      {"abc\nd", {0, 3}, {"down"}, "abc\nd", {1, 1}},
      {"a\nbcd", {1, 3}, {"up"}, "a\nbcd", {0, 1}},
      {"hello world", {0, 5}, {"home"}, "hello world", {0, 0}},
      {"hello world", {0, 0}, {"end"}, "hello world", {0, 11}},
      {"one two three", {0, 13}, {"ctrl+w"}, "one two ", {0, 8}},
      {"one two", {0, 7}, {"ctrl+left", "ctrl+left"}, "one two", {0, 0}},
      {"one two", {0, 0}, {"meta+f"}, "one two", {0, 3}},
      {"one two", {0, 3}, {"ctrl+k"}, "one", {0, 3}},
      {"one two", {0, 3}, {"ctrl+u"}, " two", {0, 0}},
      {"x", {0, 1}, {"ctrl+home"}, "x", {0, 0}},
  };
  // A new area per case, so no case sees another case's edits.
  for (const auto& c : cases) {
    Area a("t", c.start);
    a.set_cursor_location(c.cursor);
    for (auto k : c.keys) a.key(k);
    EXPECT_EQ(a.text(), c.text) << c.start;
    EXPECT_EQ(a.cursor_location(), c.after) << c.start;
  }
}

TEST(TextArea, TabBehaviourAndUnhandledKeys) {
  Area a;
  EXPECT_FALSE(a.key("tab"));  // "focus": the application moves the focus
  // With indent chosen, tab is consumed and here adds two spaces after "ab".
  a.set_tab_behavior("indent");
  a.insert("ab");
  EXPECT_TRUE(a.key("tab"));
  EXPECT_EQ(a.text(), "ab  ");
  // An unrecognised behaviour name throws instead of being ignored.
  EXPECT_THROW(a.set_tab_behavior("spaces"), std::invalid_argument);
  EXPECT_FALSE(a.key("ctrl+s"));
  EXPECT_FALSE(a.key("f2"));
  EXPECT_FALSE(a.key("pageup"));
  // A disabled area consumes no keys, not even printable ones, and leaves its text unchanged.
  a.set_disabled(true);
  EXPECT_FALSE(a.key("x"));
  EXPECT_EQ(a.text(), "ab  ");
}

TEST(TextArea, HeightFollowsWrappedRows) {
  Area a;
  // An empty area with no placeholder still takes one row.
  EXPECT_EQ(a.content_height(10), 1);
  a.set_placeholder("enter some text here");
  // With no text the placeholder is measured: "enter some" fills 10 cells and "text here" wraps to
  // a second row.
  EXPECT_EQ(a.content_height(10), 2);
  a.set_text("one\ntwo\nthree");
  EXPECT_EQ(a.content_height(10), 3);
  a.set_text("0123456789abc");
  // 13 characters at width 10 wrap into 10 plus 3, two rows.
  EXPECT_EQ(a.content_height(10), 2);
  a.set_text("0123456789");  // cursor behind a full row takes the next one
  EXPECT_EQ(a.content_height(10), 2);
  a.set_cursor_location(0, 0);
  // With the cursor at the start, the exactly full row needs no extra row.
  EXPECT_EQ(a.content_height(10), 1);
}

}  // namespace
}  // namespace platform::tui
