// Tab completion on a real text area, key by key: each scenario starts from a text with the
// cursor at "|", plays keys the way the editor's key handling does (session resets before
// an editing key takes effect, then Tab offered to the completions in order) and checks the
// exact text and cursor after every key.
#include "zelpar/sculbarn_completion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/tui/events.hpp"
#include "platform/tui/text_area.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/state.hpp"

using namespace zelpar;
using platform::tui::KeyEvent;
using platform::tui::Location;
using platform::tui::TextArea;
namespace unicode = platform::unicode;

namespace {

// Short aliases keep each scenario row on one line.
constexpr InputMode COMMAND = InputMode::COMMAND;
constexpr InputMode CHAT = InputMode::CHAT;
constexpr InputMode GOAL = InputMode::WAITING_FOR_GOAL;
constexpr InputMode TEXT = InputMode::WAITING_FOR_TEXT;
constexpr InputMode MULTI = InputMode::MULTI_LINE;

// Texts carry the cursor as "|".
void load(TextArea& area, const std::string& marked) {
  // The text must hold a '|'. Without one, find gives npos and erase throws std::out_of_range.
  const std::size_t bar = marked.find('|');
  std::string text = marked;
  text.erase(bar, 1);
  area.set_text(text);
  const std::string before = marked.substr(0, bar);
  const std::size_t newline = before.rfind('\n');
  // The row is the count of newlines before the bar. The column counts characters, not bytes, on
  // the last line. For "first line\n#fo|" that is row 1 and column 3.
  const int row = static_cast<int>(std::count(before.begin(), before.end(), '\n'));
  const std::string line = newline == std::string::npos ? before : before.substr(newline + 1);
  area.set_cursor_location(row, static_cast<int>(unicode::length(line)));
}

// This is the inverse of load. It walks forward to the cursor row newline by newline, then turns
// the character column into a byte offset within that line.
std::string shown(const TextArea& area) {
  std::string text = area.text();
  const Location cursor = area.cursor_location();
  std::size_t offset = 0;
  for (int row = 0; row < cursor.row; ++row) offset = text.find('\n', offset) + 1;
  // min turns npos into the text size when the cursor is on the last line, which has no newline
  // after it.
  const std::size_t line_end = std::min(text.find('\n', offset), text.size());
  offset += unicode::byte_offset(std::string_view(text).substr(offset, line_end - offset),
                                 static_cast<std::size_t>(cursor.column));
  return text.insert(offset, "|");
}

// One key and what the editor shows after it. Keys: "tab", "shift+tab"; "x" (any one
// character: resets the sessions, then is typed); "space" (typed, resets nothing); "left"
// (resets, then moves the cursor); "mode:NAME" (switches the input mode); "set:TEXT" (the text
// changes without a key, as a prompt or recalled history entry would change it).
struct Step {
  // The key, in the forms listed above.
  std::string key;
  // The whole text with "|" at the cursor after this key.
  std::string expect;
  // The expected return of tab_key for "tab" and "shift+tab". The loop ignores it for other keys.
  bool consumed = true;  // for the Tab keys
};

// One parameterised run: the starting mode, the project files, the marked starting text and the
// keys to play.
struct Scenario {
  const char* name;
  InputMode mode;
  std::vector<std::string> files;
  std::string start;
  std::vector<Step> steps;
  // Names the case in test listings (instead of its bytes).
  friend void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }
};

