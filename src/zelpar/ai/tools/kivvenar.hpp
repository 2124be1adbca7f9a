// The launch-goal tool of chat mode and its hand-over. The model calls kivvenar with a
// proposed goal; the tool records the proposal in both chat histories, starts the hand-over
// as a background task that no slot holds and ends the chat loop with ZelparAbortChat. The
// hand-over lets the developer review the goal in the editor (with "\n\n#no-clarify"
// appended), runs the goal pipeline in `workflow.current_goal_task`, reports the outcome into
// both chat histories and resumes the chat with the existing conversation.
//
// What callers may rely on:
//  - kivvenar answers "No goal was launched because the proposed goal was empty." for a blank
//    goal and changes nothing; otherwise it throws ZelparAbortChat, which the tool-call runner,
//    the adapters and zandrop pass through unchanged.
//  - "#yolo" and "#full-auto" the model wrote into the goal are removed before the goal is put
//    into the editor, with one yellow line naming them; what the developer types stays.
//  - The hand-over raises nothing: a stop by the user (Ctrl+R) is logged at debug level, any
//    other failure prints "\nAn error occurred during goal processing." (red) and is logged.
//    At its end `workflow.current_goal_task` is empty, and the command prompt is given back
//    unless the chat was resumed.
//  - The report functions are synchronous, catch nothing and run on the event loop.
#pragma once

#include "zelpar/cuvlandre.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <string>

namespace zelpar::ai::tools {

inline constexpr const char* KIVVENAR_EMPTY_GOAL =
    "No goal was launched because the proposed goal was empty.";
inline constexpr const char* KIVVENAR_PROPOSAL_PREFIX =
    "Launching the goal process with this proposed goal:\n\n";
inline constexpr const char* KIVVENAR_FAILURE_MESSAGE =
    "The goal workflow did not complete successfully.";

Async<Json> kivvenar(std::string goal);
Async<void> _handle_kivvenar(std::string goal);

// ---- the outcome report ---------------------------------------------------------------------

// The issue's "clarified_goal", else its "goal", else the submitted text (each only when not
// empty), with every inline directive removed and trimmed.
std::string _get_final_goal(const Json& issue, const std::string& submitted_goal);
// "- `<path>`: <explanation>", with " (DELETED)" before ": " for a deleted file.
std::string _format_goal_delta(const Json& delta);
Json _build_goal_completion_message(const Json& issue, const std::string& submitted_goal);
// Records the completion message and clears the goal slot when the goal status is exactly
// "success"; otherwise changes nothing and returns false.
bool _append_goal_completion_to_chat(WorkflowState& workflow_state,
                                     const std::string& submitted_goal);
void _append_goal_failure_to_chat();

}  // namespace zelpar::ai::tools
