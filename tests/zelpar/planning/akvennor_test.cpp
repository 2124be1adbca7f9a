// The developer-time tool through its tool-table entry, run by the tool-call layer on the
// event loop: the number grammar, the answers and the boost rule.
#include "zelpar/ai/tools/akvennor.hpp"

#include "zelpar/ai/mordisk.hpp"
#include "zelpar/ai/tools/tools.hpp"
#include "zelpar/state.hpp"

#include "support/zelpar_logs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace rt = platform::runtime;
using platform::Async;
using zelpar::Json;
namespace tools = zelpar::ai::tools;

// The reply to any argument the tool accepts as a number.
const std::string kAck = "Received updated developer time estimate";
// The reply to anything else; such a call sets no boost.
const std::string kUsage =
    "ERROR: dev_time must be a number (e.g., 3 or 3.5). Call as: akvennor(dev_time=<hours>)";

class Akvennor : public ::testing::Test {
 protected:
  // State is reset around each test, so a boost flag set by one test cannot leak into the next.
  void SetUp() override { zelpar::reset_state(); }
  void TearDown() override { zelpar::reset_state(); }

  // One model call of the tool as the tool-call layer runs it; `ran_on` gets the thread the
  // issue record was written from.
  static Json call(Json args) {
    // rt::run drives the coroutine to its end on the event loop: a tool-call session is started,
    // the table's entry is wrapped as a ToolFunc named "akvennor", and mordisk runs it with the
    // arguments and returns the tool's Json answer.
    return rt::run([&]() -> Async<Json> {
      zelpar::ai::start_tool_call_session();
      zelpar::ai::ToolFunc tool{"akvennor", tools::TOOL_MAPPING.at("akvennor")};
      auto run = zelpar::ai::mordisk(std::move(tool), std::move(args));
      co_return co_await std::move(run);
    }());
  }
};

TEST_F(Akvennor, TheTableEntryRunsOnTheLoop) {
  // A worker-thread tool would write the lock-free issue record from another thread.
  EXPECT_TRUE(tools::TOOL_MAPPING.at("akvennor").is_async());
}

TEST_F(Akvennor, ParsesItsNumberGrammarAndSetsTheBoostAboveSixteenHours) {
  struct Case {
    Json args;
    std::string answer;
    bool boost;
  };
  // Values over 16 hours set the boost and 16 itself does not; "NaN" sets it because it is not at
  // most 16, while "-Infinity" does not. Strings are trimmed and may use a leading or trailing
  // dot, a sign, an exponent and single underscores between digits, but not units, ranges,
  // fractions, hex or doubled underscores; null, arrays, objects and a missing key also get the
  // usage reply.
  const std::vector<Case> cases = {
      {{{"dev_time", 3}}, kAck, false},
      {{{"dev_time", "3.5"}}, kAck, false},
      {{{"dev_time", 16}}, kAck, false},
      {{{"dev_time", 16.5}}, kAck, true},
      {{{"dev_time", 40}}, kAck, true},
      {{{"dev_time", "  40 \n"}}, kAck, true},
      {{{"dev_time", "1_000"}}, kAck, true},
      {{{"dev_time", ".5"}}, kAck, false},
      {{{"dev_time", "17."}}, kAck, true},
      {{{"dev_time", "+2e1"}}, kAck, true},
      {{{"dev_time", "NaN"}}, kAck, true},  // not at most 16
      {{{"dev_time", "-Infinity"}}, kAck, false},
      {{{"dev_time", "inf"}}, kAck, true},
      {{{"dev_time", -5}}, kAck, false},
      {{{"dev_time", 0}}, kAck, false},
      {{{"dev_time", true}}, kAck, false},  // one hour
      {{{"dev_time", "40h"}}, kUsage, false},
      {{{"dev_time", "about 40"}}, kUsage, false},
      {{{"dev_time", "3 hours"}}, kUsage, false},
      {{{"dev_time", "1/2"}}, kUsage, false},
      {{{"dev_time", "0x20"}}, kUsage, false},
      {{{"dev_time", "1__0"}}, kUsage, false},
      {{{"dev_time", "20-30"}}, kUsage, false},
      {{{"dev_time", ""}}, kUsage, false},
      {{{"dev_time", "   "}}, kUsage, false},
      {{{"dev_time", nullptr}}, kUsage, false},
      {{{"dev_time", Json::array({40})}}, kUsage, false},
      {{{"dev_time", {{"hours", 40}}}}, kUsage, false},
      {Json::object(), kUsage, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Each case starts from a fresh DEFAULT issue, so the boost read below comes from this call
    // alone.
    zelpar::get_workflow_state().issue = {{"thinking", "DEFAULT"}};
    EXPECT_EQ(call(c.args), c.answer);
    // value() yields false when the key is absent.
    EXPECT_EQ(zelpar::get_workflow_state().issue.value("thinking_boost", false), c.boost);
  }
}

TEST_F(Akvennor, OnlyAGoalAtTheDefaultLevelIsBoostedAndTheFlagIsNeverCleared) {
  struct Case {
    Json issue;
    bool boost;
  };
  // Only a DEFAULT or missing level is boosted; MORE, FAST and MAX are left without the flag.
  const std::vector<Case> cases = {
      {{{"thinking", "MORE"}}, false},
      {{{"thinking", "FAST"}}, false},
      {{{"thinking", "MAX"}}, false},
      {Json::object(), true},  // no level counts as DEFAULT
      {{{"thinking", "DEFAULT"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issue.dump());
    zelpar::get_workflow_state().issue = c.issue;
    EXPECT_EQ(call({{"dev_time", 40}}), kAck);
    EXPECT_EQ(zelpar::get_workflow_state().issue.value("thinking_boost", false), c.boost);
  }
  // A small estimate after a large one leaves the flag set.
  zelpar::get_workflow_state().issue = {{"thinking", "DEFAULT"}};
  call({{"dev_time", 40}});
  EXPECT_EQ(call({{"dev_time", 2}}), kAck);
  EXPECT_EQ(zelpar::get_workflow_state().issue["thinking_boost"], true);
}

TEST_F(Akvennor, LogsTheArgumentAsTheModelSentIt) {
  // Captures the root logger this time.
  test_support::LogCapture log;
  call({{"dev_time", "40 hours"}});
  call({{"dev_time", 12.5}});
  // The info lines show the argument as it was sent: a string without quotes, even one the tool
  // rejects, and a number in its usual form.
  const auto lines = log.root(spdlog::level::info);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[TOOL] akvennor(40 hours)"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[TOOL] akvennor(12.5)"), lines.end());
}

}  // namespace
