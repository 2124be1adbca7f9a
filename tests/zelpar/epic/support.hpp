// Test support for the epic steps and the launch-goal tool: the planning stages' session
// against the operator stand-in (planning/support.hpp), the application on the headless back
// end with every print also recorded as (text, style), golden prompt files of this folder,
// and a reader of epic goal files by the loader's line patterns and section rules.
#pragma once

#include "platform/regex/regex.hpp"
#include "platform/tui/text_area.hpp"
#include "platform/unicode/unicode.hpp"
#include "support/zelpar_app.hpp"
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

struct LoadedGoal {
  std::string text;
  bool complete = false;
  int source_ordinal = 0;
  bool operator==(const LoadedGoal&) const = default;
};
struct LoadedEpic {
  std::optional<std::string> epic_text;
  std::vector<LoadedGoal> goals;
};

// The file's lines split as the loader splits them, its markers, sections, status lines and
// texts. Throws std::runtime_error for a status line with an invalid mark.
inline LoadedEpic load_epic_file(const std::string& text) {
  namespace re = platform::regex;
  namespace uni = platform::unicode;
  static const re::Regex marker(R"(^\s*(?:#\s*)?=+\s*(GOAL|EPIC)\s*=+\s*$)", re::IGNORECASE);
  static const re::Regex metadata(R"(^\s*-\s*\[\s*([^]]*)\s*\]\s+\*\*complete\*\*\s*$)",
                                  re::IGNORECASE);
  std::vector<std::string> lines;
  for (auto l : uni::splitlines(text)) lines.emplace_back(l);
  std::vector<std::pair<std::size_t, std::string>> markers;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (auto m = marker.fullmatch(lines[i])) markers.emplace_back(i, uni::ascii_lower(m->group(1)));
  auto blank = [](const std::string& l) { return uni::strip(l).empty(); };
  auto text_of = [&](std::size_t from, std::size_t to) {
    while (from < to && blank(lines[from])) ++from;
    while (to > from && blank(lines[to - 1])) --to;
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += (i > from ? "\n" : "") + lines[i];
    return out;
  };
  LoadedEpic out;
  int ordinal = 0;
  for (std::size_t k = 0; k < markers.size(); ++k) {
    if (markers[k].second != "goal") continue;
    std::size_t from = markers[k].first + 1;
    const std::size_t to = k + 1 < markers.size() ? markers[k + 1].first : lines.size();
    std::size_t first = from;
    while (first < to && blank(lines[first])) ++first;
    bool complete = false;
    if (first < to) {
      if (auto m = metadata.fullmatch(lines[first])) {
        const std::string mark = uni::ascii_lower(uni::strip(m->group(1)));
        if (mark == "x") complete = true;
        else if (!mark.empty()) throw std::runtime_error("invalid completion value: " + mark);
        lines[first] = "";  // not part of the text
      }
    }
    std::string goal = text_of(from, to);
    if (!uni::strip(goal).empty()) out.goals.push_back({goal, complete, ordinal});
    ++ordinal;
  }
  for (std::size_t k = markers.size(); k-- > 0;) {
    if (markers[k].second != "epic") continue;
    std::size_t to = lines.size();
    for (std::size_t j = k + 1; j < markers.size(); ++j)
      if (markers[j].second == "goal") {
        to = markers[j].first;
        break;
      }
    std::string epic = text_of(markers[k].first + 1, to);
    if (!epic.empty()) out.epic_text = epic;
    break;
  }
  return out;
}

// ---- the application ---------------------------------------------------------------------------

// The planning session with the application on the headless back end: a temporary HOME, a
// project with an index, and every print recorded in `printed` as well as shown.
class EpicAppTest : public planning_test::StageTest, public test_support::AppHarness {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    home_ = test_support::make_temp_dir("zelpar-epic-home");
    ::setenv("HOME", home_.c_str(), 1);
    StageTest::SetUp();
    // Real files: the application's start-up scan replaces the file list.
    test_support::write_file(project / "README.md", "# Project\n");
    test_support::write_file(project / "src" / "app.py", "print('app')\n");
    index({{"README.md", "Project overview"}, {"src/app.py", "Application entry point"}},
          {{"src/", "The application code"}});
    make_app();
    // Record what the application prints, and still show it.
    zelpar::ConsoleHooks app_hooks = zelpar::set_console_hooks({});
    zelpar::ConsoleHooks tee = app_hooks;
    tee.print = [this, show = app_hooks.print](std::string_view text, std::string_view style) {
      printed.emplace_back(std::string(text), std::string(style));
      if (show) show(text, style);
    };
    zelpar::set_console_hooks(std::move(tee));
  }

  void TearDown() override {
    app_.reset();
    StageTest::TearDown();
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Submits `text` at the pending text prompt (Ctrl+S).
  Async<void> submit(tui::Pilot& pilot, const std::string& text) {
    app().input->set_text(text);
    co_await pilot.press("ctrl+s");
  }
  // The prints from index `from` on.
  test_support::Prints printed_since(std::size_t from) const {
    return test_support::Prints(printed.begin() + static_cast<std::ptrdiff_t>(from), printed.end());
  }

  fs::path home_;
  std::optional<std::string> old_home_;
};

}  // namespace epic_test
