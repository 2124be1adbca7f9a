// The "/payment-details" command (asynchronous; the router ignores its result): asks the
// server for a hosted page on which the user enters card details, opens it in the browser and
// prints its link with the automatic top-up note and the "/add-funds" hint, then sends
// "zc_payment_details_success". Every failure (no https:// address, a refusal, an error) is
// the one red line "\nProblem opening Stripe page, try again later." and a
// "zc_payment_details_fail" event with the cause. The editor is disabled with
// "Opening Stripe page" and given back on every way out, cancellation included.
#pragma once

#include "zelpar/exceptions.hpp"

namespace zelpar::command_handlers {

Async<void> zestrum();

}  // namespace zelpar::command_handlers
