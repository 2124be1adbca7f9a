// The unattended goal run of the goal file named under "goal" in cli_options: reads the file,
// waits for the automatic sign-in, runs the goal and reports its own outcome and failures on
// the output log, the root log and standard error. Nothing is raised to its starter except a
// cancellation that arrives while it waits for the sign-in.
//
// What callers may rely on:
//  - Without a true "goal" it does nothing at all.
//  - `workflow.unattended` is true from just before the goal task starts until the run ends,
//    on every way out, so only this goal refuses what nobody is there to approve.
//  - When it closes the application it first records the process's exit status in the
//    session's `exit_status`: 0 after a goal that recorded "success", 1 after every other
//    outcome that closes it (failure, no status, an unreadable file, no sign-in, an error of
//    the run itself). A run that leaves the application open changes nothing there.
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
