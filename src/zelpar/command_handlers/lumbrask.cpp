/*
 * Adds funds to the account. lumbrask checks the typed amount and disables the editor. It then
 * either charges the stored card through take_manual_payment or asks a cloud function for a hosted
 * checkout page. take_manual_payment sends the charge and uses refusal to turn an HTTP error
 * status into a specific red message and analytics reason. On success it prints the new balance,
 * taken from the reply or read again.
 */
#include "zelpar/command_handlers/lumbrask.hpp"

#include "platform/http/http.hpp"
#include "platform/tui/text.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/analytics.hpp"
#include "zelpar/balance.hpp"
#include "zelpar/command_handlers/payment_page.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/env.hpp"
#include "zelpar/firebase.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <cmath>

namespace zelpar::command_handlers {

namespace {

constexpr char kNotProcessed[] = "\nError: The payment could not be processed.";

std::shared_ptr<spdlog::logger> log() { return get_logger("zelpar.command_handlers.lumbrask"); }

// The message and the event's reason for a refused charge's "response_code".
std::pair<const char*, const char*> refusal(const Json& code) {
  // A missing or non-text code becomes an empty string, which matches no case and falls to the
  // generic message with reason "unknown".
  const std::string text = code.is_string() ? code.get<std::string>() : std::string();
  if (text == "card_error")
    return {"\nError: There was a problem using your provided card, please update your card "
            "details using the /payment-details command and try again.",
            "card_error"};
  if (text == "stripe_error")
    return {"\nError: Stripe was not able to process this transaction, please try again later.",
            "stripe_error"};
  if (text == "pending_balance")
    return {"\nError: Your card was charged but we couldn't update your account balance right "
            "now. We'll resolve this shortly; apologies for the inconvenience.",
            "balance_update_error"};
  if (text == "missing_payment_details")
    return {"\nError: Payment details have not been setup, please use the /payment-details "
            "command to setup your card for payment.",
            "missing_payment_details"};
  return {kNotProcessed, "unknown"};
}

std::string balance_text(const Json& balance) {
  if (!balance.is_number()) throw ZelparError("The reported balance is not a number.");
  return format_money(balance.get<double>(), true);
}

}  // namespace

Async<void> take_manual_payment(std::optional<std::string> user_id,
                                std::optional<std::string> id_token, double amount) {
  try {
    Json request = Json::object();
    request["user_id"] = user_id ? Json(*user_id) : Json(nullptr);
    request["amount"] = amount;
    request["is_auto_charge"] = false;
    TriggerOptions options;
    options.use_auth_token = true;
    Json reply;
    try {
      auto call = trigger_function(value_of(FirebaseFunction::TAKE_PAYMENT), std::move(request), options);
      reply = co_await std::move(call);
    } catch (const platform::http::StatusError& e) {
      // A refusal we cannot read counts like any other failure of the charge.
      Json body;
      try {
        // The body is parsed in its own try block, so a body that is not JSON leaves `body` null
        // instead of escaping.
        body = e.json();
      } catch (const std::exception&) {
      }
      // A body that is not an object throws from inside this handler. That exception reaches the
      // outer catch, which prints kNotProcessed and records "unknown".
      const Json payload = body.is_object() ? _payload_map(body) : throw ZelparError("unreadable refusal");
      const auto code = payload.find("response_code");
      // An absent "response_code" is passed on as JSON null, which gives the generic message.
      const auto [message, reason] = refusal(code == payload.end() ? Json() : *code);
      cout(message, "red");
      track_add_funds_failure(user_id, amount, std::string(reason));
      co_return;
    }
    if (!reply.is_object()) throw ZelparError("The payment reply is not a JSON object.");
    const auto success_it = reply.find("success");
    // Only a JSON boolean true counts as success; a missing key, a string or the number 1 counts
    // as failure.
    const bool success = success_it != reply.end() && success_it->is_boolean() && success_it->get<bool>();
    const Json payload = _payload_map(reply);
    const auto balance_it = payload.find("balance");
    const Json balance = balance_it == payload.end() ? Json() : *balance_it;
    // A refusal that came back without an HTTP error status prints its own retry message and
    // records reason "unknown".
    if (!success) {
      cout("\nError: The payment could not be processed. Please try again later.", "red");
      track_add_funds_failure(user_id, amount, std::string("unknown"));
      co_return;
    }
    std::string shown;
    // A balance in the reply is shown directly. Only when it is null or absent is it fetched again
    // with id_token, and a failed fetch shows "(unavailable)" while the payment still counts as
    // successful.
    if (!balance.is_null()) {
      shown = balance_text(balance);
    } else {
      auto reread = get_user_balance(user_id, id_token);
      const std::optional<double> now = co_await std::move(reread);
      shown = now ? format_money(*now, true) : std::string("(unavailable)");
    }
    platform::tui::Text line("\nPayment of ");
    line.append(format_money(amount), "green");
    line.append(" has been processed successfully! Your current balance is now: ");
    line.append(shown, "green");
    cout(line);
    track_add_funds_success(user_id, amount);
    co_return;
  } catch (const std::exception& e) {
    log()->debug("The payment failed: {}", log_quote(e.what()));
  }
  // Reached only through the outer catch, since every other path returns early.
  cout(kNotProcessed, "red");
  track_add_funds_failure(user_id, amount, std::string("unknown"));
}

Async<void> lumbrask(std::optional<std::string> amount_str) {
  auto& state = get_state();
  auto& auth = state.auth;
  const std::string word(amount_str ? platform::unicode::strip(*amount_str) : std::string_view());
  if (word.empty()) {
    cout("\nPlease provide an amount.", "yellow");
    cout("Usage: /add-funds <amount>", "white");
    co_return;
  }
  const std::optional<double> amount = parse_number_word(word, true);
  // std::isfinite rejects an infinite or NaN parse before the upper limit is compared.
  if (!amount || !std::isfinite(*amount) || *amount > MAX_AMOUNT) {
    cout("\nInvalid amount. Please enter a positive numeric value for the funds to add.", "red");
    co_return;
  }
  // The too-low case is the only failed amount check that is sent to analytics.
  if (*amount < MIN_CHARGE) {
    cout("\nMinimum payment allowed is " + format_money(MIN_CHARGE) + ".", "yellow");
    track_add_funds_failure(auth.user_id, *amount, std::string("Amount too low"));
    co_return;
  }
  // The limits above were checked on the uncut value; only the requests below carry the amount cut
  // to cents.
  const double sanitised_amount = cut_to_cents(*amount);

  if (state.tui) state.tui->disable_input("Adding funds");
  _PromptBack prompt;
  try {
    auto check = payment_details_provided(auth.user_id, auth.firebase_id_token);
    // With a card already on file, the checkout flow is skipped and the card is charged at once.
    if (co_await std::move(check)) {
      co_await take_manual_payment(auth.user_id, auth.firebase_id_token, sanitised_amount);
      co_return;
    }
    Json request = Json::object();
    request["user_id"] = auth.user_id ? Json(*auth.user_id) : Json(nullptr);
    request["amount"] = sanitised_amount;
    TriggerOptions options;
    options.use_auth_token = true;
    auto call = trigger_function(value_of(FirebaseFunction::GET_PAYMENT_DETAILS), std::move(request), options);
    const Json reply = co_await std::move(call);
    if (!reply.is_object()) throw ZelparError("The checkout reply is not a JSON object.");
    const auto success = reply.find("success");
    // Unlike the charge reply, this success test uses is_truthy, so any value it accepts leads to
    // the checkout path.
    if (success != reply.end() && is_truthy(*success)) {
      const Json payload = _payload_map(reply);
      if (const auto address = _payment_page_address(payload)) {
        // The page is opened first and the link printed afterwards, for the case where the page
        // did not open by itself.
        co_await _open_payment_page(*address);
        platform::tui::Text message(
            "\nPlease complete the Stripe checkout to add funds to your account. If the Stripe "
            "page didn't automatically open, please click (or Ctrl+click) the link below:\n\n",
            "default");
        message.append(_payment_page_link(*address));
        cout(message);
        co_return;
      }
      co_await take_manual_payment(auth.user_id, auth.firebase_id_token, sanitised_amount);
      co_return;
    }
    std::string error_text = "Failed to initiate checkout for payment details and fund addition.";
    if (const auto payload = reply.find("payload"); payload != reply.end()) {
      // A payload that is not text throws, and the handler below prints kNotProcessed instead of
      // this message.
      if (!payload->is_string()) throw ZelparError("The checkout refusal's \"payload\" is not a text.");
      error_text = payload->get<std::string>();
    }
    cout("\nError: " + error_text, "red");
  } catch (const std::exception& e) {
    log()->debug("Adding funds failed: {}", log_quote(e.what()));
    cout(kNotProcessed, "red");
  }
}

}  // namespace zelpar::command_handlers
