/*
 * Checks the fixed settings and the two goal-directive tables. The helpers look up a directive's
 * regular expression with `find_goal_directive`, compile it ignoring case and return every matched
 * text, so each case states exactly what a goal would yield. The tests pin file paths and header
 * names, how the default amounts print as JSON, the minimum worker count, how patterns match and
 * strip out of a goal, and that both tables name the same directives with consistent metadata.
 */
#include "zelpar/env.hpp"

#include "platform/regex/regex.hpp"
#include "zelpar/json.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace zelpar;
namespace re = platform::regex;

namespace {

// An unknown name fails the expectation but still returns a pattern that can never match, so the
// remaining cases still run and report.
re::Regex directive(std::string_view name) {
  const GoalDirectivePattern* d = find_goal_directive(name);
  EXPECT_NE(d, nullptr) << name;
  return re::Regex(d ? d->pattern : "(?!)", re::IGNORECASE);
}

std::vector<std::string> matches(std::string_view name, std::string_view text) {
  std::vector<std::string> out;
  // Collects the text of each match, from left to right.
  for (const auto& m : directive(name).find_all(text)) out.emplace_back(m.group());
  return out;
}

using Texts = std::vector<std::string>;

}  // namespace

TEST(Env, DataFolderPathsAreRelativeWithSlashes) {
  EXPECT_STREQ(SUMMARIES_DB, ".zelpar/codebase_index.sqlite");
  EXPECT_STREQ(LAST_GOAL_FILE, ".zelpar/last_goal.md");
  EXPECT_STREQ(LAST_PROPOSAL_FILE, ".zelpar/last_proposal.md");
  EXPECT_STREQ(PREV_GOAL_CONTEXT_FILE, ".zelpar/prev_goal_context.md");
  EXPECT_STREQ(API_VERSION, "v1_19");
  EXPECT_STREQ(AUTH_HEADER_NAME, "X-Zelpar-Auth-Key");
  EXPECT_STREQ(ENCRYPTION_HEADER_NAME, "X-Zelpar-Encrypted");
}

// The dump shows the first three values as integers with no decimal point and only MIN_BALANCE as
// a fraction; storing them as doubles would change this JSON.
TEST(Env, BalanceDefaultsStayIntegersInJson) {
  Json j = {{"a", DEFAULT_CHARGE_AMOUNT},
            {"b", DEFAULT_TRIGGER_BALANCE},
            {"c", AUTO_CHARGE_COOLDOWN_SECONDS},
            {"d", MIN_BALANCE}};
  EXPECT_EQ(j.dump(), R"({"a":10,"b":2,"c":3600,"d":0.2})");
}

// `_max_ai_workers` returns the processor count it is given, raised to 10 when lower: 0 and 4 both
// give 10, while 24 stays 24.
TEST(Env, MaxAiWorkersIsTheProcessorCountButAtLeastTen) {
  EXPECT_EQ(_max_ai_workers(0), 10);
  EXPECT_EQ(_max_ai_workers(4), 10);
  EXPECT_EQ(_max_ai_workers(10), 10);
  EXPECT_EQ(_max_ai_workers(24), 24);
  EXPECT_GE(MAX_AI_WORKERS, 10);
}

