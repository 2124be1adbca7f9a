// File snapshots for undo. All calls are plain and may block on file I/O: callers on the
// event loop run them through to_thread() so the loop never waits on the disk.
//
// What callers may rely on:
//  - Snapshots live outside the project, under log_directory()/"checkpoints"/<digest of the
//    real project root>/<one folder per running instance>, folders 0700 and files 0600, so the
//    project walk, git and the index never see them. Files are copied, never held whole in
//    memory.
//  - A path key is the project-relative POSIX text of the lexically normalised path ("./a",
//    "b/../a" and the absolute form all give "a"). A path whose lexical or real location
//    (links resolved) leaves the real project root has no key; add_file_to_checkpoint and
//    record_file_change raise ZelparError for it, with the reason (path_failure_text).
//  - Files are read for a snapshot and restored beneath the real root (open_project_entry), so
//    a folder swapped for a link meanwhile can neither bring outside content in nor make a
//    revert write outside.
//  - Checkpoints belong to one goal run: discard_checkpoints() forgets them all (the goal
//    pipeline calls it as a run starts), so no revert reaches into an earlier goal.
//  - create_new_checkpoint(files) opens a new current checkpoint, recording the listed files
//    at once (paths outside the root are skipped with a log line); it returns its id.
//  - add_file_to_checkpoint(path) records the file's bytes and mode (or that it does not
//    exist) in the current checkpoint, opening one when none is open; the first add of a path
//    within a checkpoint wins. A path naming no file is accepted.
//  - record_file_change(path, old_text, new_text) appends to the current checkpoint's change
//    log (recorded_changes()).
//  - revert_to_checkpoint() restores every file of the latest checkpoint (content and mode
//    through a temporary file and rename; files that did not exist are removed, with the
//    folders created for them when empty) and keeps it current. revert_back_to(id) does so
//    for every checkpoint from the latest back to `id`, which then is the latest. A location
//    whose real path now leaves the root is skipped, never written through. Both restore all
//    they can and then raise ZelparError naming what failed.
//  - begin_attempt() opens a mark in the calling task's context values without touching the
//    disk; while it is open, every add_file_to_checkpoint from that task, the tasks it starts
//    and the worker calls it makes also snapshots each path the first time it is touched after
//    the mark. revert_attempt(mark) puts exactly those files back (created ones removed) and
//    does no file work when none was touched; it logs what it cannot restore and never throws.
//    Marks nest; another task's model call never sees them. The mark closes when the
//    AttemptMark is destroyed (in the task that opened it).
//  - A revert (revert_to_checkpoint, revert_back_to, revert_attempt) records what it puts back
//    in the instance folder, on the disk, before it changes the first file, and removes the
//    record when it is through. resume_interrupted_reverts() finishes each revert so recorded
//    by a process that is gone (the next start's first step, before anything else touches the
//    project): it returns the path keys put back, then removes that folder; one whose steps
//    did not all go through keeps its folder and record, and its failures are returned.
//  - cleanup_checkpoints_on_startup() removes what earlier processes left for this project,
//    but not the folder of another running instance, which holds a lock on it, nor one whose
//    revert could not be finished.
//  - Every call is safe from several threads at once, and at exit: the module's state is never
//    destroyed (its storage folder is removed as statics are destroyed), so a late caller, such
//    as another static's destructor or a worker still running, finds it intact.
#pragma once

#include "platform/json/beneath.hpp"
#include "zelpar/exceptions.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelpar {

using CheckpointId = std::uint64_t;

// The path key and the location (project root joined with the key) of `path`, or nullopt when
// it or its real path lies outside the real root, or names the root itself.
std::optional<std::pair<std::string, std::filesystem::path>> _validate_project_filepath(
    const std::filesystem::path& project_root, const std::string& path);

// Why a path names no file of the project. `code` is the errno of the step that failed: EXDEV
// for a path that leads outside the project folder, EISDIR for the project folder itself,
// EILSEQ for a NUL byte. The message is path_failure_text's.
class ProjectPathError : public ZelparError {
 public:
  ProjectPathError(const std::string& path, int code);
  int code;
};

// The path key of `path` by its spelling alone, but for a name given in the form it is shown
// in (find_shown_path in codebase.hpp), which stands for the one entry shown so; throws
// ProjectPathError.
std::string _project_key(const std::filesystem::path& project_root, const std::string& path);

// The entry `path` names, reached beneath the project root (platform::json::resolve_beneath):
// links inside the root are followed, the last one too unless `follow_last` is false, and the
// entry's real_path is where it really lies. What is opened there is what was checked, however
// another process changes the tree meanwhile. Throws ProjectPathError.
platform::json::BeneathEntry open_project_entry(const std::filesystem::path& project_root,
                                                const std::string& path, bool follow_last = true);

CheckpointId create_new_checkpoint(
    const std::optional<std::vector<std::string>>& files = std::nullopt);
void add_file_to_checkpoint(const std::string& path);
void record_file_change(const std::string& path, const std::string& old_text,
                        const std::string& new_text);
void revert_to_checkpoint();
void revert_back_to(CheckpointId id);
void discard_checkpoints();

struct ResumedReverts {
  std::vector<std::string> restored;  // path keys, in the order the reverts put them back
  std::vector<std::string> failures;  // "key: reason"
};
ResumedReverts resume_interrupted_reverts();
void cleanup_checkpoints_on_startup();

namespace detail {
// Tests: the file operations a revert's restores go through (nullptr: the usual ones).
void set_revert_file_ops(platform::json::FileOps* ops);
}  // namespace detail

// One entry of a checkpoint's change log.
struct FileChange {
  std::string path;  // as the tool was given it
  std::string key;
  std::string old_text;
  std::string new_text;
};
// The latest checkpoint's change log, oldest first (empty when there is no checkpoint).
std::vector<FileChange> recorded_changes();

namespace detail {
struct MarkRecord;
}

// Where one model attempt began. Move-only; closes the mark when destroyed.
struct AttemptMark {
  std::uint64_t value = 0;
  std::shared_ptr<detail::MarkRecord> record;
  std::shared_ptr<void> previous;  // the open marks before this one, restored on close

  AttemptMark() = default;
  AttemptMark(AttemptMark&& other) noexcept;
  AttemptMark& operator=(AttemptMark&& other) noexcept;
  AttemptMark(const AttemptMark&) = delete;
  AttemptMark& operator=(const AttemptMark&) = delete;
  ~AttemptMark();
};
AttemptMark begin_attempt();
void revert_attempt(const AttemptMark& mark);

}  // namespace zelpar
