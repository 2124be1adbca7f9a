// "/epic" and "/hurnolt" end to end: the real binary in tmux against the stand-in program. An
// epic is decomposed into two goals, accepted, given no directives, and worked through at the
// developer's Y; the epic file in ".zelpar" then marks both goals complete, and "/hurnolt" with
// that file's name finds nothing left to do.
#include "e2e/goal/support.hpp"

namespace goal_e2e {
namespace {

const char* const kFarlusk = "==ZEL==DECOMPOSE_EPIC_TO_GOALS==PAR==";

Json rule(Json record, const char* marker, int count = 20) {
  return matching(openai_marquelin(std::move(record)), marker, count);
}

int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class EpicE2E : public GoalE2E {
 protected:
  // Waits until the pane holds `needle` at least `times` times.
  bool wait_for_count(const std::string& needle, int times, double seconds = 90) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (occurrences(tmux_->joined_screen(), needle) < times) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // The epic goal file written into ".zelpar".
  std::optional<fs::path> epic_file() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(project_ / ".zelpar", ec))
      if (entry.path().extension() == ".md" && read_file(entry.path()).find("===GOAL===") != std::string::npos)
        return entry.path();
    return std::nullopt;
  }
};

TEST_F(EpicE2E, AnEpicsGoalsRunAndAreMarkedThenNothingRemains) {
  git_project({{".zelparrc", "{}\n"}, {"src/app.py", "print('hi')\n"}});
  const Json goals = Json::array({{{"short_desc", "Page"}, {"text", "Add a page."}, {"dev_time", 1}},
                                  {{"short_desc", "Form"}, {"text", "Add a form."}, {"dev_time", 2}}});
  const std::vector<Json> replies = {
      rule({{"files", {"src/app.py"}}}, kObrantis),
      rule({{"slug", "the-shop"}, {"goals", goals}}, kFarlusk, 1),
      rule({{"questions", Json::array()}}, kTembrosk),
      rule({{"text", "1. Change the app."},
            {"dev_time", 2},
            {"modify_files", {"src/app.py"}},
            {"context_files", Json::array()},
            {"abrunks", Json::array()}},
           kDolvrim),
      rule({{"tasks", Json::array()}}, kNistrel),
      rule({{"deltas", Json::array()}}, kPendrall)};
  test_support::E2EOptions o = with_script(replies);
  o.zelpar_args = "--no-index";
  o.width = 160;
  o.height = 200;  // every line of the run stays on screen
  start_signed_in(o);
  if (HasFatalFailure()) return;

  tmux_->text("/epic");
  tmux_->keys("Enter");
  ASSERT_TRUE(wait_for_text("Enter your epic here (Ctrl+S/Ctrl+Enter to submit)", 20)) << join(rows_);
  tmux_->text("Build the shop #no-clarify");
  ASSERT_TRUE(wait_for_text("Build the shop #no-clarify", 10)) << join(rows_);
  tmux_->keys("C-s");
  // The review: Y, then no directives for the goals.
  ASSERT_TRUE(wait_below("Do you accept the generated goals?", "Ctrl+R to reset.", 90)) << join(rows_);
  tmux_->keys("y");
  ASSERT_TRUE(wait_for_text("Enter goal directives (Ctrl+S/Ctrl+Enter to submit)", 20)) << join(rows_);
  tmux_->keys("C-s");
  ASSERT_TRUE(wait_below("Would you like to start working on the newly created goals?",
                         "(N) Return to command input", 30))
      << join(rows_);
  const std::optional<fs::path> file = epic_file();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(occurrences(read_file(*file), "- [ ] **Complete**"), 2) << read_file(*file);
  tmux_->keys("y");

  // Each goal asks for its proposal in turn.
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(wait_for_count("Do you accept the proposal?", i)) << tmux_->joined_screen();
    ASSERT_TRUE(wait_for_text("to make your choice", 10)) << join(rows_);  // the choice's keys are live
    tmux_->keys("y");
    ASSERT_TRUE(wait_for_count("Task completed! Zel on!", i)) << tmux_->joined_screen();
  }
  ASSERT_TRUE(wait_for_prompt(30)) << join(rows_);
  const std::string marked = read_file(*file);
  EXPECT_EQ(occurrences(marked, "# ===GOAL===\n - [X] **Complete**\n"), 2) << marked;
  EXPECT_EQ(occurrences(marked, "- [ ]"), 0) << marked;

  const std::string name = file->stem().string();
  tmux_->text("/hurnolt " + name);
  tmux_->keys("Enter");
  ASSERT_TRUE(wait_for_text("No incomplete goals remain in '" + name + "'.", 20)) << join(rows_);
  ASSERT_TRUE(wait_for_prompt(20)) << join(rows_);
  EXPECT_EQ(read_file(*file), marked);
  quit();
  EXPECT_EQ(exit_status(), 0);
}

}  // namespace
}  // namespace goal_e2e
