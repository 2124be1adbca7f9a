// The restricted shell tool: runs a command line only when the authorisation check lets it
// through, and otherwise answers the model with the refusal. It never asks the developer and
// ignores the goal's shell permissions.
//  - elvorask(command): logs "[TOOL] elvorask('<command as received>')" on the root logger,
//    then answers with a shell result text (cindrave.hpp): "Empty command received." for a
//    blank command, the check's "BLOCKED: …" message for a refused one, the sandbox's
//    "BLOCKED: …" refusal (sandbox.hpp) when no sandbox can hold it, the run record of
//    run_sandboxed_shell_command (SHELL_TIMEOUT) for one that ran, whatever its exit status.
//    Any other failure (an unterminated quote, a malformed project configuration, the runner)
//    is logged as "Error executing shell command '<command>': <reason>" and answered with
//    "Error running the command". Only a cancellation passes through.
#pragma once

#include "platform/runtime/runtime.hpp"

#include <string>

namespace zelpar::ai::tools {

platform::Async<std::string> elvorask(std::string command);

}  // namespace zelpar::ai::tools
