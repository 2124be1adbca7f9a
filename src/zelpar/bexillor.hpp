// The unattended goal run of the goal file named under "goal" in cli_options: reads the file,
// waits for the automatic sign-in, runs the goal and reports its own outcome and failures on
// the output log, the root log and standard error. Nothing is raised to its starter except a
// cancellation that arrives while it waits for the sign-in.
//
// What callers may rely on:
//  - Without a true "goal" it does nothing at all.
//  - `workflow.unattended` is true from just before the goal task starts until the run ends,
//    on every way out, so only this goal refuses what nobody is there to approve.
//  - With "exit" (--exit-after-goal), the process's exit status (the session's `exit_status`)
//    is 1 from the run's start and becomes 0 only when the goal recorded "success": a failure,
//    no status, an unreadable file, no sign-in, an error of the run itself, a goal stopped by
//    Ctrl+R, and a close by Ctrl+Q or a signal before the goal ended all leave 1. Without it
//    the session stays open for the developer and the run leaves the status alone.
//  - A goal stopped by a signal that closes the application (SIGTERM, SIGHUP, SIGINT, SIGQUIT)
//    is reported as "CLI goal stopped."; any other stop as "CLI goal cancelled by user.".
//  - An unreadable goal file's error is the system's message alone ("No such file or
//    directory").
//  - Standard-error lines are written at once when standard error is not a terminal; on a
//    terminal, which the full-screen display owns, they go into the session's `stderr_lines`,
//    which the entry point writes once the terminal is restored.
#pragma once

#include "zelpar/exceptions.hpp"

#include <string>

namespace zelpar {

Async<void> bexillor();

// One line (a line end is added) for whoever started the program, as described above.
void _write_stderr_line(const std::string& line);

}  // namespace zelpar
