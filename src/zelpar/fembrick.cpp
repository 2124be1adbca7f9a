/*
 * Runs the open goals of a goal set one by one through tarvenel, judging each by the workflow goal
 * status it leaves. The run stops at the first failure; a goal that succeeds gets "complete": true
 * in the shared JSON. When a file is named, the goal file is rewritten after each success. The
 * file is split into physical lines that keep their terminators. Those lines are cut further into
 * pieces at the other Unicode line breaks, so goal markers are counted as the loader counts them.
 * The Nth marker is then found, and a status line below it is inserted or replaced. A goal's
 * number is its "_source_ordinal", else its array position.
 */
#include "zelpar/fembrick.hpp"

#include "platform/unicode/unicode.hpp"
#include "zelpar/env.hpp"
#include "zelpar/hurnolt.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/quendral.hpp"
#include "zelpar/state.hpp"
#include "zelpar/tarvenel.hpp"
#include "zelpar/utils.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
#include <system_error>

namespace zelpar {

namespace fs = std::filesystem;
namespace uni = platform::unicode;

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("zelpar.fembrick"); }

}  // namespace

// ---- the iteration -------------------------------------------------------------------------

Async<EpicIterationStatus> fembrick(std::shared_ptr<Json> goals,
                                    std::optional<fs::path> filename) {
  // A null pointer is replaced by a null JSON value, so validation and the later reads always have
  // an object to look at.
  if (!goals) goals = std::make_shared<Json>();
  validate_goal_set(*goals);
  std::optional<std::string> epic_text = _get_epic_text(*goals);
  co_return co_await _fembrick(std::move(goals), std::move(filename), std::move(epic_text));
}

Async<EpicIterationStatus> _fembrick(std::shared_ptr<Json> goals, std::optional<fs::path> filename,
                                     std::optional<std::string> epic_text) {
  // The goals to run are fixed here; the goal set is not looked at again between goals.
  std::vector<Json*> incomplete = _get_incomplete_goals(*goals);
  if (incomplete.empty()) co_return EpicIterationStatus::SUCCESS;
  // The epic is condensed at most once, and only when some goal is still open; an all-complete set
  // never reaches quendral.
  const std::optional<std::string> selected = co_await _select_epic_text(std::move(epic_text));
  for (Json* goal : incomplete) {
    if (!co_await _execute_goal(*goal, selected)) co_return EpicIterationStatus::FAILED;
    // All completed ordinals are passed each time, not just the new one. Already checked marks are
    // kept as written, so only the newly finished goal's line changes.
    if (filename) _update_completion_file(*filename, _get_completed_goal_ordinals(*goals));
  }
  co_return EpicIterationStatus::SUCCESS;
}

std::optional<std::string> _get_epic_text(const Json& goal_set) {
  if (!goal_set.is_object()) return std::nullopt;
  // "text" is tried before "epic", and a whitespace-only value falls through to the next key; the
  // value is returned unstripped.
  for (const char* key : {"text", "epic"}) {
    auto it = goal_set.find(key);
    if (it == goal_set.end() || !it->is_string()) continue;
    const std::string& text = it->get_ref<const std::string&>();
    if (!uni::strip(text).empty()) return text;
  }
  return std::nullopt;
}

Async<std::optional<std::string>> _select_epic_text(std::optional<std::string> epic_text) {
  if (!epic_text) co_return std::nullopt;
  // Only text longer than MAX_EPIC_LENGTH, measured by uni::length and not in bytes, is condensed;
  // text of exactly that length passes unchanged.
  if (uni::length(*epic_text) > static_cast<std::size_t>(MAX_EPIC_LENGTH)) {
    co_return co_await quendral(std::move(*epic_text));
  }
  co_return epic_text;
}

Async<bool> _execute_goal(Json& goal, std::optional<std::string> epic_text) {
  // A goal without a string "text" runs with an empty text.
  const std::string goal_text = goal.value("text", std::string());
  if (epic_text) {
    co_await tarvenel(goal_text, false, false, std::move(epic_text));
  } else {
    co_await tarvenel(goal_text);
  }
  // tarvenel leaves its outcome in the workflow state. An unset status compares unequal to
  // "success" and so counts as a failure.
  const std::optional<std::string>& status = get_workflow_state().goal_status;
  if (status != "success") {
    // Through the output log, not raw standard output: the full-screen display owns the
    // terminal, and a raw write would garble it.
    cout("Failed to complete goal: " + goal_text, "red");
    log()->warn("Failed to complete goal: {}", log_quote(goal_text));
    co_return false;
  }
  // Only a goal whose status is "success" is marked; a failed goal stays open for a later run.
  goal["complete"] = true;
  co_return true;
}

