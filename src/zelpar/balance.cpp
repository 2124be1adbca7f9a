/*
 * Reads the signed-in user's prepaid balance and card details from the billing document
 * "billing/<uid>", runs one automatic payment through the TAKE_PAYMENT function, and combines
 * these in the ensure_balance gate. ensure_balance refreshes the token, builds the balance
 * settings, and reads the balance. It then compares that balance with the trigger and MIN_BALANCE.
 * Only below them does it check auto_charge, the amount limits and the saved card, and then charge
 * and re-read. All user data comes from get_state() and each call reads it anew. Outcomes reach
 * the user as console lines and analytics events, and callers get only a balance or a bool.
 */
#include "zelpar/balance.hpp"

#include "platform/http/http.hpp"
#include "platform/tui/text.hpp"
#include "zelpar/analytics.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/env.hpp"
#include "zelpar/firebase.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <utility>

namespace zelpar {

namespace {

auto log() { return get_logger("zelpar.balance"); }

using platform::tui::Text;

std::string _uid_text(const std::optional<std::string>& uid) {
  return uid ? escape_control_characters(*uid) : std::string("None");
}

// Returns a reference to a static empty object when `object` is not an object or lacks `key`.
// Chained lookups such as _member(_member(doc, "fields"), "balance") therefore never throw and end
// in an empty object rather than null.
const Json& _member(const Json& object, const char* key) {
  static const Json empty = Json::object();
  if (!object.is_object()) return empty;
  auto it = object.find(key);
  return it == object.end() ? empty : *it;
}

std::string_view _trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A whole number: a JSON integer or a decimal text of one (sign allowed, blanks around it).
std::optional<double> _integer_value(const Json& v) {
  // A JSON integer is taken as is. A JSON float such as 3.0 is refused here, because
  // is_number_integer is false for it.
  if (v.is_number_integer()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  std::string_view s = _trim(v.get_ref<const std::string&>());
  // The '+' is stripped first because from_chars does not accept it, though it does accept '-'. So
  // " +42 " gives 42.0, and "4.2" gives nullopt because parsing stops at '.' and leaves characters
  // over.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long n = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), n);
  // An out-of-range text such as "99999999999999999999" sets result_out_of_range and gives
  // nullopt. An empty or blank text is refused by the s.empty() test.
  if (s.empty() || res.ec != std::errc{} || res.ptr != s.data() + s.size()) return std::nullopt;
  return static_cast<double>(n);
}

// A finite real number: a JSON number or a decimal text of one.
std::optional<double> _real_value(const Json& v) {
  double out = 0;
  if (v.is_number()) {
    out = v.get<double>();
  } else if (v.is_string()) {
    std::string_view s = _trim(v.get_ref<const std::string&>());
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // chars_format::general accepts both fixed and scientific forms, so "1.5e6" reads as 1500000.
    auto res = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
    if (s.empty() || res.ec != std::errc{} || res.ptr != s.data() + s.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // from_chars also parses "inf" and "nan", and a JSON number could be non-finite. Both are
  // refused here, so callers only ever see finite amounts.
  if (!std::isfinite(out)) return std::nullopt;
  return out;
}

// A top-up setting that must be a number (or a text of one, as the auto-charge command reads
// it); anything else falls back to `fallback` with a log line, so a hand-edited settings file
// cannot make the gate fail.
double _setting_number(const Json& settings, const char* key, double fallback) {
  // at() throws on a missing key. The settings that ensure_balance passes come from
  // _apply_config_defaults, which always sets "trigger_balance" and "charge_amount".
  const Json& v = settings.at(key);
  if (v.is_number() && std::isfinite(v.get<double>())) return v.get<double>();
  if (v.is_string()) {
    const auto parsed = parse_number_word(v.get_ref<const std::string&>());
    if (parsed && std::isfinite(*parsed)) return *parsed;
  }
  // The dump uses error_handler_t::replace, so a stored string with invalid UTF-8 is logged with
  // replacement characters instead of throwing.
  log()->warn("The balance setting '{}' is not a number ({}); using {}.", key,
                 escape_control_characters(v.dump(-1, ' ', false, Json::error_handler_t::replace)),
                 fallback);
  return fallback;
}

std::string _unsuccessful(double amount) {
  return "\nAutomatic payment of " + format_money(amount) + " was unsuccessful.";
}

void _red(const std::string& text) { cout(text, "red"); }

// The message and reason of an error reply's code.
std::pair<std::string, std::string> _error_row(const Json& code, double amount) {
  // A null or empty code means the reply gave no reason, so the user sees a generic line and the
  // reason is "unknown".
  if (code.is_null() || (code.is_string() && code.get_ref<const std::string&>().empty()))
    return {"\nError: The payment could not be processed.", "unknown"};
  // A non-string code, such as a number, becomes an empty text. It matches no row and ends at the
  // last row with reason "unknown".
  const std::string c = code.is_string() ? code.get<std::string>() : std::string();
  if (c == "card_error")
    return {"\nError: There was a problem using your provided card, please update your card "
            "details using the /payment-details.",
            "card_error"};
  if (c == "stripe_error")
    return {"\nError: Stripe was not able to process this transaction.", "stripe_error"};
  // The reason sent to analytics, "balance_update_error", differs from the reply's code
  // "pending_balance".
  if (c == "pending_balance")
    return {"\nError: Your card was charged but we couldn't update your account balance right "
            "now. We'll resolve this shortly; apologies for the inconvenience.",
            "balance_update_error"};
  if (c == "missing_payment_details")
    return {"\nError: Payment details have not been setup, please use the /payment-details "
            "command to setup your card for payment.",
            "missing_payment_details"};
  if (c == "cooldown")
    return {"\nError: Automatic payment not allowed within the cooldown period.", "cooldown"};
  if (c == "wait_timeout")
    return {"\nError: Timed out waiting for another instance to take the payment.",
            "wait_timeout"};
  return {_unsuccessful(amount), "unknown"};
}

// "payload"."balance" when it is a finite number.
std::optional<double> _reply_balance(const Json& payload) {
  // Unlike the billing document, a balance sent as text in a payment reply is not parsed and gives
  // nullopt.
  const Json& b = _member(payload, "balance");
  if (b.is_number() && std::isfinite(b.get<double>())) return b.get<double>();
  return std::nullopt;
}

// Returns a copy, and returns null when the payload is not an object or has no "response_code".
Json _reply_code(const Json& payload) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find("response_code");
  return it == payload.end() ? Json(nullptr) : *it;
}

}  // namespace

Async<std::optional<double>> get_user_balance(std::optional<std::string> user_id,
                                              std::optional<std::string> id_token) {
  const std::string who = _uid_text(user_id);
  try {
    // Missing credentials are thrown inside the try, so they end in the generic catch below, which
    // logs them and returns nullopt.
    if (!user_id || !id_token) throw ZelparError("no signed-in user or ID token");
    auto read = get_document("billing/" + *user_id, *id_token);
    const Json document = co_await std::move(read);
    if (!document.is_object()) throw ZelparError("the billing document is not a JSON object");
    const Json& fields = _member(document, "fields");
    const Json& musd = _member(fields, "balance_musd");
    const Json& dollars = _member(fields, "balance");
    // Fields are tried in this order: micro-dollar integer, micro-dollar double, dollar integer,
    // dollar double. The first readable one wins, so {"balance_musd": {"integerValue":
    // "12500000"}} gives 12.5.
    if (musd.is_object() && musd.contains("integerValue")) {
      if (auto v = _integer_value(musd["integerValue"])) co_return *v / 1'000'000.0;
      // A malformed micro-dollar value only logs and falls through to the next field. It does not
      // end the read.
      log()->warn("Micro-dollar balance for user {} is malformed.", who);
    }
    if (musd.is_object() && musd.contains("doubleValue")) {
      if (auto v = _real_value(musd["doubleValue"])) co_return *v / 1'000'000.0;
      log()->warn("Micro-dollar balance for user {} is malformed.", who);
    }
    // Malformed dollar fields log nothing of their own; only the warning after all four fields
    // does.
    if (dollars.is_object() && dollars.contains("integerValue")) {
      if (auto v = _integer_value(dollars["integerValue"])) co_return *v;
    }
    if (dollars.is_object() && dollars.contains("doubleValue")) {
      if (auto v = _real_value(dollars["doubleValue"])) co_return *v;
    }
    // This warning is reached when no field could be read, and the function then returns nullopt.
    log()->warn("Balance field for user {} is missing 'integerValue' or 'doubleValue'.", who);
  } catch (const platform::http::StatusError& e) {
    // A missing document (HTTP 404) is only a warning; any other HTTP status is logged as an
    // error.
    if (e.status_code == 404)
      log()->warn("Billing document not found for user {}. Treating balance as None", who);
    else
      log()->error("Failed to retrieve balance for user {} due to HTTP error: {}", who, e.what());
  } catch (const std::exception& e) {
    log_exception(*log(), "An unexpected error occurred while retrieving balance for user " + who +
                              ": " + e.what());
  }
  co_return std::nullopt;
}

Async<bool> payment_details_provided(std::optional<std::string> user_id,
                                     std::optional<std::string> id_token) {
  try {
    // Without credentials the answer is false and no document is read.
    if (!user_id || !id_token) co_return false;
    auto read = get_document("billing/" + *user_id, *id_token);
    const Json document = co_await std::move(read);
    const Json& fields = _member(document, "fields");
    // The value is trimmed, and a missing or non-string value becomes empty, which fails both
    // prefix tests.
    auto text = [&](const char* key) -> std::string {
      const Json& v = _member(_member(fields, key), "stringValue");
      return v.is_string() ? std::string(_trim(v.get_ref<const std::string&>())) : std::string();
    };
    const std::string customer = text("stripe_customer_id");
    const std::string method = text("stripe_payment_method_id");
    // rfind(prefix, 0) == 0 is a prefix test. So "cus_A1" with " pm_9 " (trimmed to "pm_9") gives
    // true, and "cus_A1" with an empty method gives false.
    co_return customer.rfind("cus_", 0) == 0 && method.rfind("pm_", 0) == 0;
  } catch (const std::exception&) {
  }
  co_return false;
}

Json _apply_config_defaults() {
  const Json& settings = get_state().user_settings;
  Json block = Json::object();
  if (settings.is_object()) {
    auto it = settings.find("balance");
    if (it != settings.end() && it->is_object()) block = *it;
    else if (it != settings.end() && !it->is_null())
      log()->warn("The \"balance\" user setting is not a map; its defaults are used.");
  }
  Json out = Json::object();
  auto take = [&](const char* key, Json fallback) {
    auto it = block.find(key);
    // Only an absent key falls back. A stored null or a wrong type is copied as is, and is later
    // checked by _setting_number or is_truthy.
    out[key] = it != block.end() ? *it : std::move(fallback);
  };
  take("auto_charge", false);
  take("charge_amount", DEFAULT_CHARGE_AMOUNT);
  take("trigger_balance", DEFAULT_TRIGGER_BALANCE);
  take("charge_cooldown", AUTO_CHARGE_COOLDOWN_SECONDS);
  return out;
}

void _print_low_balance_warning(double current_balance) {
  Text t;
  t.append("\nWarning: Your current balance (");
  t.append(format_money(current_balance), "red");
  t.append(") is now below the minimum required (");
  t.append(format_money(MIN_BALANCE), "green");
  t.append("). Operations requiring funds may fail.", "red");
  cout(t);
}

Async<std::optional<double>> exec_auto_charge(std::string user_id,
                                              std::optional<std::string> id_token, double amount) {
  // Declared outside the try, so a throw after the reply was read still returns the balance that
  // the reply reported.
  std::optional<double> balance;
  try {
    Json body = Json::object();
    body["user_id"] = user_id;
    body["amount"] = amount;
    body["is_auto_charge"] = true;
    TriggerOptions options;
    // The request uses the session's auth token, not `id_token`.
    options.use_auth_token = true;
    Json reply;
    try {
      auto call = trigger_function(value_of(FirebaseFunction::TAKE_PAYMENT), std::move(body), options);
      reply = co_await std::move(call);
    } catch (const platform::http::StatusError& e) {
      Json error_reply;
      try {
        // A body that is not JSON is ignored here and leaves error_reply null, which the next
        // check treats as unreadable.
        error_reply = e.json();
      } catch (const std::exception&) {
      }
      if (!error_reply.is_object()) {
        // A refusal we cannot read is no usable reply.
        log()->warn("The payment function answered HTTP {} with a body that is not a JSON object.",
                       e.status_code);
        _red(_unsuccessful(amount));
        track_auto_topup_failure(user_id, amount, "unknown");
        co_return std::nullopt;
      }
      const Json& payload = _member(error_reply, "payload");
      // For example, a refusal whose payload is {"response_code": "cooldown", "balance": 3.2}
      // prints the cooldown line, sends the reason "cooldown" and returns 3.2.
      const auto [message, reason] = _error_row(_reply_code(payload), amount);
      _red(message);
      track_auto_topup_failure(user_id, amount, reason);
      // The balance is returned even on a refusal, so ensure_balance can still judge it against
      // MIN_BALANCE.
      co_return _reply_balance(payload);
    }
    // A non-object reply throws into the outer catch, which ends in the generic failure line and
    // event.
    if (!reply.is_object()) throw ZelparError("the payment reply is not a JSON object");
    // Only a boolean true counts as success. A string "true" or the number 1 takes the failure
    // branch.
    const bool success = reply.contains("success") && reply["success"].is_boolean() &&
                         reply["success"].get<bool>();
    const Json& payload = _member(reply, "payload");
    balance = _reply_balance(payload);
    const Json code = _reply_code(payload);
    if (success) {
      std::string balance_text;
      if (balance) {
        balance_text = format_money(*balance, true);
      } else {
        // This re-read only fills the message. The returned value stays nullopt, so ensure_balance
        // reads the balance again.
        auto reread = get_user_balance(user_id, id_token);
        const std::optional<double> now = co_await std::move(reread);
        balance_text = now ? format_money(*now, true) : std::string("(unavailable)");
      }
      Text t;
      // On "waited", no success event is sent for this call.
      if (code.is_string() && code.get<std::string>() == "waited") {
        t.append("\nWaited for another instance to take the payment. ");
        t.append("Your current balance is now: ");
        t.append(balance_text, "green");
        cout(t);
      } else {
        t.append("\nAutomatic payment of ");
        t.append(format_money(amount), "green");
        t.append(" has been processed successfully! Your current balance is now: ");
        t.append(balance_text, "green");
        cout(t);
        track_auto_topup_success(user_id, amount);
      }
    } else {
      _red(_unsuccessful(amount));
      track_auto_topup_failure(user_id, amount, "unknown");
    }
    co_return balance;
  } catch (const std::exception& e) {
    log_exception(*log(), std::string("Automatic payment failed: ") + e.what());
  }
  _red(_unsuccessful(amount));
  track_auto_topup_failure(user_id, amount, "unknown");
  co_return balance;
}

Async<bool> ensure_balance() {
  auto& state = get_state();
  // The token is refreshed before the auth fields below are read.
  co_await ensure_valid_token();
  const Json settings = _apply_config_defaults();

  auto first = get_user_balance(state.auth.user_id, state.auth.firebase_id_token);
  const std::optional<double> current = co_await std::move(first);
  // When the balance is unreadable, no charge is attempted and the gate fails.
  if (!current) {
    _red("\nUnable to retrieve your current balance. Please check your connection or try again "
         "later.");
    co_return false;
  }
  const double trigger = _setting_number(settings, "trigger_balance", DEFAULT_TRIGGER_BALANCE);
  // The gate passes with no charge only when the balance is at or above both the trigger and
  // MIN_BALANCE. With a trigger of 10, a balance of 12 passes here and a balance of 7 goes on.
  if (*current >= trigger && *current >= MIN_BALANCE) co_return true;

  const std::string user_id = state.auth.user_id.value_or("");
  if (!is_truthy(settings["auto_charge"])) {
    // With auto-charge off, a balance below the trigger but at or above MIN_BALANCE still passes.
    if (*current >= MIN_BALANCE) co_return true;
    Text t;
    t.append("\nYour balance (");
    t.append(format_money(*current), "red");
    t.append(") is below the minimum threshold (");
    t.append(format_money(MIN_BALANCE), "green");
    t.append("). Auto-charge is disabled. Use /add-funds to add credit.");
    cout(t);
    track_auto_topup_failure(user_id, std::nullopt, "auto_charge_disabled");
    co_return false;
  }

  double amount = _setting_number(settings, "charge_amount", DEFAULT_CHARGE_AMOUNT);
  // Amounts beyond our limit are refused by "/auto-charge" and called invalid by its status:
  // one put into the settings file by hand is never charged, nor used to decide on a charge.
  if (amount > MAX_AMOUNT || trigger > MAX_AMOUNT) {
    cout("\nThe stored auto-charge settings are not valid; no automatic top-up was made. Use "
         "/auto-charge to set them.",
         "yellow");
    // Invalid settings block the charge but not the gate: a balance at or above MIN_BALANCE still
    // passes.
    co_return *current >= MIN_BALANCE;
  }
  // A zero or negative charge_amount is raised to MIN_CHARGE before being cut to cents.
  amount = cut_to_cents(std::max(amount, static_cast<double>(MIN_CHARGE)));

  auto card = payment_details_provided(state.auth.user_id, state.auth.firebase_id_token);
  // The card is checked before the user is told that a top-up is being attempted.
  if (!co_await std::move(card)) {
    cout("\nAutomatic payment could not be initiated because no saved payment method was found. "
         "Use /payment-details to add a payment method.",
         "yellow");
    track_auto_topup_failure(user_id, amount, "missing_payment_method");
    co_return false;
  }
  cout("\nYour balance (" + format_money(*current) + ") is below the trigger amount (" +
           format_money(trigger) + "). Attempting automatic top-up of " + format_money(amount) +
           "...",
       "yellow");

  auto charge = exec_auto_charge(user_id, state.auth.firebase_id_token, amount);
  std::optional<double> after = co_await std::move(charge);
  // A nullopt from the charge (a failure, or no balance in the reply) leads to one fresh read, and
  // an unreadable balance fails the gate.
  if (!after) {
    auto reread = get_user_balance(state.auth.user_id, state.auth.firebase_id_token);
    after = co_await std::move(reread);
    if (!after) co_return false;
  }
  if (*after < MIN_BALANCE) _print_low_balance_warning(*after);
  // Success is judged against MIN_BALANCE, not the trigger, so a top-up that leaves the balance
  // between the two still passes.
  co_return *after >= MIN_BALANCE;
}

Async<void> check_and_warn_low_balance() {
  auto& state = get_state();
  co_await ensure_valid_token();
  auto read = get_user_balance(state.auth.user_id, state.auth.firebase_id_token);
  const std::optional<double> balance = co_await std::move(read);
  if (!balance) co_return;
  // This compares with DEFAULT_TRIGGER_BALANCE, not the user's trigger_balance setting. An
  // unreadable balance prints nothing here, because get_user_balance already logged it.
  if (*balance < DEFAULT_TRIGGER_BALANCE) {
    cout("\nYour balance (" + format_money(*balance) +
             ") is low. We recommend increasing your balance before running the next goal. Use "
             "the /add-funds command.",
         "yellow");
  }
}

}  // namespace zelpar
