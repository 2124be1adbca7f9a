// The editor's keys in each input mode, driven through the application on the headless back
// end: submission to the router and to prompts, the picker, history, the last goal, F2 and
// Tab without completion.
#include "support/processes.hpp"
#include "zelpar/editor/support.hpp"
#include "zelpar/env.hpp"

namespace zelpar::editor_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Words = std::vector<std::string>;

// Printed in yellow after either reset key.
constexpr char RESET_LINE[] = "\nZelpar has been reset, enter a command to continue.";
// These six keys submit in every mode. Enter submits only a one-line command in COMMAND mode and a
// chat command while a chat prompt waits.
const char* const SUBMIT_KEYS[] = {"ctrl+j",      "ctrl+s", "ctrl+enter",
                                   "ctrl+return", "meta+s", "meta+enter"};

// Opens a text prompt in `prompt_mode` and keeps its answer.
struct Prompt {
  // Stays empty until the prompt returns.
  std::optional<std::string> answer;
  // Set when the wait ends with Cancelled, for example after a reset.
  bool cancelled = false;
};
// The mode is set before waiting so the editor treats submit keys as the answer to this prompt. A
// Cancelled exception is recorded rather than left to fail the task.
Async<void> ask(Quimbrel& app, InputMode prompt_mode, Prompt& prompt) {
  get_workflow_state().input_mode = prompt_mode;
  try {
    prompt.answer = co_await app.wait_for_input();
  } catch (const Cancelled&) {
    prompt.cancelled = true;
  }
}
// get_choice itself switches to PICKER mode, as the picker test checks after settling.
Async<void> choose(Quimbrel& app, std::vector<std::string> keys, Prompt& prompt) {
  try {
    prompt.answer = co_await app.get_choice(std::move(keys));
  } catch (const Cancelled&) {
    prompt.cancelled = true;
  }
}

// ---- COMMAND mode ------------------------------------------------------------------------

TEST_F(EditorTest, EnterRunsASingleLineCommandAndBreaksTheLineOtherwise) {
  // Signed in, unlike the refused-command test, so the router runs the commands.
  sign_in();
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await pilot.type("/help");
    co_await pilot.press("enter");
    EXPECT_EQ(editor().text(), "");
    // CO_ASSERT ends the coroutine when the count is wrong, so the index 0 below stays in range.
    CO_ASSERT(fakes().calls.size() == 1u);
    EXPECT_EQ(fakes().calls[0].name, "yarbitt");
    // An empty optional means /help was given no word after it.
    EXPECT_EQ(fakes().calls[0].value, HandlerValue(std::optional<std::string>()));

    // Upper case and blanks around: run as "/help" with its word; the history keeps the case.
    co_await pilot.type("  /HELP goal  ");
    co_await pilot.press("enter");
    EXPECT_EQ(editor().text(), "");
    EXPECT_EQ(fakes().calls.back().value, HandlerValue(std::optional<std::string>("goal")));
    // History keeps the text as typed after the outer blanks are stripped, capitals included.
    EXPECT_THAT(editor()._command_history, ElementsAre("/help", "/HELP goal"));

    // Enter hands no lines on: "/login" gets none.
    co_await pilot.type("/login");
    co_await pilot.press("enter");
    EXPECT_EQ(fakes().calls.back().name, "umbravel");
    // Enter passes an empty word list; only the submit keys pass further lines on.
    EXPECT_EQ(fakes().calls.back().value, HandlerValue(CommandWords()));

    // No slash command, or one that is unknown: a line break, no message.
    fakes().calls.clear();
    co_await pilot.type("hello");
    co_await pilot.press("enter");
    EXPECT_EQ(editor().text(), "hello\n");
    // An unknown slash word is handled like plain text.
    editor().set_text("/nonsense");
    co_await pilot.press("enter");
    EXPECT_EQ(editor().text(), "/nonsense\n");
    EXPECT_THAT(fakes().calls, IsEmpty());
    EXPECT_THAT(printed(), IsEmpty());
  });
}

// Without a login the router refuses /goal, yet the editor still clears it and records it in
// history; the refusal message comes from the router.
TEST_F(EditorTest, ARefusedCommandStillCountsAsTakenOnEnter) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await pilot.type("/goal");
    co_await pilot.press("enter");
    EXPECT_EQ(editor().text(), "");
    EXPECT_THAT(editor()._command_history, ElementsAre("/goal"));
    EXPECT_THAT(printed(), ElementsAre(Printed{"\nYou must be logged in before you can run the "
                                               "/goal command. Log in using /login",
                                               "red"}));
  });
}

