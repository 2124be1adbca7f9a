// The command tables and their checks, and parse_command.
#include <regex>
#include <set>

#include "zelpar/chat_command_handlers/imbrovel.hpp"
#include "zelpar/editor/support.hpp"

namespace zelpar::editor_testing {
namespace {

using ::testing::ElementsAre;

// A set drops order and duplicates, so its size reveals repeats and comparing two sets checks
// membership only.
std::set<std::string_view> as_set(std::span<const std::string_view> table) {
  return {table.begin(), table.end()};
}

// Copies the views into owning strings for the matchers.
std::vector<std::string> words_of(std::span<const std::string_view> words) {
  return {words.begin(), words.end()};
}

// There are twenty-five distinct commands, and SINGLE_LINE_COMMANDS holds the same ones, so every
// valid command is single-line.
TEST(CommandTables, HoldTheCommandsOnceEachInTheirForm) {
  EXPECT_EQ(VALID_COMMANDS.size(), 25u);
  EXPECT_EQ(as_set(VALID_COMMANDS).size(), 25u);
  EXPECT_EQ(as_set(SINGLE_LINE_COMMANDS), as_set(VALID_COMMANDS));
  EXPECT_EQ(VALID_COMMANDS.front(), "/init");
  EXPECT_EQ(SINGLE_LINE_COMMANDS[5], "/mcp");  // a table of its own, in its own order
  // Eleven commands in this exact order; 25 minus 11 gives the 14 counted without sign-in below.
  EXPECT_THAT(LOGIN_REQUIRED_COMMANDS,
              ElementsAre("/init", "/reindex", "/usage", "/feedback", "/payment-details",
                          "/add-funds", "/goal", "/epic", "/hurnolt", "/auto-charge", "/chat"));
  for (std::string_view command : VALID_COMMANDS) {
    // regex_match needs the whole string to match: a slash, then only lowercase letters and
    // hyphens.
    EXPECT_TRUE(std::regex_match(std::string(command), std::regex("/[a-z-]+"))) << command;
  }
  int without_sign_in = 0;
  // The negated bool adds one for each command that needs no sign-in.
  for (std::string_view command : VALID_COMMANDS) without_sign_in += !is_login_required(command);
  EXPECT_EQ(without_sign_in, 14);
}

// All three checks compare whole strings. There is no trimming ("/goal "), no case folding
// ("/Goal") and no prefix match ("/goal continue"), and "/thinking" fails all three.
TEST(CommandTables, ChecksAreExactMembership) {
  struct Case {
    std::string text;
    bool valid, login, single;
  };
  const std::vector<Case> cases = {
      {"/goal", true, true, true},        {"/Goal", false, false, false},
      {"/goal ", false, false, false},    {"/goal continue", false, false, false},
      {"", false, false, false},          {"/", false, false, false},
      {"/quit", true, false, true},       {"/exit", true, false, true},
      {"/login", true, false, true},      {"/logout", true, false, true},
      {"/upgrade", true, false, true},    {"/help", true, false, true},
      {"/auto-charge", true, true, true}, {"/thinking", false, false, false},
      {"goal", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_command(c.text), c.valid) << c.text;
    EXPECT_EQ(is_login_required(c.text), c.login) << c.text;
    EXPECT_EQ(is_single_line_command(c.text), c.single) << c.text;
  }
}

// SUBCOMMAND_MAP keeps this order and each of its commands must itself be valid. The chat map
// holds only /thinking, which is why the router refuses that command.
TEST(CommandTables, SubcommandMaps) {
  std::vector<std::string> commands;
  for (const auto& entry : SUBCOMMAND_MAP) commands.emplace_back(entry.command);
  EXPECT_THAT(commands, ElementsAre("/auto-charge", "/auto-commit", "/building", "/linting",
                                    "/testing", "/logging", "/goal", "/chat", "/mcp"));
  for (const auto& entry : SUBCOMMAND_MAP) {
    EXPECT_TRUE(is_valid_command(entry.command)) << entry.command;
    if (entry.command == "/mcp") {
      EXPECT_THAT(words_of(entry.subcommands), ElementsAre("list", "reload"));
    }
    if (entry.command == "/linting") {
      EXPECT_THAT(words_of(entry.subcommands), ElementsAre("on", "off", "set", "clear", "status"));
    }
    if (entry.command == "/logging") {
      EXPECT_THAT(words_of(entry.subcommands), ElementsAre("on", "off", "status"));
    }
    if (entry.command == "/goal") {
      EXPECT_THAT(words_of(entry.subcommands), ElementsAre("continue"));
    }
  }
  // ASSERT guards the indexing of the first entry.
  ASSERT_EQ(CHAT_SUBCOMMAND_MAP.size(), 1u);
  EXPECT_EQ(CHAT_SUBCOMMAND_MAP[0].command, "/thinking");
  EXPECT_THAT(words_of(CHAT_SUBCOMMAND_MAP[0].subcommands),
              ElementsAre("more", "fast", "max", "default"));
  EXPECT_TRUE(chat_command_handlers::is_chat_command("/thinking"));
  EXPECT_FALSE(is_valid_command("/thinking"));
}

// Splits on spaces, tabs, newlines and the no-break space. Quotes group words and are dropped, and
// parts with no space between them join, so b"c d"e becomes "bc de". Inside one quote kind the
// other is literal, an unclosed quote runs to the end, empty quotes give empty words, and
// backslashes stay. The case of the command word is kept. Nothing is returned when the first word
// does not start with "/", including an empty first word.
TEST(ParseCommand, SplitsWordsAndKeepsQuotedPhrasesWhole) {
  struct Case {
    std::string text;
    std::optional<std::string> command;
    std::vector<std::string> params;
  };
  const std::vector<Case> cases = {
      {"/help", "/help", {}},
      {"  /Help   me  now ", "/Help", {"me", "now"}},
      {"/goal \"fix the parser\" soon", "/goal", {"fix the parser", "soon"}},
      {"/save 'my chat'", "/save", {"my chat"}},
      {"/a b\"c d\"e 'x'\"y\"", "/a", {"bc de", "xy"}},
      {"/a \"it's\" 'say \"hi\"'", "/a", {"it's", "say \"hi\""}},
      {"/a \"left open", "/a", {"left open"}},
      {"/a \"\" ''", "/a", {"", ""}},
      {"/a\tb\nc\u00a0d", "/a", {"b", "c", "d"}},
      {"/a back\\slash C:\\dir", "/a", {"back\\slash", "C:\\dir"}},
      {"/add-funds 10 more", "/add-funds", {"10", "more"}},
      {"/", "/", {}},
      {"hello /help", std::nullopt, {}},
      {"", std::nullopt, {}},
      {" \n\t ", std::nullopt, {}},
      {"\"\"", std::nullopt, {}},
  };
  // An expected nullopt means parse_command returns an empty optional; otherwise both the command
  // and the params are checked.
  for (const auto& c : cases) {
    const auto parsed = parse_command(c.text);
    if (!c.command) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->command, *c.command) << c.text;
    EXPECT_EQ(parsed->params, c.params) << c.text;
  }
}

}  // namespace
}  // namespace zelpar::editor_testing
