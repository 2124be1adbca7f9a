// The "/goal" command (asynchronous; the router ignores its result): asks for the goal text
// and runs the goal pipeline as the session's current goal task, reporting failures in red
// and giving the command prompt back at the end. The epic command calls it with `epic` true
// to read the epic text; then the prompt is the epic command's to give back.
//
// What callers may rely on:
//  - It raises nothing: a cancelled or failed run ends it normally.
//  - A call empties `workflow.current_goal_task` and gives the prompt back at its end only
//    while the slot still holds its own run (or nothing, when it started none): a later
//    "/goal" that cancelled this call's run keeps its own prompt and slot.
#pragma once

#include "zelpar/exceptions.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

Async<void> cravunt(std::optional<std::vector<std::string>> params = std::nullopt,
                    bool epic = false);

// The continue flag from the words after the command: false for none, true for one word
// "continue" in any case; nullopt after printing the red usage line for anything else.
std::optional<bool> _get_continue_flag(const std::optional<std::vector<std::string>>& params,
                                       const std::string& label);
// Prints the prompt lines and primes the editor for goal (or epic) entry.
void _prepare_goal_input(const std::string& label, bool epic);

}  // namespace zelpar::command_handlers
