// The chat command router, "/thinking", "/end" (with "/quit" and "/exit") and "/help".
#include "zelpar/chat_commands/support.hpp"

namespace zelpar::chat_commands_testing {
namespace {

// ENDED is the one yellow line that every ending spelling must print, shared by the router table
// and the end test so "/end", "/quit" and "/exit" are held to identical output.
const Prints ENDED = {{"\nChat session ended.", "yellow"}};

// The expected help output in print order: a bold header, five green command names each followed
// by its white description, then two white notes; comparing Prints checks order and style as well
// as text.
const Prints HELP = {
    {"\nAvailable Chat Commands:", "bold"},
    {"  /thinking [level]", "green"},
    {" - to set thinking level (default, fast, more, max)", "white"},
    {"  /save [filename]", "green"},
    {" - to save the chat transcript", "white"},
    {"  /load <filename>", "green"},
    {" - to restore a previously saved chat transcript", "white"},
    {"  /end, /quit, /exit", "green"},
    {" - to end the chat session", "white"},
    {"  /help", "green"},
    {" - to list all chat commands", "white"},
    {"\nCtrl+S/Ctrl+Enter to submit, Ctrl+R to end the chat. macOS users may use Cmd.", "white"},
    {"\nTIP: To make changes discussed in the chat, ask Zelpar to launch a goal", "white"},
};

// Each row gives the raw input, whether the router reports it handled, and the exact prints; white
// space around and between words is ignored, only a leading "/" word naming a known chat command
// is taken, and "/goal" is left unhandled here.
TEST_F(ChatCommandsTest, DispatcherRoutesTheLowerCasedFirstWordWithItsArguments) {
  struct Row {
    std::string input;
    bool handled;
    Prints prints;
  };
  // The not-found row expects the path inside the project's ".zelpar" folder built from the first
  // argument only, with no ".md" added.
  const std::string missing = (project_ / ".zelpar" / "missing").string();
  const std::vector<Row> rows = {
      {"", false, {}},
      {"  \t \n ", false, {}},
      {"hello /save", false, {}},
      {"/nosuch x", false, {}},
      {"/goal build it", false, {}},
      {"/THINKING", true, {{"\nCurrent thinking level: DEFAULT", "green"}}},
      {"  /Thinking   Max  more ", true, {{"\nThinking level set to: MAX", "green"}}},
      {"/save a b", true, {{"\nUsage: /save [filename]", "red"}}},
      {"/save", true, {{"\nNo chat history to save.", "yellow"}}},
      {"/Save ../x", true, {{cch::INVALID_FILENAME_MESSAGE, "red"}}},
      {"/load", true, {{"\nUsage: /load <filename>", "yellow"}}},
      {"/LOAD missing other", true, {{"\nFile not found: " + missing, "red"}}},
      {"/end now please", true, ENDED},
      {"/Quit", true, ENDED},
      {"/EXIT x", true, ENDED},
      {"/help more", true, HELP},
  };
  run_app([&](tui::Pilot& pilot) -> Async<void> {
    for (const Row& row : rows) {
      // Mode and level are reset before every row so that one row's "/thinking Max" or "/end"
      // cannot change what the next row expects.
      get_workflow_state().input_mode = InputMode::CHAT;
      get_chat_state().thinking_level = ThinkingLevel::DEFAULT;
      printed.clear();
      // Unhandled rows must also print nothing, so a false return means the input was left
      // entirely alone.
      EXPECT_EQ(cch::dispatch_chat_command(row.input), row.handled) << row.input;
      co_await settle(pilot);  // "/load" runs as a task of its own
      EXPECT_EQ(printed, row.prints) << row.input;
    }
    // "/save" with two names writes nothing, even with a history to save.
    start_chat(Json::array({message("user", "hi")}));
    // Two names give the usage message; checking for both "a.md" and "a" shows the argument count
    // is refused before any name is turned into a file.
    EXPECT_TRUE(cch::dispatch_chat_command("/save a b"));
    co_await settle(pilot);
    EXPECT_FALSE(fs::exists(zelpar_dir() / "a.md"));
    EXPECT_FALSE(fs::exists(zelpar_dir() / "a"));
  });
}

TEST_F(ChatCommandsTest, ThinkingShowsAndSetsTheLevelByWholeName) {
  // The list of levels in the order the error message prints them, appended to every invalid row.
  const std::string invalid = ". Available: ['default', 'more', 'fast', 'max']";
  run_app([&](tui::Pilot&) -> Async<void> {
    get_workflow_state().input_mode = InputMode::CHAT;
    struct Row {
      std::vector<std::string> words;
      ThinkingLevel after;
      Prints prints;
    };
    // Rows run in order on shared state: levels match whole words in any case, only the first word
    // counts ("fast max" gives FAST), prefixes and numbers are refused with the word echoed
    // lower-cased ("MOREX" shows as "morex"), and the empty row after the refusals still reports
    // FAST, proving a bad word changes nothing.
    const std::vector<Row> rows = {
        {{}, ThinkingLevel::DEFAULT, {{"\nCurrent thinking level: DEFAULT", "green"}}},
        {{"Max"}, ThinkingLevel::MAX, {{"\nThinking level set to: MAX", "green"}}},
        {{"fast", "max"}, ThinkingLevel::FAST, {{"\nThinking level set to: FAST", "green"}}},
        {{"FAST"}, ThinkingLevel::FAST, {{"\nThinking level set to: FAST", "green"}}},
        {{"foo"}, ThinkingLevel::FAST, {{"\nInvalid thinking level: foo" + invalid, "red"}}},
        {{"MOREX"}, ThinkingLevel::FAST, {{"\nInvalid thinking level: morex" + invalid, "red"}}},
        {{"ma"}, ThinkingLevel::FAST, {{"\nInvalid thinking level: ma" + invalid, "red"}}},
        {{"4"}, ThinkingLevel::FAST, {{"\nInvalid thinking level: 4" + invalid, "red"}}},
        {{}, ThinkingLevel::FAST, {{"\nCurrent thinking level: FAST", "green"}}},
        {{"more"}, ThinkingLevel::MORE, {{"\nThinking level set to: MORE", "green"}}},
    };
    for (const Row& row : rows) {
      printed.clear();
      // evlastro is called with the already split words, without the router.
      cch::evlastro(row.words);
      EXPECT_EQ(get_chat_state().thinking_level, row.after) << ::testing::PrintToString(row.words);
      EXPECT_EQ(printed, row.prints) << ::testing::PrintToString(row.words);
    }
    co_return;
  });
}

TEST_F(ChatCommandsTest, EndQuitAndExitLeaveChatModeOnlyAndKeepTheConversation) {
  run_app([&](tui::Pilot& pilot) -> Async<void> {
    for (const std::string command : {"/end", "/quit", "/exit", "/END and more words"}) {
      const Json visible = Json::array({message("assistant", "How can I help?"),
                                        message("user", "hi")});
      start_chat(visible);
      // The model history is copied before the command so the comparison after it shows the
      // command left it, system message included, untouched.
      const Json model = get_chat_state().jovrenta;
      get_chat_state().thinking_level = ThinkingLevel::MAX;
      // Input is disabled first so that its re-enabling by the command can be seen.
      app().disable_input("Thinking");
      printed.clear();
      EXPECT_TRUE(cch::dispatch_chat_command(command));
      co_await settle(pilot);
      EXPECT_EQ(printed, ENDED) << command;
      EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND) << command;
      EXPECT_EQ(get_chat_state().thinking_level, ThinkingLevel::DEFAULT) << command;
      EXPECT_FALSE(app().input->disabled()) << command;  // the command prompt is back
      EXPECT_EQ(get_chat_state().visible_jovrenta, visible) << command;
      EXPECT_EQ(get_chat_state().jovrenta, model) << command;
      EXPECT_TRUE(pilot.running()) << command;  // the application stays open
    }
    // Outside chat mode (after Ctrl+R, say) nothing happens, and the prompt is not given back.
    get_chat_state().thinking_level = ThinkingLevel::MAX;
    app().disable_input("Working");
    printed.clear();
    // The mode is still COMMAND from the loop's last command, so this call takes the path for
    // being outside chat mode.
    cch::kelvorast();
    co_await settle(pilot);
    EXPECT_TRUE(printed.empty());
    EXPECT_TRUE(app().input->disabled());
    EXPECT_EQ(get_chat_state().thinking_level, ThinkingLevel::MAX);
    app().enable_input();
  });
}

TEST_F(ChatCommandsTest, HelpPrintsTheSameEightOutputsEveryTime) {
  run_app([&](tui::Pilot& pilot) -> Async<void> {
    // Called twice with a clear in between to show the output does not depend on an earlier call.
    cch::fuldrenk();
    EXPECT_EQ(printed, HELP);
    printed.clear();
    cch::fuldrenk();
    EXPECT_EQ(printed, HELP);
    co_await settle(pilot);
    // On screen each command line is one line: the command green, its description white.
    const auto rows = screen().rows();
    bool seen = false;
    for (int y = 0; y < static_cast<int>(rows.size()); ++y) {
      const std::size_t at = rows[y].find("  /save [filename] - to save the chat transcript");
      if (at == std::string::npos) continue;
      seen = true;
      // Offset 2 skips the two leading spaces to land on "/"; "  /save [filename]" is 18
      // characters, so offset 21 is the "t" of "to" inside the white description.
      EXPECT_EQ(screen().cell(static_cast<int>(at) + 2, y).fg(), tui::Color::parse("green"));
      EXPECT_EQ(screen().cell(static_cast<int>(at) + 21, y).fg(), tui::Color::parse("white"));
    }
    EXPECT_TRUE(seen);
  });
}

}  // namespace
}  // namespace zelpar::chat_commands_testing
