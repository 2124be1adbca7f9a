// The goal pipeline after the code: the saved context, the test, lint and build steps and the
// automatic commit.
#include "zelpar/tarvenel.hpp"

#include "platform/json/json.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/config/rastibel.hpp"
#include "zelpar/env.hpp"
#include "zelpar/frolbane.hpp"
#include "zelpar/git.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/lorvish.hpp"
#include "zelpar/mubrane.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/sklodder.hpp"
#include "zelpar/stage_frame.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"
#include "zelpar/velquist.hpp"

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

// g++ 12 mispairs Asio's coroutine-frame operator new and delete once it inlines a long coroutine.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelpar {

namespace fs = std::filesystem;

namespace {

using stage_frame::text_of;

// Looks the logger up by name on every call; the epic steps keep theirs in a static instead.
std::shared_ptr<spdlog::logger> _log() { return get_logger("zelpar.tarvenel"); }

// ---- the context file ----------------------------------------------------------------------

// A value from the issue record as a section body: absent, null and empty count as none.
std::string _body_of(const Json& record, const char* key) {
  // A non-record issue has no fields, so each section built from it reads "(Not provided)".
  if (!record.is_object()) return "";
  auto it = record.find(key);
  if (it == record.end() || !is_truthy(*it)) return "";
  return text_of(*it);
}

// Example: title "Goal" with an empty body gives "## Goal\n\n(Not provided)"; a non-empty body
// follows the blank line unchanged.
std::string _build_section(std::string_view title, const std::string& body) {
  return "## " + std::string(title) + "\n\n" + (body.empty() ? "(Not provided)" : body);
}

std::string _get_goal_text(const Json& issue) {
  // The clarified goal wins; the typed goal is used only when the clarified one is absent, null or
  // empty.
  std::string goal = _body_of(issue, "clarified_goal");
  return goal.empty() ? _body_of(issue, "goal") : goal;
}

std::string _get_proposal_text(const Json& issue) {
  // A missing or non-record proposal gives an empty body, shown as "(Not provided)".
  const Json proposal = issue.value("proposal", Json(nullptr));
  return proposal.is_object() ? _body_of(proposal, "text") : "";
}

std::string _format_delta_entry(const Json& file_info) {
  // The defaults cover only absent keys; a present null is turned into empty text below.
  const Json filepath = file_info.value("filepath", Json(""));
  const Json explanation = file_info.value("explanation", Json(""));
  std::string entry = "- " + (filepath.is_null() ? "" : text_of(filepath));
  // Example: {"filepath":"a.cpp","deleted":true,"explanation":"x"} gives "- a.cpp (DELETED)\nx".
  if (is_truthy(file_info.value("deleted", Json(false)))) entry += " (DELETED)";
  return entry + "\n" + (explanation.is_null() ? "" : text_of(explanation));
}

std::string _format_deltas_section(const Json& deltas) {
  std::string section = "## Code changes\n\n";
  // A "deltas" that is no list, or an empty one, gives the fixed sentence instead of entries.
  if (!deltas.is_array() || deltas.empty()) return section + "No code changes were generated.";
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    // Entries are separated by one blank line, with none before the first.
    if (i) section += "\n\n";
    section += _format_delta_entry(deltas[i]);
  }
  return section;
}

std::string _compose_goal_context(const Json& issue) {
  // Four sections in a fixed order, separated by blank lines; the last one holds the issue's
  // previous context as formatted by _dusperin.
  return _build_section("Goal", _get_goal_text(issue)) + "\n\n" +
         _build_section("Implementation Plan", _get_proposal_text(issue)) + "\n\n" +
         _format_deltas_section(issue.value("deltas", Json::array())) + "\n\n" +
         _build_section("Previous Goal Context", _dusperin(issue));
}

// A ".zelpar" folder or context file that is a link leading out of the project is never
// written through.
void _write_context_file(const std::string& content) {
  // The ".zelpar" folder is made before the target is resolved; an empty result means the path
  // leads out of the project, and the throw is logged by save_context.
  const fs::path root = get_project_state().project_root;
  ensure_zelpar_dir(root);
  const auto target = config::project_write_target(root, root / PREV_GOAL_CONTEXT_FILE);
  if (!target)
    throw ZelparError(std::string(PREV_GOAL_CONTEXT_FILE) +
                      " is a symbolic link to a file outside the project root");
  platform::json::atomic_write(*target, content);
}

