// The one rule for what, inside a project, neither a model's file tool nor a command that runs
// unasked may change: every version-control entry named ".git" at any depth (a nested
// repository's config runs commands of its choosing the next time git runs there), and
// Zelpar's own ".zelpar" folder and ".zelparrc" file at the project root. Names compare in any
// letter case, so a case-insensitive file system cannot lead around the rule.
//  - is_protected_key(key): for a project-relative POSIX path key ("a/b/c", lexically normal,
//    no leading "/"): true when a segment is ".git", or the first segment is ".zelpar", or the
//    key is ".zelparrc".
//  - look_protected_entries(root, mend_modes): every entry under `root` that the rule
//    protects (each entry named ".git" at any depth, not descended into, and ".zelpar" and
//    ".zelparrc" at the root), with its type and a link's text, sorted by path; links are
//    listed, never followed. Folders that cannot be read are listed apart, as is every folder
//    whose path is too long for the paths of its entries (near PATH_MAX); with `mend_modes`
//    one of ours first gets its mode back (the one a look recorded, else the same with read
//    and search for us) and is read. What a look learns of each folder is kept for the next
//    look of the same root (of the last four roots), with an inotify watch added before the
//    folder was read: a watched folder that reported nothing since is trusted as it is; any
//    other is read again when its status change time, device or inode differs from the one
//    recorded, or when its recorded change time lies within RACY_SECONDS of the moment it was
//    read (a change in that moment may share its time stamp). A new entry reports on its
//    folder's watch and changes its change time, which no command can set back (only the
//    clock can, and changing it takes a privilege the sandbox drops), so a kept answer never
//    misses a new ".git". Safe from any thread (one lock); call it off the event loop.
//  - find_protected_entries(root): the paths of look_protected_entries(root).
//  - forget_protected_looks(): drops what the looks kept (the next look reads every folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace zelpar {

// The coarsest time stamp tick of the file systems a project may live on (FAT's two seconds).
inline constexpr double RACY_SECONDS = 2.0;

struct ProtectedEntry {
  std::filesystem::path path;
  std::filesystem::file_type type = std::filesystem::file_type::none;
  std::optional<std::filesystem::path> link;  // a link's text
  // Which entry it is: one moved away with its folder and another put in its place share the
  // path, not these.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const ProtectedEntry&) const = default;
};

struct ProtectedLook {
  std::vector<ProtectedEntry> entries;
  std::vector<std::filesystem::path> unreadable;  // folders not read, so not looked into
  // The Unix sockets met on the way (outside ".git"): a connection by path reaches whoever
  // listens there, from any namespace.
  std::vector<std::filesystem::path> sockets;
};

bool is_protected_key(std::string_view key);
ProtectedLook look_protected_entries(const std::filesystem::path& root, bool mend_modes = false);
std::vector<std::filesystem::path> find_protected_entries(const std::filesystem::path& root);
void forget_protected_looks();

}  // namespace zelpar