long long _get_goal_source_ordinal(const Json& goal, long long fallback_ordinal) {
  // Only a non-negative integer that fits in long long is used. Example: 3 gives 3, while -1, 2.0
  // or "3" all give the fallback.
  if (!goal.is_object()) return fallback_ordinal;
  auto it = goal.find(std::string(_SOURCE_ORDINAL_KEY));
  if (it == goal.end()) return fallback_ordinal;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max())
               ? static_cast<long long>(value)
               : fallback_ordinal;
  }
  if (it->is_number_integer()) {
    const auto value = it->get<long long>();
    return value >= 0 ? value : fallback_ordinal;
  }
  return fallback_ordinal;
}

namespace {

bool _is_complete(const Json& goal) {
  if (!goal.is_object()) return false;
  auto it = goal.find("complete");
  // Only a JSON boolean true counts; "complete": 1 or "yes" leaves the goal open.
  return it != goal.end() && it->is_boolean() && it->get<bool>();
}

Json* _goal_list(Json& goal_set) {
  if (!goal_set.is_object()) return nullptr;
  auto it = goal_set.find("goals");
  return it != goal_set.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

std::vector<std::pair<long long, Json*>> _get_incomplete_goals_with_ordinals(Json& goal_set) {
  std::vector<std::pair<long long, Json*>> pairs;
  Json* goals = _goal_list(goal_set);
  if (!goals) return pairs;
  // Position advances over every element, complete or not, so the fallback equals the array index.
  // Example: [done, open, open] yields ordinals 1 and 2.
  long long position = 0;
  for (Json& goal : *goals) {
    if (!_is_complete(goal)) pairs.emplace_back(_get_goal_source_ordinal(goal, position), &goal);
    ++position;
  }
  return pairs;
}

std::vector<Json*> _get_incomplete_goals(Json& goal_set) {
  std::vector<Json*> goals;
  for (auto& [ordinal, goal] : _get_incomplete_goals_with_ordinals(goal_set)) goals.push_back(goal);
  return goals;
}

std::vector<long long> _get_completed_goal_ordinals(const Json& goal_set) {
  std::vector<long long> ordinals;
  if (!goal_set.is_object()) return ordinals;
  auto it = goal_set.find("goals");
  if (it == goal_set.end() || !it->is_array()) return ordinals;
  // This uses the same numbering as _get_incomplete_goals_with_ordinals, so an ordinal names one
  // goal on both sides.
  long long position = 0;
  for (const Json& goal : *it) {
    if (_is_complete(goal)) ordinals.push_back(_get_goal_source_ordinal(goal, position));
    ++position;
  }
  return ordinals;
}

// ---- completion marks ----------------------------------------------------------------------

namespace {

// One of the loader's lines inside a physical line: byte offset and length in the line.
struct Piece {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// The loader also ends lines at these; inside a physical line they separate its pieces.
bool _is_extra_break(char32_t cp) { return cp != U'\n' && cp != U'\r' && uni::is_line_break(cp); }

// Offsets are relative to the line without its terminator, and the break code point itself belongs
// to no piece. Example: "a", form feed, "b" gives {0,1} and {2,1}. Empty content still gives one
// empty piece.
std::vector<Piece> _pieces(std::string_view content) {
  std::vector<Piece> pieces;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < content.size()) {
    const std::size_t at = pos;
    const char32_t cp = uni::next_code_point(content, pos);
    if (_is_extra_break(cp)) {
      pieces.push_back({start, at - start});
      start = pos;
    }
  }
  pieces.push_back({start, content.size() - start});
  return pieces;
}

std::string_view _piece_text(std::string_view line, const Piece& piece) {
  // Pieces were measured on the line with its terminator removed, so the line is trimmed again
  // here to keep the offsets aligned.
  return _line_content(line).substr(piece.offset, piece.length);
}

bool _is_goal_marker(std::string_view text) {
  // The whole piece must match, and its first group must equal "goal" in any ASCII case.
  auto m = _GOAL_MARKER_PATTERN.fullmatch(text);
  return m && uni::ascii_lower(m->group(1)) == "goal";
}

struct Location {
  std::size_t line = 0;
  Piece piece;
};

std::optional<Location> _locate_goal_marker(const std::vector<std::string>& lines,
                                            long long ordinal) {
  // Only marker pieces are counted, from zero in file order. Example: ordinal 1 is the second
  // marker, and a negative ordinal never matches.
  if (ordinal < 0) return std::nullopt;
  long long counter = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (const Piece& piece : _pieces(_line_content(lines[i]))) {
      if (!_is_goal_marker(_piece_text(lines[i], piece))) continue;
      if (counter == ordinal) return Location{i, piece};
      ++counter;
    }
  }
  return std::nullopt;
}

// Whether the loader reads `text` as a status line the updater may keep or rewrite: a mark of
// "x" (checked) or an empty one (open). Other marks are no status line here.
std::optional<bool> _status_mark(std::string_view text) {
  if (auto m = _COMPLETION_MARKER_PATTERN.fullmatch(text)) {
    return uni::ascii_lower(m->group(1)) == "x";
  }
  // An empty or blank bracket the strict form refuses ("[]", a tab alone) is still an open
  // status line to the loader; inserting above it would turn it into goal text.
  if (auto m = _COMPLETION_METADATA_PATTERN.fullmatch(text)) {
    // Whitespace is stripped and case folded. Only an empty value (open) or "x" (checked) makes a
    // status line; any other value gives nullopt.
    const std::string value = uni::lower(uni::strip(m->group(1)));
    if (value.empty()) return false;
    if (value == "x") return true;
  }
  return std::nullopt;
}

std::optional<Location> _locate_status_line(const std::vector<std::string>& lines,
                                            std::size_t marker_index) {
  // The search starts on the line after the marker and skips blank pieces. The first non-blank
  // piece decides: if it is not a status line there is none, and the caller inserts one.
  for (std::size_t i = marker_index + 1; i < lines.size(); ++i) {
    for (const Piece& piece : _pieces(_line_content(lines[i]))) {
      const std::string_view text = _piece_text(lines[i], piece);
      if (_is_blank_line(text)) continue;
      // An open mark returns false inside the optional, but the optional still holds a value and
      // so counts as found.
      if (_status_mark(text)) return Location{i, piece};
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> _split_physical_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      // CR LF is one terminator and a lone CR ends a line too. Example: "a\r\nb\rc" gives "a\r\n",
      // "b\r" and "c"; empty text gives no lines.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.emplace_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string_view _line_ending(std::string_view line) {
  if (line.ends_with("\r\n")) return line.substr(line.size() - 2);
  if (line.ends_with('\n') || line.ends_with('\r')) return line.substr(line.size() - 1);
  return {};
}

std::string_view _line_content(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::optional<std::size_t> _find_goal_marker(const std::vector<std::string>& lines,
                                             long long source_goal_ordinal) {
  if (auto at = _locate_goal_marker(lines, source_goal_ordinal)) return at->line;
  return std::nullopt;
}

std::optional<std::size_t> _find_status_line(const std::vector<std::string>& lines,
                                             std::size_t marker_index) {
  if (auto at = _locate_status_line(lines, marker_index)) return at->line;
  return std::nullopt;
}

std::string _preferred_line_ending(const std::vector<std::string>& lines,
                                   std::size_t marker_index) {
  // The marker's own ending is preferred, then the first ending found in the file, then "\n" for a
  // file with no terminator at all.
  if (marker_index < lines.size()) {
    if (auto own = _line_ending(lines[marker_index]); !own.empty()) return std::string(own);
  }
  for (const std::string& line : lines) {
    if (auto ending = _line_ending(line); !ending.empty()) return std::string(ending);
  }
  return "\n";
}

void _insert_status_line(std::vector<std::string>& lines, std::size_t marker_index) {
  // The ending is captured before the marker gets one. If the marker was the last, unterminated
  // line, the new status line stays unterminated, and the file still ends without a newline.
  const std::string marker_ending(_line_ending(lines[marker_index]));
  if (marker_ending.empty()) lines[marker_index] += _preferred_line_ending(lines, marker_index);
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(marker_index + 1),
               std::string(_CANONICAL_COMPLETION_LINE) + marker_ending);
}

void _update_goal_status(std::vector<std::string>& lines, long long source_goal_ordinal) {
  const std::optional<Location> marker = _locate_goal_marker(lines, source_goal_ordinal);
  if (!marker) return;
  // A marker that shares its physical line with text (through a form feed or a Unicode line
  // separator) has no line of its own to put a status line below or to search from.
  const std::string& marker_line = lines[marker->line];
  // Pieces other than the marker's own, identified by offset, must all be blank before the status
  // line may be edited.
  for (const Piece& piece : _pieces(_line_content(marker_line))) {
    if (piece.offset == marker->piece.offset) continue;
    if (!_is_blank_line(_piece_text(marker_line, piece))) {
      log()->warn("Goal marker {} shares its line with other text; its completion mark is left "
                  "unchanged",
                  source_goal_ordinal);
      return;
    }
  }
  const std::optional<Location> status = _locate_status_line(lines, marker->line);
  if (!status) {
    _insert_status_line(lines, marker->line);
    return;
  }
  std::string& line = lines[status->line];
  // _locate_status_line returns only pieces that _status_mark accepted, so the optional holds a
  // value here.
  if (*_status_mark(_piece_text(line, status->piece))) return;  // checked: kept as written
  // Only the status line's own piece is replaced, so text sharing its physical line stays.
  line.replace(status->piece.offset, status->piece.length, _CANONICAL_COMPLETION_LINE);
}

namespace {

std::string _description(const std::exception& error) {
  // For system errors the code's message is used instead of what(), which carries extra text.
  if (auto* system = dynamic_cast<const std::system_error*>(&error)) return system->code().message();
  return error.what();
}

}  // namespace

void _update_completion_file(const fs::path& filename,
                             const std::vector<long long>& source_goal_ordinals,
                             platform::json::FileOps& ops) {
  // With no ordinals, the file is not even read.
  if (source_goal_ordinals.empty()) return;
  std::vector<std::string> original;
  try {
    original = _split_physical_lines(_read_goal_file(filename));
  } catch (const std::system_error& e) {
    log()->warn("Unable to read completion file {}: {}", log_quote(filename.string()),
                _description(e));
    return;
  } catch (const std::invalid_argument& e) {  // not UTF-8
    log()->warn("Unable to read completion file {}: {}", log_quote(filename.string()),
                _description(e));
    return;
  }
  std::vector<std::string> lines = original;
  // Duplicate ordinals collapse in the set. Each ordinal is located afresh on the current lines,
  // and an inserted status line adds no marker, so the later lookups still count right.
  const std::set<long long> distinct(source_goal_ordinals.begin(), source_goal_ordinals.end());
  for (auto it = distinct.rbegin(); it != distinct.rend(); ++it) _update_goal_status(lines, *it);
  // When no line changed, nothing is written at all.
  if (lines == original) return;
  _write_completion_file(filename, lines, ops);
}

void _write_completion_file(const fs::path& file_path, const std::vector<std::string>& lines,
                            platform::json::FileOps& ops) {
  auto warn = [&](const std::string& description) {
    log()->warn("Unable to write completion file {}: {}", log_quote(file_path.string()),
                description);
  };
  // The rename would replace a file this user may not write; refuse it as writing in place
  // would have been refused.
  if (::access(file_path.c_str(), W_OK) != 0) {
    warn(std::error_code(errno, std::generic_category()).message());
    return;
  }
  std::string text;
  // Lines keep their terminators, so joining them restores the text exactly, with only the edited
  // status lines differing.
  for (const std::string& line : lines) text += line;
  try {
    platform::json::atomic_write(file_path, text, std::nullopt, ops);
  } catch (const std::system_error& e) {
    warn(_description(e));
  }
}

void _update_completion_file(const fs::path& filename,
                             const std::vector<long long>& source_goal_ordinals) {
  // Both short overloads use the platform's default file operations.
  _update_completion_file(filename, source_goal_ordinals, platform::json::default_file_ops());
}

void _write_completion_file(const fs::path& file_path, const std::vector<std::string>& lines) {
  _write_completion_file(file_path, lines, platform::json::default_file_ops());
}

}  // namespace zelpar
