// File snapshots for undo. All calls are plain and may block on file I/O: callers on the
// event loop run them through to_thread() so the loop never waits on the disk.
//  - create_new_checkpoint(files) opens a new current checkpoint, recording the listed
//    project files at once (none: it starts empty).
//  - add_file_to_checkpoint(path) records a file's present content in the current checkpoint
//    before a tool changes it; a path naming no file is accepted.
//  - record_file_change(path, old_text, new_text) notes a change a tool has written.
//  - revert_to_checkpoint() restores every file changed since the current checkpoint opened.
//  - begin_attempt() / revert_attempt(mark) bracket one model attempt: revert_attempt
//    restores only the files changed since its mark, and nothing when none was changed.
//  - cleanup_checkpoints_on_startup() prunes old checkpoint storage.
//
// Stand-in: nothing is recorded or restored yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelpar {

void create_new_checkpoint(const std::optional<std::vector<std::string>>& files = std::nullopt);
void add_file_to_checkpoint(const std::string& path);
void record_file_change(const std::string& path, const std::string& old_text,
                        const std::string& new_text);
void revert_to_checkpoint();
void cleanup_checkpoints_on_startup();

// Where one model attempt began.
struct AttemptMark {
  std::uint64_t value = 0;
};
AttemptMark begin_attempt();
void revert_attempt(const AttemptMark& mark);

}  // namespace zelpar
