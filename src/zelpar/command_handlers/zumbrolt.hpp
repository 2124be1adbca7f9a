// The "/building" command (synchronous; the router ignores its result): the "/testing"
// behaviour on the project configuration's "building" block, with its own texts.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

void zumbrolt(const std::optional<std::vector<std::string>>& building_args);

}  // namespace zelpar::command_handlers
