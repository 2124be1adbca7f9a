// The epic goal file loader: turns a goal file ("# ===EPIC===" and "# ===GOAL===" sections,
// each goal with an optional "- [ ] **Complete**" status line) into a goal set
// {"goals": [{"text", "complete", "_source_ordinal"}], "epic"} and checks goal sets before
// they are worked through. Uses nothing of the session; safe on any thread.
//
// What callers may rely on:
//  - hurnolt(path) returns the goal set that validate_goal_set accepted; "epic" is present
//    only when the file has epic text. A goal's "_source_ordinal" is the position of its
//    GOAL marker among all GOAL markers of the file (sections without text count too), the
//    number by which the completion marks find its block again.
//  - A missing file throws std::filesystem::filesystem_error with
//    errc::no_such_file_or_directory; a folder errc::is_a_directory; a file over
//    MAX_GOAL_FILE_BYTES errc::file_too_large; other open and read failures their own code.
//    Bytes that are not UTF-8 throw std::invalid_argument, never GoalValidationError.
//  - A status line with a mark other than blank or "x", and every structural fault
//    validate_goal_set finds, throw GoalValidationError (a std::invalid_argument).
//  - validate_goal_set returns the record it was given, with "complete": false added to the
//    goal records that lacked it (also to those before a failing one).
#pragma once

#include "zelpar/json.hpp"

#include "platform/regex/regex.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelpar {

// A structural or semantic error in goal-set data.
class GoalValidationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The line patterns, matched against a whole line without its terminator, case-insensitively.
// Marker line: group 1 is GOAL or EPIC.
extern const platform::regex::Regex _GOAL_MARKER_PATTERN;
// The strict status line the completion marks rewrite: group 1 is a space or x.
extern const platform::regex::Regex _COMPLETION_MARKER_PATTERN;
// The status line as the loader reads it: group 1 is the whole bracket content.
extern const platform::regex::Regex _COMPLETION_METADATA_PATTERN;

// Larger goal files are refused rather than read into memory.
inline constexpr std::uintmax_t MAX_GOAL_FILE_BYTES = 16 * 1024 * 1024;

// (line index, "goal" or "epic") of every marker line, in file order.
using GoalMarkers = std::vector<std::pair<std::size_t, std::string>>;

Json hurnolt(const std::filesystem::path& file_path);
Json& validate_goal_set(Json& goal_set);

// The file's bytes, strictly: the errors hurnolt documents for missing, folder, oversized,
// unreadable and undecodable files.
std::string _read_goal_file(const std::filesystem::path& file_path);
// The loader's lines: split at LF, CR, CR LF, VT, FF, FS, GS, RS, NEL, LS and PS, without
// terminators; a final break adds no line.
std::vector<std::string> _split_goal_lines(std::string_view text);
// Empty or nothing but the white space of the patterns' \s.
bool _is_blank_line(std::string_view line);

GoalMarkers _find_goal_markers(const std::vector<std::string>& lines);
std::string _strip_blank_lines(const std::vector<std::string>& lines);
std::optional<Json> _parse_goal_section(std::vector<std::string> lines,
                                        std::optional<long long> goal_index = std::nullopt);
std::optional<std::string> _extract_epic_text(const std::vector<std::string>& lines,
                                              const GoalMarkers& markers);
void _validate_goal(Json& goal, long long goal_index);

// A value as the messages quote it: text in single quotes (double quotes when it holds a
// single quote and no double quote) with escapes, whole numbers in decimal, null as None.
std::string _quoted_form(const Json& value);

}  // namespace zelpar
