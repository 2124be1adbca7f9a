// Paste folding: which pastes fold, the placeholders, restoring on submission and dropping
// pastes whose placeholder has gone.
#include "zelpar/editor/support.hpp"

namespace zelpar::editor_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Words = std::vector<std::string>;

std::string lines(int count, const std::string& end = "\n", bool last_end = false) {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    out += "line " + std::to_string(i);
    if (i < count || last_end) out += end;
  }
  return out;
}

TEST(PasteFolding, PastesOfMoreThanTwentyLinesFold) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> placeholder;  // none: left to the text area
  };
  // A paste folds only when it has more than 20 lines. A final break adds no line, and CR LF
  // counts as one break. A fold replaces the paste with a placeholder and prevents and stops the
  // event so the text area inserts nothing; otherwise the event is left alone.
  const std::vector<Case> cases = {
      {"20 lines", lines(20), std::nullopt},
      {"21 lines", lines(21), "[paste #1, 21 lines]"},
      {"20 lines and a final break", lines(20, "\n", true), std::nullopt},
      {"21 lines and a final break", lines(21, "\n", true), "[paste #1, 21 lines]"},
      {"CR LF counts once", lines(21, "\r\n", true), "[paste #1, 21 lines]"},
      {"CR alone", lines(22, "\r"), "[paste #1, 22 lines]"},
      {"other line boundaries", lines(7, "\v") + "\f" + lines(7, "\u2028") + "\u0085" + lines(7),
       "[paste #1, 21 lines]"},
      {"one long line", std::string(5000, 'x'), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    Sculbarn editor("input");
    editor.set_text("before ");
    tui::PasteEvent event(c.text);
    editor.on_paste(event);
    if (c.placeholder) {
      EXPECT_EQ(editor.text(), "before " + *c.placeholder) << c.name;
      EXPECT_TRUE(event.default_prevented() && event.stopped()) << c.name;
      ASSERT_EQ(editor._pastes_map.size(), 1u) << c.name;
      EXPECT_EQ(editor._pastes_map[0].first, *c.placeholder) << c.name;
      EXPECT_EQ(editor._pastes_map[0].second, c.text) << c.name;  // exactly as delivered
      // Numbering moves on after each fold.
      EXPECT_EQ(editor._next_paste_number, 2) << c.name;
    } else {
      EXPECT_EQ(editor.text(), "before ") << c.name;
      EXPECT_FALSE(event.default_prevented() || event.stopped()) << c.name;
      EXPECT_THAT(editor._pastes_map, IsEmpty()) << c.name;
    }
  }
}

// Restoring works through the stored pastes in fold order and replaces every occurrence, so a
// paste whose text holds a later placeholder is expanded again: #1 becomes "one [paste #2, 25
// lines] one", and #2 then becomes "two".
TEST(PasteFolding, RestoringReplacesEveryPlaceholderInFoldOrder) {
  Sculbarn editor("input");
  // With no stored pastes, the text is returned unchanged.
  EXPECT_EQ(editor._maybe_restore_pasted_content("nothing stored"), "nothing stored");
  editor._pastes_map = {{"[paste #1, 30 lines]", "one [paste #2, 25 lines] one"},
                        {"[paste #2, 25 lines]", "two"}};
  EXPECT_EQ(editor._maybe_restore_pasted_content("a [paste #1, 30 lines] b [paste #1, 30 lines]"),
            "a one two one b one two one");
  // Only exact placeholders are replaced; "30 line" stays as it is.
  EXPECT_EQ(editor._maybe_restore_pasted_content("[paste #1, 30 line] [paste #2, 25 lines]"),
            "[paste #1, 30 line] two");
  EXPECT_EQ(editor._pastes_map.size(), 2u);  // restoring keeps the stored pastes
}

