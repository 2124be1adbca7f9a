/*
 * Loads a goal file into a JSON goal set: the bytes are read with type, size and UTF-8 checks,
 * split into lines, and the GOAL and EPIC marker lines are located by index. Each GOAL section
 * runs from the line after its marker to the next marker of either kind. Its first non-blank line
 * may be a status line that sets "complete" and is dropped, and the rest is trimmed of outer blank
 * lines. The epic is the text after the last EPIC marker up to the next GOAL marker. The finished
 * set is checked by validate_goal_set before it is returned.
 */
#include "zelpar/hurnolt.hpp"

#include "platform/unicode/unicode.hpp"
#include "zelpar/text_repr.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace zelpar {

namespace fs = std::filesystem;
namespace re = platform::regex;
namespace uni = platform::unicode;

// Both sides need at least one "=" and the "#" is optional, so "# ===GOAL===", "==epic==" and "  =
// Goal  =" all count as markers; with fullmatch, any other text on the line leaves it ordinary
// goal text.
const re::Regex _GOAL_MARKER_PATTERN(R"(^\s*(?:#\s*)?=+\s*(GOAL|EPIC)\s*=+\s*$)", re::IGNORECASE);
// Goal files come from outside: no two runs that can take the same blanks may stand side by
// side, or a long line of blanks costs quadratic or cubic time. Every run is possessive; the
// first "]" ends the bracket. The mark is an x among blanks, or else a space among blanks.
const re::Regex _COMPLETION_MARKER_PATTERN(
    R"(^\s*+-\s*+\[(?|\s*+(x)|[^\S ]*+( ))\s*+\]\s++\*\*complete\*\*\s*+$)", re::IGNORECASE);
// The group is the bracket's content after its leading blanks.
const re::Regex _COMPLETION_METADATA_PATTERN(R"(^\s*+-\s*+\[\s*+([^]]*+)\]\s++\*\*complete\*\*\s*+$)",
                                             re::IGNORECASE);

namespace {

// The patterns' own white-space class, so a line is blank exactly when "\s*" covers it.
const re::Regex _BLANK_PATTERN(R"(\s*)");

[[noreturn]] void _file_error(const char* what, const fs::path& path, std::error_code code) {
  throw fs::filesystem_error(what, path, code);
}

}  // namespace

// Numbers, arrays and objects fall through to JSON text, so 3 quotes as 3 and [1] as [1].
std::string _quoted_form(const Json& value) {
  if (value.is_null()) return "None";
  if (value.is_string()) return text_repr(value.get_ref<const std::string&>());
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

std::string _read_goal_file(const fs::path& file_path) {
  std::error_code ec;
  // The error_code overload keeps a failing stat from throwing; any such failure is reported as
  // no_such_file_or_directory. Status follows symbolic links, so a link is judged by its target.
  const fs::file_status status = fs::status(file_path, ec);
  if (ec || !fs::exists(status)) {
    _file_error("cannot read goal file", file_path,
                std::make_error_code(std::errc::no_such_file_or_directory));
  }
  if (fs::is_directory(status)) {
    _file_error("cannot read goal file", file_path, std::make_error_code(std::errc::is_a_directory));
  }
  // A pipe or a device could block the reader or never end.
  if (!fs::is_regular_file(status)) {
    _file_error("not a regular file", file_path, std::make_error_code(std::errc::invalid_argument));
  }
  // Cleared first so that a value left by an earlier call is not taken for this open's cause; when
  // the failed open sets none, EACCES is reported.
  errno = 0;
  std::ifstream in(file_path, std::ios::binary);
  if (!in) {
    const int err = errno ? errno : EACCES;
    _file_error("cannot open goal file", file_path, std::error_code(err, std::generic_category()));
  }
  std::string bytes;
  char buf[65536];
  // read returns false on the final partial chunk but its gcount is still positive, so the tail is
  // appended before the loop ends on a zero-byte read. The limit is checked after each chunk:
  // exactly MAX_GOAL_FILE_BYTES passes, one byte more fails.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > MAX_GOAL_FILE_BYTES) {
      _file_error("goal file too large", file_path, std::make_error_code(std::errc::file_too_large));
    }
  }
  if (in.bad()) {
    _file_error("cannot read goal file", file_path, std::make_error_code(std::errc::io_error));
  }
  // The offset is that of the first invalid byte, giving for example "invalid UTF-8: byte 0xff at
  // offset 10" after the path.
  if (const std::size_t bad = uni::find_invalid_utf8(bytes); bad != uni::npos) {
    char buf2[96];
    std::snprintf(buf2, sizeof buf2, "invalid UTF-8: byte 0x%02x at offset %zu",
                  static_cast<unsigned char>(bytes[bad]), bad);
    throw std::invalid_argument(file_path.string() + ": " + buf2);
  }
  return bytes;
}