// The editor's key handling, as far as the completions go: a Tab offered in turn to the
// directive, "@" and command completions by mode; an editing key's resets.
bool tab_key(TextArea& area, CompletionSessions& sessions, InputMode mode, KeyEvent& event,
             bool backwards = false) {
  // GOAL and TEXT try directives first, then "@" paths; CHAT tries only the "@" paths. Every mode
  // ends at the command handler. The order matters: in DirectiveSessionFirst a running directive
  // session takes the Tab even though the text now ends in an "@s" token.
  const bool prompt = mode == GOAL || mode == TEXT;
  if (prompt && _handle_goal_directive_tab_key(area, sessions, event, backwards)) return true;
  if (prompt || mode == CHAT) {
    // A running session for this mode is continued before a new one is tried. In
    // StoredRangeTrustedOverShorterText it replaces its stored range even after the text has
    // shrunk to "@d".
    if (_continue_at_tab_session(area, sessions, mode, event, backwards)) return true;
    if (_start_at_tab_session_from_cursor(area, sessions, mode, event, backwards)) return true;
  }
  // COMMAND, MULTI and PICKER reach only this handler. It must return false when it does not
  // consume the key, so the text area can indent.
  return _handle_tab_key(area, sessions, mode, event, backwards);
}

// Editing keys reset, in order, the command session, the directory session, which may be kept
// depending on the area, and the "@" session of the current mode only. "space", "set:" and "mode:"
// call none of these, which is why those sessions survive them.
void editing_key(TextArea& area, CompletionSessions& sessions, InputMode mode) {
  _reset_tab_completion(sessions);
  _maybe_reset_dir_tab_session(area, sessions);
  _reset_at_tab_session_for_mode(sessions, mode);
}

// Project state is global, so it is reset before and after each scenario to keep one scenario's
// project_files out of the next.
class Completion : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override { reset_state(); }
  void TearDown() override { reset_state(); }
};

TEST_P(Completion, KeyByKey) {
  const Scenario& s = GetParam();
  // Files are set before the first Tab because a path session reads its candidates when it starts.
  get_project_state().project_files = s.files;
  TextArea area("input");
  CompletionSessions sessions;
  InputMode mode = s.mode;
  load(area, s.start);
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    const Step& step = s.steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1) + " (" + step.key + ")");
    // A consumed Tab must both prevent the default and stop the event; an unconsumed one must do
    // neither, so the text area's own Tab still runs.
    if (step.key == "tab" || step.key == "shift+tab") {
      KeyEvent event(step.key);
      const bool consumed = tab_key(area, sessions, mode, event, step.key == "shift+tab");
      EXPECT_EQ(consumed, step.consumed);
      EXPECT_EQ(event.default_prevented(), consumed);
      EXPECT_EQ(event.stopped(), consumed);
    } else if (step.key.starts_with("mode:")) {
      // The name after "mode:" must be a valid InputMode name, because the optional is
      // dereferenced without a check.
      mode = *from_name<InputMode>(step.key.substr(5));
    } else if (step.key.starts_with("set:")) {
      // Reloading the text sends no reset, as a prompt or a recalled history entry would not.
      load(area, step.key.substr(4));
    } else if (step.key == "space") {
      // Space is inserted without resets. This is what SpaceKeepsSession relies on.
      area.insert(" ");
    } else if (step.key == "left") {
      // Resets come before the move, as with typed characters. Scenarios never press "left" at
      // column 0.
      editing_key(area, sessions, mode);
      Location at = area.cursor_location();
      area.set_cursor_location(at.row, at.column - 1);
    } else {
      // Any other key must be exactly one character, counted in characters and not bytes.
      ASSERT_EQ(unicode::length(step.key), 1u) << "unknown key";
      editing_key(area, sessions, mode);
      area.insert(step.key);
    }
    EXPECT_EQ(shown(area), step.expect);
  }
}

// Uses the case name as the test name, as the other parameterised suite does.
std::string name_of_case(const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; }

const std::vector<std::string> kNoFiles;
// With prefix "s" these give four candidates: docs/setup.md, src/main.py, docs/ and src/.
// PathSessions checks that count.
const std::vector<std::string> kTwoFiles = {"src/main.py", "docs/setup.md"};