TEST(Env, DirectivePatternsMatchAsWrittenInAGoal) {
  struct Case {
    std::string directive;
    std::string text;
    Texts want;
  };
  // Each case names one directive, a goal text and the exact matches expected; an empty list means
  // no match.
  const std::vector<Case> cases = {
      {"focus", "Fix it #focus(src/*.py) #thinking(more)", {"#focus(src/*.py)"}},
      {"thinking", "Fix it #focus(src/*.py) #thinking(more)", {"#thinking(more)"}},
      // A valued pattern ends at the first closing parenthesis.
      {"focus", "#focus(a(b))", {"#focus(a(b)"}},
      {"focus", "#focus() and #FOCUS(x)", {"#focus()", "#FOCUS(x)"}},
      {"focus", "#focus without value", {}},
      {"ignore", "#ignore(build/**) #ignore(*.log)", {"#ignore(build/**)", "#ignore(*.log)"}},
      {"llm-family", "#llm-family(gemini)", {"#llm-family(gemini)"}},
      {"llm-family", "#llm-family gemini", {}},
      // Case does not matter.
      {"yolo", "#YOLO please", {"#YOLO"}},
      // No word boundary: a longer word still holds the shorter directive ...
      {"test", "#testing", {"#test"}},
      // ... but the "#" must stand right before the name.
      {"test", "#no-test", {}},
      {"no-test", "#no-test", {"#no-test"}},
      {"commit", "#no-commit", {}},
      {"clarify", "#no-clarify", {}},
      {"build", "#build #no-build", {"#build"}},
      {"full-auto", "#full-auto", {"#full-auto"}},
      {"full-auto", "full-auto", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches(c.directive, c.text), c.want) << c.directive << " in '" << c.text << "'";
  }
}

// Each table pattern is applied once to the whole goal in turn and replaced with nothing. The
// spaces around each directive stay, so seven directives leave eight spaces between login and
// page.
TEST(Env, RemovingEveryDirectiveInTableOrderLeavesTheProse) {
  std::string goal =
      "Add login #focus(src/auth/*) #no-test #THINKING(more) #llm-family(openai) #yolo "
      "#full-auto #commit page";
  for (const auto& d : GOAL_DIRECTIVE_REGEX) {
    goal = re::Regex(d.pattern, re::IGNORECASE).sub("", goal);
  }
  EXPECT_EQ(goal, "Add login        page");
}

// The two tables list the same fourteen names in different orders, and both orders are pinned.
TEST(Env, DirectiveTablesNameTheSameFourteenDirectives) {
  const Texts regex_order = {"full-auto", "clarify", "no-clarify", "commit", "no-commit",
                             "focus",     "ignore",  "thinking",   "llm-family", "yolo",
                             "build",     "no-build", "test",      "no-test"};
  const Texts cli_order = {"full-auto", "yolo",     "thinking", "llm-family", "commit",
                           "no-commit", "clarify",  "no-clarify", "test",     "no-test",
                           "build",     "no-build", "focus",    "ignore"};
  Texts got_regex, got_cli;
  for (const auto& d : GOAL_DIRECTIVE_REGEX) got_regex.emplace_back(d.name);
  for (const auto& d : CLI_DIRECTIVES) got_cli.emplace_back(d.name);
  EXPECT_EQ(got_regex, regex_order);
  EXPECT_EQ(got_cli, cli_order);

  Texts valued, repeatable;
  for (const auto& d : CLI_DIRECTIVES) {
    // Only four directives take a value, and only focus and ignore may repeat; a directive that
    // takes no value must have an empty value_desc.
    if (d.accept_value) valued.emplace_back(d.name);
    if (d.repeatable) repeatable.emplace_back(d.name);
    if (!d.accept_value) {
      EXPECT_EQ(d.value_desc, "") << d.name;
    }
    // The issue key is the name with "_" for "-".
    std::string key(d.name);
    for (char& ch : key) ch = ch == '-' ? '_' : ch;
    EXPECT_EQ(d.issue_key, key);
  }
  EXPECT_EQ(valued, (Texts{"thinking", "llm-family", "focus", "ignore"}));
  EXPECT_EQ(repeatable, (Texts{"focus", "ignore"}));

  // `find_cli_directive` and `find_goal_directive` both return nullptr for a name that is in
  // neither table.
  const CliDirective* thinking = find_cli_directive("thinking");
  ASSERT_NE(thinking, nullptr);
  EXPECT_EQ(thinking->desc, "Set thinking level: more|fast");
  EXPECT_EQ(thinking->value_desc, "level");
  EXPECT_EQ(find_cli_directive("no-commit")->desc, "Don't commit changes to the local repo");
  EXPECT_EQ(find_cli_directive("focus")->value_desc, "glob_pattern");
  EXPECT_EQ(find_cli_directive("unknown"), nullptr);
  EXPECT_EQ(find_goal_directive("unknown"), nullptr);
}
