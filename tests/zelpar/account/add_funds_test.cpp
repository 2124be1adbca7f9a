// "/add-funds": the amount check, the direct charge of the card on file with each of its
// outcomes, and the checkout page of an account without a card, against the stand-in.
#include "support.hpp"

#include "zelpar/command_handlers/lumbrask.hpp"

namespace account_test {
namespace {

using zelpar::command_handlers::lumbrask;
using zelpar::command_handlers::take_manual_payment;

// Each shared error text starts with a newline, as every expected print here does, so a row
// compares the exact string the handler prints.
constexpr char kInvalid[] = "\nInvalid amount. Please enter a positive numeric value for the funds to add.";
constexpr char kNotProcessed[] = "\nError: The payment could not be processed.";
constexpr char kTryLater[] = "\nError: The payment could not be processed. Please try again later.";

// A successful charge prints four parts: default text, the amount in green, default text, then the
// balance in green. For "5" on a $2.50 account, amount is "$5.00" and balance is format_money(7.5,
// true).
Prints success_line(const std::string& amount, const std::string& balance) {
  return {{"\nPayment of ", "default"}, {amount, "green"},
          {" has been processed successfully! Your current balance is now: ", "default"},
          {balance, "green"}};
}
// A failed-add event as events(watch) returns it. `amount` is the parsed number, not the typed
// word, so a refused "-3" yields amount -3.0 with reason "Amount too low".
Json fail_event(Json amount, const char* reason) {
  return {{"name", "zc_add_funds_fail"}, {"params", {{"amount", amount}, {"reason", reason}}}};
}
// Carries the amount actually sent after cutting to cents, so "5.009" gives 5.0 here.
Json success_event(Json amount) {
  return {{"name", "zc_add_funds_success"}, {"params", {{"amount", amount}}}};
}

class AddFunds : public AccountTest {};

TEST_F(AddFunds, AmountsRefusedBeforeTheEditorIsTouched) {
  struct Row {
    std::optional<std::string> amount;
    Prints printed;
    std::vector<Json> events;
  };
  // A missing or blank amount prints the yellow notice and the white usage line. A finite amount
  // under five dollars prints only the yellow minimum line.
  const Prints missing = {{"\nPlease provide an amount.", "yellow"}, {"Usage: /add-funds <amount>", "white"}};
  const Prints minimum = {{"\nMinimum payment allowed is $5.00.", "yellow"}};
  // A currency sign, thousands separator, hex form, non-finite value or overflow prints the red
  // invalid text with no event. Only finite numbers reach the range checks. "-1e308" shows that a
  // negative of any size is judged by the minimum, not the upper limit, and records "Amount too
  // low".
  const std::vector<Row> rows = {
      {std::nullopt, missing, {}},
      {" \t ", missing, {}},
      {"$10", {{kInvalid, "red"}}, {}},
      {"1,000", {{kInvalid, "red"}}, {}},
      {"nan", {{kInvalid, "red"}}, {}},
      {"-inf", {{kInvalid, "red"}}, {}},
      {"Infinity", {{kInvalid, "red"}}, {}},
      {"0x10", {{kInvalid, "red"}}, {}},
      {"1e999", {{kInvalid, "red"}}, {}},
      {"inf", {{kInvalid, "red"}}, {}},
      // Above our limit of $1,000,000.
      {"1e308", {{kInvalid, "red"}}, {}},
      {"1000000.01", {{kInvalid, "red"}}, {}},
      {"-1e308", minimum, {fail_event(-1e308, "Amount too low")}},
      {"0", minimum, {fail_event(0.0, "Amount too low")}},
      {"-3", minimum, {fail_event(-3.0, "Amount too low")}},
      {"4.999", minimum, {fail_event(4.999, "Amount too low")}},
  };
  // Each row clears the prints and the stand's requests and takes a fresh AnalyticsWatch, so a row
  // sees only its own output, calls and events.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.amount.value_or("(none)"));
    printed.clear();
    stand.clear_requests();
    AnalyticsWatch watch(stand);
    run(lumbrask(row.amount));
    EXPECT_EQ(printed, row.printed);
    EXPECT_EQ(events(watch), row.events);
    // A refused amount never reaches either function, never disables the editor and never gives
    // the prompt back (prompts_back stays 0).
    EXPECT_TRUE(calls_of("take_payment").empty());
    EXPECT_TRUE(calls_of("get_payment_details").empty());
    EXPECT_EQ(disabled_with(), "");
    EXPECT_EQ(prompts_back, 0);
  }
}

TEST_F(AddFunds, TheCardOnFileIsChargedTheAmountCutToCents) {
  struct Row {
    std::string word;
    double sent;
    std::string shown;
  };
  // "1_000" parses as 1000, and "5.009" is cut down to 5.0, not rounded. 19.99 is compared through
  // cut_to_cents itself, so the row holds exactly the value that function produces. "1000000" sits
  // at the limit and is accepted, unlike "1000000.01" above.
  const std::vector<Row> rows = {
      {"5", 5.0, "$5.00"},       {"1e2", 100.0, "$100.00"},
      {"1_000", 1000.0, "$1000.00"}, {"5.009", 5.0, "$5.00"},
      {"19.99", zelpar::cut_to_cents(19.99), "$19.99"}, {"1000000", 1e6, "$1000000.00"},
  };
  // The account starts at $2.50 with a card on file, so every row takes the direct charge. The
  // running `balance` below mirrors that start.
  billing(2.5, true);
  double balance = 2.5;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.word);
    printed.clear();
    stand.clear_requests();
    // prompts_back is reset each row, so every run must give the prompt back exactly once.
    prompts_back = 0;
    AnalyticsWatch watch(stand);
    run(lumbrask(row.word));
    // Rows charge the same account, so the expected balance accumulates: after "5" and "1e2" it is
    // 107.5.
    balance += row.sent;
    EXPECT_EQ(printed, success_line(row.shown, zelpar::format_money(balance, true)));
    const auto sent = calls_of("take_payment");
    ASSERT_EQ(sent.size(), 1u);
    // The request body carries the user, the cut amount as a number, and is_auto_charge false.
    EXPECT_EQ(sent[0], (Json{{"user_id", uid}, {"amount", row.sent}, {"is_auto_charge", false}}));
    EXPECT_EQ(events(watch), (std::vector<Json>{success_event(row.sent)}));
    EXPECT_EQ(disabled_with(), "Adding funds");
    EXPECT_EQ(prompts_back, 1);
  }
}

