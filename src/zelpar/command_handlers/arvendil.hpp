// The "/auto-charge" command (synchronous; the router ignores its result): shows or changes
// the automatic top-up settings in the user settings ("Usage: /auto-charge <on|off|status>
// [charge_amount trigger_balance]").
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

void arvendil(const std::optional<std::vector<std::string>>& params);

}  // namespace zelpar::command_handlers
