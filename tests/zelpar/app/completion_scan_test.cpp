// "@" completion at the goal prompt over the list the start-up scan stored.
#include "zelpar/app/support.hpp"

#include "zelpar/sculbarn.hpp"

#include <set>

namespace zelpar::app_testing {
namespace {

TEST_F(AppTest, AtCompletionCyclesThroughTheScannedFilesAndLeavesIgnoredAndOutsidePathsOut) {
  test_support::TempDir outside("zelpar-app-outside");
  test_support::write_file(outside.path() / "secret_src.py", "s");
  test_support::write_file(project_ / ".gitignore", "build/\n");
  test_support::write_file(project_ / "src" / "main.py", "m");
  test_support::write_file(project_ / "src" / "util.py", "u");
  test_support::write_file(project_ / "build" / "src_gen.py", "b");
  fs::create_symlink(outside.path(), project_ / "linked_src");
  std::vector<std::string> offered;
  drive([&](tui::Pilot& pilot) -> Async<void> {
    // The start-up scan runs in a worker thread: wait for the list it stores.
    for (int i = 0; i < 1000; ++i) {
      auto files = get_project_state().project_files.get();
      if (files && !files->empty()) break;
      co_await rt::sleep(0.01);
    }
    get_workflow_state().input_mode = InputMode::WAITING_FOR_GOAL;
    co_await settle(pilot);
    co_await pilot.type("look at @src");
    auto& editor = app().query_one<Sculbarn>("#input");
    for (int i = 0; i < 4; ++i) {
      co_await pilot.press("tab");
      offered.push_back(editor.text());
    }
  });
  const std::string lead = "look at @";
  ASSERT_EQ(offered.size(), 4u);
  // Files first, then folders, then round again.
  EXPECT_EQ(offered[0], lead + "src/main.py");
  EXPECT_EQ(offered[1], lead + "src/util.py");
  EXPECT_EQ(offered[2], lead + "src/");
  EXPECT_EQ(offered[3], lead + "src/main.py");
}

}  // namespace
}  // namespace zelpar::app_testing
