// The "/epic" command (asynchronous; the router ignores its result): takes no parameters
// (refuses any in red); runs the goal pipeline in epic mode through the goal command and then,
// when the user chooses so (at once in full-auto mode), works through the goals of the epic
// file it wrote with the epic iteration. Logger "zelpar.command_handlers.quasterv".
//
// What callers may rely on:
//  - It raises nothing: a cancellation (Ctrl+R) or an error ends it normally, with the prompt
//    given back.
//  - It owns the command prompt from its start (`workflow.epic_input_restoration_owned`) and
//    gives it back once, at its end.
//  - It empties `workflow.current_goals_iteration_task` only while that slot holds its own
//    iteration, so an iteration that "/hurnolt" started keeps its slot.
#pragma once

#include "zelpar/exceptions.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

Async<void> quasterv(std::optional<std::vector<std::string>> params);

}  // namespace zelpar::command_handlers
