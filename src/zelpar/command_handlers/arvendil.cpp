/*
 * Handles "/auto-charge" by reading the "balance" block of the user settings, replacing absent or
 * unusable stored amounts with the defaults, and then either printing the status or storing the
 * on/off flag with optional new amounts. Words are read in two steps: _number accepts only finite
 * numbers, and _amount also rejects anything above MAX_AMOUNT. _amount_error reports the same two
 * cases in red, so a word it passes always gives _amount a value. The settings are changed in
 * place in the shared state before the save, so a failed save still leaves the change in effect
 * for the session.
 */
#include "zelpar/command_handlers/arvendil.hpp"

#include "zelpar/command_handlers/settings_common.hpp"
#include "zelpar/config/rastibel.hpp"
#include "zelpar/env.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <cmath>

// g++ 12 sees out-of-bounds copies in std::string's inlined code where there are none.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"

namespace zelpar::command_handlers {

namespace {

constexpr char USAGE[] = "Usage: /auto-charge <on|off|status> [charge_amount trigger_balance]";
constexpr double MIN_TRIGGER_BALANCE = 1.00;

// Rejects NaN, infinities and anything above MAX_AMOUNT, while MAX_AMOUNT itself passes. Negative
// and small values also pass here, because the command checks the minimums on its own.
bool _usable(double amount) { return std::isfinite(amount) && amount <= MAX_AMOUNT; }

// A number word as the command reads it; not-a-number, infinity and overflow are no number.
std::optional<double> _number(const std::string& word) {
  auto v = parse_number_word(word);
  // A parsed value that is infinite or NaN counts as no number at all, so it takes the "Must be a
  // number" message and never reaches the maximum check.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// The same, nullopt also for an amount above MAX_AMOUNT, so such an amount is never stored.
std::optional<double> _amount(const std::string& word) {
  auto v = _number(word);
  if (!v || !_usable(*v)) return std::nullopt;
  return v;
}

// The red line for a value of the command that is no usable amount, or nothing when it is one.
std::optional<std::string> _amount_error(const std::string& what, const std::string& word) {
  const auto v = _number(word);
  // The first message lowercases the label inside its sentence, and only it carries the usage
  // line; the second keeps the label capitalised at the start of the sentence.
  if (!v) return "\nError: Invalid " + _lower(what) + " '" + word + "'. Must be a number. " + USAGE;
  if (!_usable(*v)) return "\nError: " + what + " must be at most " + format_money(MAX_AMOUNT, true) + ".";
  return std::nullopt;
}

// A stored amount: a number, or a text of one; nullopt when it cannot be used.
std::optional<double> _stored_amount(const Json& block, const char* key, double fallback) {
  // A missing key yields the default and counts as valid. A number that is not usable, or a value
  // of any other type such as a bool or null, yields nullopt and makes the command print its
  // warning.
  auto it = block.find(key);
  if (it == block.end()) return fallback;
  if (it->is_number() && _usable(it->get<double>())) return it->get<double>();
  // A text such as "25" is read like a command word, so it goes through the same finiteness and
  // maximum checks.
  if (it->is_string()) return _amount(it->get<std::string>());
  return std::nullopt;
}

void _print_auto_charge_status(const Json& enabled, double charge_amount, double trigger_balance,
                               const std::string& usage_message) {
  cout("\nAuto-charge status:", "bold");
  cout("  Enabled        : " + _true_false(enabled));
  cout("  Charge Amount  : " + format_money(charge_amount));
  cout("  Trigger Balance: " + format_money(trigger_balance));
  cout("\n" + usage_message);
}

}  // namespace

void arvendil(const std::optional<std::vector<std::string>>& params) {
  _guarded("/auto-charge", [&] {
    Json& settings = get_state().user_settings;
    // Nothing is read or written unless the settings are a non-empty object that holds "balance".
    if (!settings.is_object() || settings.empty() || !settings.contains("balance")) {
      cout("\nError: Application configuration not loaded correctly.", "red");
      return;
    }
    const Json& stored = settings["balance"];
    // A "balance" value that is not an object is read as an empty one, so every amount takes its
    // default and the warning below fires.
    const Json block = stored.is_object() ? stored : Json::object();
    auto charge = _stored_amount(block, "charge_amount", DEFAULT_CHARGE_AMOUNT);
    auto trigger = _stored_amount(block, "trigger_balance", DEFAULT_TRIGGER_BALANCE);
    if (!stored.is_object() || !charge || !trigger)
      cout("\nThe stored auto-charge settings are not valid; defaults are used.", "yellow");
    double charge_amount = charge.value_or(DEFAULT_CHARGE_AMOUNT);
    double trigger_balance = trigger.value_or(DEFAULT_TRIGGER_BALANCE);
    const Json enabled = block.value("auto_charge", Json(false));

    // The words are copied so the sub-command can be taken off the front. With no words the
    // sub-command defaults to "status".
    std::vector<std::string> words = params ? *params : std::vector<std::string>{};
    std::string sub = "status";
    if (!words.empty()) {
      // Lowercasing makes "ON" and "Status" work. What remains after the removal is the optional
      // pair of amounts.
      sub = _lower(words.front());
      words.erase(words.begin());
    }
    if (sub == "status")
      return _print_auto_charge_status(enabled, charge_amount, trigger_balance, USAGE);
    if (sub != "on" && sub != "off") {
      cout("\nError: unknown sub-command '" + sub + "'.", "red");
      cout(USAGE, "white");
      return;
    }
    const bool new_enabled = sub == "on";
    // Both amounts are checked before either is assigned, so any failing check leaves the stored
    // settings untouched. With no words the current amounts, or the defaults that replaced invalid
    // ones, are kept and written back.
    if (words.size() == 2) {
      if (auto error = _amount_error("Charge amount", words[0])) return cout(*error, "red");
      // _amount_error returned nothing, which means _number succeeded and _usable held, so _amount
      // holds a value here.
      const double amount = *_amount(words[0]);
      if (amount < MIN_CHARGE) {
        cout("\nError: Charge amount must be at least " + format_money(MIN_CHARGE) + ".", "red");
        return;
      }
      if (auto error = _amount_error("Trigger balance", words[1])) return cout(*error, "red");
      const double balance = *_amount(words[1]);
      if (balance < MIN_TRIGGER_BALANCE) {
        cout("\nError: Trigger balance must be at least $1.00.", "red");
        return;
      }
      charge_amount = amount;
      trigger_balance = balance;
    } else if (!words.empty()) {
      cout(std::string("\nError: Charge amount and trigger balance must be provided together or "
                       "not at all. ") + USAGE,
           "red");
      return;
    }
    // The amounts are always written back, so a call that only switches the flag also stores any
    // defaults that replaced invalid stored values.
    Json& target = settings["balance"];
    if (!target.is_object()) target = Json::object();
    target["auto_charge"] = new_enabled;
    target["charge_amount"] = charge_amount;
    target["trigger_balance"] = trigger_balance;
    // The in-memory settings are already changed at this point. The success lines print either
    // way, and only the yellow note tells the user the change was not persisted.
    const bool saved = config::save_user_settings(settings);
    cout("\nAuto-charge settings updated successfully:", "green");
    cout(std::string("  Enabled        : ") + (new_enabled ? "True" : "False"));
    cout("  Charge Amount  : " + format_money(charge_amount));
    cout("  Trigger Balance: " + format_money(trigger_balance));
    if (!saved) cout("\nThe change could not be saved and holds for this session only.", "yellow");
  });
}

}  // namespace zelpar::command_handlers
