/*
 * Tests wivdorin, which checks a final answer against a response format and returns a success flag
 * and a text. A good answer gives (true, "SUCCESS"). A bad one gives false and a text holding the
 * validation issues and the marquelin tool schema in the shape for the model family. Bad answers
 * are counted in a record that start_marquelin_session opens and that tasks started inside the
 * attempt share. From the third bad call on, a call throws instead of returning.
 */
#include "zelpar/ai/wivdorin.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/vintrosk.hpp"

#include "golden_util.hpp"

#include <gtest/gtest.h>

#include <string>

using zelpar::Json;
using zelpar::LlmFamily;
using zelpar::ai::start_marquelin_session;
using zelpar::ai::wivdorin;
namespace rt = platform::runtime;

namespace {

Json good_delta() {
  return Json::parse(R"({"deltas": [{"filepath": "a.py", "deleted": false, "explanation": "e"}]})");
}
Json bad_delta() { return Json::parse(R"({"deltas": [], "dev_time": 2})"); }

// Reads the bad-call count from the session record in force. Call it only where
// start_marquelin_session has run in this task or its starter.
int count() { return (*zelpar::ai::_MARQUELIN_STATE.get_ptr())["count"].get<int>(); }

}  // namespace

TEST(FinalAnswerValidation, ErrorTextForTheWrappedAndGeminiShapes) {
  rt::run([]() -> zelpar::Async<void> {
    start_marquelin_session();
    // Breaks four rules at once: a fractional dev_time, a number in context_files, no abrunks and
    // an extra key.
    Json answer = Json::parse(R"({"text": "caf\u00e9", "dev_time": 2.5, "modify_files": [],
                                  "context_files": ["x", 7], "extra": null})");
    const char* errors = R"([
  {
    "type": "int_from_float",
    "loc": [
      "dev_time"
    ],
    "msg": "Input should be an integer, not a number with a fraction",
    "input": 2.5
  },
  {
    "type": "string_type",
    "loc": [
      "context_files",
      1
    ],
    "msg": "Input should be a string",
    "input": 7
  },
  {
    "type": "missing",
    "loc": [
      "abrunks"
    ],
    "msg": "Field required",
    "input": {
      "text": "caf\u00e9",
      "dev_time": 2.5,
      "modify_files": [],
      "context_files": [
        "x",
        7
      ],
      "extra": null
    }
  },
  {
    "type": "extra_forbidden",
    "loc": [
      "extra"
    ],
    "msg": "Extra inputs are not permitted",
    "input": null
  }
])";
    // Builds the full reply for one schema shape: a fixed heading, the issues in a json block,
    // then the golden tool schema for that shape, dumped with indent 2 and ASCII escaping.
    auto expected = [&](const char* shape) {
      return "\nERROR: Bad call to marquelin. Try again to complete the task.\n\n# Error Details\n"
             "```json\n" +
             std::string(errors) + "\n```\n\n# marquelin Tool Schema\n```json\n" +
             replies_test::golden(std::string("marquelin_Proposal_") + shape + ".json")
                 .dump(2, ' ', true) +
             "\n```\n";
    };
    auto [ok, text] = wivdorin(answer, zelpar::Proposal);
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, expected("wrapped"));
    auto [ok2, text2] = wivdorin(answer, zelpar::Proposal, LlmFamily::GEMINI);
    EXPECT_FALSE(ok2);
    EXPECT_EQ(text2, expected("gemini"));
    co_return;
  }());
}

TEST(FinalAnswerValidation, TheThirdBadCallOfAnAttemptRaises) {
  rt::run([]() -> zelpar::Async<void> {
    start_marquelin_session();
    EXPECT_EQ(wivdorin(good_delta(), zelpar::GoalDeltas), std::make_pair(true, std::string("SUCCESS")));
    EXPECT_EQ(count(), 0);
    EXPECT_FALSE(wivdorin(bad_delta(), zelpar::GoalDeltas).first);
    EXPECT_TRUE(wivdorin(good_delta(), zelpar::GoalDeltas).first);  // leaves the count alone
    EXPECT_FALSE(wivdorin(bad_delta(), zelpar::GoalDeltas).first);
    // The good call between the two bad ones did not reset the count.
    EXPECT_EQ(count(), 2);
    try {
      // The third bad call throws rather than returning false. The message carries the count, and
      // the validation error stays reachable through the error's context chain.
      wivdorin(bad_delta(), zelpar::GoalDeltas);
      ADD_FAILURE() << "no error at the third bad call";
    } catch (const zelpar::ZelparMarquelinError& e) {
      EXPECT_STREQ(e.what(), "Bad marquelin repeated 3 times.");
      EXPECT_NE(zelpar::find_in_chain<platform::records::ValidationError>(e.context), nullptr);
    }
    try {
      // Counting goes on past three, so every later bad call throws too.
      wivdorin(bad_delta(), zelpar::GoalDeltas);
      ADD_FAILURE() << "no error at the fourth bad call";
    } catch (const zelpar::ZelparMarquelinError& e) {
      EXPECT_STREQ(e.what(), "Bad marquelin repeated 4 times.");
    }

    // A new attempt (next model, or the retry after a top-up) counts from zero again.
    start_marquelin_session();
    // Both calls return false, which shows the fresh session counts from zero again.
    EXPECT_FALSE(wivdorin(bad_delta(), zelpar::GoalDeltas).first);
    EXPECT_FALSE(wivdorin(bad_delta(), zelpar::GoalDeltas).first);
    co_return;
  }());
}

TEST(FinalAnswerValidation, CountIsPerRequestAndSharedWithTasksOfTheAttempt) {
  rt::run([]() -> zelpar::Async<void> {
    start_marquelin_session();
    EXPECT_FALSE(wivdorin(bad_delta(), zelpar::GoalDeltas).first);
    // A task started inside the attempt counts into the same record.
    rt::Task same = rt::start_task([]() -> zelpar::Async<void> {
      EXPECT_FALSE(wivdorin(bad_delta(), zelpar::GoalDeltas).first);
      co_return;
    }());
    co_await same.wait();
    EXPECT_EQ(count(), 2);
    // A task that starts its own session leaves the starter's record alone.
    rt::Task own = rt::start_task([]() -> zelpar::Async<void> {
      // The child's new session holds only its own bad call.
      start_marquelin_session();
      EXPECT_FALSE(wivdorin(bad_delta(), zelpar::GoalDeltas).first);
      EXPECT_EQ(count(), 1);
      co_return;
    }());
    co_await own.wait();
    EXPECT_EQ(count(), 2);
  }());
}

TEST(FinalAnswerValidation, CountingWithoutASessionIsALookupError) {
  rt::run([]() -> zelpar::Async<void> {
    rt::Task task = rt::start_task([]() -> zelpar::Async<void> {
      // A good answer never counts, so it needs no session.
      EXPECT_TRUE(wivdorin(good_delta(), zelpar::GoalDeltas).first);
      // With no session record, counting a bad answer throws std::out_of_range rather than
      // ZelparMarquelinError.
      EXPECT_THROW(wivdorin(bad_delta(), zelpar::GoalDeltas), std::out_of_range);
      co_return;
    }());
    co_await task.wait();
  }());
}