// A submit key sends every line with the command on the first, which loses its outer blanks, and
// drops the trailing empty lines. The history entry joins the kept lines with newlines.
TEST_F(EditorTest, SubmitKeysSendTheCommandWithEveryLine) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    editor().set_text("  /LOGIN now\nline two\nline three\n\n");
    co_await pilot.press("ctrl+s");
    EXPECT_EQ(editor().text(), "");
    CO_ASSERT(fakes().calls.size() == 1u);
    EXPECT_EQ(fakes().calls[0].name, "umbravel");
    EXPECT_EQ(fakes().calls[0].value,
              HandlerValue(CommandWords(Words{"/LOGIN now", "line two", "line three"})));
    EXPECT_THAT(editor()._command_history, ElementsAre("/LOGIN now\nline two\nline three"));

    // Each of the six keys submits /clear, which with the earlier /login makes 7 calls.
    for (const char* key : SUBMIT_KEYS) {
      editor().set_text("/clear");
      co_await pilot.press(key);
      EXPECT_EQ(editor().text(), "") << key;
      EXPECT_EQ(fakes().calls.back().name, "nevlumir") << key;
    }
    EXPECT_EQ(fakes().calls.size(), 7u);
  });
}

// Text a submit key refuses stays in the editor with one red NOT_RECOGNISED line, so it can be
// corrected.
TEST_F(EditorTest, SubmitKeysRefuseWhatIsNoCommandAndKeepTheText) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    for (const char* key : SUBMIT_KEYS) {
      printed().clear();
      editor().set_text("plain words\n/help");
      co_await pilot.press(key);
      EXPECT_EQ(editor().text(), "plain words\n/help") << key;
      EXPECT_THAT(printed(), ElementsAre(Printed{NOT_RECOGNISED, "red"})) << key;
    }
    printed().clear();
    // One line starting with a slash word can also be refused by a submit key, and its text is
    // kept.
    editor().set_text("/thinking more");
    co_await pilot.press("ctrl+s");
    EXPECT_EQ(editor().text(), "/thinking more");
    EXPECT_THAT(printed(), ElementsAre(Printed{NOT_RECOGNISED, "red"}));

    // Only white space: nothing at all.
    printed().clear();
    editor().set_text("   ");
    co_await pilot.press("ctrl+s");
    EXPECT_EQ(editor().text(), "   ");
    EXPECT_THAT(printed(), IsEmpty());
    EXPECT_THAT(fakes().calls, IsEmpty());
    EXPECT_THAT(editor()._command_history, IsEmpty());
  });
}

// ---- prompts and chat --------------------------------------------------------------------

TEST_F(EditorTest, APromptTakesTheStrippedTextOnASubmitKeyAndEnterBreaksLines) {
  // In both prompt modes Enter breaks the line and only a submit key answers. The answer is
  // stripped at both ends but keeps the inner newline, and the editor empties and returns to
  // COMMAND mode.
  drive([&](tui::Pilot& pilot) -> Async<void> {
    for (InputMode prompt_mode : {InputMode::WAITING_FOR_GOAL, InputMode::WAITING_FOR_TEXT}) {
      Prompt prompt;
      // The prompt runs as its own task because it waits until the editor answers; settle lets it
      // set the mode and register as pending before any key is pressed.
      Task asking = rt::start_task(ask(app(), prompt_mode, prompt));
      co_await settle(pilot);
      co_await pilot.type("  fix");
      co_await pilot.press("enter");
      co_await pilot.type("it  ");
      co_await pilot.press("enter");
      EXPECT_EQ(editor().text(), "  fix\nit  \n");
      EXPECT_FALSE(prompt.answer);
      co_await pilot.press("meta+enter");
      // The one-second limit makes a missing answer fail the test rather than hang it.
      co_await rt::wait_for(asking, 1.0);
      EXPECT_EQ(prompt.answer, "fix\nit");
      EXPECT_EQ(mode(), InputMode::COMMAND);
      EXPECT_EQ(editor().text(), "");
    }
    // A prompt answer goes neither to the router nor into history.
    EXPECT_THAT(fakes().calls, IsEmpty());
    EXPECT_THAT(editor()._command_history, IsEmpty());
  });
}

