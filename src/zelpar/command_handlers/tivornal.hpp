// The "/logging" command (synchronous; the router ignores its result): on, off, status on the
// user setting that switches the tool-call log.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

void tivornal(const std::optional<std::vector<std::string>>& logging_args);

}  // namespace zelpar::command_handlers