// Two folds get numbers 1 and 2. Submitting restores both in full, and the submitted text lacks
// the second paste's final break.
TEST_F(EditorTest, FoldedPastesAreSubmittedInFullAndNumberingRestartsAfterwards) {
  const std::string forty = lines(40);
  const std::string twenty_two = lines(22, "\n", true);
  drive([&](tui::Pilot& pilot) -> Async<void> {
    editor().set_text("/login\n");
    co_await pilot.paste(forty);
    co_await pilot.type(" and ");
    co_await pilot.paste(twenty_two);
    EXPECT_EQ(editor().text(), "/login\n[paste #1, 40 lines] and [paste #2, 22 lines]");
    co_await pilot.press("ctrl+s");
    CO_ASSERT(fakes().calls.size() == 1u);
    const std::string submitted = "/login\n" + forty + " and " + lines(22);
    Words expected_lines;
    for (std::string_view l : platform::unicode::splitlines(submitted))
      expected_lines.emplace_back(l);
    EXPECT_EQ(expected_lines.size(), 62u);
    EXPECT_EQ(fakes().calls[0].value, HandlerValue(CommandWords(expected_lines)));
    EXPECT_THAT(editor()._command_history, ElementsAre(submitted));
    EXPECT_EQ(editor().text(), "");

    // After a submission the map is empty and numbering is back at 1.
    co_await pilot.paste(forty);
    EXPECT_EQ(editor().text(), "[paste #1, 40 lines]");
  });
}

// In a goal prompt a two-line paste goes in as pasted and a 25-line one folds. The answer restores
// the fold, and answering clears the map and resets numbering.
TEST_F(EditorTest, APromptAnswerCarriesThePasteAndSmallPastesGoInAsPasted) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    std::optional<std::string> answer;
    auto ask = [&]() -> Async<void> {
      mode() = InputMode::WAITING_FOR_GOAL;
      answer = co_await app().wait_for_input();
    };
    Task asking = rt::start_task(ask());
    co_await settle(pilot);
    co_await pilot.type("Goal: ");
    co_await pilot.paste("two\nlines");
    co_await pilot.press("enter");
    co_await pilot.paste(lines(25));
    EXPECT_EQ(editor().text(), "Goal: two\nlines\n[paste #1, 25 lines]");
    co_await pilot.press("ctrl+s");
    co_await rt::wait_for(asking, 1.0);
    EXPECT_EQ(answer, "Goal: two\nlines\n" + lines(25));
    EXPECT_THAT(editor()._pastes_map, IsEmpty());
    EXPECT_EQ(editor()._next_paste_number, 1);
  });
}

// Because placeholders must match exactly, one the user edited is submitted as literal text.
TEST_F(EditorTest, AnAlteredPlaceholderIsSubmittedAsTyped) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    editor().set_text("/login\n");
    co_await pilot.paste(lines(40));
    co_await pilot.press("left", "backspace");  // "[paste #1, 40 line]"
    co_await pilot.press("ctrl+s");
    CO_ASSERT(fakes().calls.size() == 1u);
    EXPECT_EQ(fakes().calls[0].value,
              HandlerValue(CommandWords(Words{"/login", "[paste #1, 40 line]"})));
  });
}

// ctrl+u removes the placeholder, but its entry stays in the map until the next editing key, which
// drops every paste whose placeholder is no longer in the text.
TEST_F(EditorTest, APasteWhosePlaceholderWentIsDroppedAtTheNextEditingKey) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    editor().set_text("/login\n");
    co_await pilot.paste(lines(30));
    co_await pilot.press("ctrl+u");  // removes the whole placeholder in one key press
    EXPECT_EQ(editor().text(), "/login\n");
    EXPECT_EQ(editor()._pastes_map.size(), 1u);
    // Moving left counts as an editing key and drops the stale entry.
    co_await pilot.press("left");
    EXPECT_THAT(editor()._pastes_map, IsEmpty());

    // The next fold takes the next number; a deleted placeholder is never restored.
    co_await pilot.press("right");
    // Numbering continues at #2 even though #1 was dropped.
    co_await pilot.paste(lines(21));
    EXPECT_EQ(editor().text(), "/login\n[paste #2, 21 lines]");
    co_await pilot.press("ctrl+u");
    co_await pilot.press("ctrl+s");
    CO_ASSERT(fakes().calls.size() == 1u);
    // Only "/login" is sent; neither deleted paste's text comes back.
    EXPECT_EQ(fakes().calls[0].value, HandlerValue(CommandWords(Words{"/login"})));
  });
}

}  // namespace
}  // namespace zelpar::editor_testing