TEST_F(EditorTest, WithoutAPendingPromptSubmitKeysChangeNothing) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    // Setting the mode with no prompt waiting makes submit keys do nothing: both text and mode are
    // kept.
    for (InputMode prompt_mode :
         {InputMode::WAITING_FOR_TEXT, InputMode::CHAT, InputMode::MULTI_LINE}) {
      mode() = prompt_mode;
      editor().set_text("kept");
      co_await pilot.press("ctrl+s");
      EXPECT_EQ(editor().text(), "kept");
      EXPECT_EQ(mode(), prompt_mode);
    }
    // A prompt cancelled by a reset is no longer pending.
    Prompt prompt;
    Task asking = rt::start_task(ask(app(), InputMode::WAITING_FOR_TEXT, prompt));
    co_await settle(pilot);
    // Cancelling the input future ends the pending prompt the way a reset does; the ask task
    // catches Cancelled.
    app().input_future->cancel();
    co_await rt::wait_for(asking, 1.0);
    EXPECT_TRUE(prompt.cancelled);
    // Even with the mode set back by hand, a submit key finds no pending prompt and changes
    // nothing.
    mode() = InputMode::WAITING_FOR_TEXT;
    editor().set_text("late");
    co_await pilot.press("ctrl+s");
    EXPECT_EQ(editor().text(), "late");
    EXPECT_EQ(mode(), InputMode::WAITING_FOR_TEXT);
  });
}

// In CHAT mode the mode stays after an answer, unlike the prompt modes, which return to COMMAND.
TEST_F(EditorTest, ChatEnterSendsOnlyChatCommandsAndTheModeStays) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    Prompt first;
    Task asking = rt::start_task(ask(app(), InputMode::CHAT, first));
    co_await settle(pilot);
    co_await pilot.type("What does it do?");
    co_await pilot.press("enter");
    EXPECT_EQ(editor().text(), "What does it do?\n");
    EXPECT_FALSE(first.answer);
    // The submit key sends the text without its final newline.
    co_await pilot.press("ctrl+enter");
    co_await rt::wait_for(asking, 1.0);
    EXPECT_EQ(first.answer, "What does it do?");
    EXPECT_EQ(mode(), InputMode::CHAT);
    EXPECT_EQ(editor().text(), "");

    Prompt second;
    asking = rt::start_task(ask(app(), InputMode::CHAT, second));
    co_await settle(pilot);
    // Enter answers at once for this slash word, passed stripped and with its capitals kept, and
    // no router call is made.
    co_await pilot.type(" /END now ");
    co_await pilot.press("enter");
    co_await rt::wait_for(asking, 1.0);
    EXPECT_EQ(second.answer, "/END now");
    EXPECT_EQ(mode(), InputMode::CHAT);
    EXPECT_EQ(editor().text(), "");

    // No prompt pending: a chat command gets a line break too.
    co_await pilot.type("/save");
    co_await pilot.press("enter");
    EXPECT_EQ(editor().text(), "/save\n");
    EXPECT_THAT(fakes().calls, IsEmpty());
  });
}

// In MULTI_LINE mode Enter only breaks the line and a submit key does nothing, with no message.
TEST_F(EditorTest, MultiLineModeBreaksLinesAndSubmitsNothing) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    mode() = InputMode::MULTI_LINE;
    co_await pilot.type("/help");
    co_await pilot.press("enter");
    co_await pilot.press("ctrl+s");
    EXPECT_EQ(editor().text(), "/help\n");
    EXPECT_THAT(fakes().calls, IsEmpty());
    EXPECT_THAT(printed(), IsEmpty());
  });
}

// ---- the picker and the reset --------------------------------------------------------------