// ---- the commit ----------------------------------------------------------------------------

void _append_records(std::vector<std::string>& lines, const char* heading, const Json& records) {
  // An empty group adds neither its heading nor any blank line.
  if (records.empty()) return;
  lines.emplace_back(heading);
  for (const Json& record : records) {
    // The filepath and explanation must both be present text; a record without them throws, which
    // run_auto_commit reports as an unexpected error.
    lines.push_back("  - " + record.at("filepath").get<std::string>());
    const std::string explanation = record.at("explanation").get<std::string>();
    // Each explanation line gets a four-space indent: "a\nb" becomes "    a" and "    b"; when no
    // newline is left, end is npos and substr takes the rest.
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = explanation.find('\n', start);
      lines.push_back("    " + explanation.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // A blank line after each record; the one after the last record is removed by the strip in
    // _commit_message.
    lines.emplace_back();
  }
}

std::string _commit_message(const std::string& title, const Json& modified, const Json& deleted) {
  // The title, then a blank line, then the modified and deleted groups in that order.
  std::vector<std::string> lines{title, ""};
  _append_records(lines, "Modified files:", modified);
  _append_records(lines, "Deleted files:", deleted);
  std::string message;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) message += "\n";
    message += lines[i];
  }
  // Strips the whole message, which drops the trailing blank line of the last record and white
  // space around the title.
  return std::string(platform::unicode::strip(message));
}

// ---- tests, lint and build -----------------------------------------------------------------

// A section of the project configuration; a missing or empty configuration or section (or
// one that is no record) counts as an empty record.
Json _config_section(const char* name) {
  const Json& config = get_project_state().project_config;
  // A configuration that is no record yields an empty section, so "enabled" reads as false and the
  // command as none.
  if (!config.is_object()) return Json::object();
  const Json section = config.value(name, Json(nullptr));
  return section.is_object() ? section : Json::object();
}

// The section's "command", trimmed: blanks only count as none.
std::string _command_of(const Json& section) {
  const Json command = section.value("command", Json(nullptr));
  // Absent, null or empty commands give ""; the strip then turns an all-blank command into "" as
  // well.
  if (!is_truthy(command)) return "";
  return std::string(platform::unicode::strip(text_of(command)));
}

void _disable_input(const std::string& message) {
  // Without a terminal application the message is dropped and nothing is disabled.
  if (Quimbrel* tui = get_state().tui) tui->disable_input(message);
}

// A fresh checkpoint before a stage that may change files; one that cannot be taken is only
// logged.
Async<void> _checkpoint(const char* failure_message) {
  try {
    // The checkpoint is taken on another thread through to_thread; only std::exception failures
    // are caught and logged, and the stage runs anyway.
    co_await platform::runtime::to_thread([] { create_new_checkpoint(); });
  } catch (const std::exception&) {
    log_exception(*_log(), failure_message);
  }
}

}  // namespace

// ---- the context file ----------------------------------------------------------------------

std::string _dusperin(const Json& issue) {
  // An empty context gives "", which _build_section turns into "(Not provided)".
  const std::string context = _body_of(issue, "prev_goal_context");
  if (context.empty()) return "";
  return "```markdown\n" + context + "\n```";
}

void save_context(const Json& issue) {
  // Any failure, including the refusal of a link leading out of the project, is only logged; the
  // blue line appears only after the write succeeded.
  try {
    _write_context_file(_compose_goal_context(issue));
    cout(std::string("\nSaved goal context to ") + PREV_GOAL_CONTEXT_FILE, "blue");
  } catch (const std::exception&) {
    log_exception(*_log(), std::string("Error saving goal context to ") + PREV_GOAL_CONTEXT_FILE);
  }
}

// ---- tests, lint and build -----------------------------------------------------------------