// Command cycling wraps from the last form back to the bare command. Text that is not a lone line
// ending at the cursor with a leading slash, or a mode without commands, leaves the Tab
// unconsumed.
INSTANTIATE_TEST_SUITE_P(
    Commands, Completion,
    ::testing::Values(
        Scenario{"CyclesForwards",
                 COMMAND,
                 kNoFiles,
                 "/mc|",
                 {{"tab", "/mcp |"},
                  {"tab", "/mcp list |"},
                  {"tab", "/mcp reload |"},
                  {"tab", "/mcp |"}}},
        Scenario{"CyclesBackwards",
                 COMMAND,
                 kNoFiles,
                 "/mc|",
                 {{"shift+tab", "/mcp reload |"}, {"shift+tab", "/mcp list |"}}},
        Scenario{"CaseIgnoredTableCaseInserted", COMMAND, kNoFiles, "/MC|", {{"tab", "/mcp |"}}},
        Scenario{"SecondWordAlone",
                 COMMAND,
                 kNoFiles,
                 "/mcp l|",
                 {{"tab", "/mcp list |"}, {"tab", "/mcp list |"}}},
        Scenario{"CommandBeforeItsForms",
                 COMMAND,
                 kNoFiles,
                 "/c|",
                 {{"tab", "/chat |"},
                  {"tab", "/chat continue |"},
                  {"tab", "/clear |"},
                  {"tab", "/chat |"}}},
        Scenario{"LeadingBlanksDropped", COMMAND, kNoFiles, "  /mc|", {{"tab", "/mcp |"}}},
        Scenario{"TrailingBlankStartsLikeTheCommand",
                 COMMAND,
                 kNoFiles,
                 "/mcp |",
                 {{"tab", "/mcp |"}, {"tab", "/mcp list |"}}},
        Scenario{"ChatCommandsAndWords",
                 CHAT,
                 kNoFiles,
                 "/th|",
                 {{"tab", "/thinking |"},
                  {"tab", "/thinking default |"},
                  {"tab", "/thinking fast |"},
                  {"tab", "/thinking max |"},
                  {"tab", "/thinking more |"},
                  {"tab", "/thinking |"}}},
        Scenario{"ChatHasNoCommandModeCommands", CHAT, kNoFiles, "/mc|", {{"tab", "/mc|", false}}},
        Scenario{"NoCommandBegins", COMMAND, kNoFiles, "/zz|", {{"tab", "/zz|", false}}},
        Scenario{"NoLeadingSlash", COMMAND, kNoFiles, "mcp|", {{"tab", "mcp|", false}}},
        Scenario{"EmptyText", COMMAND, kNoFiles, "|", {{"tab", "|", false}}},
        Scenario{"PromptModesDecline", GOAL, kNoFiles, "/mc|", {{"tab", "/mc|", false}}},
        Scenario{"FreeTextDeclines", TEXT, kNoFiles, "/mc|", {{"shift+tab", "/mc|", false}}},
        Scenario{"MultiLineModeDeclines", MULTI, kNoFiles, "/mc|", {{"tab", "/mc|", false}}},
        Scenario{"CursorInside", COMMAND, kNoFiles, "/m|c", {{"tab", "/m|c", false}}},
        Scenario{"TwoLines", COMMAND, kNoFiles, "/mc\nx|", {{"tab", "/mc\nx|", false}}},
        Scenario{"TypingEndsSession",
                 COMMAND,
                 kNoFiles,
                 "/mc|",
                 {{"tab", "/mcp |"}, {"x", "/mcp x|"}, {"tab", "/mcp x|", false}}},
        Scenario{"RecalledTextDoesNotEndSession",
                 COMMAND,
                 kNoFiles,
                 "/mc|",
                 {{"tab", "/mcp |"}, {"set:/help|", "/help|"}, {"tab", "/mcp list |"}}},
        Scenario{"ModeChangeDoesNotEndSession",
                 COMMAND,
                 kNoFiles,
                 "/mc|",
                 {{"tab", "/mcp |"},
                  {"mode:CHAT", "/mcp |"},
                  {"tab", "/mcp list |"},
                  {"space", "/mcp list  |"},
                  {"tab", "/mcp reload |"}}}),
    name_of_case);

