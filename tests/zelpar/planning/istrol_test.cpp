// The goal directives and the issue record: recognition, removal in table order, values and
// their warnings, and the record's keys.
#include "zelpar/istrol.hpp"

#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include "support/zelpar_session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zelpar::Json;

class Istrol : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state is reset before the fake application is set as its tui, so each test starts from
    // fresh state with that application in place.
    zelpar::reset_state();
    zelpar::get_state().tui = test_support::fake_app();
    // set_console_hooks hands back the hooks it replaces; they are kept in saved_ so TearDown can
    // put them back, and from here on every print lands in printed.
    saved_ = zelpar::set_console_hooks(test_support::print_into(printed));
  }
  void TearDown() override {
    zelpar::set_console_hooks(std::move(saved_));
    zelpar::reset_state();
  }
  // Each entry pairs a printed text with its colour, as the warning cases below show: a yellow
  // line that begins with a newline.
  test_support::Prints printed;

 private:
  // The hooks that were in place before SetUp, moved back in TearDown.
  zelpar::ConsoleHooks saved_;
};

// These are the ten boolean keys of the parse result. Their spelling uses underscores where the
// directives use hyphens, so "#no-test" sets no_test. A case lists only the true ones.
const std::vector<std::string> kSwitches = {"full_auto", "commit", "no_commit", "clarify",
                                            "no_clarify", "yolo", "test", "no_test",
                                            "build", "no_build"};

// Each input goes through parse_user_input, and the whole result is compared with the table,
// including the order of its keys.
TEST_F(Istrol, ParsesGoalTextsAsTheTableSays) {
  struct Case {
    std::string input;
    std::string goal;
    std::vector<std::string> set;  // switches that are true; every other one is false
    std::string thinking;
    Json family;
    Json focus;
    Json ignore;
    Json directives;
  };
  // This is the value of focus, ignore and directives when nothing of that kind was found;
  // llm_family is null instead.
  const Json none = Json::array();
  // The goal is the text with each directive cut out and both ends trimmed, so inner double spaces
  // stay: "Add #yolo a page" gives "Add  a page". Values are trimmed, and thinking and the model
  // family are upper-cased, so "( max )" gives MAX. Directives keep the matched text as written.
  // Empty parentheses count as a directive but add no pattern. A repeated #focus value is kept
  // once, while a repeated #ignore value is kept twice.
  const std::vector<Case> cases = {
      {"Add a login page #yolo #thinking(more)", "Add a login page", {"yolo"}, "MORE", nullptr,
       none, none, {"#yolo", "#thinking(more)"}},
      {"  plain goal text \n", "plain goal text", {}, "DEFAULT", nullptr, none, none, none},
      {"#YOLO please", "please", {"yolo"}, "DEFAULT", nullptr, none, none, {"#YOLO"}},
      // No boundary: "#testing" holds "#test"; the rest of the word stays.
      {"#testing the parser", "ing the parser", {"test"}, "DEFAULT", nullptr, none, none,
       {"#test"}},
      {"#no-test", "", {"no_test"}, "DEFAULT", nullptr, none, none, {"#no-test"}},
      {"#test #no-test", "", {"test", "no_test"}, "DEFAULT", nullptr, none, none,
       {"#test", "#no-test"}},
      // A prefix test: "#commits" is a commit; the glued word keeps its letters.
      {"fix#yolo #commits", "fix s", {"yolo", "commit"}, "DEFAULT", nullptr, none, none,
       {"#yolo", "#commit"}},
      {"Add #yolo a page", "Add  a page", {"yolo"}, "DEFAULT", nullptr, none, none, {"#yolo"}},
      {"#thinking( max ) x", "x", {}, "MAX", nullptr, none, none, {"#thinking( max )"}},
      {"#THINKING(Max)", "", {}, "MAX", nullptr, none, none, {"#THINKING(Max)"}},
      {"#thinking(default)", "", {}, "DEFAULT", nullptr, none, none, {"#thinking(default)"}},
      {"a #thinking() b", "a  b", {}, "DEFAULT", nullptr, none, none, {"#thinking()"}},
      // A space before "(" or no parentheses at all: ordinary text.
      {"#thinking (more) #focus #refactor", "#thinking (more) #focus #refactor", {}, "DEFAULT",
       nullptr, none, none, none},
      {"#llm-family(OpenRouter) go", "go", {}, "DEFAULT", "OPENROUTER", none, none,
       {"#llm-family(OpenRouter)"}},
      {"#llm-family( gemini )", "", {}, "DEFAULT", "GEMINI", none, none,
       {"#llm-family( gemini )"}},
      {"#focus(src/*.py, tests/*)", "", {}, "DEFAULT", nullptr, {"src/*.py, tests/*"}, none,
       {"#focus(src/*.py, tests/*)"}},
      {"#focus(a) #focus(a) #ignore(b) #ignore(b)", "", {}, "DEFAULT", nullptr, {"a"},
       {"b", "b"}, {"#focus(a)", "#focus(a)", "#ignore(b)", "#ignore(b)"}},
      // No nesting: the value ends at the first ")", the second stays in the goal.
      {"#focus(foo(bar))", ")", {}, "DEFAULT", nullptr, {"foo(bar"}, none, {"#focus(foo(bar)"}},
      // Removed whole by the focus pattern before the test pattern runs; still a "#test".
      {"x #focus(#test) y", "x  y", {"test"}, "DEFAULT", nullptr, {"#test"}, none,
       {"#focus(#test)"}},
      {"#focus( src/\n  lib ) go", "go", {}, "DEFAULT", nullptr, {"src/\n  lib"}, none,
       {"#focus( src/\n  lib )"}},
      {"#focus()  #ignore(   ) z", "z", {}, "DEFAULT", nullptr, none, none,
       {"#focus()", "#ignore(   )"}},
      {"Use @src/main.py #no-commit", "Use @src/main.py", {"no_commit"}, "DEFAULT", nullptr,
       none, none, {"#no-commit"}},
      {"#full-auto #clarify #no-clarify #build #no-build", "",
       {"full_auto", "clarify", "no_clarify", "build", "no_build"}, "DEFAULT", nullptr, none,
       none, {"#full-auto", "#clarify", "#no-clarify", "#build", "#no-build"}},
  };
  // SCOPED_TRACE puts the case's input into every failure message raised inside the loop body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Json r = zelpar::parse_user_input(c.input);
    std::vector<std::string> keys;
    // The expected order is not alphabetical, so this check pins the result's key order as Json
    // iterates it, not just the set of keys.
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"goal", "full_auto", "commit", "no_commit",
                                              "thinking", "llm_family", "focus", "ignore",
                                              "directives", "clarify", "no_clarify", "yolo",
                                              "test", "no_test", "build", "no_build"}));
    EXPECT_EQ(r["goal"], c.goal);
    // A switch is expected true exactly when the case lists it. The streamed key names the switch
    // that differed.
    for (const auto& key : kSwitches) {
      const bool want = std::find(c.set.begin(), c.set.end(), key) != c.set.end();
      EXPECT_EQ(r[key], want) << key;
    }
    EXPECT_EQ(r["thinking"], c.thinking);
    EXPECT_EQ(r["llm_family"], c.family);
    EXPECT_EQ(r["focus"], c.focus);
    EXPECT_EQ(r["ignore"], c.ignore);
    EXPECT_EQ(r["directives"], c.directives);
  }
  // None of the inputs above is invalid, so no warning was printed.
  EXPECT_TRUE(printed.empty());
}

