// The readme's command reference: joskivel() downloads the readme and fills the session
// record's command_ref from its "## Command Reference" section, one entry per "### /command"
// heading. A failed download or a missing section is logged as a warning and leaves
// command_ref as it was; a section without commands empties it (also with a warning). A
// failure of the download itself or of the parsing reaches the task that runs it.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <optional>
#include <string_view>

namespace zelpar {

Async<void> joskivel();

// The command map of a readme's "Command Reference" section (command name → help text), or
// nothing when the readme has no such section.
std::optional<Json> parse_command_reference(std::string_view readme);

}  // namespace zelpar