// A directive that takes a value is inserted as "name(" with no trailing space; the others are
// inserted as "name ". Each further Tab replaces the last insertion, so the text after it stays as
// it is.
INSTANTIATE_TEST_SUITE_P(
    Directives, Completion,
    ::testing::Values(
        Scenario{"ValueTakesParenthesis",
                 GOAL,
                 kNoFiles,
                 "tidy the parser #th|",
                 {{"tab", "tidy the parser #thinking(|"}}},
        Scenario{"CyclesReplacingTheLastInsertion",
                 GOAL,
                 kNoFiles,
                 "#no-|",
                 {{"tab", "#no-build |"},
                  {"tab", "#no-clarify |"},
                  {"tab", "#no-commit |"},
                  {"tab", "#no-test |"},
                  {"tab", "#no-build |"}}},
        Scenario{"BackwardsFirst",
                 TEXT,
                 kNoFiles,
                 "#no-|",
                 {{"shift+tab", "#no-test |"}, {"tab", "#no-build |"}}},
        Scenario{
            "LoneHashOffersAll",
            GOAL,
            kNoFiles,
            "a #|",
            {{"tab", "a #build |"}, {"shift+tab", "a #yolo |"}, {"shift+tab", "a #thinking(|"}}},
        Scenario{"UpperCaseTyped",
                 GOAL,
                 kNoFiles,
                 "#T|",
                 {{"tab", "#test |"}, {"tab", "#thinking(|"}, {"tab", "#test |"}}},
        Scenario{"SpaceKeepsSession",
                 GOAL,
                 kNoFiles,
                 "#no-|",
                 {{"tab", "#no-build |"}, {"space", "#no-build  |"}, {"tab", "#no-clarify | "}}},
        Scenario{"LeftEndsSession",
                 GOAL,
                 kNoFiles,
                 "#th|",
                 {{"tab", "#thinking(|"}, {"left", "#thinking|("}, {"tab", "#thinking|(", false}}},
        Scenario{"TypingEndsSession",
                 GOAL,
                 kNoFiles,
                 "#th|",
                 {{"tab", "#thinking(|"}, {"m", "#thinking(m|"}, {"tab", "#thinking(m|", false}}},
        Scenario{"SessionKeptWhileWordStillMatches",
                 GOAL,
                 kNoFiles,
                 "#no-|",
                 {{"tab", "#no-build |"},
                  {"set:#no-|", "#no-|"},
                  {"x", "#no-x|"},
                  {"tab", "#no-clarify |"}}},
        Scenario{"HashAfterLetter", GOAL, kNoFiles, "issue#th|", {{"tab", "issue#th|", false}}},
        Scenario{"CursorInsideWord", GOAL, kNoFiles, "#t|h", {{"tab", "#t|h", false}}},
        Scenario{"CursorAfterBlank", GOAL, kNoFiles, "#th |", {{"tab", "#th |", false}}},
        Scenario{"TextAfterWordStays", GOAL, kNoFiles, "#th| more", {{"tab", "#thinking(| more"}}},
        Scenario{"ParenthesisBeginsNoName",
                 GOAL,
                 kNoFiles,
                 "#thinking(mo|",
                 {{"tab", "#thinking(mo|", false}}},
        Scenario{"OnlyLastHashCounts", GOAL, kNoFiles, "#a #th|", {{"tab", "#a #thinking(|"}}},
        Scenario{"EarlierLineIgnored", GOAL, kNoFiles, "#th\nabc|", {{"tab", "#th\nabc|", false}}},
        Scenario{
            "SecondLine", GOAL, kNoFiles, "first line\n#fo|", {{"tab", "first line\n#focus(|"}}},
        Scenario{"SessionCarriesIntoNextPrompt",
                 GOAL,
                 kNoFiles,
                 "#no-|",
                 {{"tab", "#no-build |"},
                  {"mode:WAITING_FOR_TEXT", "#no-build |"},
                  {"tab", "#no-clarify |"}}},
        Scenario{"NotInCommandMode", COMMAND, kNoFiles, "#th|", {{"tab", "#th|", false}}},
        Scenario{"NotInChat", CHAT, kNoFiles, "#th|", {{"tab", "#th|", false}}}),
    name_of_case);

