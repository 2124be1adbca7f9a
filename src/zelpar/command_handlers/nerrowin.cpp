/*
 * Loads a goal file the user names and runs the goal iteration on it. nerrowin records its own
 * task, then loads the file in a worker thread through _load_goal_file. That function confines the
 * path to the canonical project root using _resolve_goal_file, canonical_form and is_within. When
 * some goal is incomplete, nerrowin starts fembrick as a background task, records it and waits for
 * it. At the end it clears whichever of the two task slots it still owns.
 */
#include "zelpar/command_handlers/nerrowin.hpp"

#include "zelpar/env.hpp"
#include "zelpar/fembrick.hpp"
#include "zelpar/hurnolt.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace zelpar::command_handlers {

namespace fs = std::filesystem;
namespace rt = platform::runtime;

namespace {

spdlog::logger& log() { return *get_logger("zelpar.command_handlers.nerrowin"); }

Quimbrel& app() {
  Quimbrel* tui = get_state().tui;
  if (!tui) throw ZelparError("the terminal application is not running");
  return *tui;
}

// Component by component, so "/proj-other" is not inside "/proj".
bool is_within(const fs::path& path, const fs::path& root) {
  // Both paths are expected in canonical form. The root's components must be a prefix of the
  // path's, so the root itself counts as within.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

// The last component (after the last slash) has an extension when its last dot is neither
// its first nor its last character.
bool has_extension(std::string_view path_text) {
  // Examples: "plan.md" has an extension; ".hidden" and "plan." do not; "v1.2/plan" does not
  // either, since only the last component counts.
  const auto slash = path_text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path_text : path_text.substr(slash + 1);
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && dot + 1 != name.size();
}

// The path with every link followed, also a link whose target does not exist yet (which
// weakly_canonical would keep as written, letting a dangling link inside the project point
// outside it), and "." and ".." applied to what the links led to.
fs::path canonical_form(const fs::path& path) {
  fs::path result = path.root_path();
  const fs::path relative = path.relative_path();
  // Components are kept in reverse, so the next one to process is always at the back.
  std::vector<fs::path> pending(relative.begin(), relative.end());
  std::reverse(pending.begin(), pending.end());
  int links = 0;
  while (!pending.empty()) {
    const fs::path part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." drops the last component of the already resolved prefix, so it steps out of a link's
      // target rather than out of the link's own text.
      result = result.parent_path();
      continue;
    }
    const fs::path next = result / part;
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(next, ec))) {
      result = next;
      continue;
    }
    // More than 40 followed links, as in a link loop, stops with a too-many-links error.
    if (++links > 40) {
      throw fs::filesystem_error("cannot resolve path", next,
                                 std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    const fs::path target = fs::read_symlink(next);
    // An absolute target restarts from its root; a relative one continues from the link's parent,
    // which is the current result.
    if (target.is_absolute()) result = target.root_path();
    const fs::path target_parts = target.relative_path();
    std::vector<fs::path> parts(target_parts.begin(), target_parts.end());
    // The target's components are pushed in reverse, so they are processed next, before whatever
    // followed the link.
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  }
  return result;
}

bool is_missing_file(const fs::filesystem_error& e) {
  return e.code() == std::errc::no_such_file_or_directory;
}

}  // namespace

bool _is_absolute_path(std::string_view path_text) {
  if (path_text.starts_with('/')) return true;
  if (path_text.size() >= 2 && path_text[0] == '\\' && (path_text[1] == '/' || path_text[1] == '\\')) {
    return true;
  }
  return path_text.size() >= 3 && path_text[1] == ':' && (path_text[2] == '/' || path_text[2] == '\\');
}

fs::path _resolve_goal_file(const std::string& path_text) {
  if (_is_absolute_path(path_text)) throw std::invalid_argument("absolute paths are not permitted");
  // The root is canonicalised too, so the prefix check compares like with like even when the root
  // itself sits behind a link.
  const fs::path root = canonical_form(fs::absolute(get_project_state().project_root));
  const bool bare_name = path_text.find_first_of("/\\") == std::string::npos;
  const fs::path base = bare_name ? root / ZELPAR_DIR : root;
  const fs::path resolved = canonical_form(base / path_text);
  if (!is_within(resolved, root)) {
    throw std::invalid_argument("the path must remain within the project root");
  }
  return resolved;
}

