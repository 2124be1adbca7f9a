// Files reached beneath a root folder, for paths that come from outside while another process
// may be changing the tree. A path checked first and opened by name later can be led out of
// the root between the two by a folder swapped for a link; here every step is taken from an
// open folder handle instead, so what was checked is what gets opened.
//
// What callers may rely on:
//  - resolve_beneath(root, rel) never leaves `root`: "..", an absolute link or a relative link
//    that would lead above it fails with EXDEV. Links that stay inside are followed (the last
//    one too unless `follow_last` is false), so the entry found is the real one.
//  - Nothing is created by resolving. A missing folder on the way is no error: the entry then
//    holds the deepest folder that exists and the names still to make (`missing`), which
//    make_missing_folders creates one by one, each beneath the one before.
//  - atomic_write_at replaces an entry of an open folder through a temporary file made in that
//    same folder and renameat() there, and removes the temporary file on every failure, so a
//    swap of the folder's name cannot make it write, rename or leave anything elsewhere.
//  - Failures throw std::system_error with the errno of the step that failed (ENAMETOOLONG,
//    ENOTDIR for a plain file on the way, EACCES, ELOOP after 40 links, ...); a link that
//    changes while the walk passes it (swapped in for a folder) fails with EXDEV, with or
//    without openat2(). Plain calls, safe from any thread.
#pragma once

#include "platform/json/json.hpp"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json {

// An open folder (an O_PATH descriptor), closed when the handle goes.
class DirHandle {
 public:
  DirHandle() = default;
  explicit DirHandle(int fd) : fd_(fd) {}
  ~DirHandle();
  DirHandle(DirHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DirHandle& operator=(DirHandle&& other) noexcept;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct BeneathEntry {
  DirHandle folder;            // the folder that holds the entry (or would, once made)
  std::string name;            // the entry's name in it; "." when `rel` names the root itself
  std::vector<std::string> missing;  // folders between `folder` and the entry that do not exist
  std::string real_path;       // where the entry really lies, relative to the root, "/"-separated
  bool through_last_link = false;  // the entry is the target of a link named as the last step
};

// `rel` is relative to `root` ("" or "." is the root itself); `root` itself may be reached
// through links, it is trusted.
BeneathEntry resolve_beneath(const std::filesystem::path& root, std::string_view rel,
                             bool follow_last = true);

// Makes the folders of `entry.missing` (0777 minus the umask) and moves `entry.folder` down to
// the last of them. A folder made meanwhile by someone else is used when it is a folder.
void make_missing_folders(BeneathEntry& entry);

struct WriteAtOptions {
  // The new file's permission bits; when absent, those of the regular file it replaces, else
  // 0666 minus the umask.
  std::optional<mode_t> mode;
  // Flushes the file and the folder to the disk; a restore of many files goes without.
  bool durable = true;
};

// Replaces `name` in `folder` with what `fill` writes into the temporary file's descriptor
// (`fill` throws to abandon the write). A link named `name` is replaced, never written through.
void atomic_write_at(const DirHandle& folder, const std::string& name,
                     const std::function<void(int fd)>& fill, WriteAtOptions options = {},
                     FileOps& ops = default_file_ops());
// The same with `bytes` as the content, written through `ops`.
void atomic_write_at(const DirHandle& folder, const std::string& name, std::string_view bytes,
                     FileOps& ops = default_file_ops());

namespace detail {
// Whether openat2() is tried first (tests turn it off to run the per-step walk alone).
void set_openat2_enabled(bool enabled);
}  // namespace detail

}  // namespace platform::json