// An "@" counts only at the text start or after a non-word character such as a blank or a bracket.
// Files cycle before folders, and a path holding a blank goes in backquotes.
INSTANTIATE_TEST_SUITE_P(
    Paths, Completion,
    ::testing::Values(
        Scenario{"AtTextStart", GOAL, kTwoFiles, "@src|", {{"tab", "@src/main.py|"}}},
        Scenario{"WordBeforeAt", GOAL, kTwoFiles, "see ab@cd|", {{"tab", "see ab@cd|", false}}},
        Scenario{"BracketBeforeAt", TEXT, kTwoFiles, "(@src|", {{"tab", "(@src/main.py|"}}},
        Scenario{"BlankBeforeAt", CHAT, kTwoFiles, "see @src|", {{"tab", "see @src/main.py|"}}},
        Scenario{"AtAlone", GOAL, kTwoFiles, "@|", {{"tab", "@|", false}}},
        Scenario{"CursorInsideToken", GOAL, kTwoFiles, "@sr|c", {{"tab", "@sr|c", false}}},
        Scenario{"BlankAfterToken", GOAL, kTwoFiles, "@src fo|", {{"tab", "@src fo|", false}}},
        Scenario{
            "SecondToken", GOAL, kTwoFiles, "a @x and @sr|", {{"tab", "a @x and @src/main.py|"}}},
        Scenario{
            "LastAtAfterWord", GOAL, kTwoFiles, "see @src/a@b|", {{"tab", "see @src/a@b|", false}}},
        Scenario{"FilesThenFoldersWrapping",
                 GOAL,
                 kTwoFiles,
                 "@s|",
                 {{"tab", "@docs/setup.md|"},
                  {"tab", "@src/main.py|"},
                  {"tab", "@docs/|"},
                  {"tab", "@src/|"},
                  {"tab", "@docs/setup.md|"}}},
        Scenario{"BackwardsFirst", GOAL, kTwoFiles, "@s|", {{"shift+tab", "@src/|"}}},
        Scenario{"BlankPathInBackquotes",
                 CHAT,
                 {"my dir/notes.txt"},
                 "look at @my| now",
                 {{"tab", "look at @`my dir/notes.txt`| now"},
                  {"tab", "look at @`my dir/`| now"},
                  {"tab", "look at @`my dir/notes.txt`| now"}}},
        Scenario{"FolderThenTypingStartsAfresh",
                 GOAL,
                 kTwoFiles,
                 "@s|",
                 {{"shift+tab", "@src/|"}, {"m", "@src/m|"}, {"tab", "@src/main.py|"}}},
        Scenario{"NoProjectFiles", GOAL, kNoFiles, "@s|", {{"tab", "@s|", false}}},
        Scenario{"SingleCandidate",
                 GOAL,
                 kTwoFiles,
                 "@main|",
                 {{"tab", "@src/main.py|"}, {"tab", "@src/main.py|"}}},
        Scenario{
            "NoMatchGoesOnToCommands", CHAT, kTwoFiles, "/th @zz|", {{"tab", "/th @zz|", false}}},
        Scenario{"NotInCommandMode", COMMAND, kTwoFiles, "@s|", {{"tab", "@s|", false}}},
        Scenario{"DirectiveSessionFirst",
                 GOAL,
                 kTwoFiles,
                 "#no-|",
                 {{"tab", "#no-build |"},
                  {"set:#no-build @s|", "#no-build @s|"},
                  {"tab", "#no-clarify |@s"}}},
        Scenario{"OneSessionPerMode",
                 CHAT,
                 kTwoFiles,
                 "@s|",
                 {{"tab", "@docs/setup.md|"},
                  {"mode:WAITING_FOR_TEXT", "@docs/setup.md|"},
                  {"set:@ma|", "@ma|"},
                  {"tab", "@src/main.py|"},
                  {"x", "@src/main.pyx|"},
                  {"mode:CHAT", "@src/main.pyx|"},
                  {"set:@docs/setup.md|", "@docs/setup.md|"},
                  {"tab", "@src/main.py|"}}},
        Scenario{"StoredRangeTrustedOverShorterText",
                 GOAL,
                 kTwoFiles,
                 "@s|",
                 {{"tab", "@docs/setup.md|"}, {"set:@d|", "@d|"}, {"tab", "@src/main.py|"}}}),
    name_of_case);