std::vector<std::string> _split_goal_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : uni::splitlines(text)) lines.emplace_back(line);
  return lines;
}

bool _is_blank_line(std::string_view line) { return _BLANK_PATTERN.fullmatch(line).has_value(); }

GoalMarkers _find_goal_markers(const std::vector<std::string>& lines) {
  GoalMarkers markers;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto m = _GOAL_MARKER_PATTERN.fullmatch(lines[i])) {
      // The kind is lower-cased, so the comparisons with "goal" and "epic" hold for any letter
      // case in the file.
      markers.emplace_back(i, uni::ascii_lower(m->group(1)));
    }
  }
  return markers;
}

// Inner blank lines are kept and lines are joined by "\n" with no final break: ["", "a", "", "b",
// " "] gives "a\n\nb", and all-blank input gives "".
std::string _strip_blank_lines(const std::vector<std::string>& lines) {
  std::size_t start = 0;
  std::size_t end = lines.size();
  while (start < end && _is_blank_line(lines[start])) ++start;
  while (end > start && _is_blank_line(lines[end - 1])) --end;
  std::string text;
  for (std::size_t i = start; i < end; ++i) {
    if (i > start) text += '\n';
    text += lines[i];
  }
  return text;
}

// Lines arrive by value because the status line is erased from this copy. Only the first non-blank
// line is tested, so a status line further down stays goal text.
std::optional<Json> _parse_goal_section(std::vector<std::string> lines,
                                        std::optional<long long> goal_index) {
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!_is_blank_line(lines[i])) {
      first = i;
      break;
    }
  }
  bool complete = false;
  if (first) {
    // The loose pattern takes any bracket content without "]", so a wrong mark is reported instead
    // of kept as text. "[ X ]" gives raw "X ", stripped and lowered to "x", so complete; "[done]"
    // throws "goal 2 has invalid completion value 'done'; expected blank or 'x'".
    if (auto m = _COMPLETION_METADATA_PATTERN.fullmatch(lines[*first])) {
      const std::string raw(m->group(1));
      const std::string value = uni::lower(uni::strip(raw));
      if (!value.empty() && value != "x") {
        const std::string prefix =
            goal_index && *goal_index != 0 ? "goal " + std::to_string(*goal_index) + " " : "";
        throw GoalValidationError(prefix + "has invalid completion value " + text_repr(raw) +
                                  "; expected blank or 'x'");
      }
      complete = value == "x";
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*first));
    }
  }
  std::string text = _strip_blank_lines(lines);
  // A section holding only a status line or blank lines yields no goal, and the caller skips it.
  if (_is_blank_line(text)) return std::nullopt;
  Json goal = Json::object();
  goal["text"] = std::move(text);
  goal["complete"] = complete;
  return goal;
}

