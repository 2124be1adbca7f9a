// The goal-file command: the absolute-path test and the resolution inside the project root,
// then the command on the headless back end: its usage line, every kind of file it refuses,
// files with nothing to do, a run that marks the file found with ".md", Ctrl+R during a goal,
// and the slots of a later run kept when an earlier one ends.
#include "support.hpp"

#include "zelpar/command_handlers/nerrowin.hpp"
#include "zelpar/env.hpp"

#include <stdexcept>

namespace epic_runs_test {
namespace {

using test_support::LogCapture;
using test_support::Prints;
using zelpar::command_handlers::_is_absolute_path;
using zelpar::command_handlers::_resolve_goal_file;
using zelpar::command_handlers::nerrowin;

using Words = std::optional<std::vector<std::string>>;

// Builds one goal section as goal files hold it: the GOAL heading, a checkbox line that reads
// "[x]" when `complete` and "[ ]" otherwise, a blank line, the text, then two newlines so that
// blocks can be joined one after another. For example, goal_block("Add a page") gives "#
// ===GOAL===\n- [ ] **Complete**\n\nAdd a page\n\n".
std::string goal_block(const std::string& text, bool complete = false) {
  return std::string("# ===GOAL===\n- [") + (complete ? "x" : " ") + "] **Complete**\n\n" + text + "\n\n";
}

class Nerrowin : public EpicRunsTest {
 protected:
  void SetUp() override {
    EpicRunsTest::SetUp();
    // The resolution test expects paths under the canonical root, so root_ is project_ with every
    // link resolved; a temp directory reached through a link would otherwise not compare equal.
    root_ = fs::canonical(project_);
    // A directory outside the project that links and relative paths point into, so refusals can be
    // checked against files that really exist; TearDown removes it.
    outside_ = test_support::make_temp_dir("zelpar-epic-runs-outside");
  }
  void TearDown() override {
    // The error_code overload is used so that a failed removal cannot throw during teardown.
    std::error_code ec;
    fs::remove_all(outside_, ec);
    EpicRunsTest::TearDown();
  }
  // Starts the command as a named task without waiting for it, for tests that act while it runs.
  Task start_command(Words params) { return rt::start_task(nerrowin(std::move(params)), "nerrowin"); }
  // The command run to its end; its prints.
  Async<Prints> run_command(Words params) {
    // The tap is made before the task starts, so the command's first print is caught too.
    PrintTap tap;
    Task command = start_command(std::move(params));
    // The command must end by itself rather than be cancelled; a failed check is recorded, but the
    // prints are still returned for the caller to compare.
    EXPECT_TRUE(co_await finished(command));
    EXPECT_FALSE(command.cancelled());
    co_return tap.prints;
  }
  void expect_slots_empty() {
    // Whether the command refused its input or ran goals, neither workflow slot may still hold a
    // task once it has ended.
    EXPECT_FALSE(zelpar::get_workflow_state().current_hurnolt_task.valid());
    EXPECT_FALSE(zelpar::get_workflow_state().current_goals_iteration_task.valid());
  }
  // The project's zelpar folder; the case "goals.md" below resolves into it.
  fs::path data() const { return project_ / zelpar::ZELPAR_DIR; }

