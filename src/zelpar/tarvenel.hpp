// The goal pipeline: one goal (or one epic decomposition) from the text the developer typed
// to its recorded outcome in `workflow.goal_status`. Logger "zelpar.tarvenel".
//
// What callers may rely on:
//  - `tarvenel` returns normally unless it was cancelled; `workflow.goal_status` is the
//    outcome: null when it stopped at the sign-in or balance check, else "success",
//    "failure" or "cancelled".
//  - When it returns (or the cancellation leaves it), the per-goal permissions are withdrawn
//    and the command prompt has been given back, unless an epic owns the prompt.
//  - A cancelled run reverts nothing; when this goal's tools had changed files by then, one
//    yellow line names them ("\nThe stopped goal had already changed these files, which are
//    left as they are: a, b").
//
// The module's operations live in several files: the frame and preparation (tarvenel.cpp),
// the planning steps (tarvenel_plan.cpp), code writing and explanations (tarvenel_write.cpp),
// the steps after the code (tarvenel_after.cpp) and the epic steps (tarvenel_epic.cpp).
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelpar {

// ---- the frame and preparation -------------------------------------------------------------

Async<void> tarvenel(std::string user_input, bool continue_previous = false, bool epic = false,
                     std::optional<std::string> epic_text = std::nullopt);

void _reset_goal_authorizations();
void _restore_tarvenel_input();
// The saving of the developer-time line: whole dollars, ties to even, digits grouped in threes
// with commas, exact at any size ("inf" and "nan" as such).
std::string format_whole_dollars(double amount);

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
// A proposed goal set is the record farlusk returns: {"slug", "goals": [{"short_desc", "text",
// "dev_time"}]}; every field is read through _get_epic_value.

// Proposes the epic's goals, has them reviewed (or accepts them with #full-auto), asks for the
// directives of every goal, writes the epic goal file and fills `workflow.epic` ("goals",
// "slug", "text", then "file"). Returns the accepted set. Catches nothing.
Async<Json> run_farlusk(bool auto_accept = false);
// The directive tokens of the developer's answer at the directives prompt, as typed.
Async<std::vector<std::string>> _get_goal_directives();

// Writes the goal set to the first free name "<stem>.md", "<stem>_1.md", ... in the project's
// ".zelpar" (created when missing); a stem too long for the folder's name limit with any "_N"
// is cut first (and "." or "-" at its new end trimmed). The file is created exclusively, so a
// name taken by another writer meanwhile moves on to the next one and nothing is ever
// overwritten. Prints "\nSaved epic goals to <path>" (blue) and returns the path. Throws the
// platform's file error.
std::filesystem::path _write_epic_goals(const Json& goal_set, const std::string& epic_text,
                                        const std::vector<std::string>& epic_directives = {},
                                        const std::vector<std::string>& goal_directives = {});
// The epic goal file's text. A line of the epic or a goal text that the file's loader would
// read as a section marker is written with a leading backslash, so a model-written
// "# ===GOAL===" cannot split or merge goals.
std::string _format_epic_goals(const Json& goal_set, const std::string& epic_text,
                               const std::vector<std::string>& epic_directives = {},
                               const std::vector<std::string>& goal_directives = {},
                               bool include_completion_marker = false);
// A non-empty file-name stem: the slug's last path component with every run of characters
// outside [A-Za-z0-9._-] made one "-", "." and "-" trimmed; "epic-goals" when nothing is left.
std::string _safe_epic_slug(const Json& slug);
// `text` with a backslash before every line the epic goal file's loader would take for a marker.
std::string _escape_marker_lines(std::string_view text);

// Prints the set: the heading, then per goal its numbered title, body and estimate.
void _display_epic_goals(const Json& goal_set);
// The record's value under `key` (also when null or empty), else `default_value`; anything
// but a record has no fields and gives the default.
Json _get_epic_value(const Json& item, std::string_view key, Json default_value = nullptr);

// The review: Y saves, E edits the epic and proposes afresh, F revises after feedback; asks
// again after anything else. Returns the set shown last when the developer saves.
Async<Json> _review_epic_goals(Json goal_set);
Async<std::string> _get_epic_choice();
Async<std::string> _get_epic_feedback();
Async<void> _edit_epic();
Async<Json> _regenerate_after_epic_feedback(Json goal_set);
Async<Json> _regenerate_after_epic_edit();

}  // namespace zelpar
