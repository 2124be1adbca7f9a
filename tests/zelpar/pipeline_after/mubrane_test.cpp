// The one-line commit title: the prompt the relay received, the trimmed answer, and the
// fallback text of every failure.
#include "support.hpp"

#include "zelpar/mubrane.hpp"

namespace pipeline_after_test {
namespace {

class Title : public AfterTest {
 protected:
  // Runs zelpar::mubrane to completion and returns the title it produced.
  std::string title() { return run(zelpar::mubrane()); }
};

TEST_F(Title, TheGoalWithoutDirectivesBetweenTheFixedTexts) {
  // Both directives are stripped from the goal before it goes into the prompt's fenced block.
  issue() = base_issue("Add a login page #no-commit #thinking(max)");
  // The answer carries leading blanks and a trailing newline, and the returned title is trimmed.
  script(kTitle, {gemini_text("  Add login page\n")});
  test_support::LogCapture log;
  EXPECT_EQ(title(), "Add login page");
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_EQ(prompts()[0],
            "\nYou are an AI assistant tasked with generating very concise, single-line summaries\n"
            "of user goals for commit messages. The summary should capture the essence of the goal\n"
            "in a human-readable format, suitable for the first line of a commit message.\n\n"
            "Constraints:\n\n"
            "  - The summary should be 80 characters or less.\n\n"
            "  - The summary should be a continuous single line.\n\n"
            "Here is the goal to summarize:\n\n"
            "```\nAdd a login page\n```\n\n"
            "Please provide only the single-line summary, nothing else.\n");
  EXPECT_TRUE(log.has(spdlog::level::info, "==MUBRANE=="));
  // The log line keeps the untrimmed answer and writes its newline as the two characters \n.
  EXPECT_TRUE(log.has(spdlog::level::info, "Generated one-line goal:   Add login page\\n"));
}

TEST_F(Title, TheRewrittenGoalWhenItHasText) {
  // Only a non-empty string replaces the goal, and its #yolo directive is stripped too. An empty
  // or null clarified_goal falls back to the goal.
  for (const Json& clarified : {Json("Add a login page with a remember-me box #yolo"), Json(""),
                                Json(nullptr)}) {
    issue() = base_issue("Add a login page");
    issue()["clarified_goal"] = clarified;
    script(kTitle, {gemini_text("Title")});
    EXPECT_EQ(title(), "Title");
    const std::string expected = clarified.is_string() && !clarified.get<std::string>().empty()
                                     ? "```\nAdd a login page with a remember-me box\n```"
                                     : "```\nAdd a login page\n```";
    EXPECT_NE(prompts().back().find(expected), std::string::npos) << prompts().back();
  }
}

TEST_F(Title, DirectivesAreRemovedCaseInsensitivelyAndOnlyWhenComplete) {
  // Matching ignores case and is a plain prefix, not a word, so "#testing" loses "#test" and keeps
  // "ing". "#TEST" leaves two spaces behind. "#focus(" without its ")" stays. The result is
  // trimmed, and a goal of directives only becomes "".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Fix the #TEST runner", "Fix the  runner"},
      {"Speed up #testing", "Speed up ing"},
      {"Refactor #focus(src/api", "Refactor #focus(src/api"},
      {"  #full-auto Ship it #llm-family(gemini)\n", "Ship it"},
      {"#yolo #no-test", ""},
  };
  for (const auto& [goal, processed] : cases) EXPECT_EQ(zelpar::_strip_all_directives(goal), processed) << goal;
}

TEST_F(Title, FallbacksOfEachFailure) {
  struct Case {
    const char* name;
    std::string goal;
    Json replies;  // the title call's replies
    std::string expected;
    // A null warning means this case expects an error log instead of a warning.
    const char* warning;  // null: an error line instead
  };
  const Json none = Json::array();
  // If the goal is empty after stripping, the original goal is returned without a model call. If
  // the answer is empty or blank, the stripped goal is returned. If every model fails, the
  // original, unstripped goal is returned.
  const std::vector<Case> cases = {
      {"directives only: no model call", "#yolo #no-test", none, "#yolo #no-test",
       "Processed goal is empty. Using original goal."},
      {"an empty answer", "Ship it #commit", Json::array({gemini_text("")}), "Ship it",
       "LLM did not return a valid summary. Using processed goal."},
      {"blanks only", "Ship it #commit", Json::array({gemini_text("   ")}), "Ship it",
       "LLM returned an empty or invalid summary after optimization. Using processed goal."},
      {"every model fails", "Ship it #commit", none, "Ship it #commit", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    issue() = base_issue(c.goal);
    // Nothing is scripted for empty replies, so every model call fails.
    if (!c.replies.empty()) script(kTitle, c.replies);
    test_support::LogCapture log;
    EXPECT_EQ(title(), c.expected);
    if (c.warning) {
      EXPECT_TRUE(log.has(spdlog::level::warn, c.warning));
    } else {
      EXPECT_TRUE(log.has(spdlog::level::err, "Error calling LLM for one-line goal summary: "));
    }
  }
  // Shows that the directives-only case sent no prompt at all.
  EXPECT_EQ(prompts_with("```\n#yolo #no-test\n```"), 0u);
}

TEST_F(Title, AnAnswerOfTwoLongLinesIsKeptWhole) {
  issue() = base_issue("Ship it");
  // 120 characters on two lines: the outer newlines go, but the title is cut to neither 80
  // characters nor one line.
  const std::string answer = std::string(120, 'x') + "\nsecond line";
  script(kTitle, {gemini_text("\n" + answer + "\n")});
  EXPECT_EQ(title(), answer);
}

TEST_F(Title, AnIssueWithoutGoal) {
  // With no goal the prompt cannot be built. The title is "" and no request reaches the relay.
  issue() = Json::object();
  test_support::LogCapture log;
  EXPECT_EQ(title(), "");
  EXPECT_TRUE(log.has(spdlog::level::err, "Error building prompt for one-line goal summary: "));
  EXPECT_TRUE(prompts().empty());
}

}  // namespace
}  // namespace pipeline_after_test
