#include "zelpar/protected_paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zelpar {

namespace fs = std::filesystem;

namespace {

bool equals_lower(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_git_name(std::string_view name) { return equals_lower(name, ".git"); }

bool is_root_protected_name(std::string_view name) {
  return equals_lower(name, ".zelpar") || equals_lower(name, ".zelparrc");
}

// What a look learnt of one folder.
struct FolderRecord {
  dev_t dev = 0;
  ino_t ino = 0;
  timespec ctime{};
  timespec read_at{};  // when it was read (taken before reading)
  mode_t mode = 0;
  bool readable = false;
  unsigned generation = 0;  // the look that last saw it
  int watch = -1;           // its inotify watch, set before it was read
  bool changed = false;     // the watch reported a change since it was read
  std::vector<std::string> subfolders;
  std::vector<std::string> protected_names;
  std::vector<std::string> sockets;
};

// The folder events that can change what a folder holds or whether it can be read.
constexpr std::uint32_t WATCHED = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                  IN_DONT_FOLLOW;

struct RootRecords {
  std::unordered_map<std::string, FolderRecord> folders;
  unsigned generation = 0;
  unsigned long last_use = 0;
  int inotify = -1;
  std::unordered_map<int, std::string> watched;  // watch -> folder
  bool overflowed = false;  // events were lost: no watch can be trusted this look

  RootRecords() = default;
  RootRecords(const RootRecords&) = delete;
  RootRecords& operator=(const RootRecords&) = delete;
  ~RootRecords() {
    if (inotify >= 0) ::close(inotify);
  }

  // Marks every folder whose watch reported something since the last look.
  void take_events() {
    if (inotify < 0) return;
    alignas(inotify_event) char buf[64 * 1024];
    for (ssize_t n; (n = ::read(inotify, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + event->len;
        if (event->mask & IN_Q_OVERFLOW) overflowed = true;
        const auto it = watched.find(event->wd);
        if (it == watched.end()) continue;
        if (const auto folder = folders.find(it->second); folder != folders.end())
          folder->second.changed = true;
        if (event->mask & IN_IGNORED) watched.erase(it);
      }
    }
  }

  // Watches `folder` (before it is read, so no change after the read goes unreported).
  void watch(const std::string& folder, FolderRecord& record) {
    if (inotify < 0) return;
    const int wd = ::inotify_add_watch(inotify, folder.c_str(), WATCHED);
    if (record.watch >= 0 && record.watch != wd) forget_watch(record.watch, folder);
    record.watch = wd;
    if (wd >= 0) watched[wd] = folder;  // a folder moved here keeps its watch
  }

  // Whether `folder`'s watch still reports on it (a watch follows its folder when it moves).
  bool watches(const std::string& folder, const FolderRecord& record) const {
    if (record.watch < 0) return false;
    const auto it = watched.find(record.watch);
    return it != watched.end() && it->second == folder;
  }

  // Removes `wd` unless it now watches another folder (one moved from `folder`).
  void forget_watch(int wd, const std::string& folder) {
    const auto it = watched.find(wd);
    if (it == watched.end() || it->second != folder) return;
    watched.erase(it);
    ::inotify_rm_watch(inotify, wd);
  }
};

std::mutex& records_lock() {
  static std::mutex lock;
  return lock;
}

// The roots looked at lately (a session has one; tests and benchmarks have many).
constexpr std::size_t KEPT_ROOTS = 4;

std::unordered_map<std::string, RootRecords>& records() {
  static std::unordered_map<std::string, RootRecords> all;
  return all;
}

RootRecords& records_of(const std::string& root) {
  static unsigned long uses = 0;
  auto& all = records();
  if (!all.contains(root) && all.size() >= KEPT_ROOTS) {
    auto oldest = all.begin();
    for (auto it = all.begin(); it != all.end(); ++it)
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    all.erase(oldest);
  }
  RootRecords& kept = all[root];
  kept.last_use = ++uses;
  if (kept.inotify < 0 && kept.generation == 0)
    kept.inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);  // none: the change times alone
  return kept;
}

// The longest folder path that is read: below it, every entry's path stays short enough for
// the kernel (and for bwrap's own prefix). A deeper folder is listed as unreadable, so the
// sandbox holds it read-only instead of the look missing what lies in it.
constexpr std::size_t LONGEST_FOLDER = PATH_MAX - NAME_MAX - 16;

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

double seconds_between(const timespec& from, const timespec& to) {
  return static_cast<double>(to.tv_sec - from.tv_sec) +
         static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
}

// Whether the record still tells what the folder holds.
bool still_true(const FolderRecord& record, const struct stat& st) {
  return record.generation != 0 && record.dev == st.st_dev && record.ino == st.st_ino &&
         same_time(record.ctime, st.st_ctim) &&
         seconds_between(record.ctime, record.read_at) > RACY_SECONDS;
}

DIR* open_folder(const std::string& folder, const struct stat& st, const FolderRecord& before,
                 bool mend_modes) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir || errno != EACCES || !mend_modes || st.st_uid != ::geteuid()) return dir;
  const mode_t recorded = before.generation != 0 && before.readable ? before.mode : 0;
  const mode_t mode = (recorded & (S_IRUSR | S_IXUSR)) == (S_IRUSR | S_IXUSR)
                          ? recorded
                          : (st.st_mode & 07777) | S_IRWXU;
  if (::chmod(folder.c_str(), mode) != 0) return nullptr;
  return ::opendir(folder.c_str());
}

