// The editor's fields when made, and its cursor and text-range utilities.
#include "zelpar/editor/support.hpp"

namespace zelpar::editor_testing {
namespace {

using ::testing::IsEmpty;
using Loc = tui::Location;

// Two editors built one after the other must not share history or per-mode maps, so these
// containers belong to each instance. The first editor also shows the starting state of
// completion, history and pasting.
TEST(EditorState, AFreshEditorStartsEmptyAndSharesNothing) {
  Sculbarn first("input");
  Sculbarn second;
  EXPECT_EQ(first.id(), "input");
  EXPECT_TRUE(first.is_type("Sculbarn") && first.is_type("TextArea"));
  EXPECT_EQ(first.text(), "");
  EXPECT_EQ(first._tab_index, 0);
  EXPECT_EQ(first._dir_tab_index, 0);
  EXPECT_FALSE(first._tab_prefix || first._tab_candidates || first._dir_tab_prefix ||
               first._dir_tab_candidates || first._dir_tab_hash_index || first._dir_tab_token_end);
  EXPECT_THAT(first._at_tab_prefix_by_mode, IsEmpty());
  EXPECT_THAT(first._command_history, IsEmpty());
  EXPECT_FALSE(first._history_index);
  EXPECT_THAT(first._pastes_map, IsEmpty());
  // Paste numbering starts at 1 and goes back to it after a submission.
  EXPECT_EQ(first._next_paste_number, 1);
  // Pastes above this many lines fold; paste_test checks that 20 lines stay and 21 fold.
  EXPECT_EQ(first.PASTE_THRESHOLD_LINES, 20);

  // Changing the first editor after both exist must leave the second empty.
  _append_to_history(first, "/help");
  first._at_tab_prefix_by_mode[InputMode::CHAT] = "src";
  EXPECT_THAT(second._command_history, IsEmpty());
  EXPECT_THAT(second._at_tab_prefix_by_mode, IsEmpty());
  // Setting one mode's @ prefix creates no entry in the candidates map.
  EXPECT_THAT(first._at_tab_candidates_by_mode, IsEmpty());
}

TEST(CursorUtilities, AbsoluteIndexesAndLocations) {
  Sculbarn editor;
  // With empty text the cursor index is 0, and an index beyond the text, such as 5, clamps to the
  // start.
  EXPECT_EQ(editor._cursor_absolute_index(), 0);
  EXPECT_EQ(editor._cursor_location_from_index(5), (Loc{0, 0}));
  EXPECT_TRUE(editor._get_cursor_at_end());

  editor.set_text("ab\ncd");
  editor.set_cursor_location(1, 1);
  // The absolute index counts the newline as one character: row 1, column 1 of "ab\ncd" lies after
  // "ab", the newline and "c", which is 4.
  EXPECT_EQ(editor._cursor_absolute_index(), 4);
  // Index 2 is the end of row 0 and 3 the start of row 1. Indexes past the end clamp to {1, 2},
  // and negative ones clamp to {0, 0}.
  const std::vector<std::pair<int, Loc>> cases = {{2, {0, 2}},  {3, {1, 0}},  {5, {1, 2}},
                                                  {99, {1, 2}}, {-4, {0, 0}}, {0, {0, 0}}};
  for (const auto& [index, location] : cases) {
    EXPECT_EQ(editor._cursor_location_from_index(index), location) << index;
  }
  // Every place the editor can hold maps back to itself.
  for (int i = 0; i <= 5; ++i) {
    // Every index from 0 to the length maps to a location and back to the same index.
    editor.set_cursor_location(editor._cursor_location_from_index(i));
    EXPECT_EQ(editor._cursor_absolute_index(), i);
  }
  editor.set_cursor_location(7, 9);  // beyond the text: the last row's end
  EXPECT_EQ(editor._cursor_absolute_index(), 5);

  // Characters, not bytes.
  editor.set_text("h\u00e9\nw\u00f6rld");
  // Columns count characters, not bytes: row 1, column 2 lies after two characters on row 0, the
  // newline and two on row 1, giving 5, although two of those characters take more than one byte.
  editor.set_cursor_location(1, 2);
  EXPECT_EQ(editor._cursor_absolute_index(), 5);
  // Index 7 falls four characters into row 1.
  EXPECT_EQ(editor._cursor_location_from_index(7), (Loc{1, 4}));
}

// The cursor is at the end only when its column equals the length of the whole text, so on several
// lines even the last row's end is not the end.
TEST(CursorUtilities, CursorAtEndComparesTheColumnWithTheWholeLength) {
  Sculbarn editor;
  editor.set_text("ab");
  EXPECT_TRUE(editor._get_cursor_at_end());
  editor.set_cursor_location(0, 1);
  EXPECT_FALSE(editor._get_cursor_at_end());
  editor.set_text("ab\ncd");
  // set_text leaves the cursor at the end of the last row.
  EXPECT_EQ(editor.cursor_location(), (Loc{1, 2}));
  // Column 2 is compared with a length of 5, so the result is false even though the cursor stands
  // at the very end.
  EXPECT_FALSE(editor._get_cursor_at_end());
  editor.set_text("\u00e9t\u00e9");
  // The length is three characters, not its byte count, so the check holds right after set_text.
  EXPECT_TRUE(editor._get_cursor_at_end());
}

TEST(CursorUtilities, NextWhitespaceIndex) {
  struct Case {
    std::string text;
    int start;
    int expected;
  };
  // The result is the first white space at or after start, or the text's length if there is none;
  // a start past the end gives the length. Indexes count characters ("éé x" from 0 gives 2), a
  // start already on white space returns itself, newlines and the two non-ASCII spaces count, and
  // the zero-width space does not.
  const std::vector<Case> cases = {
      {"", 0, 0},           {"ab cd", 0, 2},      {"ab cd", 2, 2},          {"ab cd", 3, 5},
      {"ab\u00a0cd", 0, 2}, {"ab\u3000cd", 1, 2}, {"\u00e9\u00e9 x", 0, 2}, {"ab\ncd", 0, 2},
      {"ab", 9, 2},         {"a\u200bb c", 0, 3},  // a zero-width space is no white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sculbarn::_next_whitespace_index(c.text, c.start), c.expected)
        << ::testing::PrintToString(c.text) << " from " << c.start;
  }
}

TEST(CursorUtilities, ReplaceTextRangePutsTheCursorBehindTheReplacement) {
  struct Case {
    std::string text;
    int start, end;
    std::string replacement;
    std::string expected;
    Loc cursor;
  };
  // Both indexes are characters and clamp to the text's length, so "ab" with 10..12 appends. The
  // cursor ends just after the inserted text: in the @ case, indexes 3..6 cover "@sr" on row 1,
  // and the 14-character replacement leaves the cursor at {1, 14}, followed by the two spaces.
  const std::vector<Case> cases = {
      {"abcd", 1, 3, "XY", "aXYd", {0, 3}},
      {"ab", 2, 2, "\nc", "ab\nc", {1, 1}},
      {"ab", 10, 12, "x", "abx", {0, 3}},
      {"one #fo two", 4, 7, "#focus(", "one #focus( two", {0, 11}},
      {"l1\n@sr x", 3, 6, "@src/main.cpp ", "l1\n@src/main.cpp  x", {1, 14}},
      {"h\u00e9llo", 1, 2, "E", "hEllo", {0, 2}},
  };
  for (const auto& c : cases) {
    Sculbarn editor;
    editor.set_text(c.text);
    editor._replace_text_range(c.start, c.end, c.replacement);
    EXPECT_EQ(editor.text(), c.expected) << c.text;
    EXPECT_EQ(editor.cursor_location(), c.cursor) << c.text;
  }
}

}  // namespace
}  // namespace zelpar::editor_testing