// Invalid values appear upper-cased in the warnings, and an invalid value never replaces a valid
// one met earlier in the text.
TEST_F(Istrol, InvalidValuesWarnOncePerOccurrenceAndTheLastValidOneWins) {
  struct Case {
    std::string input;
    std::string thinking;
    Json family;
    test_support::Prints warnings;
  };
  // Three worked cases. "#thinking(fast) #thinking(bogus) #thinking(more)" ends at MORE, the last
  // valid value. "#thinking(more) #thinking(bogus)" keeps MORE. "#thinking(huge)" written twice
  // gives two identical warnings, one per occurrence, with no merging. An invalid family alone
  // leaves llm_family null.
  const std::vector<Case> cases = {
      {"#thinking(fast) #thinking(bogus) #thinking(more)", "MORE", nullptr,
       {{"\nInvalid #thinking value: BOGUS", "yellow"}}},
      {"#thinking(more) #thinking(bogus)", "MORE", nullptr,
       {{"\nInvalid #thinking value: BOGUS", "yellow"}}},
      {"#llm-family(claude)", "DEFAULT", nullptr,
       {{"\nInvalid #llm-family value: CLAUDE", "yellow"}}},
      {"#llm-family(xai) #llm-family( gpt 5 ) #thinking(slow)", "DEFAULT", "XAI",
       // Thinking is reported first, whatever the order in the text.
       {{"\nInvalid #thinking value: SLOW", "yellow"},
        {"\nInvalid #llm-family value: GPT 5", "yellow"}}},
      {"#thinking(huge) #thinking(huge)", "DEFAULT", nullptr,
       {{"\nInvalid #thinking value: HUGE", "yellow"},
        {"\nInvalid #thinking value: HUGE", "yellow"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The list is cleared for each case, so each comparison covers only that input's warnings.
    printed.clear();
    const Json r = zelpar::parse_user_input(c.input);
    EXPECT_EQ(r["thinking"], c.thinking);
    EXPECT_EQ(r["llm_family"], c.family);
    // This is exact equality, so it also rules out any other print and any other order of the
    // warnings.
    EXPECT_EQ(printed, c.warnings);
  }
}

// istrol builds the whole issue record from the goal text: the parsed fields, empty work lists,
// and a user_lists entry.
TEST_F(Istrol, TheRecordHasItsTwentyKeysAndSeparateUserLists) {
  Json issue = zelpar::istrol("Refactor #focus(src/**) #ignore(*.md) #thinking(fast) #yolo");
  std::vector<std::string> keys;
  for (auto it = issue.begin(); it != issue.end(); ++it) keys.push_back(it.key());
  // The record has twenty keys, in exactly this order.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "goal", "files", "focus", "ignore", "modified_files", "deltas",
                      "full_auto", "clarify", "no_clarify", "commit", "no_commit", "yolo",
                      "thinking", "llm_family", "directives", "test", "no_test", "build",
                      "no_build", "user_lists"}));
  // The goal is "Refactor", left after the four directives are removed and the end is trimmed.
  EXPECT_EQ(issue["goal"], "Refactor");
  EXPECT_EQ(issue["files"], Json::array());
  EXPECT_EQ(issue["focus"], Json::array({"src/**"}));
  EXPECT_EQ(issue["ignore"], Json::array({"*.md"}));
  EXPECT_EQ(issue["modified_files"], Json::array());
  EXPECT_EQ(issue["deltas"], Json::array());
  EXPECT_EQ(issue["thinking"], "FAST");
  EXPECT_EQ(issue["yolo"], true);
  // user_lists holds the goal's own focus and ignore patterns.
  EXPECT_EQ(issue["user_lists"], (Json{{"focus", {"src/**"}}, {"ignore", {"*.md"}}}));

  // Changing the working lists afterwards leaves user_lists as it was, so the two are separate
  // values and not shared ones.
  issue["focus"].push_back("more/**");
  issue["ignore"].clear();
  EXPECT_EQ(issue["user_lists"], (Json{{"focus", {"src/**"}}, {"ignore", {"*.md"}}}));

  // Without a #focus directive, the record's focus is "**" and user_lists records that same
  // default. parse_user_input alone gives an empty focus list.
  const Json plain = zelpar::istrol("just do it");
  EXPECT_EQ(plain["focus"], Json::array({"**"}));
  EXPECT_EQ(plain["ignore"], Json::array());
  EXPECT_EQ(plain["llm_family"], nullptr);
  EXPECT_EQ(plain["thinking"], "DEFAULT");
  EXPECT_EQ(plain["user_lists"], (Json{{"focus", {"**"}}, {"ignore", Json::array()}}));
}

