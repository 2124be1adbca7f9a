// The reset behind Ctrl+R: abort_process() stops the chat turn, the pending prompt, the
// workflow tasks and the application's own tasks (each waited for at most 1.0 s) and gives
// the command prompt back. The automatic sign-in is never touched.
//
// Stand-in: nothing is cancelled yet.
#pragma once

#include "zelpar/exceptions.hpp"

namespace zelpar {

Async<void> abort_process();

}  // namespace zelpar