Async<void> run_sklodder() {
  const Json testing = _config_section("testing");
  const std::string command = _command_of(testing);
  const bool enabled = is_truthy(testing.value("enabled", Json(false)));
  const Json& issue = get_workflow_state().issue;
  const bool test = is_truthy(issue.value("test", Json(false)));
  const bool no_test = is_truthy(issue.value("no_test", Json(false)));

  // #no-test is checked first, so it wins over #test and over an enabled configuration.
  if (no_test) {
    cout("\n#no-test directive detected; skipping testing.", "yellow");
    co_return;
  }
  // #test runs the tests even when the configuration has testing disabled.
  if (!enabled && !test) {
    cout("\nTesting not enabled (enable with /testing).", "yellow");
    co_return;
  }
  // A configured command is used as it is; discovery happens only when none is set.
  std::string testing_cmd = command;
  if (testing_cmd.empty()) {
    cout("\nTesting command not set (set with /testing); will attempt to discover the command.",
         "yellow");
    _disable_input("Discovering test command");
    // Not guarded: a discovery that fails fails the goal.
    const std::optional<std::string> discovered = co_await frolbane();
    // An empty discovered command counts as none and skips the tests.
    if (!discovered || discovered->empty()) {
      cout("\nUnable to find a testing command; skipping testing.", "yellow");
      co_return;
    }
    testing_cmd = *discovered;
  }
  _disable_input("Running tests");
  try {
    // Errors of the test step itself are logged and the goal goes on, unlike a failed discovery
    // above.
    co_await sklodder(testing_cmd);
  } catch (const std::exception&) {
    log_exception(*_log(), "Test fixer encountered an error");
  }
}

Async<void> run_velquist() {
  // Linting has no configuration or directive gate; it runs whenever this step is called.
  _disable_input("Linting code");
  // The checkpoint comes after the input is disabled and before the linter, which runs even if the
  // checkpoint failed.
  co_await _checkpoint("Error creating a checkpoint before running linting");
  try {
    co_await velquist();
  } catch (const std::exception&) {
    log_exception(*_log(), "Linter encountered an error");
  }
}

Async<void> run_lorvish() {
  const Json building = _config_section("building");
  const std::string command = _command_of(building);
  const bool enabled = is_truthy(building.value("enabled", Json(false)));
  const Json& issue = get_workflow_state().issue;
  const bool build = is_truthy(issue.value("build", Json(false)));
  const bool no_build = is_truthy(issue.value("no_build", Json(false)));

  // Order of checks: #no-build, then #build without a command, then the configuration; e.g. #build
  // with an enabled configuration but an empty command still skips, with the directive message.
  if (no_build) {
    cout("\n#no-build directive detected; skipping build.", "yellow");
    co_return;
  }
  // Unlike testing, a missing build command is never discovered.
  if (build && command.empty()) {
    cout("\n#build directive detected but no build command set (set with /building); skipping "
         "build.",
         "yellow");
    co_return;
  }
  // With #build and a command set, the configuration's "enabled" flag is ignored.
  if (!build) {
    if (!enabled) {
      cout("\nBuilding not enabled (enable with /building).", "yellow");
      co_return;
    }
    if (command.empty()) {
      cout("\nBuild command not set (set with /building); skipping build.", "yellow");
      co_return;
    }
  }
  _disable_input("Building project");
  co_await _checkpoint("Error creating a checkpoint before building");
  try {
    co_await lorvish();
  } catch (const std::exception&) {
    // A failed build is only logged; the goal goes on.
    log_exception(*_log(), "Build encountered an error");
  }
}

// ---- the commit ----------------------------------------------------------------------------