TEST_F(Istrol, TheHelpersWorkOnTheirOwn) {
  // The combined pattern opens with the inline case-insensitive flag and a non-capturing group.
  EXPECT_EQ(zelpar::_COMPILED_DIRECTIVE_PATTERN.pattern().substr(0, 7), "(?i)(?:");
  // Letter case does not matter for removal, a directive with a value is removed whole, and the
  // leftover is trimmed to "done".
  EXPECT_EQ(zelpar::strip_all_directives("  #No-Commit done #FOCUS(x)  "), "done");
  // has_directive matches by prefix ("#commits" counts as commit). It treats "#no-test" as its own
  // directive rather than a test, and it finds a directive even inside another directive's
  // parentheses.
  EXPECT_TRUE(zelpar::has_directive("#commits", "commit"));
  EXPECT_FALSE(zelpar::has_directive("#no-test", "test"));
  EXPECT_TRUE(zelpar::has_directive("#focus(#yolo)", "yolo"));
  // Directive names match in any case, values are trimmed, and empty values are dropped.
  EXPECT_EQ(zelpar::extract_patterns("#ignore( a ) #ignore() #IGNORE(b)", "ignore"),
            (std::vector<std::string>{"a", "b"}));
  // An empty list gives no thinking level. For the family, a blank entry is passed over without a
  // warning (printed stays empty below), and "qwen" becomes QWEN.
  EXPECT_EQ(zelpar::process_thinking({}), std::nullopt);
  EXPECT_EQ(zelpar::process_llm_family({"  ", "qwen"}), zelpar::LlmFamily::QWEN);
  EXPECT_TRUE(printed.empty());
}

}  // namespace
