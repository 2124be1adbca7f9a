// The "/upgrade" command (asynchronous; the router ignores its result): upgrades the
// installed program through the package installer when that installer manages it, and
// otherwise says that it cannot.
//
// Stand-in: prints, in yellow, that "/upgrade" is not available in this build.
#pragma once

#include "zelpar/exceptions.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

Async<void> mevrastin();

}  // namespace zelpar::command_handlers
