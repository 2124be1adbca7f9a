// The conversion in a child process: ordinary pages come out as convert() gives them, pages the
// parser would take minutes on are stopped within their budget, cancelling kills the child at
// once, and conversions hold no worker thread.
#include "platform/html2md/bounded.hpp"

#include "support/async.hpp"
#include "support/documentation_page.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using platform::Async;
using namespace platform::html2md;
using test_support::outcome;
using test_support::seconds_since;

std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// The parser's time grows with the square of these (unclosed formatting elements): unbounded,
// the first takes about two minutes, the second about one.
const std::string& unclosed_bold() {
  static const std::string page = repeat("<b>t", 600'000);
  return page;
}
const std::string& formatting_then_paragraphs() {
  static const std::string page =
      repeat("<b><i><u><s><font>", 100'000) + repeat("<p>", 100'000);
  return page;
}

// Polls until this process has `count` children.
Async<bool> children_started(std::size_t count) {
  for (int i = 0; i < 500; ++i) {
    if (test_support::child_pids().size() >= count) co_return true;
    co_await rt::sleep(0.01);
  }
  co_return false;
}

TEST(BoundedConversion, GivesWhatConvertGives) {
  std::vector<std::string> pages = {"", "plain", "<p>a<b>b</p>", "\xff\xfe bad bytes",
                                    test_support::documentation_page(5 * 1024 * 1024)};
  for (const auto& entry :
       fs::directory_iterator(fs::path(ZELPAR_SOURCE_DIR) / "tests/platform/html2md/golden")) {
    if (entry.path().extension() == ".html") pages.push_back(test_support::read_file(entry.path()));
  }
  for (const std::string& page : pages) {
    EXPECT_EQ(rt::run(convert_bounded(page)), convert(page)) << page.substr(0, 60);
  }
  EXPECT_TRUE(test_support::child_pids().empty());
}

TEST(BoundedConversion, StopsPagesTheParserTakesMinutesOn) {
  for (const std::string* page : {&unclosed_bold(), &formatting_then_paragraphs()}) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string result = rt::run(outcome(convert_bounded(*page)));
    // On a busy machine the clock may stop it before its CPU time is used up.
    EXPECT_TRUE(result.find("used up its") != std::string::npos ||
                result.find("stopped after") != std::string::npos)
        << result;
    EXPECT_LT(seconds_since(t0), cpu_budget(page->size()) * WALL_FACTOR + 1.0);
  }
  EXPECT_TRUE(test_support::child_pids().empty());
}

TEST(BoundedConversion, CancellingKillsTheChild) {
  rt::run([]() -> Async<void> {
    rt::Task task = rt::start_task(outcome(convert_bounded(unclosed_bold())), "convert");
    EXPECT_TRUE(co_await children_started(1));
    co_await rt::yield();  // the task's first step: it waits for the child's output now
    const std::set<int> children = test_support::child_pids();
    const auto t0 = std::chrono::steady_clock::now();
    task.cancel();
    co_await task.wait_shielded();
    EXPECT_LT(seconds_since(t0), 0.5);
    EXPECT_EQ(task.result_as<std::string>(), "cancelled");
    for (int pid : children) EXPECT_TRUE(test_support::process_gone(pid)) << pid;
  }());
}

TEST(BoundedConversion, HoldsNoWorkerThread) {
  rt::run([]() -> Async<void> {
    // More hostile conversions than the pool has threads, as a few fetches of one page make.
    std::vector<rt::Task> tasks;
    for (int i = 0; i < 5; ++i) {
      tasks.push_back(rt::start_task(outcome(convert_bounded(unclosed_bold())), "convert"));
    }
    EXPECT_TRUE(co_await children_started(tasks.size()));
    const auto t0 = std::chrono::steady_clock::now();
    auto job = [] { return 1; };
    EXPECT_EQ(co_await rt::to_thread(job), 1);
    EXPECT_LT(seconds_since(t0), 0.5);
    for (rt::Task& task : tasks) task.cancel();
    for (rt::Task& task : tasks) co_await task.wait_shielded();
  }());
}

}  // namespace