void read_folder(RootRecords& kept, const std::string& folder, bool at_root, const struct stat& st,
                 FolderRecord& record, bool mend_modes) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  kept.watch(folder, record);
  record.changed = false;
  DIR* dir = open_folder(folder, st, record, mend_modes);
  record.dev = st.st_dev;
  record.ino = st.st_ino;
  record.ctime = st.st_ctim;
  record.read_at = now;
  record.mode = st.st_mode & 07777;
  record.readable = dir != nullptr;
  record.subfolders.clear();
  record.protected_names.clear();
  record.sockets.clear();
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (is_git_name(name) || (at_root && is_root_protected_name(name))) {
      record.protected_names.emplace_back(name);
      if (is_git_name(name)) continue;  // never descended into
    }
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat sub {};
      if (::fstatat(::dirfd(dir), entry->d_name, &sub, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISDIR(sub.st_mode) ? DT_DIR : S_ISSOCK(sub.st_mode) ? DT_SOCK : DT_REG;
    }
    if (type == DT_DIR) record.subfolders.emplace_back(name);
    if (type == DT_SOCK) record.sockets.emplace_back(name);
  }
  ::closedir(dir);
}

ProtectedEntry entry_at(std::string path) {
  ProtectedEntry entry{std::move(path), fs::file_type::none, std::nullopt};
  struct stat st {};
  if (::lstat(entry.path.c_str(), &st) == 0) {
    entry.device = st.st_dev;
    entry.inode = st.st_ino;
  }
  std::error_code ec;
  entry.type = fs::symlink_status(entry.path, ec).type();
  if (entry.type == fs::file_type::symlink) {
    fs::path text = fs::read_symlink(entry.path, ec);
    if (!ec) entry.link = std::move(text);
  }
  return entry;
}

}  // namespace

bool is_protected_key(std::string_view key) {
  if (equals_lower(key.substr(0, key.find('/')), ".zelpar") || equals_lower(key, ".zelparrc"))
    return true;
  std::size_t pos = 0;
  while (pos <= key.size()) {
    std::size_t end = key.find('/', pos);
    if (end == std::string_view::npos) end = key.size();
    if (is_git_name(key.substr(pos, end - pos))) return true;
    pos = end + 1;
  }
  return false;
}

ProtectedLook look_protected_entries(const fs::path& root, bool mend_modes) {
  const std::string base = root.lexically_normal().string();
  const std::string top =
      base.size() > 1 && base.back() == '/' ? base.substr(0, base.size() - 1) : base;
  ProtectedLook look;
  std::lock_guard guard(records_lock());
  RootRecords& kept = records_of(top);
  kept.take_events();
  const bool watches_hold = !kept.overflowed;
  kept.overflowed = false;
  const unsigned generation = ++kept.generation;
  std::vector<std::string> pending = {top};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    if (folder.size() > LONGEST_FOLDER) {
      look.unreadable.push_back(folder);
      continue;
    }
    FolderRecord& record = kept.folders[folder];
    // A watched folder that reported nothing is as it was read; any other is checked by its
    // change time, and read again when that tells of a change.
    const bool quiet =
        watches_hold && record.generation != 0 && !record.changed && kept.watches(folder, record);
    if (!quiet) {
      struct stat st {};
      if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        record.generation = 0;  // swept below
        continue;
      }
      if (record.changed || !still_true(record, st))
        read_folder(kept, folder, folder == top, st, record, mend_modes);
    }
    record.generation = generation;
    if (!record.readable) look.unreadable.emplace_back(folder);
    for (const std::string& name : record.sockets) look.sockets.push_back(folder + "/" + name);
    for (const std::string& name : record.protected_names)
      look.entries.push_back(entry_at(folder + "/" + name));
    for (const std::string& name : record.subfolders) pending.push_back(folder + "/" + name);
  }
  std::erase_if(kept.folders, [&](const auto& item) {
    if (item.second.generation == generation) return false;
    kept.forget_watch(item.second.watch, item.first);
    return true;
  });
  std::sort(look.entries.begin(), look.entries.end(),
            [](const ProtectedEntry& a, const ProtectedEntry& b) { return a.path < b.path; });
  std::sort(look.unreadable.begin(), look.unreadable.end());
  std::sort(look.sockets.begin(), look.sockets.end());
  return look;
}

std::vector<fs::path> find_protected_entries(const fs::path& root) {
  std::vector<fs::path> paths;
  for (ProtectedEntry& entry : look_protected_entries(root).entries)
    paths.push_back(std::move(entry.path));
  return paths;
}

void forget_protected_looks() {
  std::lock_guard guard(records_lock());
  records().clear();
}

}  // namespace zelpar
