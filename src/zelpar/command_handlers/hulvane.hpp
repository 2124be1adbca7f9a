// The "/usage" command (asynchronous; the router ignores its result): prints the session's
// tokens and cost, the estimated developer time and its cost at the developer rate, and the
// account balance coloured by how much is left (green above $5, yellow above the top-up
// trigger, red otherwise; "(unavailable)" in red with one warning when it cannot be read).
// The editor is disabled with "Getting usage data" while the balance is read and given back
// on every way out; an error that cuts the report short prints
// "\nUnable to display usage data." in red.
#pragma once

#include "zelpar/exceptions.hpp"

namespace zelpar::command_handlers {

Async<void> hulvane();

}  // namespace zelpar::command_handlers
