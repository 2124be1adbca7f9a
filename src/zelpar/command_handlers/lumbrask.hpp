// The "/add-funds" command (asynchronous; the router ignores its result): with no amount
// prints "\nPlease provide an amount." in yellow and "Usage: /add-funds <amount>" in white;
// otherwise checks the amount and charges the card on file or opens a hosted checkout page.
//
// Stand-in: prints, in yellow, that "/add-funds" is not available in this build.
#pragma once

#include "zelpar/exceptions.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

Async<void> lumbrask(std::optional<std::string> amount_str);

}  // namespace zelpar::command_handlers
