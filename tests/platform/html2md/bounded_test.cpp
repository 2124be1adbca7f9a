// The conversion in a child process: ordinary pages come out as convert() gives them, pages the
// parser would take minutes on are stopped within their budget, cancelling kills the child at
// once, conversions hold no worker thread, and the child kept warm between conversions is
// replaced when it was stopped and ended when idle.
#include "platform/html2md/bounded.hpp"

#include "support/async.hpp"
#include "support/documentation_page.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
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

using Page = std::shared_ptr<const std::string>;

Page page_of(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// The parser's time grows with the square of these (unclosed formatting elements): unbounded,
// the first takes about two minutes, the second about one.
const Page& unclosed_bold() {
  static const Page page = page_of(repeat("<b>t", 600'000));
  return page;
}
const Page& formatting_then_paragraphs() {
  static const Page page =
      page_of(repeat("<b><i><u><s><font>", 100'000) + repeat("<p>", 100'000));
  return page;
}

// True once this process has no child left (a killed one is reaped by a thread of its own),
// waiting up to 2 s.
bool no_children_left() {
  for (int i = 0; i < 200 && !test_support::child_pids().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return test_support::child_pids().empty();
}

// Polls until this process has `count` children.
Async<bool> children_started(std::size_t count) {
  for (int i = 0; i < 500; ++i) {
    if (test_support::child_pids().size() >= count) co_return true;
    co_await rt::sleep(0.01);
  }
  co_return false;
}

// Polls until the child `pid` has used 20 ms more CPU time than when this was called.
Async<bool> converting(int pid) {
  auto cpu = [pid] {
    std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
    double nanos = 0;
    sched >> nanos;
    return nanos;
  };
  const double before = cpu();
  for (int i = 0; i < 500; ++i) {
    if (cpu() > before + 20e6) co_return true;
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
  // One child converts them all, one after another, in the memory of the one before.
  for (const std::string& page : pages) {
    EXPECT_EQ(rt::run(convert_bounded(page_of(page))), convert(page)) << page.substr(0, 60);
  }
  EXPECT_EQ(test_support::child_pids().size(), 1u);
  end_warm_worker();
  EXPECT_TRUE(no_children_left());
}

TEST(BoundedConversion, KeepsOneChildWarmUntilIdle) {
  const Page page = page_of(test_support::documentation_page(200'000));
  EXPECT_EQ(rt::run(convert_bounded(page)), convert(*page));
  const std::set<int> warm = test_support::child_pids();
  ASSERT_EQ(warm.size(), 1u);
  EXPECT_EQ(rt::run(convert_bounded(page)), convert(*page));
  EXPECT_EQ(test_support::child_pids(), warm);
  // Two at once: the kept child and a new one; one of them is kept afterwards.
  rt::run([&]() -> Async<void> {
    std::vector<Async<std::string>> calls;
    calls.push_back(convert_bounded(page));
    calls.push_back(convert_bounded(page_of(test_support::documentation_page(1000))));
    auto results = co_await rt::gather(std::move(calls));
    EXPECT_EQ(results[0].value.value_or("failed"), convert(*page));
    EXPECT_EQ(results[1].value.value_or("failed"), convert(test_support::documentation_page(1000)));
  }());
  for (int i = 0; i < 200 && test_support::child_pids().size() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(test_support::child_pids().size(), 1u);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000 && !test_support::child_pids().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(test_support::child_pids().empty());
  EXPECT_GT(seconds_since(t0), IDLE_SECONDS - 1.0);
}

TEST(BoundedConversion, AWarmChildStoppedOrCancelledIsReplaced) {
  const Page page = page_of(test_support::documentation_page(100'000));
  EXPECT_EQ(rt::run(convert_bounded(page)), convert(*page));
  std::set<int> warm = test_support::child_pids();
  ASSERT_EQ(warm.size(), 1u);
  const std::string stopped = rt::run(outcome(convert_bounded(formatting_then_paragraphs())));
  EXPECT_TRUE(stopped.find("used up its") != std::string::npos ||
              stopped.find("stopped after") != std::string::npos)
      << stopped;
  EXPECT_TRUE(test_support::process_gone(*warm.begin()));
  EXPECT_EQ(rt::run(convert_bounded(page)), convert(*page));
  warm = test_support::child_pids();
  ASSERT_EQ(warm.size(), 1u);
  rt::run([&]() -> Async<void> {
    rt::Task task = rt::start_task(outcome(convert_bounded(unclosed_bold())), "convert");
    EXPECT_TRUE(co_await converting(*warm.begin()));
    const auto t0 = std::chrono::steady_clock::now();
    task.cancel();
    co_await task.wait_shielded();
    EXPECT_EQ(task.result_as<std::string>(), "cancelled");
    EXPECT_TRUE(test_support::process_gone(*warm.begin()));
    EXPECT_LT(seconds_since(t0), 0.5);
  }());
  EXPECT_EQ(rt::run(convert_bounded(page)), convert(*page));
  EXPECT_NE(test_support::child_pids(), warm);
  end_warm_worker();
  EXPECT_TRUE(no_children_left());
}

TEST(BoundedConversion, StopsPagesTheParserTakesMinutesOn) {
  for (const Page& page : {unclosed_bold(), formatting_then_paragraphs()}) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string result = rt::run(outcome(convert_bounded(page)));
    // On a busy machine the clock may stop it before its CPU time is used up.
    EXPECT_TRUE(result.find("used up its") != std::string::npos ||
                result.find("stopped after") != std::string::npos)
        << result;
    EXPECT_LT(seconds_since(t0), cpu_budget(page->size()) * WALL_FACTOR + 1.0);
  }
  EXPECT_TRUE(no_children_left());
}

TEST(BoundedConversion, CancellingKillsTheChild) {
  rt::run([]() -> Async<void> {
    rt::Task task = rt::start_task(outcome(convert_bounded(unclosed_bold())), "convert");
    EXPECT_TRUE(co_await children_started(1));
    const std::set<int> children = test_support::child_pids();
    const auto t0 = std::chrono::steady_clock::now();
    task.cancel();
    co_await task.wait_shielded();
    EXPECT_LT(seconds_since(t0), 0.5);
    EXPECT_EQ(task.result_as<std::string>(), "cancelled");
    for (int pid : children) EXPECT_TRUE(test_support::process_gone(pid)) << pid;
    // Killed, not left to use up its CPU time (3.1 s).
    EXPECT_LT(seconds_since(t0), 0.5);
  }());
}

TEST(BoundedConversion, ACallerCancelledBeforeTheForkLeavesNoChild) {
  constexpr int POOL = 4;
  rt::run([]() -> Async<void> {
    // Every worker busy, so the fork waits in the pool's queue.
    std::atomic<int> busy{0};
    std::atomic<bool> go{false};
    auto block = [&busy, &go] {
      ++busy;
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::vector<rt::Task> blockers;
    for (int i = 0; i < POOL; ++i) blockers.push_back(rt::start_task(rt::to_thread(block), "busy"));
    while (busy < POOL) co_await rt::sleep(0.001);
    rt::Task task = rt::start_task(outcome(convert_bounded(unclosed_bold())), "convert");
    co_await rt::yield();  // the task's first step queues the fork
    task.cancel();
    co_await task.wait_shielded();
    EXPECT_EQ(task.result_as<std::string>(), "cancelled");
    go = true;
    for (rt::Task& blocker : blockers) co_await blocker.wait_shielded();
    // Once every worker can be had at once, the queued fork has run: its child must be gone.
    std::latch all_free(POOL);
    auto meet = [&all_free] { all_free.arrive_and_wait(); };
    std::vector<rt::Task> meetings;
    for (int i = 0; i < POOL; ++i) meetings.push_back(rt::start_task(rt::to_thread(meet), "meet"));
    for (rt::Task& meeting : meetings) co_await meeting.wait_shielded();
    EXPECT_TRUE(no_children_left());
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
    // A worker held by a conversion would be free only after its budget (3.1 s of CPU time).
    EXPECT_LT(seconds_since(t0), 1.0);
    for (rt::Task& task : tasks) task.cancel();
    for (rt::Task& task : tasks) co_await task.wait_shielded();
  }());
}

}  // namespace
