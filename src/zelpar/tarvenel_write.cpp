// Code writing under checkpoints and the explanations of what changed.
#include "zelpar/tarvenel.hpp"

#include "platform/runtime/runtime.hpp"
#include "platform/tui/text.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/pendrall.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/stage_frame.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelpar {

namespace {

using platform::tui::Text;
using stage_frame::text_of;

spdlog::logger& _log() {
  static const auto logger = get_logger("zelpar.tarvenel");
  return *logger;
}

Json& _issue() { return get_workflow_state().issue; }

// A list of paths of a proposal or subtask record; a missing or null list is empty.
void _append_paths(std::vector<std::string>& out, const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_array()) return;
  for (const Json& path : *it) out.push_back(text_of(path));
}

std::vector<std::string> _checkpoint_files_of(const Json& record) {
  std::vector<std::string> files;
  if (!record.is_object()) return files;
  _append_paths(files, record, "modify_files");
  _append_paths(files, record, "abrunks");
  return files;
}

Async<CheckpointId> _checkpoint(std::vector<std::string> files) {
  auto take = [files = std::move(files)] { return create_new_checkpoint(files); };
  co_return co_await platform::runtime::to_thread(take);
}

// The subtask loop. `first_checkpoint`, when given, receives the id of the first subtask's
// checkpoint as soon as it is taken, so a failure later in the loop can go back to it.
Async<Json> _write_subtasks(Json task_sequence, std::optional<CheckpointId>* first_checkpoint) {
  Json accumulated_deltas = Json::array();
  cout("\n");
  for (const Json& subtask : task_sequence) {
    auto checkpoint = _checkpoint(_checkpoint_files_of(subtask));
    const CheckpointId id = co_await std::move(checkpoint);
    if (first_checkpoint && !*first_checkpoint) *first_checkpoint = id;

    auto call = pendrall(subtask);
    Json deltas = co_await std::move(call);
    if (deltas.is_array()) {
      for (Json& delta : deltas) accumulated_deltas.push_back(std::move(delta));
    }

    const Json desc = subtask.value("short_desc", Json(""));
    cout(Text(text_of(desc) + ": ", "white") + Text("COMPLETED", "green"));
  }
  co_return _collate_deltas(accumulated_deltas);
}

// One checkpoint of the accepted proposal's files, then the whole goal in one call.
Async<void> _write_whole_goal() {
  auto checkpoint = _checkpoint(_get_goal_checkpoint_files(_issue()));
  co_await std::move(checkpoint);
  auto call = pendrall();
  Json deltas = co_await std::move(call);
  _issue()["deltas"] = std::move(deltas);
}

// Lexical normalisation of a POSIX path, as the merge of change records keys them: the file
// system is never asked and letter case is kept. Exactly two leading slashes stay two.
std::string _normalise_posix(std::string_view path) {
  if (path.empty()) return ".";
  std::size_t initial_slashes = 0;
  if (path.starts_with('/')) {
    initial_slashes = (path.starts_with("//") && !path.starts_with("///")) ? 2 : 1;
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part != ".." || (initial_slashes == 0 && parts.empty()) ||
        (!parts.empty() && parts.back() == "..")) {
      parts.push_back(part);
    } else if (!parts.empty()) {
      parts.pop_back();
    }
  }
  std::string out(initial_slashes, '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace

// ---- code writing ------------------------------------------------------------------------

Async<void> run_pendrall() {
  if (Quimbrel* tui = get_state().tui) tui->disable_input("Writing code");

  const Json task_sequence = _issue().value("task_sequence", Json(nullptr));
  if (!is_truthy(task_sequence)) {
    auto whole = _write_whole_goal();
    co_await std::move(whole);
    co_return;
  }
  // A single subtask is the plan itself: written in one call like an unsplit goal.
  if (_list_tasks(task_sequence) < 2) {
    auto whole = _write_whole_goal();
    co_await std::move(whole);
    co_return;
  }

  std::optional<CheckpointId> first_checkpoint;
  std::exception_ptr failure;
  try {
    auto subtasks = _write_subtasks(task_sequence, &first_checkpoint);
    Json deltas = co_await std::move(subtasks);
    _issue()["deltas"] = std::move(deltas);
    co_return;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }

  log_exception(_log(), "Error running subtasks", failure);
  // Back to before the first subtask, not only before the failed one: the earlier subtasks'
  // edits would otherwise stay on disk with no change record to explain or commit them. When
  // not even the first checkpoint was taken, no subtask has changed anything.
  if (first_checkpoint) {
    // Shielded: a Ctrl+R that lands while the revert waits for a worker must not leave the
    // failed subtasks' edits half undone.
    auto revert = [id = *first_checkpoint] { revert_back_to(id); };
    co_await platform::runtime::to_thread_shielded(revert);
  } else {
    _log().info("No subtask checkpoint was taken: nothing to revert");
  }
  auto call = pendrall(nullptr, "MORE");
  Json deltas = co_await std::move(call);
  _issue()["deltas"] = std::move(deltas);
}

Async<Json> _execute_subtasks(Json task_sequence) {
  auto subtasks = _write_subtasks(std::move(task_sequence), nullptr);
  co_return co_await std::move(subtasks);
}

std::vector<std::string> _get_goal_checkpoint_files(const Json& issue) {
  if (!issue.is_object()) return {};
  return _checkpoint_files_of(issue.value("proposal", Json(nullptr)));
}

// ---- explanations ------------------------------------------------------------------------

Json _collate_deltas(const Json& accumulated_deltas) {
  std::vector<Json> merged;
  std::unordered_map<std::string, std::size_t> index;
  if (!accumulated_deltas.is_array()) return Json::array();
  for (const Json& delta : accumulated_deltas) {
    try {
      const std::string key = _normalise_posix(delta.at("filepath").get<std::string>());
      auto found = index.find(key);
      if (found == index.end()) {
        index.emplace(key, merged.size());
        merged.push_back(delta);
        continue;
      }
      Json& into = merged[found->second];
      into["explanation"] = into.at("explanation").get<std::string>() + "\n\n" +
                            delta.at("explanation").get<std::string>();
      // Once any record says the file was deleted, it stays deleted.
      if (!is_truthy(into.at("deleted"))) into["deleted"] = delta.at("deleted");
    } catch (const std::exception&) {
      log_exception(_log(), "Error accumulating deltas");
    }
  }
  Json out = Json::array();
  for (Json& record : merged) out.push_back(std::move(record));
  return out;
}

void print_explanations() {
  cout("\nExplanation of code changes:", "underline");
  const Json deltas = _issue().value("deltas", Json::array());
  if (!deltas.is_array() || deltas.empty()) {
    cout("No code changes were generated.", "yellow");
    return;
  }
  for (const Json& delta : deltas) {
    if (is_truthy(delta.at("deleted"))) {
      cout("\n" + text_of(delta.at("filepath")) + " (DELETED)", "red");
    } else {
      cout("\n" + text_of(delta.at("filepath")), "blue");
    }
    cout(text_of(delta.at("explanation")), "markdown");
  }
}

}  // namespace zelpar
