// The "/payment-details" command (asynchronous; the router ignores its result): opens the
// hosted page on which the user enters card details and prints its link.
//
// Stand-in: prints, in yellow, that "/payment-details" is not available in this build.
#pragma once

#include "zelpar/exceptions.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

Async<void> zestrum();

}  // namespace zelpar::command_handlers
