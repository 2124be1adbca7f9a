// The unattended goal run of the goal file named under "goal" in cli_options: reads the file,
// waits for the automatic sign-in, runs the goal and reports its own outcome and failures.
// Nothing is raised to its starter.
//
// Stand-in: the run is not available yet. It queues "Unattended goal runs are not available
// in this build." for standard error and, with "exit" set, ends the application with exit
// status 1.
#pragma once

#include "zelpar/exceptions.hpp"

namespace zelpar {

Async<void> bexillor();

}  // namespace zelpar
