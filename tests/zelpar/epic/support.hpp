// Test support for the epic steps and the launch-goal tool: the planning stages' session
// against the operator stand-in (planning/support.hpp), the application on the headless back
// end with every print also recorded as (text, style), golden prompt files of this folder,
// and the goal-file loader reading written epic goal files back.
#pragma once

#include "platform/tui/text_area.hpp"
#include "platform/unicode/unicode.hpp"
#include "support/files.hpp"
#include "support/zelpar_app.hpp"
#include "zelpar/hurnolt.hpp"
#include "zelpar/planning/app_support.hpp"
#include "zelpar/planning/support.hpp"
#include "zelpar/quimbrel.hpp"

#include <chrono>

namespace epic_test {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace tui = platform::tui;
using platform::Async;
using zelpar::Json;

// Compares `actual` with golden/<name>. With ZELPAR_UPDATE_GOLDEN set the file is written.
inline void expect_golden(const std::string& name, const std::string& actual) {
  test_support::expect_golden_file(fs::path(ZELPAR_SOURCE_DIR) / "tests/zelpar/epic/golden", name, actual);
}

// ---- the epic goal file as its loader reads it -----------------------------------------------

// The goal set the goal-file loader makes of `text`, written to a temporary file.
inline Json load_epic_file(const std::string& text) {
  test_support::TempDir dir("zelpar-epic-load");
  test_support::write_file(dir.path() / "goals.md", text);
  return zelpar::hurnolt(dir.path() / "goals.md");
}

// ---- the application ---------------------------------------------------------------------------

// The planning session with the application on the headless back end: a temporary HOME, a
// project with an index, and every print recorded in `printed` as well as shown.
class EpicAppTest : public planning_test::StageAppTest {
 protected:
  EpicAppTest() : StageAppTest("zelpar-epic-home") {}

  void SetUp() override {
    StageAppTest::SetUp();
    // Real files: the application's start-up scan replaces the file list.
    test_support::write_file(project / "README.md", "# Project\n");
    test_support::write_file(project / "src" / "app.py", "print('app')\n");
    index({{"README.md", "Project overview"}, {"src/app.py", "Application entry point"}},
          {{"src/", "The application code"}});
    make_app();
    // Record what the application prints (the plain prints), and still show it.
    zelpar::ConsoleHooks record;
    record.print = [this](std::string_view text, std::string_view style) {
      printed.emplace_back(std::string(text), std::string(style));
    };
    tee_prints(std::move(record));
  }

  // Submits `text` at the pending text prompt (Ctrl+S).
  Async<void> submit(tui::Pilot& pilot, const std::string& text) {
    app().input->set_text(text);
    co_await pilot.press("ctrl+s");
  }
};

}  // namespace epic_test
