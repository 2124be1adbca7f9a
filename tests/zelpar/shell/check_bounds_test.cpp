// The check is bounded (time and pattern matches per line) and runs off the event loop: a line
// that would take minutes of globbing answers "blocked" in time while the loop keeps running.
#include "zelpar/ai/tools/cindrave.hpp"

#include "platform/runtime/runtime.hpp"
#include "support/async.hpp"
#include "support/files.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

using namespace zelpar;
namespace fs = std::filesystem;

namespace {

const std::string TOO_LONG = "BLOCKED: Checking the command took longer than 2 seconds.";

std::string repeated(const std::string& word, int times) {
  std::string line = "ls";
  for (int i = 0; i < times; ++i) line += " " + word;
  return line;
}

platform::Async<void> tick(int* ticks) {
  for (;;) {
    co_await platform::runtime::sleep(0.01);
    ++*ticks;
  }
}

// The check as the shell tools await it, with a 10 ms timer on the loop meanwhile.
platform::Async<void> check_while_ticking(std::string line, ai::tools::BlockAnswer* answer,
                                          double* elapsed, int* ticks) {
  platform::runtime::Task ticker = platform::runtime::start_task(tick(ticks));
  const auto t0 = std::chrono::steady_clock::now();
  *answer = co_await ai::tools::check_shell_command(std::move(line), Json::object());
  *elapsed = test_support::seconds_since(t0);
  ticker.cancel();
  co_await test_support::outcome(ticker.wait());
}

class CheckBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    old_root_ = get_project_state().project_root;
    get_project_state().project_root = root();
  }
  void TearDown() override {
    get_project_state().project_root = old_root_;
    ai::tools::_set_shell_check_limits_for_tests(0, 0);
  }
  fs::path root() const { return project_.path(); }

  // `folders` folders of `files` empty files each.
  void plant(const std::string& prefix, int folders, int files) const {
    for (int d = 0; d < folders; ++d) {
      const fs::path dir = root() / (prefix + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < files; ++f) std::ofstream(dir / ("f" + std::to_string(f)));
    }
  }

  test_support::TempDir project_{"zelpar-bounds"};
  fs::path old_root_;
};

}  // namespace

// The costliest lines under the length limit that we know of: segments of glob words that each
// read a large folder and match nothing, and one pattern search that costs the square of its
// segment's length.
TEST_F(CheckBounds, ALineOfEndlessGlobbingAnswersInTimeWhileTheLoopRuns) {
  plant("d", 40, 50);
  plant("big", 1, 20000);
  std::string segments;
  while (segments.size() + 40 < ai::tools::SHELL_CHECK_BYTES)
    segments += "ls big0/*.none big0/*.none big0/*.none;";
  std::string targets = "cmake --build x";
  while (targets.size() + 20 < ai::tools::SHELL_CHECK_BYTES) targets += " --target";
  struct Probe {
    std::string line, answer;
  } probes[] = {
      // Each "*/*" matches every folder and file: the match bound ends it.
      {repeated("*/*", 2000), "BLOCKED: The command's patterns match more than 10000 paths."},
      // Only the clock ends these.
      {repeated("big0/*.none", 5000), TOO_LONG},
      {segments, TOO_LONG},
      {targets, "BLOCKED: Matching the command against the allowed patterns costs too much."},
  };
  for (const Probe& p : probes) {
    ASSERT_LE(p.line.size(), ai::tools::SHELL_CHECK_BYTES);
    int ticks = 0;
    double elapsed = 0;
    ai::tools::BlockAnswer answer;
    platform::runtime::run(check_while_ticking(p.line, &answer, &elapsed, &ticks));
    EXPECT_EQ(answer, ai::tools::BlockAnswer(true, p.answer));
    // The bound is 2 s from the start of the check; what is left is the worker's start and a
    // loaded machine.
    EXPECT_LT(elapsed, 2.5);
    // A 10 ms timer on the loop kept firing: at least a quarter of its ticks under load.
    EXPECT_GE(ticks, static_cast<int>(elapsed * 100 / 4)) << "elapsed " << elapsed << " s";
  }
}

TEST_F(CheckBounds, ALineOverTheLengthLimitIsRefusedAtOnce) {
  const auto check = [&](const std::string& line) {
    return ai::tools::is_command_blocked(line, Json::object(), root());
  };
  const std::string at_limit = "ls" + std::string(ai::tools::SHELL_CHECK_BYTES - 4, ' ') + "-a";
  ASSERT_EQ(at_limit.size(), ai::tools::SHELL_CHECK_BYTES);
  EXPECT_EQ(check(at_limit), ai::tools::BlockAnswer(false, std::nullopt));
  // Blanks around the line do not count: the shell tools run it stripped.
  EXPECT_EQ(check("  " + at_limit + "\n"), ai::tools::BlockAnswer(false, std::nullopt));
  const ai::tools::BlockAnswer too_long(true, "BLOCKED: The command is longer than 65536 bytes.");
  EXPECT_EQ(check(at_limit + "x"), too_long);
  std::string huge = "ls";
  while (huge.size() < 2'000'000) huge += " big0/*.none";
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(check(huge), too_long);
  EXPECT_LT(test_support::seconds_since(t0), 0.5);
}

TEST_F(CheckBounds, EachBoundHasItsOwnText) {
  plant("d", 3, 4);
  const auto check = [&](const std::string& line) {
    return ai::tools::is_command_blocked(line, Json::object(), root());
  };
  ai::tools::_set_shell_check_limits_for_tests(0, 15);
  EXPECT_EQ(check("ls */*"), ai::tools::BlockAnswer(false, std::nullopt));  // 3 folders, 12 files
  EXPECT_EQ(check("ls */* d0/*"),
            ai::tools::BlockAnswer(true, "BLOCKED: The command's patterns match more than 15 paths."));
  // The clock is read inside the walk of one pattern, not only between words.
  plant("big", 1, 20000);
  // Reading 20,000 names takes a millisecond or more; the word's walk starts well inside the bound.
  ai::tools::_set_shell_check_limits_for_tests(0.0002, 0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(check("ls big0/*.none"),
            ai::tools::BlockAnswer(true, "BLOCKED: Checking the command took longer than 0.0002 seconds."));
  EXPECT_LT(test_support::seconds_since(t0), 0.5);
  ai::tools::_set_shell_check_limits_for_tests(0, 0);
  EXPECT_EQ(check("ls big0/*.none d*/*"), ai::tools::BlockAnswer(false, std::nullopt));
  // Words added after the configured test command count once, as any other line's.
  ai::tools::_set_shell_check_limits_for_tests(0, 15);
  const Json pytest = {{"testing", {{"command", "pytest"}}}};
  EXPECT_EQ(ai::tools::is_command_blocked("pytest d0/* d1/*", pytest, root()),
            ai::tools::BlockAnswer(false, std::nullopt));  // 8 paths
}