Async<void> run_auto_commit() {
  const Json& issue = get_workflow_state().issue;
  // #no-commit is checked before the configuration is even loaded.
  if (is_truthy(issue.value("no_commit", Json(false)))) {
    cout("\nno-commit directive detected, skipping commit.", "yellow");
    co_return;
  }
  ProjectState& project = get_project_state();
  // The project configuration is loaded here when it has not been read yet.
  if (project.project_config.is_null()) config::load_project_config();
  const Json& project_config = project.project_config;
  // Only true itself: a text such as "false" is no way to switch commits on.
  const bool setting = project_config.is_object() && project_config.value("auto_commit", Json(false)) == Json(true);
  // Commits need either the #commit directive or an "auto_commit" setting of exactly true.
  if (!is_truthy(issue.value("commit", Json(false))) && !setting) co_return;
  // A copy: the record may change while the title is generated.
  const Json deltas = issue.value("deltas", Json::array());
  // No changes means no commit, and git is not even loaded.
  if (!is_truthy(deltas)) co_return;

  try {
    // A missing git executable and any other load error both end the step with a red line; neither
    // fails the goal.
    co_await git::load();
  } catch (const git::GitMissingError&) {
    log_exception(*_log(), "Missing git");
    cout("\nGit executable missing or not in PATH; unable to commit.", "red");
    co_return;
  } catch (const std::exception&) {
    log_exception(*_log(), "Error loading git");
    cout("\nError using git; unable to commit.", "red");
    co_return;
  }

  const fs::path root = project.project_root;
  try {
    // Only a folder that is no repository gets the yellow "not a git repository" line; other
    // opening errors are logged as warnings.
    co_await git::open_repository(root);
  } catch (const git::InvalidGitRepositoryError&) {
    cout("\n#commit directive found, but this is not a git repository. Skipping commit.",
         "yellow");
    co_return;
  } catch (const std::exception& e) {
    _log()->warn("Git initialisation failed: {}", log_quote(e.what()));
    cout("\nCould not initialize git repository. Is git installed and in your PATH? Skipping "
         "commit.",
         "yellow");
    co_return;
  }

  try {
    // A "deltas" that is no list is reported through the unexpected-error handler below as changes
    // not committed.
    if (!deltas.is_array()) throw ZelparError("the goal's changes are not a list");
    // The paths come from a model: each is taken relative to the project root, and one that
    // leads outside it is never handed to git.
    std::vector<std::string> to_stage, to_remove;
    Json modified = Json::array(), deleted = Json::array();
    for (const Json& record : deltas) {
      const std::string filepath = record.at("filepath").get<std::string>();
      const bool is_deleted = is_truthy(record.at("deleted"));
      // A skipped path is left out of both the staged files and the commit message.
      const auto valid = _validate_project_filepath(root, filepath);
      if (!valid) {
        _log()->warn("Leaving '{}' out of the commit: it is outside the project folder",
                        escape_control_characters(filepath));
        continue;
      }
      (is_deleted ? to_remove : to_stage).push_back(valid->first);
      (is_deleted ? deleted : modified).push_back(record);
    }
    // When every path lies outside the project, nothing is staged and no commit is made.
    if (to_stage.empty() && to_remove.empty()) {
      _log()->warn("No change of the goal lies inside the project folder; nothing to commit");
      co_return;
    }
    // Staging and removal come before the title is generated, and the title before the commit.
    if (!to_stage.empty()) co_await git::add(root, to_stage);
    if (!to_remove.empty()) co_await git::remove_from_index(root, to_remove);
    const std::string title = co_await mubrane();
    co_await git::commit(root, _commit_message(title, modified, deleted));
    // The commit is made: a branch that cannot be read (a detached HEAD) must not turn it
    // into a report of changes not committed.
    std::optional<std::string> branch;
    try {
      branch = co_await git::current_branch(root);
    } catch (const std::exception& e) {
      _log()->warn("Could not read the current branch: {}", log_quote(e.what()));
    }
    // "HEAD" is shown when the branch could not be read.
    cout("\nChanges committed to branch '" + branch.value_or("HEAD") + "'.", "green");
  } catch (const git::GitCommandError& e) {
    // A failed git command prints its message in red and is not logged; other errors below are
    // logged as well.
    cout(std::string("\nAn error occurred while committing: ") + e.what(), "red");
    cout("Your changes have been applied but not committed.", "yellow");
  } catch (const std::exception& e) {
    log_exception(*_log(), "An unexpected error occurred during auto-commit.");
    cout(std::string("\nAn unexpected error occurred during auto-commit: ") + e.what(), "red");
    cout("Your changes have been applied but not committed.", "yellow");
  }
}

}  // namespace zelpar
