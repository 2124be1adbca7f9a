// The epic iteration: works through the open goals of a goal set one after another through
// the goal pipeline, stops at the first goal that does not complete, and marks each completed
// goal in the goal set and, when a file is named, in the goal file. Logger "zelpar.fembrick".
//
// What callers may rely on:
//  - fembrick validates the set first (GoalValidationError before any goal runs), condenses
//    an epic text longer than MAX_EPIC_LENGTH once, and returns SUCCESS or FAILED only; a
//    cancellation passes through it. The goal set is changed in place ("complete": true).
//  - A goal that does not end with goal status "success" prints "Failed to complete goal: "
//    and its text in red on the output log (and logs it); the goals after it do not run.
//  - _update_completion_file never raises for a file it cannot read or write: it logs one
//    warning. It rewrites the file (through platform::json::atomic_write) only when a line
//    changed, and changes nothing but the status lines of the named goals.
#pragma once

#include "zelpar/enums.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelpar {

inline constexpr std::string_view _SOURCE_ORDINAL_KEY = "_source_ordinal";
inline constexpr std::string_view _CANONICAL_COMPLETION_LINE = " - [X] **Complete**";

// `goals` is the caller's goal set, shared with the iteration and marked in place.
Async<EpicIterationStatus> fembrick(std::shared_ptr<Json> goals,
                                    std::optional<std::filesystem::path> filename = std::nullopt);
Async<EpicIterationStatus> _fembrick(std::shared_ptr<Json> goals,
                                     std::optional<std::filesystem::path> filename,
                                     std::optional<std::string> epic_text = std::nullopt);

std::optional<std::string> _get_epic_text(const Json& goal_set);
Async<std::optional<std::string>> _select_epic_text(std::optional<std::string> epic_text);
// `goal` must outlive the call (it is an element of the iteration's goal set).
Async<bool> _execute_goal(Json& goal, std::optional<std::string> epic_text = std::nullopt);

std::vector<std::pair<long long, Json*>> _get_incomplete_goals_with_ordinals(Json& goal_set);
std::vector<Json*> _get_incomplete_goals(Json& goal_set);
std::vector<long long> _get_completed_goal_ordinals(const Json& goal_set);
long long _get_goal_source_ordinal(const Json& goal, long long fallback_ordinal);

// ---- completion marks ----------------------------------------------------------------------
// The file is edited as physical lines, each keeping its terminator (LF, CR LF or CR), while
// goals are numbered over the loader's lines, so both agree on which block an ordinal names.

void _update_completion_file(const std::filesystem::path& filename,
                             const std::vector<long long>& source_goal_ordinals);
// The same, writing through `ops` (tests make one of its system calls fail).
void _update_completion_file(const std::filesystem::path& filename,
                             const std::vector<long long>& source_goal_ordinals,
                             platform::json::FileOps& ops);

// Physical lines of `text` with their terminators; joined they give `text` back.
std::vector<std::string> _split_physical_lines(std::string_view text);

void _update_goal_status(std::vector<std::string>& lines, long long source_goal_ordinal);
std::optional<std::size_t> _find_goal_marker(const std::vector<std::string>& lines,
                                             long long source_goal_ordinal);
std::optional<std::size_t> _find_status_line(const std::vector<std::string>& lines,
                                             std::size_t marker_index);
void _insert_status_line(std::vector<std::string>& lines, std::size_t marker_index);
std::string _preferred_line_ending(const std::vector<std::string>& lines,
                                   std::size_t marker_index);
std::string_view _line_ending(std::string_view line);
std::string_view _line_content(std::string_view line);
void _write_completion_file(const std::filesystem::path& file_path,
                            const std::vector<std::string>& lines);
void _write_completion_file(const std::filesystem::path& file_path,
                            const std::vector<std::string>& lines, platform::json::FileOps& ops);

}  // namespace zelpar