TEST_F(EditorTest, ThePickerTakesOnlyItsKeysAndSwallowsEveryOther) {
  // While the picker is open, each key that is not an answer clears the text and is used up:
  // submit, F2, history and Tab keys included. The mode stays PICKER and the prompt keeps waiting.
  drive([&](tui::Pilot& pilot) -> Async<void> {
    Prompt prompt;
    Task asking = rt::start_task(choose(app(), {"y", "n"}, prompt));
    co_await settle(pilot);
    EXPECT_EQ(mode(), InputMode::PICKER);
    for (const char* key : {"x", "enter", "ctrl+s", "f2", "up", "down", "tab", "backspace"}) {
      editor().set_text("stray");
      co_await pilot.press(key);
      EXPECT_EQ(editor().text(), "") << key;
      EXPECT_EQ(mode(), InputMode::PICKER) << key;
    }
    EXPECT_FALSE(prompt.answer);
    co_await pilot.press("Y");  // named in upper case, answered in lower case
    co_await rt::wait_for(asking, 1.0);
    EXPECT_EQ(prompt.answer, "y");
    // An answer returns the editor to COMMAND mode.
    EXPECT_EQ(mode(), InputMode::COMMAND);
    EXPECT_THAT(fakes().calls, IsEmpty());
    EXPECT_THAT(editor()._command_history, IsEmpty());
  });
}

// Only picker_keys is set and no get_choice is waiting, yet an accepted key still leaves PICKER
// mode.
TEST_F(EditorTest, AnAcceptedPickerKeyReturnsToCommandModeEvenWithoutAPrompt) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    app().picker_keys = std::vector<std::string>{"d"};
    mode() = InputMode::PICKER;
    co_await pilot.press("d");
    EXPECT_EQ(mode(), InputMode::COMMAND);
  });
}

// meta+r cancels the waiting choice, returns to COMMAND mode and prints the reset line. ctrl+r
// does the same over typed text, runs nothing, and leaves the application running.
TEST_F(EditorTest, ResetKeysResetInEveryModeThePickerIncluded) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    Prompt prompt;
    Task asking = rt::start_task(choose(app(), {"y", "n"}, prompt));
    co_await settle(pilot);
    co_await pilot.press("meta+r");
    co_await rt::wait_for(asking, 2.0);
    EXPECT_TRUE(prompt.cancelled);
    EXPECT_EQ(mode(), InputMode::COMMAND);
    EXPECT_THAT(printed(), ::testing::Contains(Printed{RESET_LINE, "yellow"}));

    printed().clear();
    co_await pilot.type("/help");
    co_await pilot.press("ctrl+r");
    EXPECT_THAT(printed(), ::testing::Contains(Printed{RESET_LINE, "yellow"}));
    // The typed /help is thrown away by the reset, not submitted.
    EXPECT_THAT(fakes().calls, IsEmpty());
    EXPECT_TRUE(pilot.running());
  });
}

// ---- history -------------------------------------------------------------------------------

TEST_F(EditorTest, UpAndDownBrowseTheCommandsTheRouterTook) {
  // "one" is no command, so Enter breaks the line. With no history, Up moves the cursor from row 1
  // to row 0.
  drive([&](tui::Pilot& pilot) -> Async<void> {
    // An empty history leaves Up to the cursor.
    co_await pilot.type("one");
    co_await pilot.press("enter");
    co_await pilot.type("two");
    co_await pilot.press("up");
    EXPECT_EQ(editor().cursor_location().row, 0);
    EXPECT_EQ(editor().text(), "one\ntwo");
    editor().set_text("");

    // "/Clear" adds no entry after "/clear", while "/help" after them does.
    for (const char* command : {"/help", "/clear", "/Clear", "/help"}) {
      co_await pilot.type(command);
      co_await pilot.press("enter");
    }
    co_await pilot.type("/nonsense");  // not taken: no history
    co_await pilot.press("ctrl+s");
    // The submit key refuses /nonsense, so it never reaches history.
    EXPECT_THAT(editor()._command_history, ElementsAre("/help", "/clear", "/help"));

    // The unsubmitted text is lost; the oldest entry holds; Down past the newest empties.
    co_await pilot.press("up");
    EXPECT_EQ(editor().text(), "/help");
    EXPECT_EQ(editor().cursor_location(), (tui::Location{0, 5}));
    co_await pilot.press("up");
    EXPECT_EQ(editor().text(), "/clear");
    // Up at the oldest entry stays at index 0.
    co_await pilot.press("up", "up");
    EXPECT_EQ(editor().text(), "/help");
    EXPECT_EQ(editor()._history_index, 0u);
    co_await pilot.press("down");
    EXPECT_EQ(editor().text(), "/clear");
    // Down past the newest entry empties the text and ends browsing.
    co_await pilot.press("down", "down");
    EXPECT_EQ(editor().text(), "");
    EXPECT_FALSE(editor()._history_index);
    co_await pilot.type("x");
    co_await pilot.press("down");  // not browsing: Down is the cursor's
    EXPECT_EQ(editor().text(), "x");

    // Submitting while browsing ends browsing; an edited entry is replaced by the next one.
    editor().set_text("");
    co_await pilot.press("up", "up");
    // "zz" is added to "/clear", and the next Up replaces the edited text with the older "/help"
    // without keeping the edit.
    co_await pilot.type("zz");
    co_await pilot.press("up");
    EXPECT_EQ(editor().text(), "/help");
    // Submitting the newest entry again adds nothing, so history stays at 3 entries.
    co_await pilot.press("enter");
    // After a submission, Up starts again from the newest entry.
    co_await pilot.press("up");
    EXPECT_EQ(editor().text(), "/help");
    EXPECT_EQ(editor()._command_history.size(), 3u);
  });
}

