// The balance gate, the automatic top-up and the low-balance warning against the stand-in: what
// is printed (span by span), which events and payment requests go out, and the answer.
#include "support.hpp"

#include "zelpar/analytics.hpp"
#include "zelpar/balance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace balance_test {
namespace {

const char* kTriggerLine10 =
    "\nYour balance ($1.50) is below the trigger amount ($2.00). Attempting automatic top-up of "
    "$10.00...";
// Printed when the stored amount or trigger is over the limit; no payment is attempted.
const char* kInvalidSettings =
    "\nThe stored auto-charge settings are not valid; no automatic top-up was made. Use "
    "/auto-charge to set them.";
// Printed, in yellow, when auto-charge is on but no saved card exists, whatever the balance.
const char* kNoCard =
    "\nAutomatic payment could not be initiated because no saved payment method was found. Use "
    "/payment-details to add a payment method.";

// Expected output of a top-up attempt: the yellow trigger line, then the spans that follow it.
Prints trigger_then(Prints after, const char* trigger_line = kTriggerLine10) {
  Prints out{{trigger_line, "yellow"}};
  out.insert(out.end(), after.begin(), after.end());
  return out;
}
Prints red(const std::string& text) { return {{text, "red"}}; }
// The success message: amount and new balance in green, the words between them in the default
// colour.
Prints success(const std::string& amount, const std::string& balance) {
  return {{"\nAutomatic payment of ", "default"}, {amount, "green"},
          {" has been processed successfully! Your current balance is now: ", "default"},
          {balance, "green"}};
}
// The warning printed after a failed top-up leaves the balance under the fixed $0.20 minimum.
Prints low_warning(const std::string& balance) {
  return {{"\nWarning: Your current balance (", "default"}, {balance, "red"},
          {") is now below the minimum required (", "default"}, {"$0.20", "green"},
          {"). Operations requiring funds may fail.", "red"}};
}
Prints concat(Prints a, const Prints& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Builds a scripted take_payment answer with success false; a null code or balance leaves that key
// out of the payload, so rows can test a reply with no response_code.
Json error_reply(const Json& code, int status = 400, Json balance = nullptr) {
  Json payload = Json::object();
  if (!code.is_null()) payload["response_code"] = code;
  if (!balance.is_null()) payload["balance"] = balance;
  return {{"status", status}, {"reply", {{"success", false}, {"payload", payload}}}};
}

// One gate scenario: the starting balance and card, the settings, an optional payment answer, and
// everything the run must print, send and return.
struct GateRow {
  std::string name;
  double balance;
  bool card;
  Json settings;         // the "balance" block of the user settings (null: none)
  Json payment_override; // a scripted take_payment answer (null: the stand-in's own)
  Prints printed;
  std::vector<Json> events;  // {"name", "params"} of each event, in any order
  std::vector<std::string> amounts_sent;  // the "amount" of each payment request, as JSON text
  bool answer;
};

// An auto_charge-on settings block, with extra keys merged over it.
Json on(Json extra = Json::object()) {
  Json block = {{"auto_charge", true}};
  for (auto& [k, v] : extra.items()) block[k] = v;
  return block;
}
Json off() { return {{"auto_charge", false}}; }
Json ev(const char* name, Json params) { return {{"name", name}, {"params", std::move(params)}}; }
Json failure(Json params) { return ev("zc_auto_top_up_failure", std::move(params)); }
Json failure(double amount, const char* reason) {
  return failure(Json{{"amount", amount}, {"reason", reason}});
}

// Rows show the gate's rules: nothing happens at or above the $2.00 trigger, with auto-charge off
// only a balance under $0.20 is refused, and after a failed top-up the answer is whether the
// balance, taken from the error reply or read again, is at least $0.20.
std::vector<GateRow> gate_rows() {
  // A success reply carrying its own balance, used to check the thousands separator: 1234.5 prints
  // as $1,234.50.
  const Json ok_balance = {{"status", 200}, {"reply", {{"success", true}, {"payload", {{"balance", 1234.5}}}}}};
  // Worked amounts: 3 is raised to the $5.00 minimum and 1.50 + 5.00 prints $6.50; 12.345 is cut,
  // not rounded, to $12.34; 19.99 prints as $19.99 but is sent, in the event and the request, as
  // the double 19.990000000000002; numeric text such as "1000000.01" is read as a number and
  // refused as over the limit; a $1000000.00 amount prints without separators while the new
  // balance shows $1,000,001.50.
  std::vector<GateRow> rows = {
      {"ExactlyAtTheTrigger", 2.00, true, on(), nullptr, {}, {}, {}, true},
      {"OffAboveMinimum", 1.50, true, off(), nullptr, {}, {}, {}, true},
      {"OffAtMinimum", 0.20, true, off(), nullptr, {}, {}, {}, true},
      {"OffBelowMinimum", 0.19, true, off(), nullptr,
       {{"\nYour balance (", "default"}, {"$0.19", "red"},
        {") is below the minimum threshold (", "default"}, {"$0.20", "green"},
        {"). Auto-charge is disabled. Use /add-funds to add credit.", "default"}},
       {failure(Json{{"reason", "auto_charge_disabled"}})}, {}, false},
      {"NoBlockMeansOff", 0.10, true, nullptr, nullptr,
       {{"\nYour balance (", "default"}, {"$0.10", "red"},
        {") is below the minimum threshold (", "default"}, {"$0.20", "green"},
        {"). Auto-charge is disabled. Use /add-funds to add credit.", "default"}},
       {failure(Json{{"reason", "auto_charge_disabled"}})}, {}, false},
      {"NoCardAboveMinimum", 1.50, false, on(), nullptr, {{kNoCard, "yellow"}},
       {failure(10.0, "missing_payment_method")}, {}, false},
      {"NoCardBelowMinimum", 0.10, false, on(), nullptr, {{kNoCard, "yellow"}},
       {failure(10.0, "missing_payment_method")}, {}, false},
      {"AmountRaisedToTheMinimum", 1.50, true, on({{"charge_amount", 3}}), nullptr,
       trigger_then(success("$5.00", "$6.50"),
                    "\nYour balance ($1.50) is below the trigger amount ($2.00). Attempting "
                    "automatic top-up of $5.00..."),
       {ev("zc_auto_top_up_success", {{"amount", 5.0}})}, {"5.0"}, true},
      {"AmountCutToCents", 1.50, true, on({{"charge_amount", 12.345}}), nullptr,
       trigger_then(success("$12.34", "$13.84"),
                    "\nYour balance ($1.50) is below the trigger amount ($2.00). Attempting "
                    "automatic top-up of $12.34..."),
       {ev("zc_auto_top_up_success", {{"amount", 12.34}})}, {"12.34"}, true},
      {"StoredCentsKept", 1.50, true, on({{"charge_amount", 19.99}}), nullptr,
       trigger_then(success("$19.99", "$21.49"),
                    "\nYour balance ($1.50) is below the trigger amount ($2.00). Attempting "
                    "automatic top-up of $19.99..."),
       {ev("zc_auto_top_up_success", {{"amount", 19.990000000000002}})}, {"19.990000000000002"}, true},
      {"DefaultAmountAndThousands", 1.50, true, on(), ok_balance,
       trigger_then(success("$10.00", "$1,234.50")),
       {ev("zc_auto_top_up_success", {{"amount", 10.0}})}, {"10.0"}, true},
      {"Waited", 1.50, true, on(),
       {{"status", 200}, {"reply", {{"success", true}, {"payload", {{"balance", 11.5}, {"response_code", "waited"}}}}}},
       trigger_then({{"\nWaited for another instance to take the payment. Your current balance is now: ", "default"},
                     {"$11.50", "green"}}),
       {}, {"10.0"}, true},
      {"NotSuccessful", 1.50, true, on(), {{"status", 200}, {"reply", {{"success", "yes"}}}},
       trigger_then(red("\nAutomatic payment of $10.00 was unsuccessful.")),
       {failure(10.0, "unknown")}, {"10.0"}, true},
      {"CooldownThenLowWarning", 0.10, true, on(), error_reply("cooldown", 429, 0.15),
       concat(trigger_then(red("\nError: Automatic payment not allowed within the cooldown period."),
                           "\nYour balance ($0.10) is below the trigger amount ($2.00). "
                           "Attempting automatic top-up of $10.00..."),
              low_warning("$0.15")),
       {failure(10.0, "cooldown")}, {"10.0"}, false},
      {"NoCodeRereadsTheBalance", 0.10, true, on(), error_reply(nullptr, 500),
       concat(trigger_then(red("\nError: The payment could not be processed."),
                           "\nYour balance ($0.10) is below the trigger amount ($2.00). "
                           "Attempting automatic top-up of $10.00..."),
              low_warning("$0.10")),
       {failure(10.0, "unknown")}, {"10.0"}, false},
      {"EmptyCode", 1.50, true, on(), error_reply("", 400),
       trigger_then(red("\nError: The payment could not be processed.")),
       {failure(10.0, "unknown")}, {"10.0"}, true},
      {"BodyNotJson", 1.50, true, on(), {{"status", 502}, {"raw_body", "<html>Bad gateway</html>"}},
       trigger_then(red("\nAutomatic payment of $10.00 was unsuccessful.")),
       {failure(10.0, "unknown")}, {"10.0"}, true},
      // Amounts beyond the $1,000,000 limit, put into the settings file by hand: never charged.
      {"AmountOverTheLimitAboveMinimum", 1.50, true, on({{"charge_amount", 2000000}}), nullptr,
       {{kInvalidSettings, "yellow"}}, {}, {}, true},
      {"AmountOverTheLimitAsText", 0.10, true, on({{"charge_amount", "1000000.01"}}), nullptr,
       {{kInvalidSettings, "yellow"}}, {}, {}, false},
      {"TriggerOverTheLimit", 1.50, true, on({{"trigger_balance", 1e308}}), nullptr,
       {{kInvalidSettings, "yellow"}}, {}, {}, true},
      {"AmountAtTheLimit", 1.50, true, on({{"charge_amount", 1000000}}), nullptr,
       trigger_then(success("$1000000.00", "$1,000,001.50"),
                    "\nYour balance ($1.50) is below the trigger amount ($2.00). Attempting "
                    "automatic top-up of $1000000.00..."),
       {ev("zc_auto_top_up_success", {{"amount", 1000000.0}})}, {"1000000.0"}, true},
  };
  // A payment error code, the red line it prints and the failure reason in its event;
  // pending_balance reports balance_update_error, and insufficient_funds falls back to the generic
  // unsuccessful line with reason unknown.
  struct Code {
    const char* code;
    const char* line;
    const char* reason;
  };
  for (const Code& c : {
           Code{"card_error", "\nError: There was a problem using your provided card, please update your card details using the /payment-details.", "card_error"},
           Code{"stripe_error", "\nError: Stripe was not able to process this transaction.", "stripe_error"},
           Code{"pending_balance", "\nError: Your card was charged but we couldn't update your account balance right now. We'll resolve this shortly; apologies for the inconvenience.", "balance_update_error"},
           Code{"missing_payment_details", "\nError: Payment details have not been setup, please use the /payment-details command to setup your card for payment.", "missing_payment_details"},
           Code{"wait_timeout", "\nError: Timed out waiting for another instance to take the payment.", "wait_timeout"},
           Code{"insufficient_funds", "\nAutomatic payment of $10.00 was unsuccessful.", "unknown"}}) {
    // Each code row starts at $1.50 with a card and auto-charge on, gets a 402 reply, and still
    // answers true because $1.50 is above the minimum.
    rows.push_back({std::string("Code_") + c.code, 1.50, true, on(), error_reply(c.code, 402),
                    trigger_then(red(c.line)), {failure(10.0, c.reason)}, {"10.0"}, true});
  }
  return rows;
}

// Names each instance after its row; gtest accepts only letters, digits and underscores, which
// every row name keeps to.
std::string row_name(const ::testing::TestParamInfo<GateRow>& info) { return info.param.name; }

class Gate : public BalanceTest, public ::testing::WithParamInterface<GateRow> {};

TEST_P(Gate, PrintsSendsAndAnswers) {
  const GateRow& row = GetParam();
  billing(row.balance, row.card);
  // Settings are replaced only for rows that give a block, so a null row runs with the fixture's
  // settings.
  if (!row.settings.is_null()) zelpar::get_state().user_settings = {{"balance", row.settings}};
  if (!row.payment_override.is_null())
    stand.load_script({{"overrides", {{"take_payment", Json::array({row.payment_override})}}}});
  // Created before the gate runs so every event it sends is recorded.
  AnalyticsWatch watch(stand);

  const bool answer = rt::run(zelpar::ensure_balance());

  EXPECT_EQ(answer, row.answer);
  EXPECT_EQ(printed, row.printed);
  std::vector<Json> events;
  for (const auto& p : watch.payloads()) {
    // Every event of the run carries the signed-in user's id.
    EXPECT_EQ(p.value("user_id", ""), uid);
    events.push_back(p["events"][0]);
  }
  EXPECT_EQ(Json(events), Json(row.events));
  std::vector<std::string> sent;
  // Amounts are compared as JSON text, so 5 sent as an integer would not match "5.0".
  for (const auto& p : payments()) {
    EXPECT_EQ(p["user_id"], uid);
    EXPECT_EQ(p["is_auto_charge"], true);
    sent.push_back(p["amount"].dump());
  }
  EXPECT_EQ(sent, row.amounts_sent);
}

INSTANTIATE_TEST_SUITE_P(Rows, Gate, ::testing::ValuesIn(gate_rows()), row_name);

// A success reply with no balance, and a billing document that vanishes, leave the new balance
// unknown: it prints as (unavailable) and the gate answers false.
TEST_F(BalanceTest, SuccessWithoutBalanceAndAnUnreadableDocumentAnswersFalse) {
  billing(1.50, true);
  zelpar::get_state().user_settings = {{"balance", on()}};
  // The 300 ms delay keeps the payment pending long enough for the thread below to delete the
  // document.
  stand.load_script({{"overrides", {{"take_payment", Json::array({{{"delay_ms", 300}, {"reply", {{"success", true}}}}})}}}});
  // The document goes while the payment is being answered: both later reads fail.
  std::atomic<bool> stop{false};
  // Polls stand's request log every 5 ms and deletes all documents once the payment request
  // appears.
  std::thread remover([&] {
    // The stop flag ends the thread if the payment request never shows, so join cannot hang.
    while (!stop) {
      for (const auto& r : stand.requests())
        if (r.endpoint == "take_payment") {
          stand.delete_all_documents();
          return;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  AnalyticsWatch watch(stand);
  const bool answer = rt::run(zelpar::ensure_balance());
  stop = true;
  remover.join();
  EXPECT_FALSE(answer);
  EXPECT_EQ(printed, trigger_then(success("$10.00", "(unavailable)")));
  // The success event goes out even though the new balance could not be read.
  EXPECT_EQ(watch.names(), std::vector<std::string>{"zc_auto_top_up_success"});
}

// Both time-outs in one run (each is 30 s): the payment request's and an analytics delivery's.
TEST_F(BalanceTest, TimeOutsOfThePaymentAndOfAnEvent) {
  // The 30.5 s delays pass both limits, so this test takes over 30 s.
  billing(1.50, true);
  zelpar::get_state().user_settings = {{"balance", on()}};
  stand.load_script({{"overrides",
                      {{"take_payment", Json::array({{{"delay_ms", 30500}, {"reply", {{"success", true}}}}})},
                       {"analytics", Json::array({{{"delay_ms", 30500}, {"reply", Json::object()}}})}}}});
  test_support::LogCapture log;
  AnalyticsWatch watch(stand);
  zelpar::track_goal_success(uid);  // its delivery starts with the gate and times out first
  EXPECT_TRUE(rt::run(zelpar::ensure_balance()));  // the re-read finds $1.50
  // The timed-out payment counts as unsuccessful and is printed like any failed attempt.
  EXPECT_EQ(printed, trigger_then(red("\nAutomatic payment of $10.00 was unsuccessful.")));
  const auto events = watch.payloads();
  // The goal event and the top-up failure, in that order.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["events"][0], failure(10.0, "unknown"));
  rt::run([&]() -> Async<void> {
    // Waits up to about 2 s for the timed-out goal delivery's warning.
    for (int i = 0; i < 400 && log.root(spdlog::level::warn).empty(); ++i) co_await rt::sleep(0.005);
  }());
  const auto warnings = log.root(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Failed to send analytics event 'zc_goal_success': ", 0), 0u) << warnings[0];
  EXPECT_EQ(watch.count_once("zc_goal_success", 1), 1);  // no second attempt
}

// The first pass signs out, so nothing may be requested; the second signs in as a new user who has
// no billing document. Both print the same red line and answer false.
TEST_F(BalanceTest, SignedOutOrWithoutDocumentTheBalanceIsUnknown) {
  for (bool signed_out : {true, false}) {
    printed.clear();
    // Signed out: the auth state is reset to empty.
    if (signed_out) zelpar::get_state().auth = {};
    const auto before = stand.requests().size();
    EXPECT_FALSE(rt::run(zelpar::ensure_balance()));
    EXPECT_EQ(printed, red("\nUnable to retrieve your current balance. Please check your "
                           "connection or try again later."));
    if (signed_out) {
      EXPECT_EQ(stand.requests().size(), before);
    }
    // Signs in after the first pass so the second runs signed in; sign_in returns the new user id.
    if (signed_out) uid = sign_in(3600, "other@example.com");
  }
  EXPECT_TRUE(payments().empty());
}

// auto_charge "yes" still led to a top-up attempt, as the no-card line shows; charge_amount "ten"
// and the array trigger fall back to 10 and 2, giving the 10.0 in the event, and two warnings are
// logged.
TEST_F(BalanceTest, WrongTypedSettingsFallBackToTheirDefaults) {
  billing(1.50, false);
  zelpar::get_state().user_settings = {{"balance", {{"auto_charge", "yes"}, {"charge_amount", "ten"}, {"trigger_balance", Json::array()}}}};
  // Captures only the zelpar.balance logger, so warnings from elsewhere do not change the count.
  test_support::LogCapture log({"zelpar.balance"});
  AnalyticsWatch watch(stand);
  EXPECT_FALSE(rt::run(zelpar::ensure_balance()));
  EXPECT_EQ(printed, (Prints{{kNoCard, "yellow"}}));
  EXPECT_EQ(Json(watch.payloads())[0]["events"][0], failure(10.0, "missing_payment_method"));
  EXPECT_EQ(log.at(spdlog::level::warn).size(), 2u);
}

// ---- reading the billing document ---------------------------------------------------------

struct BalanceRow {
  std::string name;
  Json fields;  // null: no document
  // The expected result; nullopt when no balance can be read.
  std::optional<double> balance;
  // Warnings logged by zelpar.balance, in order.
  std::vector<std::string> warnings;
};

// Rows show: balance_musd is divided by 1,000,000 (2500000 gives 2.5) and wins over the dollar
// field, integerValue arrives as text and doubleValue as a number, a malformed micro-dollar value
// warns and falls back to dollars, and negative balances are returned as they are.
TEST_F(BalanceTest, GetUserBalanceReadsMicroDollarsThenDollars) {
  const std::string malformed = "Micro-dollar balance for user " + uid + " is malformed.";
  const std::string missing = "Balance field for user " + uid + " is missing 'integerValue' or 'doubleValue'.";
  const std::vector<BalanceRow> rows = {
      {"micro-dollars", {{"balance_musd", {{"integerValue", "2500000"}}}}, 2.5, {}},
      {"micro-dollars as a double", {{"balance_musd", {{"doubleValue", 1500000.0}}}}, 1.5, {}},
      {"dollars", {{"balance", {{"doubleValue", 3.75}}}}, 3.75, {}},
      {"dollars as an integer text", {{"balance", {{"integerValue", "7"}}}}, 7.0, {}},
      {"both: micro-dollars win", {{"balance", {{"doubleValue", 3.75}}}, {"balance_musd", {{"integerValue", "2500000"}}}}, 2.5, {}},
      {"malformed then dollars", {{"balance_musd", {{"integerValue", "abc"}}}, {"balance", {{"doubleValue", 3.75}}}}, 3.75, {malformed}},
      {"malformed alone", {{"balance_musd", {{"integerValue", "abc"}}}}, std::nullopt, {malformed, missing}},
      {"negative", {{"balance_musd", {{"integerValue", "-1500000"}}}}, -1.5, {}},
      {"no balance field", {{"email", {{"stringValue", "x"}}}}, std::nullopt, {missing}},
      {"no document", nullptr, std::nullopt, {"Billing document not found for user " + uid + ". Treating balance as None"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from an empty store so a previous row's document cannot leak in.
    stand.delete_all_documents();
    if (!row.fields.is_null()) stand.put_document("billing/" + uid, row.fields);
    // A fresh capture per row, so each row's warnings are compared alone.
    test_support::LogCapture log({"zelpar.balance"});
    auto& auth = zelpar::get_state().auth;
    EXPECT_EQ(rt::run(zelpar::get_user_balance(auth.user_id, auth.firebase_id_token)), row.balance);
    EXPECT_EQ(log.at(spdlog::level::warn), row.warnings);
  }
  // Another user's document is refused (403): an error line, not the 404 warning.
  test_support::LogCapture log({"zelpar.balance"});
  // The signed-in user's token reading another user's document.
  EXPECT_EQ(rt::run(zelpar::get_user_balance(std::string("someone-else"), zelpar::get_state().auth.firebase_id_token)),
            std::nullopt);
  ASSERT_EQ(log.at(spdlog::level::err).size(), 1u);
  EXPECT_EQ(log.at(spdlog::level::err)[0].rfind("Failed to retrieve balance for user someone-else due to HTTP error: ", 0), 0u);
  EXPECT_TRUE(log.at(spdlog::level::warn).empty());
}

TEST_F(BalanceTest, PaymentDetailsNeedACustomerAndAPaymentMethod) {
  struct Row {
    Json customer, method;
    bool provided;
  };
  // Rows show both ids must be strings: ignoring surrounding blanks, the customer id must start
  // with cus_ and the method with pm_; an empty, missing or numeric value fails.
  for (const Row& row : {Row{"  cus_123 ", "pm_456", true}, Row{"cus_123", "card_456", false},
                         Row{"", "pm_456", false}, Row{"cus_123", nullptr, false},
                         Row{"acct_1", "pm_456", false}, Row{5, "pm_456", false}}) {
    stand.delete_all_documents();
    // Every document holds a balance, so only the two payment-id fields vary.
    Json fields = {{"balance_musd", musd(1)}};
    if (!row.customer.is_null()) fields["stripe_customer_id"] = {{"stringValue", row.customer}};
    if (!row.method.is_null()) fields["stripe_payment_method_id"] = {{"stringValue", row.method}};
    stand.put_document("billing/" + uid, fields);
    auto& auth = zelpar::get_state().auth;
    EXPECT_EQ(rt::run(zelpar::payment_details_provided(auth.user_id, auth.firebase_id_token)), row.provided)
        << row.customer << " " << row.method;
  }
  stand.delete_all_documents();
  auto& auth = zelpar::get_state().auth;
  // With no billing document at all the answer is false.
  EXPECT_FALSE(rt::run(zelpar::payment_details_provided(auth.user_id, auth.firebase_id_token)));
}

TEST_F(BalanceTest, DefaultsOfTheTopUpSettings) {
  // With the fixture's settings every key takes its default.
  EXPECT_EQ(zelpar::_apply_config_defaults(),
            Json({{"auto_charge", false}, {"charge_amount", 10}, {"trigger_balance", 2}, {"charge_cooldown", 3600}}));
  // Stored keys are kept as they are, even the wrong-typed "x", defaults fill the missing ones,
  // and an unknown key like "extra" is dropped.
  zelpar::get_state().user_settings = {{"balance", {{"charge_amount", "x"}, {"extra", 1}, {"auto_charge", true}}}};
  EXPECT_EQ(zelpar::_apply_config_defaults(),
            Json({{"auto_charge", true}, {"charge_amount", "x"}, {"trigger_balance", 2}, {"charge_cooldown", 3600}}));
}

// ---- the low-balance warning --------------------------------------------------------------

TEST_F(BalanceTest, LowBalanceWarningBelowTwoDollarsOnly) {
  struct Row {
    std::optional<double> balance;  // none: no document
    Json settings;
    Prints printed;
  };
  // The single yellow recommendation line for a given formatted balance.
  const auto line = [](const char* money) {
    return Prints{{std::string("\nYour balance (") + money +
                       ") is low. We recommend increasing your balance before running the next "
                       "goal. Use the /add-funds command.",
                   "yellow"}};
  };
  // Rows show the warning appears only strictly below $2.00, whatever trigger_balance is set to
  // ($3.00 with trigger 5 stays silent, $1.50 with trigger 1 warns), negative balances print as
  // $-0.50, and an unreadable balance prints nothing.
  for (const Row& row : {Row{1.99, nullptr, line("$1.99")}, Row{2.00, nullptr, {}},
                         Row{0.05, nullptr, line("$0.05")}, Row{-0.50, nullptr, line("$-0.50")},
                         Row{std::nullopt, nullptr, {}},
                         Row{3.00, {{"balance", {{"trigger_balance", 5}}}}, {}},
                         Row{1.50, {{"balance", {{"trigger_balance", 1}}}}, line("$1.50")}}) {
    printed.clear();
    stand.delete_all_documents();
    // Without a balance no document is written, after the delete above.
    if (row.balance) billing(*row.balance, false);
    // Settings are reset every row so an earlier row's trigger does not carry over.
    zelpar::get_state().user_settings = row.settings.is_null() ? Json::object() : row.settings;
    AnalyticsWatch watch(stand);
    rt::run(zelpar::check_and_warn_low_balance());
    EXPECT_EQ(printed, row.printed) << (row.balance ? *row.balance : -99);
    // The warning sends no analytics event.
    EXPECT_TRUE(watch.payloads().empty());
  }
}

}  // namespace
}  // namespace balance_test
