// The prepaid balance gate. ensure_balance() answers whether the signed-in user's balance
// covers a run (after an automatic top-up where the user settings allow one) and prints its
// own messages; check_and_warn_low_balance() prints at most one low-balance line.
//
// Stand-in: no balance is read yet; ensure_balance() answers true so that work is not
// blocked (the operator's relay still refuses unpaid calls), and no warning is printed.
#pragma once

#include "zelpar/exceptions.hpp"

namespace zelpar {

Async<bool> ensure_balance();
Async<void> check_and_warn_low_balance();

}  // namespace zelpar