TEST_F(EditorTest, ARecalledMultiLineEntryPutsTheCursorAtTheEndOfItsFirstLine) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    editor().set_text("/login\nsecond line");
    co_await pilot.press("ctrl+s");
    co_await pilot.press("up");
    EXPECT_EQ(editor().text(), "/login\nsecond line");
    // Column 6 is the end of "/login", the first line.
    EXPECT_EQ(editor().cursor_location(), (tui::Location{0, 6}));

    // Outside command mode Up and Down are the cursor's.
    mode() = InputMode::CHAT;
    editor().set_text("a\nb");
    co_await pilot.press("up");
    EXPECT_EQ(editor().text(), "a\nb");
    EXPECT_EQ(editor().cursor_location().row, 0);
  });
}

// In WAITING_FOR_GOAL, Up on an empty editor loads the project's last-goal file. With no file
// nothing changes, and any text, even one space, is kept.
TEST_F(EditorTest, UpInAnEmptyGoalPromptRecallsTheLastGoal) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    mode() = InputMode::WAITING_FOR_GOAL;
    co_await pilot.press("up");  // no saved goal: nothing at all
    EXPECT_EQ(editor().text(), "");

    // Written after the first Up, which shows the file is read when the key is pressed.
    write_file(project_ / LAST_GOAL_FILE, "Make the parser\naccept quotes");
    co_await pilot.press("up");
    EXPECT_EQ(editor().text(), "Make the parser\naccept quotes");

    editor().set_text(" ");
    co_await pilot.press("up");
    EXPECT_EQ(editor().text(), " ");
  });
}

// ---- F2 and Tab ----------------------------------------------------------------------------

class ClipboardKeyTest : public EditorTest {
 protected:
  // bin_ is made after the base setup and reset before the base teardown, so it exists only while
  // the test runs.
  void SetUp() override {
    EditorTest::SetUp();
    bin_.emplace("zelpar-editor-bin");
  }
  void TearDown() override {
    bin_.reset();
    EditorTest::TearDown();
  }
  // The clipboard holds `text` (written by a stand-in xclip).
  void clipboard(const std::string& text) {
    // The clipboard text is kept in a file that the program prints with cat, so each call replaces
    // both the file and the program.
    write_file(bin_->dir() / "clip.txt", text);
    bin_->program("xclip", "exec /bin/cat " + (bin_->dir() / "clip.txt").string());
  }
  std::optional<test_support::StandInPath> bin_;  // the whole PATH
};

// F2 appends at the end of the text whatever the cursor's position: 9 characters of "some text"
// plus 9 pasted put the cursor at column 18.
TEST_F(ClipboardKeyTest, F2AppendsTheClipboardAtTheEnd) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    clipboard(" and more");
    co_await pilot.type("some text");
    editor().set_cursor_location(0, 4);
    co_await pilot.press("f2");
    EXPECT_EQ(editor().text(), "some text and more");
    EXPECT_EQ(editor().cursor_location(), (tui::Location{0, 18}));

    // On several lines: at the end of the last one; the cursor goes to row 0, held in it.
    editor().set_text("first\nsecond");
    clipboard("-pasted\nlines");
    co_await pilot.press("f2");
    EXPECT_EQ(editor().text(), "first\nsecond-pasted\nlines");
    // Column 5 is the length of "first".
    EXPECT_EQ(editor().cursor_location(), (tui::Location{0, 5}));

    // Never folded, however long.
    std::string many;
    // Thirty lines would fold as a paste, but F2 does not fold.
    for (int i = 0; i < 30; ++i) many += "line\n";
    editor().set_text("");
    clipboard(many);
    co_await pilot.press("f2");
    EXPECT_EQ(editor().text(), many);
    EXPECT_THAT(editor()._pastes_map, IsEmpty());

    // An empty clipboard changes nothing; the key is still taken.
    editor().set_text("same");
    clipboard("");
    co_await pilot.press("f2");
    EXPECT_EQ(editor().text(), "same");
    EXPECT_THAT(printed(), IsEmpty());
  });
}

