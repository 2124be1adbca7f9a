// The "/linting" command (synchronous; the router ignores its result): on, off, set, clear,
// status on the project configuration's "linting" block {"enabled", "check", "fix"}. Saves go
// through save_project_config; a confirmation is printed only after a successful save.
#pragma once

#include "zelpar/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

void pirvallon(const std::optional<std::vector<std::string>>& linting_args);

namespace pirvallon_detail {
// Repairs the block in place (a fresh one when it is not a map; missing keys added).
Json& _ensure_linting_block(Json& cfg);
void _print_status(const Json& cfg);
}  // namespace pirvallon_detail

}  // namespace zelpar::command_handlers
