// The epic steps of the goal pipeline: the proposal of an epic's goals, their display and
// review, the directives of every goal and the epic goal file.
#include "zelpar/tarvenel.hpp"

#include "platform/regex/regex.hpp"
#include "platform/tui/text_area.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/config/rastibel.hpp"
#include "zelpar/farlusk.hpp"
#include "zelpar/istrol.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <climits>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

namespace zelpar {

namespace fs = std::filesystem;
namespace uni = platform::unicode;

namespace {

// The logger is looked up once and kept in a function-local static.
spdlog::logger& _log() {
  static const auto logger = get_logger("zelpar.tarvenel");
  return *logger;
}

// The longest file name `folder` takes, in bytes.
long _name_max(const fs::path& folder) {
  // pathconf gives -1 when the limit is unknown or the call fails; NAME_MAX is used then.
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? limit : NAME_MAX;
}

// `stem` cut so that "<stem>_<any counter>.md" fits in `name_max` bytes: a model's slug has
// no length limit, and a name the folder refuses would lose the accepted epic.
std::string _cut_epic_stem(const std::string& stem, long name_max) {
  // 3 bytes for ".md", 1 for "_" and the counter's digits: digits10 plus 1 covers every value,
  // e.g. 20 digits with a 64-bit unsigned long, so RESERVED is 24 and a limit of 255 leaves 231
  // bytes.
  constexpr long RESERVED = 3 + 1 + std::numeric_limits<unsigned long>::digits10 + 1;
  // At least one byte remains, even for a limit below RESERVED.
  const long room = std::max(1L, name_max - RESERVED);
  if (static_cast<long>(stem.size()) <= room) return stem;
  // The stem starts with neither "." nor "-", so something is left after the trim.
  return std::string(uni::strip(std::string_view(stem).substr(0, static_cast<std::size_t>(room)), ".-"));
}

Quimbrel& _app() {
  Quimbrel* app = get_state().tui;
  if (!app) throw ZelparError("The terminal application is not running.");
  return *app;
}

// A value in the ordinary text form the epic steps print and write: text as it is, null as
// "None", booleans as "True"/"False", anything else as its JSON text.
std::string _text_form(const Json& value) {
  // Example: 3 gives "3", null "None", true "True", {"a":1} its JSON text.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

std::string _join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

// A text value that is present and not empty.
bool _non_empty_text(const Json& value) { return is_truthy(value); }

Json& _epic_record() {
  Json& epic = get_workflow_state().epic;
  // A stored epic that is no record is replaced by an empty record before any field is set.
  if (!epic.is_object()) epic = Json::object();
  return epic;
}

std::vector<std::string> _issue_directives() {
  const Json& issue = get_workflow_state().issue;
  std::vector<std::string> out;
  // A missing or non-list "directives" gives no directives; each entry is turned into text by
  // _text_form.
  const Json directives = issue.is_object() ? issue.value("directives", Json::array()) : Json::array();
  if (!directives.is_array()) return out;
  for (const Json& d : directives) out.push_back(_text_form(d));
  return out;
}

}  // namespace

// ---- reading a goal set -------------------------------------------------------------------

Json _get_epic_value(const Json& item, std::string_view key, Json default_value) {
  // Example: {"slug":null} with the default "epic-goals" gives null, printed as "None".
  if (!item.is_object()) return default_value;
  auto it = item.find(key);
  return it == item.end() ? default_value : *it;
}

// ---- the display --------------------------------------------------------------------------

void _display_epic_goals(const Json& goal_set) {
  const Json slug = _get_epic_value(goal_set, "slug", "epic-goals");
  cout("\nGenerated epic goals (" + _text_form(slug) + "):", "bold");
  const Json goals = _get_epic_value(goal_set, "goals", Json::array());
  // When "goals" is no list, only the heading is printed.
  if (!goals.is_array()) return;
  std::size_t position = 0;
  for (const Json& goal : goals) {
    ++position;
    const Json short_desc = _get_epic_value(goal, "short_desc", "");
    const Json text = _get_epic_value(goal, "text", "");
    // A missing estimate prints as "unknown hours".
    const Json dev_time = _get_epic_value(goal, "dev_time", "unknown");
    cout("\n" + std::to_string(position) + ". " + _text_form(short_desc), "green");
    cout(std::string(uni::strip(_text_form(text))), "markdown");
    cout("Developer time estimate: " + _text_form(dev_time) + " hours", "blue");
  }
}

// ---- the epic goal file -------------------------------------------------------------------

std::string _escape_marker_lines(std::string_view text) {
  // The loader's marker pattern; its white space also takes U+001C to U+001F, which the
  // loader's white space holds and the engine's \s lacks.
  static const platform::regex::Regex marker(
      R"(^[\s\x{1c}-\x{1f}]*(?:#[\s\x{1c}-\x{1f}]*)?=+[\s\x{1c}-\x{1f}]*(?:GOAL|EPIC)[\s\x{1c}-\x{1f}]*=+[\s\x{1c}-\x{1f}]*$)",
      platform::regex::IGNORECASE);
  std::string out;
  out.reserve(text.size());
  // Lines as the loader splits them, each kept with its own line end.
  for (std::string_view line : uni::splitlines(text, true)) {
    // Splitting the kept line again gives its body without the line end, which the pattern must
    // match whole.
    const auto bare = uni::splitlines(line);
    const std::string_view body = bare.empty() ? std::string_view() : bare.front();
    // Example: "# ===GOAL===" is written as "\# ===GOAL===", and so is " ==epic== ", since case is
    // ignored.
    if (marker.fullmatch(body)) out += "\\";
    out += line;
  }
  return out;
}

std::string _format_epic_goals(const Json& goal_set, const std::string& epic_text,
                               const std::vector<std::string>& epic_directives,
                               const std::vector<std::string>& goal_directives,
                               bool include_completion_marker) {
  const std::string epic_directive_text = _join_lines(epic_directives);
  const std::string goal_directive_text = _join_lines(goal_directives);
  // The epic text is stripped, then escaped; the directives added after it are not escaped.
  std::string epic_body = _escape_marker_lines(uni::strip(epic_text));
  if (!epic_directive_text.empty()) epic_body += "\n\n" + epic_directive_text;
  std::vector<std::string> sections;
  // The epic section comes first, then one goal section per goal, in the set's order.
  sections.push_back("# ===EPIC===\n\n" + epic_body);
  const Json goals = _get_epic_value(goal_set, "goals", Json::array());
  if (goals.is_array()) {
    for (const Json& goal : goals) {
      std::string body =
          _escape_marker_lines(uni::strip(_text_form(_get_epic_value(goal, "text", ""))));
      // Every goal gets the same directive lines after a blank line.
      if (!goal_directive_text.empty()) body += "\n\n" + goal_directive_text;
      std::string header = "# ===GOAL===";
      // Only _write_epic_goals passes true, giving each goal an unticked completion box under its
      // marker.
      if (include_completion_marker) header += "\n- [ ] **Complete**";
      sections.push_back(header + "\n\n" + body);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i) out += "\n\n";
    out += sections[i];
  }
  // Sections are separated by blank lines and the text ends with one newline.
  return out + "\n";
}

std::string _safe_epic_slug(const Json& slug) {
  // A null, empty or missing slug uses "epic-goals" from the start.
  std::string text = is_truthy(slug) ? _text_form(slug) : "epic-goals";
  // The last path component: empty and "." parts do not count, ".." does.
  std::string last;
  std::size_t start = 0;
  // The "<=" also visits the part after a final "/"; e.g. "a/b/./" gives "b", and "a/.." gives
  // "..", which the final trim empties into "epic-goals".
  while (start <= text.size()) {
    std::size_t stop = text.find('/', start);
    if (stop == std::string::npos) stop = text.size();
    std::string part = text.substr(start, stop - start);
    if (!part.empty() && part != ".") last = std::move(part);
    start = stop + 1;
  }
  // Byte by byte: every byte of a non-ASCII character is unfit, so its run becomes one "-".
  std::string safe;
  bool in_run = false;
  // Example: "My Epic!" gives "My-Epic-", trimmed to "My-Epic".
  for (unsigned char c : last) {
    const bool fit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '.' || c == '_' || c == '-';
    if (fit) {
      safe += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      safe += '-';
      in_run = true;
    }
  }
  std::string stem(uni::strip(safe, ".-"));
  return stem.empty() ? "epic-goals" : stem;
}

fs::path _write_epic_goals(const Json& goal_set, const std::string& epic_text,
                           const std::vector<std::string>& epic_directives,
                           const std::vector<std::string>& goal_directives) {
  const fs::path folder = ensure_zelpar_dir(get_project_state().project_root);
  const std::string stem =
      _cut_epic_stem(_safe_epic_slug(_get_epic_value(goal_set, "slug")), _name_max(folder));
  const std::string text =
      _format_epic_goals(goal_set, epic_text, epic_directives, goal_directives, true);
  // Counter 0 has no suffix: "x.md", then "x_1.md", "x_2.md" and so on.
  for (unsigned long counter = 0;; ++counter) {
    const fs::path candidate =
        folder / (stem + (counter ? "_" + std::to_string(counter) : std::string()) + ".md");
    try {
      config::create_file_exclusively(candidate, text);
    } catch (const std::system_error& e) {
      // Only an existing name moves on to the next counter; any other file error is rethrown.
      if (e.code() == std::errc::file_exists) continue;
      throw;
    }
    cout("\nSaved epic goals to " + candidate.string(), "blue");
    return candidate;
  }
}

// ---- the review ---------------------------------------------------------------------------

Async<std::string> _get_epic_choice() {
  cout("\nDo you accept the generated goals?");
  cout("  (Y) Save these goals", "green");
  cout("  (E) Edit the epic and regenerate", "yellow");
  cout("  (F) Give feedback and regenerate", "yellow");
  cout("\nCtrl+R to reset.", "white");
  std::vector<std::string> keys = {"y", "e", "f"};
  // The answer is compared with these keys by _review_epic_goals.
  co_return co_await _app().get_choice(std::move(keys));
}

Async<std::string> _get_epic_feedback() {
  cout("\nPlease provide feedback on the generated goals (Ctrl+S/Ctrl+Enter to submit):");
  // The input mode is set before the prompt is enabled.
  get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
  Quimbrel& app = _app();
  app.enable_input("Enter your feedback (Ctrl+S/Ctrl+Enter to submit)");
  co_return co_await app.wait_for_input();
}

Async<void> _edit_epic() {
  cout("\nPlease edit the epic (Ctrl+S/Ctrl+Enter to submit, Ctrl+R to reset):");
  WorkflowState& workflow = get_workflow_state();
  workflow.input_mode = InputMode::WAITING_FOR_GOAL;
  Quimbrel& app = _app();
  app.enable_input();
  // A present clarified goal is kept even when null or empty, which prefills an empty editor; the
  // typed goal is used only when that key is absent.
  Json current = _get_epic_value(workflow.issue, "clarified_goal", nullptr);
  if (!workflow.issue.is_object() || !workflow.issue.contains("clarified_goal")) {
    current = _get_epic_value(workflow.issue, "goal", "");
  }
  try {
    // A failed prefill is only logged; editing goes on with an empty field.
    if (!app.input) throw ZelparError("the editor is not composed");
    app.input->set_text(_non_empty_text(current) ? _text_form(current) : std::string());
  } catch (const std::exception&) {
    log_exception(_log(), "Could not prefill input field");
  }
  const std::string edited = co_await app.wait_for_input();
  if (!workflow.issue.is_object()) workflow.issue = Json::object();
  // The edited text becomes the clarified goal, the epic's text and the saved last goal, and
  // earlier clarifications are cleared.
  workflow.issue["clarified_goal"] = edited;
  _epic_record()["text"] = edited;
  workflow.issue["clarification"] = Json::array();
  workflow.last_goal = edited;
  save_last_goal(edited);
  cout("\nUpdated epic:\n", "green");
  cout("---\n\n" + std::string(uni::strip(edited)) + "\n\n---", "markdown");
  // run_obrantis runs on the edited goal before any new goals are proposed.
  co_await run_obrantis();
}

Async<Json> _regenerate_after_epic_feedback(Json goal_set) {
  const std::string feedback = co_await _get_epic_feedback();
  cout("\nFeedback:", "bold");
  cout(feedback, "blue");
  _app().disable_input("Updating the goals");
  Json previous_goals = _get_epic_value(goal_set, "goals", Json::array());
  // The previous goals and the feedback are handed to farlusk for revision.
  Json revised = co_await farlusk(std::move(previous_goals), feedback);
  _display_epic_goals(revised);
  co_return revised;
}

Async<Json> _regenerate_after_epic_edit() {
  co_await _edit_epic();
  _app().disable_input("Updating the goals");
  // After an edit the goals are proposed afresh, without the previous set.
  Json proposed = co_await farlusk();
  _display_epic_goals(proposed);
  co_return proposed;
}

Async<Json> _review_epic_goals(Json goal_set) {
  for (;;) {
    const std::string choice = co_await _get_epic_choice();
    // The set saved is the one shown last, whether first proposed or regenerated.
    if (choice == "y") co_return goal_set;
    if (choice == "e") {
      goal_set = co_await _regenerate_after_epic_edit();
    } else if (choice == "f") {
      goal_set = co_await _regenerate_after_epic_feedback(std::move(goal_set));
    } else {
      // Any other key asks again; the loop ends only with "y".
      cout("\nInvalid input. Please enter 'Y', 'E' or 'F'.", "red");
    }
  }
}

// ---- the step -----------------------------------------------------------------------------

Async<std::vector<std::string>> _get_goal_directives() {
  cout("\nEnter directives to apply to every goal (e.g. #commit):");
  get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
  Quimbrel& app = _app();
  app.enable_input("Enter goal directives (Ctrl+S/Ctrl+Enter to submit)");
  const std::string answer = co_await app.wait_for_input();
  std::vector<std::string> directives;
  const Json parsed = parse_user_input(answer);
  // Only the directives parsed from the answer are kept, as text.
  for (const Json& d : parsed.at("directives")) {
    directives.push_back(d.get<std::string>());
  }
  co_return directives;
}

Async<Json> run_farlusk(bool auto_accept) {
  _app().disable_input("Working on the epic");
  Json goal_set = co_await farlusk();
  _display_epic_goals(goal_set);
  std::vector<std::string> goal_directives;
  if (auto_accept) {
    cout("\nEpic goals auto-accepted in #full-auto mode.", "yellow");
    // In #full-auto the goals get the issue's own directives, the same ones the epic gets.
    goal_directives = _issue_directives();
  } else {
    goal_set = co_await _review_epic_goals(std::move(goal_set));
    goal_directives = co_await _get_goal_directives();
  }
  WorkflowState& workflow = get_workflow_state();
  Json& epic = _epic_record();
  // "goals" and "slug" are stored before the text and the file, as the header describes.
  epic["goals"] = _get_epic_value(goal_set, "goals", Json::array());
  epic["slug"] = _get_epic_value(goal_set, "slug", "epic-goals");
  const Json& issue = workflow.issue;
  std::string epic_text;
  // The epic text comes from the epic record (set by an edit) first, then the clarified goal, then
  // the typed goal.
  if (_non_empty_text(_get_epic_value(epic, "text"))) {
    epic_text = _text_form(epic["text"]);
  } else if (_non_empty_text(_get_epic_value(issue, "clarified_goal"))) {
    epic_text = _text_form(issue["clarified_goal"]);
  } else {
    epic_text = _text_form(_get_epic_value(issue, "goal", ""));
  }
  epic["text"] = epic_text;
  const std::vector<std::string> epic_directives = _issue_directives();
  // A write error propagates with "goals", "slug" and "text" already set but no "file", and the
  // input mode not reset.
  const fs::path file = _write_epic_goals(goal_set, epic_text, epic_directives, goal_directives);
  _epic_record()["file"] = file.string();
  // The command mode returns only after the file has been written.
  workflow.input_mode = InputMode::COMMAND;
  co_return goal_set;
}

}  // namespace zelpar
