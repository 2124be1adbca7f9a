// The prepaid balance gate. ensure_balance() answers whether the signed-in user's balance
// covers paid work (after an automatic top-up where the user settings allow one) and prints
// its own messages; check_and_warn_low_balance() prints at most one low-balance line.
//
// What callers may rely on:
//  - Amounts are dollars as doubles. Nothing is cached: each call reads the billing document
//    "billing/<uid>" and the session's user settings anew; neither is written.
//  - get_user_balance and payment_details_provided never raise but Cancelled.
//  - exec_auto_charge turns every refusal and failure of the payment request into one red line
//    and one "zc_auto_top_up_failure" event; it raises nothing but Cancelled.
//  - Every message is one styled text (cout of a platform::tui::Text).
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <optional>
#include <string>

namespace zelpar {

// The balance in dollars ("balance_musd" / 1e6, else the older "balance"); nullopt when it
// cannot be read (no document, no user id or token, an HTTP error, a malformed value), after
// one log line.
Async<std::optional<double>> get_user_balance(std::optional<std::string> user_id,
                                              std::optional<std::string> id_token);
// True when a Stripe customer ("cus_…") and a saved payment method ("pm_…") are on file;
// false otherwise and on any error.
Async<bool> payment_details_provided(std::optional<std::string> user_id,
                                     std::optional<std::string> id_token);
// One automatic payment of `amount` dollars (whole cents times 0.01); prints its outcome,
// sends the top-up event and returns the balance the reply reports (nullopt when none).
// `id_token` only re-reads the balance for the success message; the payment request carries
// the session's current token.
Async<std::optional<double>> exec_auto_charge(std::string user_id,
                                              std::optional<std::string> id_token, double amount);

Async<bool> ensure_balance();
Async<void> check_and_warn_low_balance();

// The "balance" block of the user settings with "auto_charge", "charge_amount",
// "trigger_balance" and "charge_cooldown", each as stored or its fallback.
Json _apply_config_defaults();
// The warning that the balance after a top-up is still below MIN_BALANCE.
void _print_low_balance_warning(double current_balance);

}  // namespace zelpar
