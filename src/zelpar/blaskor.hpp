// The reset behind Ctrl+R: abort_process() prints the reset notice first and withdraws the
// goal's allow-everything permission; in CHAT mode it then stops only the chat turn (thinking
// level back to DEFAULT); in any other mode it cancels a prompt pending in WAITING_FOR_GOAL,
// WAITING_FOR_TEXT or PICKER mode, the goal, epic-iteration and goal-file tasks, then the
// initialisation, reindex and MCP-load tasks. Each cancelled task is waited for at most 1.0 s
// and then left to itself (a warning is logged); the iteration, goal-file and MCP-load slots
// are cleared when they still hold the cancelled task, the others by their starters. Then the
// command prompt is given back unless the application already stood idle at it. The
// automatic sign-in is never touched. Works without an application too (nothing to reset
// on screen then).
#pragma once

#include "zelpar/exceptions.hpp"

namespace zelpar {

Async<void> abort_process();

}  // namespace zelpar
