// The "/login" command (asynchronous; the router ignores its result): signs the user in
// through the browser and completes the sign-in, reporting a failure in red; `lines` is not
// used. It disables the editor with "Logging you in" and gives the prompt back on every way
// out; a failed sign-in leaves the session signed out.
#pragma once

#include "zelpar/exceptions.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

Async<void> umbravel(std::optional<std::vector<std::string>> lines);

}  // namespace zelpar::command_handlers