  fs::path root_, outside_;
};

TEST_F(Nerrowin, TheAbsolutePathTest) {
  // Absolute forms include a POSIX root, UNC prefixes written with either slash, and a drive
  // letter followed by a slash or a backslash.
  for (const char* text : {"/home/user/goals.md", "//server/share", "\\\\server\\share\\g.md", "\\/device",
                           "C:\\goals.md", "C:/goals.md", "z:/g"}) {
    EXPECT_TRUE(_is_absolute_path(text)) << text;
  }
  // Relative forms include a drive-relative "C:goals.md", a rooted path with no drive, a bare "C:"
  // and the empty string.
  for (const char* text : {"goals.md", "C:goals.md", "\\goals.md", "sub/goals.md", "..", "", "C:"}) {
    EXPECT_FALSE(_is_absolute_path(text)) << text;
  }
}

TEST_F(Nerrowin, ResolutionStaysInsideTheCanonicalProjectRoot) {
  // The layout: a subfolder, a folder link "out" that leads outside, and in the data folder the
  // links "away.md" (to a file outside) and "near" (to the subfolder inside).
  fs::create_directories(project_ / "sub");
  fs::create_directory_symlink(outside_, project_ / "out");
  fs::create_directories(data());
  fs::create_symlink(outside_ / "g.md", data() / "away.md");
  fs::create_symlink(project_ / "sub", data() / "near");
  struct Case {
    const char* text;
    // When `expected` is empty, the case must throw std::invalid_argument carrying exactly
    // `error`.
    fs::path expected;  // empty: refused
    const char* error = "";
  };
  // Links are followed before the containment check: "near" passes through a link and ends inside
  // at root_/sub, while "out/g.md" and "away.md" reach outside and are refused; "../g.md" and
  // "sub/../../g.md" leave the root by their dots alone.
  const Case cases[] = {
      {"goals.md", root_ / ".zelpar" / "goals.md"},
      {"sub/goals.md", root_ / "sub" / "goals.md"},
      {"sub\\goals.md", root_ / "sub\\goals.md"},  // a backslash is part of a POSIX name
      {"C:goals.md", root_ / ".zelpar" / "C:goals.md"},
      {"..", root_},
      {"./sub/../goals.md", root_ / "goals.md"},
      {"near", root_ / "sub"},  // a link that stays inside
      {"~/goals.md", root_ / "~" / "goals.md"},
      {"../g.md", {}, "the path must remain within the project root"},
      {"sub/../../g.md", {}, "the path must remain within the project root"},
      {"out/g.md", {}, "the path must remain within the project root"},
      {"away.md", {}, "the path must remain within the project root"},
      {"/home/user/goals.md", {}, "absolute paths are not permitted"},
      {"C:/goals.md", {}, "absolute paths are not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.expected.empty()) {
      try {
        // If the call returns, ADD_FAILURE records it; an exception of any other type escapes the
        // catch and fails the test.
        _resolve_goal_file(c.text);
        ADD_FAILURE() << "not refused";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else {
      // Both sides are normalized lexically, so the result does not depend on redundant "." or
      // ".." segments in the returned path.
      EXPECT_EQ(_resolve_goal_file(c.text).lexically_normal(), c.expected.lexically_normal());
    }
  }
}

TEST_F(Nerrowin, NoWordOrTwoWordsPrintTheUsageLine) {
  // The three calls are: no word list at all, an empty list, and two words. Each must print the
  // same red usage line.
  const std::vector<Words> calls = {Words{}, Words{std::vector<std::string>{}}, Words{{"a.md", "b.md"}}};
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    for (const Words& params : calls) {
      const Prints prints = co_await run_command(params);
      EXPECT_EQ(prints, (Prints{{"\nError: /hurnolt requires one filename or filepath. Usage: /hurnolt "
                                 "<filename-or-path>",
                                 "red"}}));
      // A refused call starts no goal run and hands the prompt back.
      expect_slots_empty();
      expect_prompt_back();
    }
  });
}

TEST_F(Nerrowin, FilesItCannotUseAndFilesWithNothingToDo) {
  const std::string open_goal = goal_block("Add a page");
  write_file(data() / "goals.txt.md", open_goal);  // a retry of "goals.txt" would find it
  // The files outside the project exist, so "../g.md" and "out/g.md" are refused for their place
  // and not because the files are missing.
  write_file(outside_ / "g.md", open_goal);
  write_file(project_.parent_path() / "g.md", open_goal);
  fs::create_directory_symlink(outside_, project_ / "out");
  // The checkbox "[ maybe ]" cannot be read, which gives "Invalid goal file".
  write_file(data() / "bad.md", "# ===GOAL===\n- [ maybe ] **Complete**\n\nAdd a page\n");
  // Files whose goals are all complete: one is reached by the bare word "done" and one by a path.
  // The yellow line quotes the word as typed, not the resolved file.
  write_file(data() / "done.md", goal_block("Add a page", true) + goal_block("Add a form", true));
  write_file(project_ / "sub" / "done.md", goal_block("Add a page", true));
  // An epic section with no GOAL heading, which gives "No goals found in the file".
  write_file(data() / "empty.md", "# ===EPIC===\n\nJust an epic\n");
  struct Case {
    const char* word;
    Prints prints;
  };
  // Refused paths, a file that cannot be found and a folder all give this same red line.
  const Prints unable = {{"\nUnable to load goals", "red"}};
  const Case cases[] = {
      {"goals.txt", unable},
      {"../g.md", unable},
      {"/home/user/goals.md", unable},
      {"C:/goals.md", unable},
      {"..", unable},  // the project root itself: a folder
      {"out/g.md", unable},
      {"bad", {{"\nInvalid goal file", "red"}}},
      {"done", {{"\nNo incomplete goals remain in 'done'.", "yellow"}}},
      {"sub/done.md", {{"\nNo incomplete goals remain in 'sub/done.md'.", "yellow"}}},
      {"empty", {{"\nNo goals found in the file", "yellow"}}},
  };
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.word);
      Words params = std::vector<std::string>{c.word};
      const Prints prints = co_await run_command(std::move(params));
      EXPECT_EQ(prints, c.prints);
      expect_slots_empty();
      expect_prompt_back();
    }
  });
  // No selection request was made, so no case ran a goal, and the file outside is left byte for
  // byte as written.
  EXPECT_EQ(requests_holding(kObrantis), 0);
  EXPECT_EQ(read_file(outside_ / "g.md"), open_goal);
}

