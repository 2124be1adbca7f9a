// The automatic commit in real git repositories: the message as git recorded it, what is
// staged and removed, where the repository is found, and each way of not committing.
#include "support.hpp"

#include "zelpar/tarvenel.hpp"

namespace pipeline_after_test {
namespace {

// Each test starts from a repository holding a.txt and b.txt in one commit, which is why commit
// counts begin at 1.
class Commit : public AfterTest {
 protected:
  // A repository at the project root with two tracked files, and a goal asking for a commit.
  void SetUp() override {
    AfterTest::SetUp();
    make_repo(project, {{"a.txt", "one\n"}, {"b.txt", "two\n"}});
    issue() = base_issue("Add the verbose flag #commit");
    // The flag is set directly on the issue; tests that want the project setting to decide turn it
    // off again.
    issue()["commit"] = true;
  }
  // Scripts the model's answer to the title request.
  void title(const std::string& answer) { script(kTitle, {gemini_text(answer)}); }
  // Runs run_auto_commit to completion against the current issue record.
  void commit() { run(zelpar::run_auto_commit()); }

  // %B gives the raw commit message body.
  std::string last_message() const { return git(project, {"log", "-1", "--format=%B"}); }
  // Counts the commits reachable from HEAD, so the setup commit counts as 1.
  std::string commit_count() const { return git(project, {"rev-list", "--count", "HEAD"}); }
  // "M\ta.txt" lines of the last commit.
  std::string last_changes() const {
    // The empty --format removes the commit header and leaves only the name-status lines.
    return git(project, {"show", "--name-status", "--format=", "HEAD"});
  }
  // Whether `text` was printed in `style`.
  bool printed_line(const std::string& text, const std::string& style) const {
    for (const auto& [t, s] : printed)
      if (t == text && s == style) return true;
    return false;
  }
};

TEST_F(Commit, MessageHoldsTheTitleThenTheModifiedAndDeletedFilesWithTheirExplanations) {
  // auto_commit in the project settings requests the commit, since the issue's own flag is off.
  issue()["commit"] = false;  // the project setting asks for it
  use_project(project, {{"auto_commit", true}});
  test_support::write_file(project / "a.txt", "one, changed\n");
  test_support::write_file(project / "src/new.py", "print('new')\n");
  fs::remove(project / "b.txt");
  // The third argument marks a delta as deleted, which places it under "Deleted files".
  issue()["deltas"] = {delta("a.txt", "Changed the first line.\nKept the rest."),
                       delta("src/new.py", ""),
                       delta("b.txt", "Removed the obsolete file.  ", true)};
  // The surrounding whitespace in the title answer is trimmed away in the message.
  title("  Add the verbose flag\n");
  commit();

  // Each file's explanation is indented four spaces, line by line. An empty explanation still
  // gives a "    " line. Trailing spaces on the deletion's explanation are dropped.
  EXPECT_EQ(last_message(),
            "Add the verbose flag\n"
            "\n"
            "Modified files:\n"
            "  - a.txt\n"
            "    Changed the first line.\n"
            "    Kept the rest.\n"
            "\n"
            "  - src/new.py\n"
            "    \n"
            "\n"
            "Deleted files:\n"
            "  - b.txt\n"
            "    Removed the obsolete file.\n");
  // The modified file, the new untracked file and the deleted file are all staged.
  EXPECT_EQ(last_changes(), "M\ta.txt\nD\tb.txt\nA\tsrc/new.py\n");
  EXPECT_EQ(commit_count(), "2\n");
  // Nothing remains unstaged or untracked after the commit.
  EXPECT_EQ(git(project, {"status", "--porcelain"}), "");
  EXPECT_EQ(printed, (Prints{{"\nChanges committed to branch 'main'.", "green"}}));
  // The title prompt holds the goal without its directives.
  ASSERT_EQ(prompts_with(kTitle), 1u);
  // The title prompt holds the goal text inside a fence, without its #commit directive.
  EXPECT_NE(prompts().back().find("```\nAdd the verbose flag\n```"), std::string::npos);
}

// When every delta is a deletion, the message has no "Modified files" section.
TEST_F(Commit, OnlyDeletionsAreRemovedFromTheIndexWithoutAModifiedSection) {
  fs::remove(project / "a.txt");
  fs::remove(project / "b.txt");
  issue()["deltas"] = {delta("a.txt", "Gone.", true), delta("b.txt", "Gone too.", true)};
  title("Remove both files");
  commit();
  EXPECT_EQ(last_message(),
            "Remove both files\n\nDeleted files:\n  - a.txt\n    Gone.\n\n  - b.txt\n    Gone too.\n");
  EXPECT_EQ(last_changes(), "D\ta.txt\nD\tb.txt\n");
  EXPECT_TRUE(printed_line("\nChanges committed to branch 'main'.", "green"));
}

TEST_F(Commit, AProjectInASubFolderCommitsToTheEnclosingRepository) {
  const fs::path sub = project / "pkg" / "app";
  test_support::write_file(sub / "main.py", "x = 1\n");
  git(project, {"add", "-A"});
  git(project, {"commit", "-q", "-m", "Add the app"});
  // The project now lives two folders below the repository root.
  use_project(sub);
  test_support::write_file(sub / "main.py", "x = 2\n");
  test_support::write_file(sub / "lib/util.py", "y = 1\n");
  // "./lib/util.py" is resolved against the project folder, so git records it as
  // pkg/app/lib/util.py.
  issue()["deltas"] = {delta("main.py", "Raised x."), delta("./lib/util.py", "Added.")};
  title("Raise x");
  commit();
  // The enclosing repository is used, and no new repository is created in the subfolder.
  EXPECT_FALSE(fs::exists(sub / ".git"));
  EXPECT_EQ(git(top, {"show", "--name-status", "--format=", "HEAD"}),
            "A\tpkg/app/lib/util.py\nM\tpkg/app/main.py\n");
  // The message keeps the paths as the model gave them.
  EXPECT_EQ(git(top, {"log", "-1", "--format=%B"}),
            "Raise x\n\nModified files:\n  - main.py\n    Raised x.\n\n  - ./lib/util.py\n    Added.\n");
  EXPECT_TRUE(printed_line("\nChanges committed to branch 'main'.", "green"));
}

// Only -n.txt and *.md are committed, taken literally. other.md stays untracked, and each of the
// three paths that lead outside the project is left out with a warning.
TEST_F(Commit, PathsAreNeitherOptionsNorPatternsAndPathsOutsideTheRootAreLeftOut) {
  // Outside the project root: the folder above it, an absolute path and a link leading out.
  const fs::path sub = top / "proj";
  test_support::write_file(sub / "keep.txt", "k\n");
  test_support::write_file(top / "outside.txt", "o\n");
  git(top, {"add", "-A"});
  git(top, {"commit", "-q", "-m", "Sub project"});
  use_project(sub);
  // The link up points at the folder above the project, so up/outside.txt resolves outside it.
  fs::create_directory_symlink(top, sub / "up");
  test_support::write_file(top / "outside.txt", "o, changed\n");
  // Inside: a name git would read as an option, and one that a pathspec would read as a
  // pattern matching the other .md file.
  test_support::write_file(sub / "-n.txt", "dash\n");
  test_support::write_file(sub / "*.md", "star\n");
  test_support::write_file(sub / "other.md", "not part of the goal\n");
  issue()["deltas"] = {delta("-n.txt", "Dash."),       delta("*.md", "Star."),
                       delta("../outside.txt", "Up."), delta((top / "outside.txt").string(), "Abs."),
                       delta("up/outside.txt", "Link.")};
  title("Odd names");
  test_support::LogCapture log({"zelpar.tarvenel"});
  commit();

  EXPECT_EQ(git(top, {"show", "--name-status", "--format=", "HEAD"}),
            "A\tproj/*.md\nA\tproj/-n.txt\n");
  EXPECT_EQ(git(top, {"log", "-1", "--format=%B"}),
            "Odd names\n\nModified files:\n  - -n.txt\n    Dash.\n\n  - *.md\n    Star.\n");
  // outside.txt stays modified but unstaged, and other.md and the link stay untracked.
  EXPECT_EQ(git(top, {"status", "--porcelain"}), " M outside.txt\n?? proj/other.md\n?? proj/up\n");
  int left_out = 0;
  for (const auto& t : log.at(spdlog::level::warn))
    left_out += t.rfind("Leaving '", 0) == 0 && t.find("out of the commit") != std::string::npos;
  EXPECT_EQ(left_out, 3);
  EXPECT_TRUE(printed_line("\nChanges committed to branch 'main'.", "green"));
}

TEST_F(Commit, ADetachedHeadStillReportsTheCommitThatWasMade) {
  // On a detached HEAD the commit is still made, and the branch is reported as 'HEAD'.
  git(project, {"checkout", "-q", "--detach"});
  test_support::write_file(project / "a.txt", "detached\n");
  issue()["deltas"] = {delta("a.txt", "Changed.")};
  title("Change a");
  commit();
  EXPECT_EQ(commit_count(), "2\n");
  EXPECT_EQ(last_message(), "Change a\n\nModified files:\n  - a.txt\n    Changed.\n");
  EXPECT_EQ(printed, (Prints{{"\nChanges committed to branch 'HEAD'.", "green"}}));
}

// #no-commit wins over both #commit and the setting. A configuration that is not an object counts
// as no setting, so only #commit commits there. #commit with no deltas does nothing and prints
// nothing.
TEST_F(Commit, WhetherToCommitComesFromTheDirectivesAndTheSetting) {
  struct Case {
    const char* name;
    Json config;
    bool commit, no_commit, with_changes;
    Prints expected;
    bool committed;
  };
  const Prints no_commit_line = {{"\nno-commit directive detected, skipping commit.", "yellow"}};
  const Prints committed = {{"\nChanges committed to branch 'main'.", "green"}};
  const std::vector<Case> cases = {
      {"#no-commit without any request", Json::object(), false, true, true, no_commit_line, false},
      {"#no-commit with #commit", Json::object(), true, true, true, no_commit_line, false},
      {"#no-commit over the setting", {{"auto_commit", true}}, false, true, true, no_commit_line, false},
      {"neither", Json::object(), false, false, true, {}, false},
      {"setting off", {{"auto_commit", false}}, false, false, true, {}, false},
      {"a configuration that is no record", Json::array({1}), false, false, true, {}, false},
      {"a configuration that is no record, #commit", Json::array({1}), true, false, true, committed, true},
      {"#commit without changes", Json::object(), true, false, false, {}, false},
      {"#commit", Json::object(), true, false, true, committed, true},
  };
  // Starts at 1 for the setup commit and rises with each case that commits.
  int commits = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    printed.clear();
    use_project(project, c.config);
    // The text differs every round, so a.txt really changes in each case.
    const std::string text = "change " + std::to_string(commits) + "\n";
    test_support::write_file(project / "a.txt", text);
    issue()["commit"] = c.commit;
    issue()["no_commit"] = c.no_commit;
    issue()["deltas"] = c.with_changes ? Json::array({delta("a.txt", "Changed.")}) : Json::array();
    // The title count is taken before the case, so only this case's title request is measured.
    const std::size_t titles = prompts_with(kTitle);
    title("Change a");
    commit();
    EXPECT_EQ(printed, c.expected);
    if (c.committed) ++commits;
    EXPECT_EQ(commit_count(), std::to_string(commits) + "\n");
    // No title is asked for when nothing is committed.
    EXPECT_EQ(prompts_with(kTitle), titles + (c.committed ? 1 : 0));
    // a.txt is restored to HEAD and the index is reset, so the next case starts from a clean tree.
    git(project, {"checkout", "-q", "--", "a.txt"});
    git(project, {"reset", "-q"});
  }
}

TEST_F(Commit, FolderOutsideAnyRepository) {
  const fs::path plain = test_support::make_temp_dir("zelpar-after-plain");
  // Here the setting asks for the commit, yet the skip line still names the #commit directive. No
  // title is requested and no repository is created.
  use_project(plain, {{"auto_commit", true}});
  issue()["commit"] = false;
  test_support::write_file(plain / "a.txt", "x\n");
  issue()["deltas"] = {delta("a.txt", "Changed.")};
  commit();
  EXPECT_EQ(printed,
            (Prints{{"\n#commit directive found, but this is not a git repository. Skipping commit.",
                     "yellow"}}));
  EXPECT_FALSE(fs::exists(plain / ".git"));
  EXPECT_EQ(prompts_with(kTitle), 0u);
  fs::remove_all(plain);
}

TEST_F(Commit, NoGitOnThePath) {
  const fs::path empty = test_support::make_temp_dir("zelpar-after-nogit");
  test_support::LogCapture log({"zelpar.tarvenel"});
  {
    // PATH points at an empty folder, so git cannot be found until the block ends and PATH is
    // restored for the checks below.
    ScopedEnv path("PATH", empty.string());
    // A goal that changed nothing never reaches git.
    commit();
    EXPECT_TRUE(printed.empty());
    issue()["deltas"] = {delta("a.txt", "Changed.")};
    commit();
  }
  // Only the run with changes prints the missing-git line.
  EXPECT_EQ(printed, (Prints{{"\nGit executable missing or not in PATH; unable to commit.", "red"}}));
  EXPECT_TRUE(log.has(spdlog::level::err, "Missing git"));
  EXPECT_EQ(commit_count(), "1\n");
  fs::remove_all(empty);
}

TEST_F(Commit, CancelledWhileTheTitleIsGeneratedLeavesTheChangesStagedAndUncommitted) {
  test_support::write_file(project / "a.txt", "changed\n");
  issue()["deltas"] = {delta("a.txt", "Changed.")};
  Json held = gemini_text("Late title");
  held["delay_ms"] = 20000;
  // The title reply is held for 20 s, so the task can be cancelled while it waits.
  script(kTitle, {held});
  const std::string outcome = rt::run([&]() -> Async<std::string> {
    rt::Task task = rt::start_task(zelpar::run_auto_commit(), "commit");
    // Cancelled once the title request has reached the relay.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 10 ms for up to 60 s until the title prompt has been sent.
    while (prompts_with(kTitle) == 0 && std::chrono::steady_clock::now() < deadline)
      co_await rt::sleep(0.01);
    task.cancel();
    co_return co_await test_support::outcome(task.wait());
  }());
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_EQ(commit_count(), "1\n");
  // Staging happens before the title is requested, so a cancelled commit leaves a.txt staged and
  // makes no commit.
  EXPECT_EQ(git(project, {"diff", "--cached", "--name-only"}), "a.txt\n");
  EXPECT_TRUE(printed.empty());
}

TEST_F(Commit, FailuresInsideTheCommitSayTheChangesAreNotCommitted) {
  const std::string not_committed = "Your changes have been applied but not committed.";
  {
    SCOPED_TRACE("a path git does not know");
    // missing.txt was never written, so 'git add' fails and its error names the path.
    issue()["deltas"] = {delta("missing.txt", "Never written.")};
    commit();
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[0].first.rfind("\nAn error occurred while committing: 'git add' failed", 0), 0u)
        << printed[0].first;
    EXPECT_NE(printed[0].first.find("missing.txt"), std::string::npos);
    EXPECT_EQ(printed[0].second, "red");
    EXPECT_EQ(printed[1], (std::pair<std::string, std::string>{not_committed, "yellow"}));
  }
  {
    SCOPED_TRACE("a change record without its explanation");
    printed.clear();
    test_support::write_file(project / "a.txt", "changed\n");
    // This delta has no explanation field, which ends in the unexpected-error path.
    issue()["deltas"] = {{{"filepath", "a.txt"}, {"deleted", false}}};
    title("Change a");
    test_support::LogCapture log({"zelpar.tarvenel"});
    commit();
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[0].first.rfind("\nAn unexpected error occurred during auto-commit: ", 0), 0u);
    EXPECT_EQ(printed[0].second, "red");
    EXPECT_EQ(printed[1], (std::pair<std::string, std::string>{not_committed, "yellow"}));
    EXPECT_TRUE(log.has(spdlog::level::err, "An unexpected error occurred during auto-commit."));
    // What was staged before the failure stays staged.
    EXPECT_EQ(git(project, {"diff", "--cached", "--name-only"}), "a.txt\n");
  }
  // Neither failure adds a commit.
  EXPECT_EQ(commit_count(), "1\n");
}

}  // namespace
}  // namespace pipeline_after_test
