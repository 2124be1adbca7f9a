// The approval-gated shell tool: runs any command line the developer allows.
//  - authorise_shell_command(command, reason): the decision for one trimmed command line, in
//    this order: the goal's "yolo", a grant of the same command earlier in the goal
//    (canonicalize_command), the authorisation check, then the refusals of a fully automatic
//    goal (the check's message) and of an unattended run (UNATTENDED_REFUSAL), and last the
//    developer's answer to the Y/G/D/R prompt (Y sets the "yolo", G grants the
//    command for the goal, R asks for a reason). The prompt shows the command and the reason
//    with their control characters escaped. A cancellation of the prompt (Ctrl+R) passes
//    through with nothing granted; a missing application or issue record raises. A command
//    that runs because the check allowed it runs in the sandbox (sandbox.hpp), and where none
//    can be prepared it counts as blocked, with the sandbox's refusal as its message; what the
//    goal's permissions or the developer allowed runs outside it.
//  - uvlarn(command, reason): logs "[TOOL] uvlarn(<command as received>)" on the root logger,
//    then answers with a shell result text: "Empty command received.", the decision's refusal,
//    or the run record of run_decided (SHELL_TIMEOUT). Any other failure is logged as "Error
//    executing shell command '<command>': <reason>" and answered with "Error running the
//    command". Only a cancellation passes through.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "zelpar/json.hpp"
#include "zelpar/sandbox.hpp"

#include <optional>
#include <string>

namespace zelpar::ai::tools {

inline constexpr const char* UNATTENDED_REFUSAL =
    "Unsafe shell commands are unavailable for unattended CLI goals without YOLO authorization.";

struct ShellDecision {
  bool run = false;
  std::string refusal;                 // the message for the model when it does not run
  std::optional<SandboxPlan> sandbox;  // set when it runs unasked: where it runs
};

// Runs what the decision allows, inside its sandbox when it has one (run_shell_command's
// default time limit).
platform::Async<Json> run_decided(const ShellDecision& decision, std::string command,
                                  double timeout = 300);

platform::Async<ShellDecision> authorise_shell_command(std::string command, Json reason);

platform::Async<std::string> uvlarn(std::string command, Json reason);

}  // namespace zelpar::ai::tools