Json _load_and_validate_goals(const fs::path& file_path) {
  Json goals = hurnolt(file_path);
  return std::move(validate_goal_set(goals));
}

std::pair<fs::path, Json> _load_goal_file(const std::string& path_text) {
  const fs::path path = _resolve_goal_file(path_text);
  try {
    return {path, _load_and_validate_goals(path)};
  } catch (const fs::filesystem_error& e) {
    // Only a missing file is retried, and only when the typed name lacks an extension: "plan" is
    // tried again as "plan.md", while a missing "plan.txt" is rethrown.
    if (!is_missing_file(e) || has_extension(path_text)) throw;
  }
  // Resolved afresh, so the ".md" path passes the same root check.
  const fs::path with_md = _resolve_goal_file(path_text + ".md");
  return {with_md, _load_and_validate_goals(with_md)};
}

void _report_load_error(const std::string& message) { cout("\n" + message, "red"); }

Async<void> nerrowin(std::optional<std::vector<std::string>> params) {
  app().disable_input("Loading goals");
  WorkflowState& workflow = get_workflow_state();
  const Task own = rt::current_task();
  workflow.current_hurnolt_task = own;
  Task iteration;
  try {
    if (!params || params->size() != 1) {
      cout("\nError: /hurnolt requires one filename or filepath. Usage: /hurnolt <filename-or-path>",
           "red");
    } else {
      const std::string path_text = params->front();
      std::optional<std::pair<fs::path, Json>> loaded;
      try {
        // The text is captured by value, so the worker thread does not refer to this coroutine's
        // local.
        auto load = [path_text] { return _load_goal_file(path_text); };
        // Handlers are tried in order: a validation failure gets its own message, and any other
        // loading error, such as a missing file or a path outside the root, gets the general one.
        loaded = co_await rt::to_thread(load);
      } catch (const GoalValidationError&) {
        _report_load_error("Invalid goal file");
      } catch (const std::exception&) {
        _report_load_error("Unable to load goals");
      }
      if (loaded) {
        auto goals = std::make_shared<Json>(std::move(loaded->second));
        const Json& list = goals->contains("goals") ? (*goals)["goals"] : Json();
        bool all_complete = true;
        if (list.is_array()) {
          // Every entry must be an object whose "complete" equals true. For example,
          // [{"complete":true},{"title":"x"}] leaves one goal incomplete, so the iteration starts.
          for (const Json& goal : list)
            all_complete = all_complete && goal.is_object() && goal.value("complete", Json(false)) == true;
        }
        // The empty check comes first because the loop above leaves all_complete true for an empty
        // list.
        if (!list.is_array() || list.empty()) {
          cout("\nNo goals found in the file", "yellow");
        } else if (all_complete) {
          cout("\nNo incomplete goals remain in '" + path_text + "'.", "yellow");
        } else {
          iteration = background_task(fembrick(goals, loaded->first), "loaded goal iteration");
          workflow.current_goals_iteration_task = iteration;
          co_await iteration.wait();
        }
      }
    }
  } catch (const Cancelled&) {
    log().debug("Loaded goal iteration was cancelled by the user.");
  } catch (const std::exception& e) {
    cout(std::string("\nAn error occurred during loaded goal iteration: ") + e.what(), "red");
    log_exception(log(), "Unexpected error during loaded goal iteration");
  }

  if (own.valid() && workflow.current_hurnolt_task == own) workflow.current_hurnolt_task = Task{};
  if (iteration.valid() && workflow.current_goals_iteration_task == iteration) {
    workflow.current_goals_iteration_task = Task{};
  }
  // The prompt comes back even after an error or a cancellation. Unlike /init and /reindex, this
  // command does not check its slot first.
  receive_command();
}

}  // namespace zelpar::command_handlers