std::optional<std::string> _extract_epic_text(const std::vector<std::string>& lines,
                                              const GoalMarkers& markers) {
  // Only the last EPIC marker counts, so text under earlier ones is dropped; its section ends at
  // the first GOAL marker after it or at the end of the file.
  std::optional<std::size_t> last_epic;
  for (const auto& [index, kind] : markers) {
    if (kind == "epic") last_epic = index;
  }
  if (!last_epic) return std::nullopt;
  std::size_t end = lines.size();
  for (const auto& [index, kind] : markers) {
    if (index > *last_epic && kind == "goal") {
      end = index;
      break;
    }
  }
  std::vector<std::string> section(lines.begin() + static_cast<std::ptrdiff_t>(*last_epic + 1),
                                   lines.begin() + static_cast<std::ptrdiff_t>(end));
  std::string text = _strip_blank_lines(section);
  if (text.empty()) return std::nullopt;
  return text;
}

Json hurnolt(const fs::path& file_path) {
  const std::string text = _read_goal_file(file_path);
  const std::vector<std::string> lines = _split_goal_lines(text);
  const GoalMarkers markers = _find_goal_markers(lines);
  Json goals = Json::array();
  long long ordinal = 0;
  for (std::size_t i = 0; i < markers.size(); ++i) {
    const auto& [start, kind] = markers[i];
    if (kind != "goal") continue;
    // A section ends at the next marker of either kind, so an EPIC marker between goals cuts off
    // the goal above it.
    const std::size_t end = i + 1 < markers.size() ? markers[i + 1].first : lines.size();
    std::vector<std::string> section(lines.begin() + static_cast<std::ptrdiff_t>(start + 1),
                                     lines.begin() + static_cast<std::ptrdiff_t>(end));
    // The message index counts kept goals plus one, while ordinal counts every GOAL marker: after
    // an empty GOAL section, a goal with text gets message index 1 and "_source_ordinal" 1.
    std::optional<Json> goal =
        _parse_goal_section(std::move(section), static_cast<long long>(goals.size()) + 1);
    if (goal) {
      (*goal)["_source_ordinal"] = ordinal;
      goals.push_back(std::move(*goal));
    }
    ++ordinal;
  }
  Json goal_set = Json::object();
  goal_set["goals"] = std::move(goals);
  if (std::optional<std::string> epic = _extract_epic_text(lines, markers)) {
    goal_set["epic"] = std::move(*epic);
  }
  validate_goal_set(goal_set);
  return goal_set;
}

// Rules are checked in order and the first broken one throws; n is the goal's 1-based position. A
// missing "complete" is written into the record itself as false before its type is checked.
void _validate_goal(Json& goal, long long goal_index) {
  const std::string n = std::to_string(goal_index);
  if (!goal.is_object()) throw GoalValidationError("goal " + n + " must be a dictionary");
  auto text = goal.find("text");
  if (text == goal.end()) throw GoalValidationError("goal " + n + " is missing a 'text' field");
  if (!text->is_string()) throw GoalValidationError("goal " + n + " 'text' must be a string");
  if (_is_blank_line(text->get_ref<const std::string&>())) {
    throw GoalValidationError("goal " + n + " 'text' must not be blank");
  }
  if (!goal.contains("complete")) goal["complete"] = false;
  const Json& complete = goal["complete"];
  if (!complete.is_boolean()) {
    throw GoalValidationError("goal " + n + " has invalid 'complete' value " +
                              _quoted_form(complete) + "; expected a boolean");
  }
}

Json& validate_goal_set(Json& goal_set) {
  if (!goal_set.is_object()) throw GoalValidationError("the loaded result must be a dictionary");
  auto goals = goal_set.find("goals");
  if (goals == goal_set.end()) {
    throw GoalValidationError("the loaded result is missing a 'goals' collection");
  }
  if (!goals->is_array()) throw GoalValidationError("the 'goals' value must be a list");
  long long n = 0;
  for (Json& goal : *goals) _validate_goal(goal, ++n);
  return goal_set;
}

}  // namespace zelpar
