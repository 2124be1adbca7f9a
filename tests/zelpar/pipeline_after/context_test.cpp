// The previous-goal context file: its text byte for byte, its sections' fallbacks, and that
// a ".zelpar" folder or context file leading out of the project is never written through.
#include "support.hpp"

#include "zelpar/env.hpp"
#include "zelpar/tarvenel.hpp"

namespace pipeline_after_test {
namespace {

// Each test here saves through zelpar::save_context and then reads back the file under the current
// project root, so anything use_project changes also changes where the file lands.
class Context : public AfterTest {
 protected:
  // The link test below creates .zelpar and then a link at this exact path, so this path must stay
  // inside that folder.
  fs::path file() const { return project / zelpar::PREV_GOAL_CONTEXT_FILE; }
  // Returns the whole file text after the save, so each expectation checks every byte, including
  // that no newline follows the last section.
  std::string saved(const Json& record) {
    zelpar::save_context(record);
    return test_support::read_file(file());
  }
  // A successful save prints this single blue line; comparing `printed` with it shows that exactly
  // one save succeeded and printed.
  const Prints saved_line = {{"\nSaved goal context to .zelpar/prev_goal_context.md", "blue"}};
};

// The four sections always come in the same order. Each is a "## " heading, a blank line and its
// body, and blank lines separate the sections.
TEST_F(Context, TheWorkedExample) {
  const Json record = {
      {"goal", "Add a verbose flag"},
      {"proposal", {{"text", "Parse the flag in main and pass it on."}, {"dev_time", 2}}},
      {"deltas",
       {delta("src/cli.py", "Added the flag."), delta("old.txt", "Removed the obsolete file.", true)}}};
  // The folder is missing beforehand, so this save has to create .zelpar itself.
  ASSERT_FALSE(fs::exists(project / ".zelpar"));
  // Each change is written as "- path", then its explanation, then a blank line. A deleted change
  // gets " (DELETED)" after its path. With no prev_goal_context, the last section falls back to
  // "(Not provided)".
  EXPECT_EQ(saved(record),
            "## Goal\n"
            "\n"
            "Add a verbose flag\n"
            "\n"
            "## Implementation Plan\n"
            "\n"
            "Parse the flag in main and pass it on.\n"
            "\n"
            "## Code changes\n"
            "\n"
            "- src/cli.py\n"
            "Added the flag.\n"
            "\n"
            "- old.txt (DELETED)\n"
            "Removed the obsolete file.\n"
            "\n"
            "## Previous Goal Context\n"
            "\n"
            "(Not provided)");
  EXPECT_EQ(printed, saved_line);
}

// Every section falls back here. Counting the headings, the blank lines and the bodies gives 4×4−1
// = 15 lines.
TEST_F(Context, AnEmptyIssueGivesFifteenLines) {
  EXPECT_EQ(saved(Json::object()),
            "## Goal\n\n(Not provided)\n\n"
            "## Implementation Plan\n\n(Not provided)\n\n"
            "## Code changes\n\nNo code changes were generated.\n\n"
            "## Previous Goal Context\n\n(Not provided)");
}

TEST_F(Context, SectionFallbacksAndThePreviousContextFence) {
  struct Case {
    const char* name;
    Json record;
    std::string expected;
  };
  const std::string no_plan = "## Implementation Plan\n\n(Not provided)";
  const std::string no_changes = "## Code changes\n\nNo code changes were generated.";
  const std::string no_context = "## Previous Goal Context\n\n(Not provided)";
  // Builds the expected four-section text, so each case spells out only the sections it changes.
  auto file_of = [](std::string goal, std::string plan, std::string changes, std::string context) {
    return "## Goal\n\n" + goal + "\n\n" + plan + "\n\n" + changes + "\n\n" + context;
  };
  // A plan counts only as a record with "text". A change without explanation leaves an empty line,
  // which gives "- a.py\n\n\n- b.py". A goal that is not text is written in its JSON form, so 42
  // becomes "42". An empty clarified_goal falls back to the goal.
  const std::vector<Case> cases = {
      {"an empty rewritten goal falls back to the goal",
       {{"clarified_goal", ""}, {"goal", "G"}},
       file_of("G", no_plan, no_changes, no_context)},
      {"the rewritten goal wins",
       {{"clarified_goal", "# Refined\n\nDo it well."}, {"goal", "G"}},
       file_of("# Refined\n\nDo it well.", no_plan, no_changes, no_context)},
      {"a plan that is plain text", {{"goal", "G"}, {"proposal", "just text"}},
       file_of("G", no_plan, no_changes, no_context)},
      {"a plan record without text", {{"goal", "G"}, {"proposal", {{"dev_time", 3}}}},
       file_of("G", no_plan, no_changes, no_context)},
      {"a change without explanation",
       {{"goal", "G"}, {"deltas", {{{"filepath", "a.py"}}, delta("b.py", "B.")}}},
       file_of("G", no_plan, "## Code changes\n\n- a.py\n\n\n- b.py\nB.", no_context)},
      {"a previous context",
       {{"goal", "G"}, {"prev_goal_context", "A\n"}},
       file_of("G", no_plan, no_changes, "## Previous Goal Context\n\n```markdown\nA\n\n```")},
      {"a null previous context", {{"goal", "G"}, {"prev_goal_context", nullptr}},
       file_of("G", no_plan, no_changes, no_context)},
      {"a goal that is no text", {{"goal", 42}}, file_of("42", no_plan, no_changes, no_context)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case saves to the same file, so an exact match also shows that nothing from the
    // previous case was left behind.
    EXPECT_EQ(saved(c.record), c.expected);
  }
  // Each write replaced the whole file.
  EXPECT_EQ(printed.size(), cases.size());
}

TEST_F(Context, ThePreviousContextBlock) {
  // The context text is kept unchanged, blanks and inner line breaks included, between
  // "```markdown\n" and "\n```". A null, empty or missing context gives "", which the save shows
  // as "(Not provided)".
  EXPECT_EQ(zelpar::_dusperin({{"prev_goal_context", "A"}}), "```markdown\nA\n```");
  EXPECT_EQ(zelpar::_dusperin({{"prev_goal_context", "  two\nlines  "}}),
            "```markdown\n  two\nlines  \n```");
  EXPECT_EQ(zelpar::_dusperin({{"prev_goal_context", nullptr}}), "");
  EXPECT_EQ(zelpar::_dusperin({{"prev_goal_context", ""}}), "");
  EXPECT_EQ(zelpar::_dusperin(Json::object()), "");
}

// A link whose target lies outside the project root must stop the save. The save then logs an
// error and prints nothing.
TEST_F(Context, NothingIsWrittenThroughALinkLeadingOutOfTheProject) {
  const fs::path outside = test_support::make_temp_dir("zelpar-after-outside");
  test_support::LogCapture log({"zelpar.tarvenel"});
  const Json record = {{"goal", "G"}};
  {
    SCOPED_TRACE("the .zelpar folder");
    // Here .zelpar itself is a link to a folder outside the project, and no file may appear there.
    fs::create_directory_symlink(outside, project / ".zelpar");
    zelpar::save_context(record);
    EXPECT_FALSE(fs::exists(outside / "prev_goal_context.md"));
    // The link is removed so that the next block can create a real .zelpar folder in its place.
    fs::remove(project / ".zelpar");
  }
  {
    SCOPED_TRACE("the context file");
    fs::create_directory(project / ".zelpar");
    test_support::write_file(outside / "target.md", "theirs");
    // Here the file itself links outside. The save must leave the target's text as it was and the
    // link in place, not replace it with a regular file.
    fs::create_symlink(outside / "target.md", file());
    zelpar::save_context(record);
    EXPECT_EQ(test_support::read_file(outside / "target.md"), "theirs");
    EXPECT_TRUE(fs::is_symlink(file()));
  }
  EXPECT_TRUE(printed.empty());
  int errors = 0;
  for (const auto& t : log.at(spdlog::level::err))
    errors += t.rfind("Error saving goal context to .zelpar/prev_goal_context.md", 0) == 0;
  EXPECT_EQ(errors, 2);
  {
    SCOPED_TRACE("a link to a file inside the project is written through");
    fs::remove(file());
    test_support::write_file(project / "notes/context.md", "old");
    // This link resolves to a file inside the project, so the save writes through it.
    fs::create_symlink(project / "notes/context.md", file());
    zelpar::save_context(record);
    // rfind(…, 0) == 0 checks that the text starts with the Goal section.
    EXPECT_EQ(test_support::read_file(project / "notes/context.md").rfind("## Goal\n\nG\n\n", 0), 0u);
    // Both refused saves printed nothing, so this save's single line is all that `printed` holds.
    EXPECT_EQ(printed, saved_line);
  }
  // The outside folder is not under `top`, so TearDown would not remove it and it has to be
  // removed here.
  fs::remove_all(outside);
}

}  // namespace
}  // namespace pipeline_after_test