TEST_F(Nerrowin, ABareNameIsFoundWithMdAndItsGoalsRunAndAreMarked) {
  sign_in_with_balance();
  script_quiet_goal();
  // CRLF line ends throughout: an epic section, a goal already complete (built by goal_block with
  // plain LF) and an open goal; only the open goal runs.
  const std::string file = "# ===EPIC===\r\n\r\nThe shop\r\n\r\n" + goal_block("Add a page", true) +
                           "# ===GOAL===\r\n- [ ] **Complete**\r\n\r\n" + quiet_goal("Add a form") + "\r\n";
  write_file(data() / "goals.md", file);
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    PrintTap tap;
    // "goals" has no extension; the command finds goals.md in the data folder.
    Task command = start_command(Words{{"goals"}});
    // The iteration slot filling shows that goals have started; the command slot must then hold
    // this very task.
    EXPECT_TRUE(co_await until([] { return zelpar::get_workflow_state().current_goals_iteration_task.valid(); }));
    EXPECT_TRUE(zelpar::get_workflow_state().current_hurnolt_task == command);
    // The whole goal run must end within 90 seconds.
    EXPECT_TRUE(co_await finished(command, 90));
    EXPECT_EQ(zelpar::get_workflow_state().goal_status, "success");
    EXPECT_TRUE(tap.mentions(kDone));
    EXPECT_FALSE(tap.mentions("Failed to complete goal"));
    expect_slots_empty();
    expect_prompt_back();
  });
  std::string marked = file;
  const std::string open = "# ===GOAL===\r\n- [ ] **Complete**\r\n";
  // The only change allowed is the open goal's checkbox line, rewritten as " - [X] **Complete**"
  // with a leading space and its CRLF kept; the completed block's "[x]" and every other byte stay
  // the same.
  marked.replace(marked.find(open), open.size(), "# ===GOAL===\r\n - [X] **Complete**\r\n");
  EXPECT_EQ(read_file(data() / "goals.md"), marked);
  // Looking the name up with ".md" added creates no file under the bare name.
  EXPECT_FALSE(fs::exists(data() / "goals"));
}

TEST_F(Nerrowin, CtrlRDuringAGoalEndsTheCommandQuietly) {
  sign_in_with_balance();
  // The held-back selection reply keeps the first goal running, so the Ctrl+R arrives in the
  // middle of a goal.
  script_slow_selection();
  write_file(data() / "goals.md", goal_block(quiet_goal("Add a page")) + goal_block(quiet_goal("Add a form")));
  // The capture is declared outside the coroutine so it can be read after drive returns. It is
  // started only after startup and covers the command's logger alone.
  std::optional<LogCapture> log;
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    log.emplace(std::vector<std::string>{"zelpar.command_handlers.nerrowin"});
    PrintTap tap;
    Task command = start_command(Words{{"goals.md"}});
    // Ctrl+R is pressed only once the selection request is in flight.
    EXPECT_TRUE(co_await wait_for_request(kObrantis));
    co_await pilot.press("ctrl+r");
    EXPECT_TRUE(co_await finished(command));
    EXPECT_FALSE(command.cancelled());
    EXPECT_FALSE(tap.mentions("An error occurred"));
    EXPECT_EQ(zelpar::get_workflow_state().goal_status, "cancelled");
    expect_slots_empty();
    expect_prompt_back();
  });
  EXPECT_TRUE(log->has(spdlog::level::debug, "Loaded goal iteration was cancelled by the user."));
  // Neither goal was marked, so the file is unchanged.
  EXPECT_EQ(read_file(data() / "goals.md"), goal_block(quiet_goal("Add a page")) + goal_block(quiet_goal("Add a form")));
}

TEST_F(Nerrowin, AnEarlierRunLeavesTheSlotsOfALaterOneAlone) {
  sign_in_with_balance();
  script_slow_selection();
  write_file(data() / "goals.md", goal_block(quiet_goal("Add a page")));
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    auto& workflow = zelpar::get_workflow_state();
    Task command = start_command(Words{{"goals"}});
    EXPECT_TRUE(co_await wait_for_request(kObrantis));
    Task iteration = workflow.current_goals_iteration_task;
    EXPECT_TRUE(iteration.valid());
    // A later run has taken both slots over.
    Task later = rt::start_task(rt::sleep(30), "later");
    Task later_iteration = rt::start_task(rt::sleep(30), "later iteration");
    workflow.current_hurnolt_task = later;
    workflow.current_goals_iteration_task = later_iteration;
    // Cancelling only the command's own iteration makes it end while the slots no longer hold its
    // tasks, so it must leave them as they are.
    iteration.cancel();
    EXPECT_TRUE(co_await finished(command));
    EXPECT_TRUE(workflow.current_hurnolt_task == later);
    EXPECT_TRUE(workflow.current_goals_iteration_task == later_iteration);
    // Cancelled so that neither task outlives the test.
    later.cancel();
    later_iteration.cancel();
  });
}

}  // namespace
}  // namespace epic_runs_test
