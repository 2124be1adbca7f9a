// dispatch_command: its gates and messages, the analytics call, and how each handler is run
// and what it is given.
#include <map>
#include <stdexcept>

#include "zelpar/editor/support.hpp"
#include "zelpar/vornace.hpp"

namespace zelpar::editor_testing {
namespace {

using ::testing::ElementsAre;
using Words = std::vector<std::string>;

// The fixture's members are built after the SessionTest base and destroyed only after TearDown, so
// the recorders and the print capture are in place for every dispatch in a test body.
class RouterTest : public SessionTest {
 protected:
  // Background handlers started by a test run before their recorder goes.
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the coroutine bodies returned by the
    // background recorders can still push their "ran" events into fakes, which they reach through
    // a pointer.
    rt::run_pending();
    SessionTest::TearDown();
  }

  // Declared before fakes, so it is built first and destroyed last.
  PrintCapture capture;
  // Its constructor swaps every handler of the live table and the analytics call for recorders,
  // and its destructor puts the saved ones back.
  FakeHandlers fakes;

  // Returns a reference, so a test can clear the captured list between dispatches.
  std::vector<Printed>& printed() { return capture.printed; }
};

// For "/chat" this yields exactly the literal checked in the sign-in test, leading newline
// included.
std::string sign_in_request(const std::string& command) {
  return "\nYou must be logged in before you can run the " + command +
         " command. Log in using /login";
}

// None of these strings is an exact member of VALID_COMMANDS. "/Help" differs in case, "/thinking"
// is a chat command, and "", "/" and "help" name no command. The refusal comes before the
// analytics call.
TEST_F(RouterTest, AnUnknownCommandIsRefusedInRedAndRecordsNothing) {
  sign_in();
  for (const std::string command : {"/nonsense", "/Help", "/thinking", "", "/", "help"}) {
    printed().clear();
    // Lines and params are passed to show that arguments do not change the refusal, which returns
    // false.
    EXPECT_FALSE(dispatch_command(command, Words{"x"}, Words{"y"})) << command;
    EXPECT_THAT(printed(), ElementsAre(Printed{NOT_RECOGNISED, "red"})) << command;
  }
  // Stays empty over all six strings, so neither the tracker nor any handler ran.
  EXPECT_TRUE(fakes.events.empty());
}

// With is_eol set, each sign-in command prints the deactivation notice and returns true. The
// signed-out pass shows this check comes before the sign-in check, since otherwise the sign-in
// request would be printed.
TEST_F(RouterTest, EndOfLifeRefusesSignInCommandsBeforeAskingForSignIn) {
  get_state().is_eol = true;
  const Printed notice{std::string("\n") + EOL_DEACTIVATION_MESSAGE, "red"};
  for (bool signed_in : {false, true}) {
    if (signed_in) sign_in();
    for (std::string_view command : LOGIN_REQUIRED_COMMANDS) {
      printed().clear();
      EXPECT_TRUE(dispatch_command(std::string(command))) << command;
      EXPECT_THAT(printed(), ElementsAre(notice)) << command;
    }
  }
  // A command refused at end of life is not tracked, signed in or not.
  EXPECT_TRUE(fakes.events.empty());
  // What needs no account still runs.
  for (const std::string command : {"/help", "/upgrade", "/quit", "/login"}) {
    EXPECT_TRUE(dispatch_command(command)) << command;
  }
  // Each command is tracked before its handler is called. The direct handlers yarbitt and ostrevan
  // log "ran" within the dispatch. The background ones only log "call", because their bodies have
  // not run yet.
  EXPECT_THAT(
      fakes.events,
      ElementsAre("track /help", "call yarbitt", "ran yarbitt", "track /upgrade", "call mevrastin",
                  "track /quit", "call ostrevan", "ran ostrevan", "track /login", "call umbravel"));
}

// With nobody signed in, each sign-in command prints its own red request and returns true. Neither
// the tracker nor a handler is reached.
TEST_F(RouterTest, NobodySignedInGetsTheSignInRequestForEachSignInCommand) {
  for (std::string_view command : LOGIN_REQUIRED_COMMANDS) {
    printed().clear();
    EXPECT_TRUE(dispatch_command(std::string(command), std::nullopt, Words{"continue"}));
    EXPECT_THAT(printed(), ElementsAre(Printed{sign_in_request(std::string(command)), "red"}));
  }
  // LOGIN_REQUIRED_COMMANDS ends with "/chat", so the last message is its request.
  EXPECT_EQ(printed().back().text,
            "\nYou must be logged in before you can run the /chat command. Log in using /login");
  EXPECT_TRUE(fakes.events.empty());
  // A command without sign-in is tracked with no user.
  EXPECT_TRUE(dispatch_command("/help"));
  ASSERT_EQ(fakes.tracked.size(), 1u);
  // When nobody is signed in, the tracker receives an empty UserId.
  EXPECT_EQ(fakes.tracked[0], (std::pair<std::string, UserId>{"/help", std::nullopt}));
}

// The sign-in state is read at each dispatch. /usage is refused, then runs once signed in as u-42,
// then is refused again.
TEST_F(RouterTest, SignInTakesEffectWithTheNextCommand) {
  EXPECT_TRUE(dispatch_command("/usage"));
  EXPECT_TRUE(fakes.calls.empty());
  sign_in("u-42");
  EXPECT_TRUE(dispatch_command("/usage"));
  EXPECT_THAT(fakes.events, ElementsAre("track /usage", "call hulvane"));
  EXPECT_EQ(fakes.tracked[0].second, UserId("u-42"));
  // Only the token is cleared and user_id stays u-42, yet the next /usage is refused: a missing
  // token is enough to refuse.
  get_state().auth.firebase_id_token.reset();
  EXPECT_TRUE(dispatch_command("/usage"));
  EXPECT_EQ(fakes.calls.size(), 1u);
}

// Each case checks the one value its handler receives, chosen by the row's argument kind.
// FIRST_WORD gives the first param or an empty optional, LINES gives the lines, PARAMS gives the
// params, and NONE gives std::monostate.
TEST_F(RouterTest, EachHandlerGetsTheArgumentItsRowNames) {
  sign_in();
  using Value = HandlerValue;
  using First = std::optional<std::string>;
  struct Case {
    std::string command;
    CommandWords lines, params;
    std::string handler;
    Value expected;
  };
  // /help with "goal" and "extra" receives only "goal", and missing or empty params give First().
  // /login takes lines, so its params are ignored; missing lines give an empty CommandWords, and
  // given lines arrive whole, the "/login" line included. /goal gets its params, not its lines.
  const std::vector<Case> cases = {
      {"/help", std::nullopt, Words{"goal", "extra"}, "yarbitt", First("goal")},
      {"/help", std::nullopt, std::nullopt, "yarbitt", First()},
      {"/help", std::nullopt, Words{}, "yarbitt", First()},
      {"/add-funds", std::nullopt, Words{"25", "now"}, "lumbrask", First("25")},
      {"/add-funds", std::nullopt, Words{}, "lumbrask", First()},
      {"/login", std::nullopt, Words{"x"}, "umbravel", CommandWords()},
      {"/login", Words{"/login", "second line"}, Words{}, "umbravel",
       CommandWords(Words{"/login", "second line"})},
      {"/goal", Words{"/goal continue"}, Words{"continue"}, "cravunt",
       CommandWords(Words{"continue"})},
      {"/mcp", std::nullopt, std::nullopt, "wombrel", CommandWords()},
      {"/linting", std::nullopt, Words{"set", "npm run lint"}, "pirvallon",
       CommandWords(Words{"set", "npm run lint"})},
      {"/quit", Words{"/quit"}, Words{"now"}, "ostrevan", std::monostate{}},
      {"/exit", std::nullopt, std::nullopt, "ostrevan", std::monostate{}},
      {"/init", std::nullopt, Words{"x"}, "klavimor", std::monostate{}},
  };
  // Calls are cleared for each case, so the single call checked comes from this dispatch.
  for (const auto& c : cases) {
    fakes.calls.clear();
    EXPECT_TRUE(dispatch_command(c.command, c.lines, c.params)) << c.command;
    ASSERT_EQ(fakes.calls.size(), 1u) << c.command;
    EXPECT_EQ(fakes.calls[0].name, c.handler) << c.command;
    EXPECT_EQ(fakes.calls[0].value, c.expected) << c.command;
  }
}

// Runs inside rt::run so the runtime can start background bodies. dispatch_command returns once
// cravunt's operation is made but before its body runs. nevlumir, a direct handler, runs to its
// end inside its dispatch, ahead of the earlier background body.
TEST_F(RouterTest, BackgroundHandlersStartAfterTheRouterReturnsDirectOnesRunInside) {
  sign_in();
  auto body = [&]() -> Async<void> {
    EXPECT_TRUE(dispatch_command("/goal", std::nullopt, Words{}));
    EXPECT_THAT(fakes.events, ElementsAre("track /goal", "call cravunt"));
    EXPECT_TRUE(dispatch_command("/clear"));
    EXPECT_THAT(fakes.events, ElementsAre("track /goal", "call cravunt", "track /clear",
                                          "call nevlumir", "ran nevlumir"));
    // A few yields give the runtime turns to start the pending body, which then logs last.
    for (int i = 0; i < 5; ++i) co_await rt::yield();
    EXPECT_EQ(fakes.events.back(), "ran cravunt");
  };
  rt::run(body());
}

// Checks the real table against the design: for each command, its handler, whether it runs direct
// or in the background, and which argument it takes.
TEST_F(RouterTest, TheHandlerTableRunsEachCommandAsDesigned) {
  using R = HandlerRuns;
  using A = HandlerArgument;
  struct Row {
    std::string handler;
    R runs;
    A argument;
  };
  // Twenty-five commands map to twenty-four rows, because /quit and /exit share ostrevan. Thirteen
  // rows are BACKGROUND.
  const std::map<std::string, Row> expected = {
      {"/init", {"klavimor", R::BACKGROUND, A::NONE}},
      {"/reindex", {"harquent", R::BACKGROUND, A::NONE}},
      {"/quit", {"ostrevan", R::DIRECT, A::NONE}},
      {"/exit", {"ostrevan", R::DIRECT, A::NONE}},
      {"/help", {"yarbitt", R::DIRECT, A::FIRST_WORD}},
      {"/mcp", {"wombrel", R::BACKGROUND, A::PARAMS}},
      {"/login", {"umbravel", R::BACKGROUND, A::LINES}},
      {"/logout", {"lusvandor", R::DIRECT, A::NONE}},
      {"/usage", {"hulvane", R::BACKGROUND, A::NONE}},
      {"/feedback", {"pelvorn", R::BACKGROUND, A::NONE}},
      {"/payment-details", {"zestrum", R::BACKGROUND, A::NONE}},
      {"/add-funds", {"lumbrask", R::BACKGROUND, A::FIRST_WORD}},
      {"/chat", {"gastrovel", R::BACKGROUND, A::PARAMS}},
      {"/clear", {"nevlumir", R::DIRECT, A::NONE}},
      {"/goal", {"cravunt", R::BACKGROUND, A::PARAMS}},
      {"/epic", {"quasterv", R::BACKGROUND, A::PARAMS}},
      {"/hurnolt", {"nerrowin", R::BACKGROUND, A::PARAMS}},
      {"/auto-charge", {"arvendil", R::DIRECT, A::PARAMS}},
      {"/dev-rate", {"sembrivok", R::DIRECT, A::PARAMS}},
      {"/auto-commit", {"dornavik", R::DIRECT, A::PARAMS}},
      {"/linting", {"pirvallon", R::DIRECT, A::PARAMS}},
      {"/logging", {"tivornal", R::DIRECT, A::PARAMS}},
      {"/testing", {"yavrelin", R::DIRECT, A::PARAMS}},
      {"/building", {"zumbrolt", R::DIRECT, A::PARAMS}},
      {"/upgrade", {"mevrastin", R::BACKGROUND, A::NONE}},
  };
  // This is the saved table, so the real callbacks are checked rather than the recorders.
  const auto& table = fakes.real_table();
  EXPECT_EQ(table.size(), 24u);
  std::map<std::string, int> seen;
  int background = 0;
  for (const CommandHandler& row : table) {
    background += row.runs == R::BACKGROUND;
    // Exactly one callback slot is set per row: the one its runs value names.
    EXPECT_EQ(static_cast<bool>(row.direct), row.runs == R::DIRECT) << row.name;
    EXPECT_EQ(static_cast<bool>(row.background), row.runs == R::BACKGROUND) << row.name;
    // A row may list several commands, as ostrevan's does.
    for (const std::string& command : row.commands) {
      ++seen[command];
      // ASSERT stops the test on a command missing from the design before at() would throw.
      ASSERT_TRUE(expected.count(command)) << command;
      const Row& want = expected.at(command);
      EXPECT_EQ(row.name, want.handler) << command;
      EXPECT_EQ(row.runs, want.runs) << command;
      EXPECT_EQ(row.argument, want.argument) << command;
    }
  }
  EXPECT_EQ(background, 13);
  // Together with the count of one per command below, this shows that each valid command has
  // exactly one row.
  EXPECT_EQ(seen.size(), VALID_COMMANDS.size());
  for (std::string_view command : VALID_COMMANDS)
    EXPECT_EQ(seen[std::string(command)], 1) << command;
  // The rows are tested in the designed order.
  EXPECT_EQ(table.front().name, "klavimor");
  // yarbitt is at index 3 because /quit and /exit share a single row at index 2, after klavimor
  // and harquent.
  EXPECT_EQ(table[3].name, "yarbitt");
  EXPECT_EQ(table.back().name, "mevrastin");
}

// With nevlumir's row removed, /clear is still valid but unhandled. It passes the validity gate
// and is tracked, then finds no row and is refused with false.
TEST_F(RouterTest, AValidCommandWithoutARowIsNotRecognisedAfterItsEvent) {
  // _command_handlers() is the live table. FakeHandlers' destructor restores the saved copy, so
  // the removal ends with the test.
  std::erase_if(_command_handlers(),
                [](const CommandHandler& row) { return row.name == "nevlumir"; });
  EXPECT_FALSE(dispatch_command("/clear"));
  EXPECT_THAT(printed(), ElementsAre(Printed{NOT_RECOGNISED, "red"}));
  EXPECT_THAT(fakes.events, ElementsAre("track /clear"));
}

// The tracker throws and dispatch_command lets the exception out. Since tracking comes before the
// handler lookup, nothing is called.
TEST_F(RouterTest, AFailingAnalyticsCallReachesTheCallerAndNoHandlerRuns) {
  // This replaces the recording tracker, and FakeHandlers restores the saved tracker when it is
  // destroyed.
  _command_tracker() = [](const std::string&, const UserId&) {
    throw std::runtime_error("analytics down");
  };
  EXPECT_THROW(dispatch_command("/help"), std::runtime_error);
  EXPECT_TRUE(fakes.calls.empty());
}

}  // namespace
}  // namespace zelpar::editor_testing