// The absent prefix and the empty prefix both give all fourteen names in byte order, so "no-"
// names fall between "llm-family" and "test".
TEST(DirectiveCandidates, LoneHashOffersAllFourteenSorted) {
  EXPECT_EQ(_compute_directive_candidates_for_prefix(std::nullopt),
            (std::vector<std::string>{"build", "clarify", "commit", "focus", "full-auto", "ignore",
                                      "llm-family", "no-build", "no-clarify", "no-commit",
                                      "no-test", "test", "thinking", "yolo"}));
  EXPECT_EQ(_compute_directive_candidates_for_prefix(""),
            _compute_directive_candidates_for_prefix(std::nullopt));
}

// Without a "/" command table for PICKER, Tab leaves the event untouched and stores no candidates.
TEST(CommandCandidates, PickerModeNeverConsumed) {
  reset_state();
  TextArea area("input");
  CompletionSessions sessions;
  load(area, "/mc|");
  KeyEvent event("tab");
  EXPECT_FALSE(_handle_tab_key(area, sessions, InputMode::PICKER, event, false));
  EXPECT_FALSE(sessions._tab_candidates.has_value());
  EXPECT_FALSE(event.default_prevented());
}

// Both sessions start on the same "@s" text, one per mode, so the check can show that a reset
// clears only the named mode.
TEST(PathSessions, ResetTouchesOnlyItsMode) {
  reset_state();
  get_project_state().project_files = kTwoFiles;
  TextArea area("input");
  CompletionSessions sessions;
  load(area, "@s|");
  KeyEvent chat_tab("tab");
  ASSERT_TRUE(tab_key(area, sessions, CHAT, chat_tab));
  load(area, "@s|");
  KeyEvent goal_tab("tab");
  ASSERT_TRUE(tab_key(area, sessions, GOAL, goal_tab));

  editing_key(area, sessions, GOAL);
  EXPECT_EQ(sessions._at_tab_candidates_by_mode.count(GOAL), 0u);
  EXPECT_EQ(sessions._at_tab_token_end_by_mode.count(GOAL), 0u);
  // The CHAT session is still whole: its "@" sits at 0, and the token ends at 14, which is "@"
  // plus the 13 characters of "docs/setup.md", its first insertion.
  EXPECT_EQ(sessions._at_tab_candidates_by_mode.at(CHAT).size(), 4u);
  EXPECT_EQ(sessions._at_tab_at_abs_by_mode.at(CHAT), 0);
  EXPECT_EQ(sessions._at_tab_token_end_by_mode.at(CHAT), 14);  // after "@docs/setup.md"
}

// The candidate list is taken once, at the first Tab.
TEST(PathSessions, CandidatesComputedOnceAtStart) {
  reset_state();
  get_project_state().project_files = kTwoFiles;
  TextArea area("input");
  CompletionSessions sessions;
  load(area, "@s|");
  KeyEvent first("tab");
  ASSERT_TRUE(tab_key(area, sessions, GOAL, first));
  // A rescan in between changes nothing for the running session.
  get_project_state().project_files.set_none();
  KeyEvent second("tab");
  ASSERT_TRUE(tab_key(area, sessions, GOAL, second));
  // The second Tab still moves to the second stored candidate, although the files are gone now.
  EXPECT_EQ(shown(area), "@src/main.py|");
}

}  // namespace
