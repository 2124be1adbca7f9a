// The epic goals and epic summary stages against the operator stand-in: each prompt as the
// relay received it (golden files), the model call's arguments, the 2,000-character rule, and
// the permission directives removed from a model's goals.
#include "support.hpp"

#include "support/zelpar_session.hpp"
#include "zelpar/ai/llm.hpp"
#include "zelpar/farlusk.hpp"
#include "zelpar/istrol.hpp"
#include "zelpar/quendral.hpp"

namespace epic_test {
namespace {

using planning_test::final_answer;
using test_support::gemini_text;
using test_support::openai_message;
using test_support::openai_reply;

// The OpenAI relay reply of a model that answers with `text`.
Json answer(const std::string& text) { return openai_reply(Json::array({openai_message(text)})); }
using zelpar::LlmFamily;
using zelpar::LlmPurpose;

const char* const kFarlusk = "==ZEL==DECOMPOSE_EPIC_TO_GOALS==PAR==";
const char* const kQuendral = "Summarize the epic below";

Json goal_set(const std::string& slug = "accounts") {
  return {{"slug", slug},
          {"goals",
           {{{"short_desc", "Users"}, {"text", "Create the user table."}, {"dev_time", 3}},
            {{"short_desc", "Login"}, {"text", "Add login."}, {"dev_time", 5}}}}};
}

class EpicStages : public planning_test::StageTest {
 protected:
  void SetUp() override {
    StageTest::SetUp();
    index({{"README.md", "Project overview"},
           {"src/app.py", "Application entry point"},
           {"src/db.py", "Database access"}},
          {{"src/", "The application code"}});
    issue() = base_issue("Add user accounts");
    issue()["files"] = {"src/app.py", "src/db.py"};
  }
};

// ---- farlusk -------------------------------------------------------------------------------

TEST_F(EpicStages, TheFirstProposal) {
  issue()["clarified_goal"] = "";  // an empty rewrite gives way to the epic's own text
  script(kFarlusk, {final_answer(goal_set())});
  EXPECT_EQ(run(zelpar::farlusk()), goal_set());
  const std::string prompt = prompt_sent();
  expect_golden("farlusk_first.txt", prompt);
  // The run of newlines around the epic text is matched exactly, so a change to the template's
  // spacing fails here as well as against the golden file.
  EXPECT_NE(prompt.find("==PAR==\n\n\n\n# Epic\nAdd user accounts\n\n\n\n\n\n\n\n# Codebase Folder Structure\n"),
            std::string::npos);

  ASSERT_EQ(calls.size(), 1u);
  // The expected model is the first candidate for EPIC_GOALS restricted to the GEMINI family, with
  // nullopt as the middle argument.
  EXPECT_EQ(calls[0].model, std::string(zelpar::ai::get_crundel(LlmPurpose::EPIC_GOALS, std::nullopt,
                                                                LlmFamily::GEMINI).front().name()));
  EXPECT_EQ(calls[0].params["response_format"], "EpicGoals");
  EXPECT_EQ(planning_test::tool_names(calls[0]),
            (std::vector<std::string>{"kestrum", "ostravik", "read_file", "elvorask", "holvane", "olbrech",
                                      "prindavel", "goravine", "ulbrisca", "xandrel"}));
  // Exactly two parameters are allowed, so any extra argument added to the goals call fails this
  // check.
  EXPECT_EQ(calls[0].params.size(), 2u);
  EXPECT_EQ(calls[0].proxy_timeout, 1200.0);
  EXPECT_EQ(calls[0].policy, zelpar::MCPAccessPolicy::READ_ONLY);
}

TEST_F(EpicStages, ARevisionWithPreviousGoalsFeedbackAndAgents) {
  issue()["clarified_goal"] = "Add user accounts with e-mail sign-in";
  test_support::write_file(project / "AGENTS.md", "Keep migrations reversible.");
  Json previous = goal_set()["goals"];
  previous[0]["text"] = "Cr\xc3\xa9" "er la table.";  // non-ASCII as \u escapes
  script(kFarlusk, {final_answer(goal_set("accounts-2"))});
  // AGENTS.md is written before the run, so the golden revision prompt is captured with that file
  // present in the project.
  EXPECT_EQ(run(zelpar::farlusk(previous, std::string("Split login into two goals."))), goal_set("accounts-2"));
  const std::string prompt = prompt_sent();
  expect_golden("farlusk_revision.txt", prompt);
  EXPECT_NE(prompt.find("\"text\": \"Cr\\u00e9er la table.\""), std::string::npos);
}

TEST_F(EpicStages, RefinementSectionsByWhatIsGiven) {
  const std::string instructions =
      "If previous goals and feedback are provided, revise the complete goal set in response to the "
      "feedback. Return every goal in the new set, not only changed goals. If the feedback contradicts "
      "the epic, prioritize the epic.";
  using Sections = std::array<std::string, 3>;
  // Each section appears whenever its argument is given, even when it is empty. The instructions
  // are added if either argument is present, and are omitted only when both are nullopt.
  EXPECT_EQ(zelpar::_build_refinement_sections(std::nullopt, std::nullopt), (Sections{"", "", ""}));
  EXPECT_EQ(zelpar::_build_refinement_sections(std::nullopt, std::string("")),
            (Sections{"", "\n# User Feedback\n\n", instructions}));
  EXPECT_EQ(zelpar::_build_refinement_sections(Json::array(), std::nullopt),
            (Sections{"\n# Previous Goal Set\n```json\n[]\n```\n", "", instructions}));
  // Previous goals are pretty-printed with a two-space indent. For example, {"a":1,"b":[1,2]}
  // expands to one value per line, nested two spaces per level.
  EXPECT_EQ(zelpar::_build_refinement_sections(Json::array({{{"a", 1}, {"b", {1, 2}}}}), std::string("More")),
            (Sections{"\n# Previous Goal Set\n```json\n[\n  {\n    \"a\": 1,\n    \"b\": [\n      1,\n      2\n"
                      "    ]\n  }\n]\n```\n",
                      "\n# User Feedback\nMore\n", instructions}));
}

TEST_F(EpicStages, MissingKeysAndFailedCallsReachTheCaller) {
  issue().erase("files");
  EXPECT_NE(outcome_of(zelpar::farlusk()), "ok");
  issue() = base_issue("x");
  issue().erase("goal");
  EXPECT_NE(outcome_of(zelpar::farlusk()), "ok");
  EXPECT_TRUE(calls.empty());
}

// ---- the permission directives a model wrote -----------------------------------------------

class StrippedGoals : public test_support::PrintingSessionTest {};

TEST_F(StrippedGoals, EverySpellingTheParserRecognisesIsRemoved) {
  Json set = goal_set();
  set["goals"][0]["text"] = "Create the table.\n\n#yolo #FULL-AUTO";
  set["goals"][1]["text"] = "Add login #Yolo-mode and #Full-Auto.";
  set["goals"][1]["short_desc"] = "Login #yolo";  // only goal texts become goals
  Json stripped = zelpar::_strip_model_permission_directives(set);
  EXPECT_EQ(stripped["goals"][0]["text"], "Create the table.\n\n ");
  // Only the directive is cut, so "#Yolo-mode" leaves "-mode" behind.
  EXPECT_EQ(stripped["goals"][1]["text"], "Add login -mode and .");
  EXPECT_EQ(stripped["goals"][1]["short_desc"], "Login #yolo");
  // Directives are reported once, in order of appearance across the goals, with their original
  // spelling.
  EXPECT_EQ(printed, (test_support::Prints{
                         {"\nRemoved permission directives the model wrote into the proposed goals: #yolo, "
                          "#FULL-AUTO, #Yolo, #Full-Auto",
                          "yellow"}}));
  // Whatever the text parser would still see afterwards is gone too.
  for (const auto& g : stripped["goals"]) {
    const Json parsed = zelpar::parse_user_input(g["text"].get<std::string>());
    EXPECT_FALSE(parsed["yolo"].get<bool>());
    EXPECT_FALSE(parsed["full_auto"].get<bool>());
  }

  // A removal that closes up a new occurrence.
  const auto nested = zelpar::strip_permission_directives("#yo#yololo #full#FULL-AUTO-auto!");
  EXPECT_EQ(nested.text, " !");
  // Trace: in "#yo#yololo", removing the inner "#yolo" joins "#yo" and "lo" into a new "#yolo",
  // which is also removed. Likewise "#full#FULL-AUTO-auto!" loses "#FULL-AUTO" and then the
  // "#full-auto" that this exposes. That order explains the list.
  EXPECT_EQ(nested.removed, (std::vector<std::string>{"#yolo", "#FULL-AUTO", "#yolo", "#full-auto"}));

  // Nothing to remove: the set is unchanged and nothing is printed.
  printed.clear();
  EXPECT_EQ(zelpar::_strip_model_permission_directives(goal_set()), goal_set());
  // An object without a goals key comes back unchanged and prints nothing.
  EXPECT_EQ(zelpar::_strip_model_permission_directives(Json::object()), Json::object());
  EXPECT_TRUE(printed.empty());
}

// ---- quendral ------------------------------------------------------------------------------

TEST_F(EpicStages, TheSummaryPromptAndItsTrimmedAnswer) {
  script(kQuendral, {answer("\n\n  Accounts: table, login.\n  Keep it small.  \n")});
  EXPECT_EQ(run(zelpar::quendral("Add ```accounts```\n")), "Accounts: table, login.\n  Keep it small.");
  ASSERT_EQ(calls.size(), 1u);
  expect_golden("quendral.txt", calls[0].prompt);
  // The prompt grows by exactly the epic's length, so the epic goes in verbatim, backticks and
  // trailing newline included.
  EXPECT_EQ(calls[0].prompt.size(), 133u + 4u + std::string("Add ```accounts```\n").size());
  EXPECT_EQ(calls[0].prompt.substr(0, calls[0].prompt.find('\n')),
            "Summarize the epic below in about 2000 characters");
  EXPECT_EQ(calls[0].model, std::string(zelpar::ai::get_crundel(LlmPurpose::SUMMARIES).front().name()));
  // The summary call may carry null or empty parameters, but nothing more.
  EXPECT_TRUE(calls[0].params.is_null() || calls[0].params.empty()) << calls[0].params.dump();
  EXPECT_EQ(calls[0].proxy_timeout, std::nullopt);
}

TEST_F(EpicStages, AnUnusableSummaryIsAValueError) {
  const std::string message = "The epic summarizer returned an empty or invalid summary.";
  // Each run consumes one scripted reply: a whitespace-only one, then an empty one. Both must
  // raise the same invalid_argument message.
  script(kQuendral, {answer(" \n\t "), answer("")});
  for (int i = 0; i < 2; ++i) {
    try {
      run(zelpar::quendral("Epic"));
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

TEST_F(EpicStages, OnlyAnEpicOfMoreThan2000CharactersIsSummarised) {
  script(kQuendral, {answer(std::string(2500, 's'))});
  // Characters, not bytes: 2,000 two-byte letters are 4,000 bytes and still not too long.
  std::string at_limit;
  // This is 2,000 "é" characters, 4,000 bytes in all, and it comes back unchanged.
  for (int i = 0; i < 2000; ++i) at_limit += "\xc3\xa9";
  EXPECT_EQ(run(zelpar::epic_text_for_goal_runs(at_limit)), at_limit);
  EXPECT_EQ(run(zelpar::epic_text_for_goal_runs(std::string(2000, 'e'))), std::string(2000, 'e'));
  // An absent epic passes straight through as nullopt.
  EXPECT_EQ(run(zelpar::epic_text_for_goal_runs(std::nullopt)), std::nullopt);
  EXPECT_TRUE(calls.empty());
  // One more, and the model's summary (longer than the limit itself) comes back.
  EXPECT_EQ(run(zelpar::epic_text_for_goal_runs(std::string(2001, 'e'))), std::string(2500, 's'));
  ASSERT_EQ(calls.size(), 1u);
  // The over-long epic reaches the prompt whole, not truncated.
  EXPECT_NE(calls[0].prompt.find(std::string(2001, 'e')), std::string::npos);
}

}  // namespace
}  // namespace epic_test