// Before clipboard() runs, there is no xclip on PATH, so F2 prints a yellow notice and keeps the
// text. In the picker, F2 is handled like any other key that is not an answer: the text is cleared
// and the mode stays.
TEST_F(ClipboardKeyTest, F2WithoutAClipboardSaysSoAndInThePickerIsAPickerKey) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    editor().set_text("kept");
    co_await pilot.press("f2");
    EXPECT_EQ(editor().text(), "kept");
    EXPECT_THAT(printed(),
                ElementsAre(Printed{"\nClipboard functionality is not available.", "yellow"}));

    clipboard("never pasted");
    app().picker_keys = std::vector<std::string>{"y"};
    mode() = InputMode::PICKER;
    co_await pilot.press("f2");
    EXPECT_EQ(editor().text(), "");
    EXPECT_EQ(mode(), InputMode::PICKER);
  });
}

// When "/zz" begins no command, Tab inserts one space at the cursor in every mode listed, and
// nothing is sent.
TEST_F(EditorTest, TabWithoutACompletionIndentsInEveryModeButThePicker) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    for (InputMode m : {InputMode::COMMAND, InputMode::CHAT, InputMode::WAITING_FOR_TEXT,
                        InputMode::WAITING_FOR_GOAL, InputMode::MULTI_LINE}) {
      mode() = m;
      editor().set_text("/zz");  // begins no command
      co_await pilot.press("tab");
      EXPECT_EQ(editor().text(), "/zz ") << name_of(m);
    }
    EXPECT_THAT(fakes().calls, IsEmpty());
  });
}

TEST_F(EditorTest, EditingKeysEndCompletionSessionsBeforeTheyTakeEffect) {
  // The CHAT @ session is set while the mode is COMMAND, so the checks can show that only the
  // current mode's session ends.
  auto start_sessions = [this] {
    editor()._tab_prefix = "/he";
    editor()._tab_candidates = std::vector<std::string>{"/help"};
    editor()._tab_index = 1;
    editor()._at_tab_prefix_by_mode[InputMode::COMMAND] = "sr";
    editor()._at_tab_index_by_mode[InputMode::COMMAND] = 2;
    editor()._at_tab_prefix_by_mode[InputMode::CHAT] = "do";
  };
  drive([&](tui::Pilot& pilot) -> Async<void> {
    // Typing, moving within the line and deleting end the slash completion and the current mode's
    // @ session before the key acts; the other mode's session is kept.
    for (const char* key : {"a", "left", "right", "home", "end", "backspace", "delete", "\u00e9"}) {
      start_sessions();
      co_await pilot.press(key);
      EXPECT_FALSE(editor()._tab_prefix) << key;
      EXPECT_FALSE(editor()._tab_candidates) << key;
      EXPECT_EQ(editor()._tab_index, 0) << key;
      EXPECT_FALSE(editor()._at_tab_prefix_by_mode.count(InputMode::COMMAND)) << key;
      EXPECT_FALSE(editor()._at_tab_index_by_mode.count(InputMode::COMMAND)) << key;
      EXPECT_TRUE(editor()._at_tab_prefix_by_mode.count(InputMode::CHAT)) << key;
    }
    // Space, F5, word jumps and paging leave both sessions running.
    for (const char* key : {"space", "f5", "ctrl+left", "pageup"}) {
      start_sessions();
      co_await pilot.press(key);
      EXPECT_EQ(editor()._tab_prefix, "/he") << key;
      EXPECT_TRUE(editor()._at_tab_prefix_by_mode.count(InputMode::COMMAND)) << key;
    }
  });
}

}  // namespace
}  // namespace zelpar::editor_testing