// parse_command splits the line and only params[0], "10", is handed over. "USD" is ignored, so a
// $0 account ends at $10.00.
TEST_F(AddFunds, OnlyTheFirstWordCounts) {
  billing(0, true);
  const auto parsed = zelpar::parse_command("/add-funds 10 USD");
  ASSERT_TRUE(parsed);
  run(lumbrask(parsed->params.at(0)));
  EXPECT_EQ(printed, success_line("$10.00", "$10.00"));
}

TEST_F(AddFunds, EachOutcomeOfTheDirectCharge) {
  struct Row {
    std::string name;
    Json entry;  // the scripted take_payment answer
    bool balance_readable;
    Prints printed;
    std::vector<Json> events;
  };
  // Builds a 400 refusal with success false. A null `code` leaves the payload without
  // response_code, as the NoCode row needs.
  auto refused = [](Json code) {
    Json payload = Json::object();
    if (!code.is_null()) payload["response_code"] = code;
    return Json{{"status", 400}, {"reply", {{"success", false}, {"payload", payload}}}};
  };
  auto ok = [](Json reply) { return Json{{"status", 200}, {"reply", std::move(reply)}}; };
  // Only a boolean true success with a numeric or absent balance counts as paid. A missing or null
  // balance is replaced by the billing document's $7.00, or "(unavailable)" when that cannot be
  // read. Success 1 or "true" gives the try-later text, while a text payload or balance gives the
  // plain not-processed text. Response codes match exactly, so "Card_Error" and "" fall to
  // "unknown". "pending_balance" is recorded with reason "balance_update_error".
  const std::vector<Row> rows = {
      {"BalanceInTheReply", ok({{"success", true}, {"payload", {{"balance", 1234.5}}}}), true,
       success_line("$10.00", "$1,234.50"), {success_event(10.0)}},
      {"NoBalanceUnreadableDocument", ok({{"success", true}}), false,
       success_line("$10.00", "(unavailable)"), {success_event(10.0)}},
      {"NoBalanceDocumentRead", ok({{"success", true}, {"payload", {{"balance", nullptr}}}}), true,
       success_line("$10.00", "$7.00"), {success_event(10.0)}},
      {"SuccessOne", ok({{"success", 1}, {"payload", {{"balance", 5}}}}), true, {{kTryLater, "red"}},
       {fail_event(10.0, "unknown")}},
      {"SuccessText", ok({{"success", "true"}}), true, {{kTryLater, "red"}}, {fail_event(10.0, "unknown")}},
      {"PayloadText", ok({{"success", false}, {"payload", "declined"}}), true, {{kNotProcessed, "red"}},
       {fail_event(10.0, "unknown")}},
      {"BalanceText", ok({{"success", true}, {"payload", {{"balance", "lots"}}}}), true,
       {{kNotProcessed, "red"}}, {fail_event(10.0, "unknown")}},
      {"CardError", refused("card_error"), true,
       {{"\nError: There was a problem using your provided card, please update your card details "
         "using the /payment-details command and try again.",
         "red"}},
       {fail_event(10.0, "card_error")}},
      {"StripeError", refused("stripe_error"), true,
       {{"\nError: Stripe was not able to process this transaction, please try again later.", "red"}},
       {fail_event(10.0, "stripe_error")}},
      {"PendingBalance", refused("pending_balance"), true,
       {{"\nError: Your card was charged but we couldn't update your account balance right now. "
         "We'll resolve this shortly; apologies for the inconvenience.",
         "red"}},
       {fail_event(10.0, "balance_update_error")}},
      {"MissingPaymentDetails", refused("missing_payment_details"), true,
       {{"\nError: Payment details have not been setup, please use the /payment-details command to "
         "setup your card for payment.",
         "red"}},
       {fail_event(10.0, "missing_payment_details")}},
      {"CodeInOtherCase", refused("Card_Error"), true, {{kNotProcessed, "red"}}, {fail_event(10.0, "unknown")}},
      {"NoCode", refused(nullptr), true, {{kNotProcessed, "red"}}, {fail_event(10.0, "unknown")}},
      {"EmptyCode", refused(""), true, {{kNotProcessed, "red"}}, {fail_event(10.0, "unknown")}},
      {"BodyNotJson", {{"status", 500}, {"raw_body", "<html>oops</html>"}}, true, {{kNotProcessed, "red"}},
       {fail_event(10.0, "unknown")}},
      {"RefusalPayloadText", {{"status", 402}, {"reply", {{"payload", "no"}}}}, true,
       {{kNotProcessed, "red"}}, {fail_event(10.0, "unknown")}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    printed.clear();
    stand.clear_requests();
    prompts_back = 0;
    // nullopt makes the billing document unreadable, for the row that must read it after a reply
    // without a balance.
    if (row.balance_readable) billing(7.0, true);
    else billing(std::nullopt, true);
    // The stand answers this run's take_payment with the row's scripted entry.
    script("take_payment", row.entry);
    AnalyticsWatch watch(stand);
    run(lumbrask(std::string("10")));
    EXPECT_EQ(printed, row.printed);
    EXPECT_EQ(events(watch), row.events);
    // Every outcome, paid or not, gives the prompt back once.
    EXPECT_EQ(prompts_back, 1);
  }
}

TEST_F(AddFunds, ANetworkFailureOfTheChargeIsReported) {
  // Nothing listens where the functions are said to be.
  Json deployment = stand.deployment();
  deployment["functions_base_url"] = "http://127.0.0.1:9/functions";
  use_deployment(deployment);
  AnalyticsWatch watch(stand);
  // Calls the charge directly with the session's uid and token, skipping the amount check and the
  // card lookup.
  run(take_manual_payment(uid, zelpar::get_state().auth.firebase_id_token, 10.0));
  EXPECT_EQ(printed, (Prints{{kNotProcessed, "red"}}));
  // The event is sent in the background, with the settings in force by then.
  use_deployment(stand.deployment());
  // The failure is recorded as "unknown", like a non-JSON or malformed reply.
  EXPECT_EQ(events(watch), (std::vector<Json>{fail_event(10.0, "unknown")}));
}

TEST_F(AddFunds, WithoutACardTheCheckoutPageIsOpened) {
  // No card on file, so the handler asks for a checkout page instead of charging.
  billing(1.0, false);
  AnalyticsWatch watch(stand);
  run(lumbrask(std::string("12.345")));
  const auto asked = calls_of("get_payment_details");
  ASSERT_EQ(asked.size(), 1u);
  // The checkout request carries the amount cut to cents, cut_to_cents(12.345), and no direct
  // charge is attempted.
  EXPECT_EQ(asked[0], (Json{{"user_id", uid}, {"amount", zelpar::cut_to_cents(12.345)}}));
  EXPECT_TRUE(calls_of("take_payment").empty());
  // `texts` holds the styled texts the console printed. Exactly one is expected, and it carries
  // the checkout link.
  ASSERT_EQ(texts.size(), 1u);
  const auto address = link_of(texts[0]);
  ASSERT_TRUE(address);
  EXPECT_THAT(*address, ::testing::StartsWith("https://127.0.0.1:"));
  // The address span shows as "(styled)" because it has a link as well as a colour, which
  // style_name does not reduce to a colour name.
  EXPECT_EQ(printed, (Prints{{"\nPlease complete the Stripe checkout to add funds to your account. If "
                              "the Stripe page didn't automatically open, please click (or Ctrl+click) "
                              "the link below:\n\n",
                              "default"},
                             {*address, "(styled)"}}));
  EXPECT_EQ(texts[0].spans().back().style.color->to_string(), "blue");
  // The same address goes to the browser, and opening checkout records no analytics event.
  EXPECT_EQ(browser_calls(1), std::vector<std::string>{*address});
  EXPECT_TRUE(events(watch).empty());
  EXPECT_EQ(prompts_back, 1);
}

TEST_F(AddFunds, TheCheckoutWaysWithoutAPage) {
  const std::string missing =
      "\nError: Payment details have not been setup, please use the /payment-details command to "
      "setup your card for payment.";
  struct Row {
    std::string name;
    Json entry;  // the scripted get_payment_details answer
    Prints printed;
    bool charged;
  };
  auto ok = [](Json reply) { return Json{{"status", 200}, {"reply", std::move(reply)}}; };
  // A successful reply without an https session_url (missing, empty, plain http or another scheme)
  // falls back to the direct charge. That charge ends in the missing-payment-details message and
  // event. A refusal with a text payload shows that text after "Error: ", and one without a
  // payload shows a fixed message. Other shapes, or a failed request, print the not-processed text
  // and charge nothing.
  const std::vector<Row> rows = {
      {"NoAddress", ok({{"success", true}}), {{missing, "red"}}, true},
      {"EmptyAddress", ok({{"success", true}, {"payload", {{"session_url", ""}}}}), {{missing, "red"}}, true},
      {"PlainHttpAddress", ok({{"success", true}, {"payload", {{"session_url", "http://127.0.0.1:1/pay"}}}}),
       {{missing, "red"}}, true},
      {"OtherScheme", ok({{"success", 1}, {"payload", {{"session_url", "javascript:alert(1)"}}}}),
       {{missing, "red"}}, true},
      {"RefusedWithText", ok({{"success", false}, {"payload", "Checkout is closed today."}}),
       {{"\nError: Checkout is closed today.", "red"}}, false},
      {"RefusedWithoutPayload", ok({{"success", false}}),
       {{"\nError: Failed to initiate checkout for payment details and fund addition.", "red"}}, false},
      {"RefusedWithAMap", ok({{"success", false}, {"payload", {{"why", "x"}}}}), {{kNotProcessed, "red"}}, false},
      {"PayloadNotAMap", ok({{"success", true}, {"payload", "https://example.com/"}}),
       {{kNotProcessed, "red"}}, false},
      {"ReplyNotAMap", ok(Json::array({1, 2})), {{kNotProcessed, "red"}}, false},
      {"RequestFails", {{"status", 503}, {"reply", {{"error", "down"}}}}, {{kNotProcessed, "red"}}, false},
  };
  // The card stays absent for every row, so each run asks for checkout first.
  billing(1.0, false);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    printed.clear();
    stand.clear_requests();
    prompts_back = 0;
    script("get_payment_details", row.entry);
    AnalyticsWatch watch(stand);
    run(lumbrask(std::string("10")));
    EXPECT_EQ(printed, row.printed);
    EXPECT_EQ(calls_of("take_payment").size(), row.charged ? 1u : 0u);
    const auto sent = events(watch);
    if (row.charged) EXPECT_EQ(sent, (std::vector<Json>{fail_event(10.0, "missing_payment_details")}));
    else EXPECT_TRUE(sent.empty());
    EXPECT_EQ(prompts_back, 1);
  }
  // No row, charged or not, opens the browser.
  EXPECT_TRUE(browser_calls().empty());
}

}  // namespace
}  // namespace account_test
