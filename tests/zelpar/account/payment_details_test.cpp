// "/payment-details": the hosted page opened and linked with its notes, and every failure as
// the one red line with its reason, against the stand-in.
#include "support.hpp"

#include "zelpar/command_handlers/zestrum.hpp"

namespace account_test {
namespace {

using zelpar::command_handlers::zestrum;

// The one red line every failure path prints. The leading newline is part of the text, so
// comparisons must include it.
constexpr char kProblem[] = "\nProblem opening Stripe page, try again later.";

// Adds nothing to AccountTest. Each test starts signed in, with a fresh app, recorded prints and a
// BROWSER script that appends each address to a log file.
class PaymentDetails : public AccountTest {};

// No reply is scripted here, so this relies on the `stand`'s default answer to get_payment_details
// carrying an https address on the loopback host.
TEST_F(PaymentDetails, OpensThePageAndPrintsTheLinkAndBothNotes) {
  AnalyticsWatch watch(stand);
  run(zestrum());
  // Exactly one call was made, and its payload holds only the signed-in user id.
  ASSERT_EQ(calls_of("get_payment_details"), (std::vector<Json>{{{"user_id", uid}}}));
  ASSERT_EQ(texts.size(), 1u);
  // The link is taken from the first linked span of the one styled text. This lets the printed
  // address and the opened address be compared as the same value.
  const auto address = link_of(texts[0]);
  ASSERT_TRUE(address);
  EXPECT_THAT(*address, ::testing::StartsWith("https://127.0.0.1:"));
  EXPECT_EQ(printed,
            (Prints{{"\nIf the Stripe page didn't automatically open, please click (or Ctrl+click) the "
                     "link below:\n\n",
                     "default"},
                    {*address, "(styled)"},
                    {"\nNote: By default, the app automatically takes a payment of $10 when your "
                     "balance drops below $2. To adjust or disable this feature, please use the "
                     "/auto-charge command.",
                     "default"},
                    {"\nYou can also use /add-funds to add funds to your account. ", "default"}}));
  // Passing 1 makes browser_calls poll the log for up to about 5 s, because the browser launch
  // finishes outside the test's coroutine.
  EXPECT_EQ(browser_calls(1), std::vector<std::string>{*address});
  const auto sent = watch.payloads();
  ASSERT_EQ(sent.size(), 1u);
  // A success event has an empty params object. The user id sits on the payload itself, not in
  // params.
  EXPECT_EQ(event_of(sent[0]), (Json{{"name", "zc_payment_details_success"}, {"params", Json::object()}}));
  EXPECT_EQ(sent[0].value("user_id", ""), uid);
  // disabled_with reads and then clears the spinner text, so this checks the message set while the
  // request was running.
  EXPECT_EQ(disabled_with(), "Opening Stripe page");
  EXPECT_EQ(prompts_back, 1);
}

// Each row scripts one reply. Every row must print only kProblem and send one fail event. The
// reason must match exactly, or just be non-empty when the row's reason is empty.
TEST_F(PaymentDetails, EveryFailureIsOneRedLineWithItsReason) {
  struct Row {
    std::string name;
    Json entry;
    std::string reason;  // empty: any non-empty text
  };
  // Wraps a body in a 200 status, so the rows differ only in what the reply holds.
  auto ok = [](Json reply) { return Json{{"status", 200}, {"reply", std::move(reply)}}; };
  // A missing, empty, non-text or plain-http address gives "No session URL". A refusal with no
  // payload gives the default text. A text payload is used as the reason as written. A map payload
  // becomes its compact JSON dump, e.g. {"code":3}.
  const std::vector<Row> rows = {
      {"NoPayload", ok({{"success", true}}), "No session URL"},
      {"EmptyAddress", ok({{"success", true}, {"payload", {{"session_url", ""}}}}), "No session URL"},
      {"PlainHttp", ok({{"success", "yes"}, {"payload", {{"session_url", "http://127.0.0.1:1/x"}}}}),
       "No session URL"},
      {"AddressNotText", ok({{"success", true}, {"payload", {{"session_url", 7}}}}), "No session URL"},
      {"Refused", ok({{"success", false}}), "Failed to retrieve payment details."},
      {"RefusedNull", ok({{"success", nullptr}, {"payload", "Account locked."}}), "Account locked."},
      {"RefusedWithMap", ok({{"success", 0}, {"payload", {{"code", 3}}}}), "{\"code\":3}"},
      {"PayloadNotAMap", ok({{"success", true}, {"payload", "https://x.example/"}}), ""},
      {"ReplyNotAMap", ok("https://x.example/"), ""},
      {"ErrorStatus", {{"status", 500}, {"reply", {{"error", "boom"}}}}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The fixture is shared across rows, so the prints and the prompt count are reset for each
    // row.
    printed.clear();
    prompts_back = 0;
    // script replaces the whole override list with this one entry, so each row's reply is the only
    // one queued.
    script("get_payment_details", row.entry);
    AnalyticsWatch watch(stand);
    run(zestrum());
    EXPECT_EQ(printed, (Prints{{kProblem, "red"}}));
    const auto sent = watch.payloads();
    ASSERT_EQ(sent.size(), 1u);
    const Json event = event_of(sent[0]);
    EXPECT_EQ(event["name"], "zc_payment_details_fail");
    const std::string reason = event["params"].value("reason", "");
    if (row.reason.empty()) EXPECT_FALSE(reason.empty());
    else EXPECT_EQ(reason, row.reason);
    EXPECT_EQ(prompts_back, 1);
  }
  // This is checked once, after all rows. With no expected count, browser_calls returns at once,
  // because any line count is at least 0.
  EXPECT_TRUE(browser_calls().empty());
}

TEST_F(PaymentDetails, ATokenCheckThatSignsOutIsReported) {
  // A session expiring inside the refresh margin forces a refresh before the call. With refresh
  // tokens revoked, that refresh fails, so get_payment_details is never called.
  uid = sign_in(10, "short@example.com");  // expires within the refresh margin
  stand.revoke_refresh_tokens();
  AnalyticsWatch watch(stand);
  run(zestrum());
  // The refresh failure prints first, then the handler's usual problem line, both in red.
  EXPECT_EQ(printed, (Prints{{"\nToken refresh failed. Please log in again.", "red"}, {kProblem, "red"}}));
  EXPECT_TRUE(calls_of("get_payment_details").empty());
  const auto sent = watch.payloads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(event_of(sent[0]),
            (Json{{"name", "zc_payment_details_fail"},
                  {"params", {{"reason", "Authentication token requested but not available."}}}}));
  // With the session gone, the fail event carries no user_id.
  EXPECT_FALSE(sent[0].contains("user_id"));
  EXPECT_EQ(prompts_back, 1);
}

TEST_F(PaymentDetails, ThePromptComesBackAfterACancellation) {
  // The reply is held back for 5 s so that the call is still pending when the task is cancelled.
  script("get_payment_details", {{"status", 200}, {"delay_ms", 5000}, {"reply", {{"success", true}}}});
  std::string outcome;
  run([&]() -> Async<void> {
    auto task = rt::start_task(zestrum(), "zestrum");
    while (calls_of("get_payment_details").empty()) co_await rt::sleep(0.01);
    task.cancel();
    try {
      // The wait must rethrow Cancelled. An outcome of "ok" would mean the handler swallowed the
      // cancellation.
      co_await task.wait();
      outcome = "ok";
    } catch (const zelpar::Cancelled&) {
      outcome = "cancelled";
    }
  }());
  EXPECT_EQ(outcome, "cancelled");
  // Nothing is printed, not even the problem line, yet the prompt is still given back exactly
  // once.
  EXPECT_TRUE(printed.empty());
  EXPECT_EQ(prompts_back, 1);
}

}  // namespace
}  // namespace account_test
