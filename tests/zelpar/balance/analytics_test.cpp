// Analytics payloads as the stand-in opened them, the command and rate rules, and failed
// deliveries.
#include "support.hpp"

#include "zelpar/analytics.hpp"
#include "zelpar/env.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace balance_test {
namespace {

using zelpar::UserId;

// Adds nothing to BalanceTest; it only groups these tests under their own suite name.
class Analytics : public BalanceTest {};

TEST_F(Analytics, PayloadsOfEveryEvent) {
  const UserId u = std::string("u1");
  AnalyticsWatch watch(stand);
  struct Row {
    std::function<void()> call;
    std::string expected;  // the compact payload after "measurement_id" and "client_id"
  };
  // Rows show the payload rules: a missing user id leaves out "user_id" while an empty one is sent
  // as "", command events are named from the sanitised command, add_funds_failure and llm_stats
  // send null for absent values whereas the auto top-up events leave absent keys out, and
  // whole-number amounts such as 3.0 are sent as floats.
  const std::vector<Row> rows = {
      {[] { zelpar::track_startup(); }, R"("events":[{"name":"zc_startup","params":{}}])"},
      {[] { zelpar::track_command("/add-funds", std::nullopt); }, R"("events":[{"name":"zc_cmd_add_funds","params":{}}])"},
      {[] { zelpar::track_command("/clear", std::string("")); }, R"("events":[{"name":"zc_cmd_clear","params":{}}],"user_id":"")"},
      {[&] { zelpar::track_low_balance(u); }, R"("events":[{"name":"zc_low_balance","params":{}}],"user_id":"u1")"},
      {[&] { zelpar::track_model_failover(u, "GPT_6_LUNA_HIGH", "OPENAI", 1); },
       R"("events":[{"name":"zc_model_failover","params":{"model_name":"GPT_6_LUNA_HIGH","model_family":"OPENAI","fail_count":1}}],"user_id":"u1")"},
      {[&] { zelpar::track_all_models_fail(u); }, R"("events":[{"name":"zc_all_models_fail","params":{}}],"user_id":"u1")"},
      {[&] { zelpar::track_llm_stats(u, 10, std::nullopt, 3, std::nullopt, "GEMINI"); },
       R"("events":[{"name":"zc_llm_stats","params":{"input_tokens":10,"output_tokens":null,"duration":3,"model_name":null,"llm_family":"GEMINI"}}],"user_id":"u1")"},
      {[&] { zelpar::track_init_success(u); }, R"("events":[{"name":"zc_init_success","params":{}}],"user_id":"u1")"},
      {[&] { zelpar::track_init_failure(u, "boom"); }, R"("events":[{"name":"zc_init_fail","params":{"reason":"boom"}}],"user_id":"u1")"},
      {[&] { zelpar::track_goal_success(u); }, R"("events":[{"name":"zc_goal_success","params":{}}],"user_id":"u1")"},
      {[&] { zelpar::track_goal_failure(u, "why"); }, R"("events":[{"name":"zc_goal_fail","params":{"reason":"why"}}],"user_id":"u1")"},
      {[&] { zelpar::track_login_success(u); }, R"("events":[{"name":"zc_login_success","params":{}}],"user_id":"u1")"},
      {[] { zelpar::track_login_failure("Unable to login"); }, R"("events":[{"name":"zc_login_fail","params":{"reason":"Unable to login"}}])"},
      {[&] { zelpar::track_feedback_success(u); }, R"("events":[{"name":"zc_feedback_success","params":{}}],"user_id":"u1")"},
      {[] { zelpar::track_feedback_failure("disk full"); }, R"("events":[{"name":"zc_feedback_fail","params":{"reason":"disk full"}}])"},
      {[&] { zelpar::track_add_funds_success(u, 25.5); }, R"("events":[{"name":"zc_add_funds_success","params":{"amount":25.5}}],"user_id":"u1")"},
      {[&] { zelpar::track_add_funds_failure(u, std::nullopt, "Amount too low"); },
       R"("events":[{"name":"zc_add_funds_fail","params":{"amount":null,"reason":"Amount too low"}}],"user_id":"u1")"},
      {[&] { zelpar::track_add_funds_failure(u, 3.0, std::nullopt); },
       R"("events":[{"name":"zc_add_funds_fail","params":{"amount":3.0,"reason":null}}],"user_id":"u1")"},
      {[&] { zelpar::track_auto_topup_success(u, 10.0); }, R"("events":[{"name":"zc_auto_top_up_success","params":{"amount":10.0}}],"user_id":"u1")"},
      {[&] { zelpar::track_auto_topup_success(u, std::nullopt); }, R"("events":[{"name":"zc_auto_top_up_success","params":{}}],"user_id":"u1")"},
      {[&] { zelpar::track_auto_topup_failure(u, std::nullopt, std::nullopt); }, R"("events":[{"name":"zc_auto_top_up_failure","params":{}}],"user_id":"u1")"},
      {[&] { zelpar::track_auto_topup_failure(u, std::nullopt, "cooldown"); }, R"("events":[{"name":"zc_auto_top_up_failure","params":{"reason":"cooldown"}}],"user_id":"u1")"},
      {[&] { zelpar::track_auto_topup_failure(u, 10.0, "unknown"); }, R"("events":[{"name":"zc_auto_top_up_failure","params":{"amount":10.0,"reason":"unknown"}}],"user_id":"u1")"},
      {[&] { zelpar::track_payment_details_success(u); }, R"("events":[{"name":"zc_payment_details_success","params":{}}],"user_id":"u1")"},
      {[&] { zelpar::track_payment_details_failure(u, "No session URL"); }, R"("events":[{"name":"zc_payment_details_fail","params":{"reason":"No session URL"}}],"user_id":"u1")"},
  };
  // Every payload opens with the measurement id and the fixed client id; each row's text supplies
  // the rest up to the closing brace.
  const std::string head = R"({"measurement_id":")" + zelpar::GA_MEASUREMENT_ID() + R"(","client_id":"zelpar_console",)";
  for (const auto& row : rows) {
    // Counting before and after each call proves it added exactly one payload, and the ASSERT
    // stops the loop so got.back() is never an earlier row's payload.
    const auto before = watch.payloads().size();
    row.call();
    const auto got = watch.payloads();
    ASSERT_EQ(got.size(), before + 1) << row.expected;
    EXPECT_EQ(got.back().dump(), head + row.expected + "}");
  }
  // Signed in or not, no identity token travels, and the stand-in answers every one.
  for (const auto& r : requests_to("functions")) {
    if (r.endpoint != "analytics") continue;
    EXPECT_TRUE(r.sealed);
    // Both spellings are checked because HTTP header names are case-insensitive.
    for (const auto& [k, v] : r.headers) EXPECT_NE(k == "Authorization" || k == "authorization", true);
    EXPECT_EQ(r.status, 200);
  }
}

// Rows show slashes and every other character outside a-z, 0-9 and '_' are removed rather than
// converted, while '-' becomes '_', so "/Help" loses its capital H and "/é1" keeps only the digit.
TEST(SanitiseCommand, KeepsLowerCaseLettersDigitsAndUnderscores) {
  struct Row {
    const char* in;
    const char* out;
  };
  for (const Row& r : {Row{"/add-funds", "add_funds"}, Row{"//x-y", "x_y"}, Row{"/Help", "elp"},
                       Row{"/a.b", "ab"}, Row{"/", ""}, Row{"/auto-charge", "auto_charge"},
                       Row{"/-x", "_x"}, Row{"/é1", "1"}})
    EXPECT_EQ(zelpar::sanitise_command(r.in), r.out) << r.in;
}

TEST_F(Analytics, DeveloperRateIsRoundedAndSentAsAFloat) {
  struct Row {
    Json rate;
    std::string sent;  // "" for no event
  };
  // Rates, numbers or numeric text with blanks, are rounded to two decimals: 2.675 is stored as a
  // double just under 2.675 and gives 2.67, while 0.125 is exact and gives 0.12, so a true half
  // goes to the even cent; 50 is sent as 50.0. Non-numeric text, hex, "inf", "1e400" (beyond
  // double range), null and arrays send nothing.
  const std::vector<Row> rows = {{"12.5", "12.5"}, {2.675, "2.67"}, {50, "50.0"},
                                 {" 75.456 ", "75.46"}, {0.125, "0.12"}, {"abc", ""},
                                 {"", ""}, {"0x10", ""}, {"inf", ""}, {"1e400", ""},
                                 {nullptr, ""}, {Json::array({1}), ""}};
  for (const auto& row : rows) {
    // A fresh watch per row, so only this row's deliveries are seen.
    AnalyticsWatch watch(stand);
    zelpar::track_dev_rate_update(uid, row.rate);
    zelpar::track_startup();  // every call starts its delivery at once; this one always sends
    auto got = watch.of("zc_dev_rate_update");
    if (row.sent.empty()) {
      EXPECT_TRUE(got.empty()) << row.rate;
      // The startup event shows the watch was receiving, so the empty result means the rate was
      // refused rather than lost.
      EXPECT_EQ(watch.count_once("zc_startup", 1), 1);
    } else {
      ASSERT_EQ(got.size(), 1u) << row.rate;
      EXPECT_EQ(got[0]["events"][0]["params"].dump(), R"({"dev_rate":)" + row.sent + "}");
      EXPECT_EQ(got[0]["user_id"], uid);
    }
  }
}

TEST_F(Analytics, AFailedDeliveryIsOneWarningAndNoRetry) {
  // stand answers the first analytics delivery with HTTP 500.
  stand.load_script({{"overrides", {{"analytics", Json::array({{{"status", 500}, {"reply", {{"error", "down"}}}}})}}}});
  test_support::LogCapture log;
  AnalyticsWatch watch(stand);
  zelpar::track_goal_failure(uid, "x");
  EXPECT_EQ(watch.names(), std::vector<std::string>{"zc_goal_fail"});
  // The warning follows the reply: wait for it, then make sure no second attempt comes.
  rt::run([&]() -> Async<void> {
    // Polls at most 400 times 5 ms, about 2 s, for the warning logged after the failed reply.
    for (int i = 0; i < 400 && log.root(spdlog::level::warn).empty(); ++i) co_await rt::sleep(0.005);
  }());
  const auto warnings = log.root(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  // rfind with position 0 tests that the warning starts with this prefix.
  EXPECT_EQ(warnings[0].rfind("Failed to send analytics event 'zc_goal_fail': ", 0), 0u) << warnings[0];
  // Still one delivery after the warning: the failure was not retried.
  EXPECT_EQ(watch.names(), std::vector<std::string>{"zc_goal_fail"});
  // The first info line announces the send and carries the JSON payload.
  const auto info = log.root(spdlog::level::info);
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info[0].rfind("Sending analytics event 'zc_goal_fail' with payload: {", 0), 0u) << info[0];
}

TEST_F(Analytics, TrackingCostsTheCallerNoNetworkWait) {
  // The first analytics reply is held back 500 ms, so a caller that waited on delivery would blow
  // the limit checked below.
  stand.load_script({{"overrides", {{"analytics", Json::array({{{"delay_ms", 500}, {"reply", Json::object()}}})}}}});
  AnalyticsWatch watch(stand);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) zelpar::track_command("/help", uid);
  // Fifty tracking calls must return within 100 ms, well under even one delayed reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // Delivered concurrently: fifty in much less than fifty times the slow one's delay. The watch
  // sees only deliveries that have begun, and some wait for a free slot: ask until all came.
  int delivered = 0;
  // Spins until all fifty were seen or 10 s pass; the second check below fails the test if the
  // deadline was what ended the loop.
  while ((delivered = watch.count("zc_cmd_help")) < 50 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
  }
  EXPECT_EQ(delivered, 50);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace balance_test
