// Without the application: the command-line directive merge of an unattended goal, the epic
// context, the withdrawal of the per-goal permissions, and the last goal and proposal files.
#include "support.hpp"

#include "zelpar/env.hpp"
#include "zelpar/istrol.hpp"
#include "zelpar/tarvenel.hpp"
#include "zelpar/utils.hpp"

#include <sys/stat.h>

namespace pipeline_test {
namespace {

using test_support::LogCapture;
using test_support::Prints;

// Each test starts a fresh operator session with no application; `merge` empties `printed` just
// before the merge, so a test sees only the lines the merge itself printed.
class Merge : public test_support::OperatorTest {
 protected:
  void SetUp() override {
    OperatorTest::SetUp();
    zelpar::get_state().tui = test_support::fake_app();  // the prints go to `printed`
  }
  // The issue record built from `text`, with the command-line flags of an unattended run.
  Json& merge(const std::string& text, Json flags, bool unattended = true) {
    Json options = std::move(flags);
    // Only unattended runs name a goal file here, but the interactive test below shows that
    // `unattended` set to false drops the flags even when a goal file is named.
    if (unattended) options["goal"] = "goal.md";
    zelpar::get_state().cli_options = std::move(options);
    zelpar::get_workflow_state().unattended = unattended;
    // The issue is parsed fresh from `text` first, so the written directives are already in the
    // record and can block the flags that match them.
    zelpar::get_workflow_state().issue = zelpar::istrol(text);
    printed.clear();
    zelpar::merge_cli_directives_into_issue();
    // The reference points into the live workflow record, so a later `merge` in the same test
    // overwrites what it shows.
    return zelpar::get_workflow_state().issue;
  }
  // The merge makes a single yellow print, with its items joined by ", " in the order of the
  // directive table.
  static Prints line(const std::string& items) {
    return {{"\nApplied CLI directives: " + items, "yellow"}};
  }
};

TEST_F(Merge, TheWorkedExampleNarrowsTheFocus) {
  Json& issue = merge("Tidy the module #thinking(fast)",
                      {{"no_commit", true}, {"thinking", "MORE"}, {"focus", {"src", "tests"}}});
  // No thinking item appears, because the written `#thinking(fast)` blocked the `MORE` flag, while
  // the flag-only `no_commit` and the focus list both went through.
  EXPECT_EQ(printed, line("--no-commit, focus appended: src, tests"));
  EXPECT_EQ(issue["no_commit"], true);
  EXPECT_EQ(issue["thinking"], "FAST");  // the written directive wins
  EXPECT_EQ(issue["focus"], Json({"src", "tests"}));
  // The selection filter reads these.
  EXPECT_EQ(issue["user_lists"], Json({{"focus", {"src", "tests"}}, {"ignore", Json::array()}}));
}

TEST_F(Merge, Cases) {
  struct Case {
    const char* name;
    const char* text;
    Json flags;
    Prints printed;
    Json expected;  // issue keys and their values after the merge
  };
  // Each case gives a goal text, the flags, the print expected and the record keys to check; `{}`
  // as `printed` means the merge printed nothing.
  const std::vector<Case> cases = {
      {"a switch given as false", "Goal", {{"test", false}}, line("--test=false"), {{"test", false}}},
      {"a switch overrides the parsed value, the opposite switch stays",
       "Goal #no-commit",
       {{"commit", true}},
       line("--commit"),
       {{"commit", true}, {"no_commit", true}}},
      {"a written directive in capitals blocks its flag",
       "Goal #FULL-AUTO",
       {{"full_auto", false}},
       {},
       {{"full_auto", true}}},
      {"a written focus blocks every focus flag",
       "Goal #focus(lib)",
       {{"focus", {"src", "tests"}}},
       {},
       {{"focus", {"lib"}}, {"user_lists", {{"focus", {"lib"}}, {"ignore", Json::array()}}}}},
      {"an empty list changes nothing", "Goal", {{"ignore", Json::array()}}, {}, {{"ignore", Json::array()}}},
      {"ignore patterns",
       "Goal",
       {{"ignore", {"build", "dist"}}},
       line("ignore appended: build, dist"),
       {{"ignore", {"build", "dist"}}, {"user_lists", {{"focus", {"**"}}, {"ignore", {"build", "dist"}}}}}},
      {"a single pattern", "Goal", {{"focus", "src/*"}}, line("focus appended: src/*"), {{"focus", {"src/*"}}}},
      {"levels and families show in lower case, items in table order",
       "Goal",
       {{"llm_family", "OPENAI"}, {"thinking", "MORE"}, {"yolo", true}},
       line("--yolo, thinking=more, llm_family=openai"),
       {{"thinking", "MORE"}, {"llm_family", "OPENAI"}, {"yolo", true}}},
      {"a null value is skipped", "Goal", {{"thinking", nullptr}}, {}, {{"thinking", "DEFAULT"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each `merge` replaces the issue, the options and the unattended mark, so no case inherits
    // the one before.
    Json& issue = merge(c.text, c.flags);
    EXPECT_EQ(printed, c.printed);
    // Only the keys listed in `expected` are compared; any other key the merge set is left
    // unchecked.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(issue[key], value) << key;
  }
}

TEST_F(Merge, AnInteractiveGoalIgnoresTheFlags) {
  // This is the baseline: the same text parsed with no flags merged at all.
  const Json before = zelpar::istrol("Goal");
  Json& issue = merge("Goal", {{"no_commit", true}, {"focus", {"src"}}}, false);
  EXPECT_TRUE(printed.empty());
  EXPECT_EQ(issue, before);
  // An empty goal name, with `unattended` still false from the merge above.
  zelpar::get_state().cli_options = Json{{"goal", ""}, {"no_commit", true}};
  zelpar::merge_cli_directives_into_issue();
  EXPECT_EQ(zelpar::get_workflow_state().issue, before);
  // A goal typed after the command-line goal has ended: the goal file is still named, but the
  // flags were that goal's alone.
  zelpar::get_state().cli_options = Json{{"goal", "goal.md"}, {"no_commit", true}};
  zelpar::get_workflow_state().unattended = false;
  zelpar::merge_cli_directives_into_issue();
  EXPECT_EQ(zelpar::get_workflow_state().issue, before);
  EXPECT_TRUE(printed.empty());
}

// The number in the ignore list makes the merge fail.
TEST_F(Merge, AMalformedListIsLoggedAndKeepsWhatWasWritten) {
  LogCapture log({"zelpar.tarvenel"});
  Json& issue = merge("Goal", {{"commit", true}, {"ignore", {"build", 7}}});
  // The failure stops the summary line, yet `commit` and the raw ignore list, number included,
  // stay in the record as the flags gave them.
  EXPECT_TRUE(printed.empty());
  EXPECT_TRUE(log.has(spdlog::level::err, "Error merging CLI directives"));
  EXPECT_EQ(issue["commit"], true);
  EXPECT_EQ(issue["ignore"], Json({"build", 7}));
}

TEST_F(Merge, EpicContextAndPermissions) {
  Json& issue = zelpar::get_workflow_state().issue;
  issue = Json::object();
  // An absent text, an empty one and one of only whitespace all leave the record without
  // `epic_text`.
  for (const std::optional<std::string>& blank :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{" \n\t"}}) {
    zelpar::_attach_epic_context(blank);
    EXPECT_FALSE(issue.contains("epic_text"));
  }
  zelpar::_attach_epic_context("  Build the shop \n");
  // A text with content is stored as given, with its surrounding spaces and newline kept.
  EXPECT_EQ(issue["epic_text"], "  Build the shop \n");

  auto& workflow = zelpar::get_workflow_state();
  // With a null record, the reset builds an object that holds just `yolo` false.
  workflow.issue = nullptr;  // a new session's record
  workflow.approved_shell_commands = {"ls", "make"};
  workflow.approved_mcp_invocations = {{"s", "t", "{}"}};
  // One call withdraws all three grants: yolo, the approved shell commands and the approved MCP
  // invocations.
  zelpar::_reset_goal_authorizations();
  EXPECT_EQ(workflow.issue, Json({{"yolo", false}}));
  EXPECT_TRUE(workflow.approved_shell_commands.empty());
  EXPECT_TRUE(workflow.approved_mcp_invocations.empty());
}

class LastFiles : public test_support::SessionTest {};

TEST_F(LastFiles, SavedUnderTheDataFolderWhichIsMadeWhenMissing) {
  // The data folder does not exist yet, so the save has to create it.
  zelpar::save_last_goal("Add a page\n#focus(src)");
  EXPECT_EQ(read_file(project_ / zelpar::LAST_GOAL_FILE), "Add a page\n#focus(src)");
  EXPECT_EQ(zelpar::load_last_goal(), "Add a page\n#focus(src)");
  zelpar::save_last_proposal("1. Do it.");
  // A second save replaces the file's text rather than appending to it.
  zelpar::save_last_proposal("2. Do it better.");
  EXPECT_EQ(read_file(project_ / zelpar::LAST_PROPOSAL_FILE), "2. Do it better.");
}

TEST_F(LastFiles, NeverWrittenOutsideTheProjectAndNeverRaised) {
  test_support::TempDir outside("zelpar-pipeline-outside");
  LogCapture log({"zelpar.utils"});

  // A planted link as the file: the target outside stays as it was.
  fs::create_directories(project_ / ".zelpar");
  write_file(outside.path() / "victim.md", "keep");
  // The last-goal path becomes a link to a file outside the project.
  fs::create_symlink(outside.path() / "victim.md", project_ / zelpar::LAST_GOAL_FILE);
  EXPECT_NO_THROW(zelpar::save_last_goal("goal"));
  EXPECT_EQ(read_file(outside.path() / "victim.md"), "keep");
  // The refusal is logged with the file's name instead of being thrown.
  EXPECT_TRUE(log.contains("last_goal.md"));

  // A link inside the project is written through.
  fs::remove(project_ / zelpar::LAST_GOAL_FILE);
  write_file(project_ / "notes" / "goal.md", "old");
  // The link's target lies inside the project, so the save writes through it.
  fs::create_symlink(project_ / "notes" / "goal.md", project_ / zelpar::LAST_GOAL_FILE);
  zelpar::save_last_goal("new goal");
  EXPECT_EQ(read_file(project_ / "notes" / "goal.md"), "new goal");

  // The data folder itself a link out of the project.
  fs::remove_all(project_ / ".zelpar");
  // The data folder itself now leads outside the project.
  fs::create_symlink(outside.path(), project_ / ".zelpar");
  EXPECT_NO_THROW(zelpar::save_last_proposal("plan"));
  // No proposal file appears in the outside folder.
  EXPECT_FALSE(fs::exists(outside.path() / "last_proposal.md"));

  // A file where the folder should be.
  fs::remove(project_ / ".zelpar");
  // A plain file sits where the data folder should be; the save neither throws nor touches it.
  write_file(project_ / ".zelpar", "");
  EXPECT_NO_THROW(zelpar::save_last_goal("goal"));
  EXPECT_EQ(read_file(project_ / ".zelpar"), "");
}

}  // namespace
}  // namespace pipeline_test
