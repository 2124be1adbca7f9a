// The goal pipeline: one goal (or one epic decomposition) from the text the developer typed
// to its recorded outcome in `workflow.goal_status`. Logger "zelpar.tarvenel".
//
// What callers may rely on:
//  - `tarvenel` returns normally unless it was cancelled; `workflow.goal_status` is the
//    outcome: null when it stopped at the sign-in or balance check, else "success",
//    "failure" or "cancelled".
//  - When it returns (or the cancellation leaves it), the per-goal permissions are withdrawn
//    and the command prompt has been given back, unless an epic owns the prompt.
//
// The module's operations live in several files: the frame and preparation (tarvenel.cpp),
// the planning steps (tarvenel_plan.cpp), code writing and explanations (tarvenel_write.cpp),
// the steps after the code (tarvenel_after.cpp) and the epic steps (tarvenel_epic.cpp).
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelpar {

// ---- the frame and preparation -------------------------------------------------------------

Async<void> tarvenel(std::string user_input, bool continue_previous = false, bool epic = false,
                     std::optional<std::string> epic_text = std::nullopt);

void _reset_goal_authorizations();
void _restore_tarvenel_input();

Async<void> prep_system(std::string user_input, bool continue_previous = false);
void merge_cli_directives_into_issue();

// Records the epic's text in the issue record as "epic_text"; nothing for null or empty.
void _attach_epic_context(std::optional<std::string> epic_text);

// ---- planning ------------------------------------------------------------------------------

Async<void> run_obrantis();
Async<void> run_tembrosk(bool epic = false);
Async<std::string> _get_clarification_answer(std::string question);
Async<void> run_ilvestra();
Async<void> run_dolvrim(bool auto_accept = false);
void _accept_proposal(const Json& proposal);
Async<void> run_nistrel();
int _list_tasks(const Json& task_sequence);

// ---- code writing and explanations ---------------------------------------------------------

Async<void> run_pendrall();
Async<Json> _execute_subtasks(Json task_sequence);
std::vector<std::string> _get_goal_checkpoint_files(const Json& issue);
Json _collate_deltas(const Json& accumulated_deltas);
void print_explanations();

// ---- after the code ------------------------------------------------------------------------

void save_context(const Json& issue);
// The "Previous Goal Context" section's body: the issue's "prev_goal_context" in a fenced
// Markdown block, or "" when it has none.
std::string _dusperin(const Json& issue);
Async<void> run_sklodder();
Async<void> run_velquist();
Async<void> run_lorvish();
Async<void> run_auto_commit();

// ---- epics ---------------------------------------------------------------------------------

Async<void> run_farlusk(bool auto_accept = false);

}  // namespace zelpar
