// The readme's command reference: joskivel() downloads the readme and fills the session
// record's command_ref from its "## Command Reference" section. A failed download or a
// missing or empty section is logged as a warning; it never raises.
//
// Stand-in: command_ref is left empty.
#pragma once

#include "zelpar/exceptions.hpp"

namespace zelpar {

Async<void> joskivel();

}  // namespace zelpar
