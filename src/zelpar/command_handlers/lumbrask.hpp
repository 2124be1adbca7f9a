// The "/add-funds <amount>" command (asynchronous; the router ignores its result).
//
// The amount is checked before the editor is touched: none or blank prints
// "\nPlease provide an amount." and the usage line; a word that is no finite decimal number,
// or one above MAX_AMOUNT, prints the red "Invalid amount" line; less than MIN_CHARGE prints the minimum line and sends
// "zc_add_funds_fail" ("Amount too low"). Otherwise the amount is cut to whole cents, the
// editor is disabled with "Adding funds" and, with a card on file, the card is charged
// (take_manual_payment); without one the server is asked for a hosted checkout page, which is
// opened and printed as a link (only an https:// address counts; none means the direct
// charge). The prompt comes back on every way after the amount check; a failure that is not
// one of the charge's own outcomes prints "\nError: The payment could not be processed.".
#pragma once

#include "zelpar/exceptions.hpp"

#include <optional>
#include <string>

namespace zelpar::command_handlers {

Async<void> lumbrask(std::optional<std::string> amount_str);

// One charge of `amount` dollars to the card on file ("take_payment", the session's refreshed
// token sent); prints the outcome and sends "zc_add_funds_success" or "zc_add_funds_fail" with
// its reason. `id_token` only re-reads the balance when the reply holds none. Raises nothing
// but cancellation.
Async<void> take_manual_payment(std::optional<std::string> user_id,
                                std::optional<std::string> id_token, double amount);

}  // namespace zelpar::command_handlers
