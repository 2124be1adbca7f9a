#include "zelpar/codebase.hpp"

#include "platform/json/temporary.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/completions.hpp"
#include "zelpar/config/rastibel.hpp"
#include "zelpar/db.hpp"
#include "zelpar/env.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/protected_paths.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

namespace zelpar {

namespace fs = std::filesystem;

namespace {

auto log() { return get_logger("zelpar.codebase"); }

// Whether `name` in the open folder `dfd` is a temporary file of our atomic replacement whose
// writer is gone (killed between the write and the rename): one of our own regular files, by
// the exact name our writes give them, of a process that no longer exists.
bool _is_stale_temporary(int dfd, const char* name) {
  if (name[0] != '.') return false;
  const std::optional<long> pid = platform::json::temporary_name_owner(name);
  if (!pid || !(::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH)) return false;
  struct stat st {};
  return ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// ---- the walk ------------------------------------------------------------------------------

struct IgnoreSnapshot {
  std::mutex mutex;
  Json names;  // null: none published
};
IgnoreSnapshot& _snapshot() {
  static IgnoreSnapshot s;
  return s;
}

// Backslashes read as "/", then runs of "/" collapsed, "." segments and a trailing "/" dropped.
// The walk's own paths need none of it unless a name holds a backslash: then the key is built
// in `out`, otherwise it is the path itself.
std::string_view _walk_match_key(const std::string& rel_path, std::string& out) {
  if (rel_path.find('\\') == std::string::npos) return rel_path;
  out.clear();
  std::size_t start = 0;
  std::string p = rel_path;
  std::replace(p.begin(), p.end(), '\\', '/');
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    const std::string_view seg(p.data() + start, slash - start);
    if (!seg.empty() && seg != ".") {
      if (!out.empty()) out += '/';
      out += seg;
    }
    start = slash + 1;
  }
  if (out.empty()) out = ".";
  return out;
}

struct DirCloser {
  DIR* d;
  ~DirCloser() {
    if (d) ::closedir(d);
  }
};

struct DevIno {
  dev_t dev;
  ino_t ino;
  bool operator==(const DevIno&) const = default;
};

// The folders a walk has met, one per folder: open addressing, no node per entry.
class DevInoSet {
 public:
  bool contains(DevIno id) const {
    if (slots_.empty()) return false;
    for (std::size_t i = _home(id);; i = (i + 1) & (slots_.size() - 1)) {
      if (!slots_[i].used) return false;
      if (slots_[i].id == id) return true;
    }
  }
  // False when `id` was in already.
  bool insert(DevIno id) {
    if ((size_ + 1) * 2 > slots_.size()) _grow();
    for (std::size_t i = _home(id);; i = (i + 1) & (slots_.size() - 1)) {
      if (!slots_[i].used) {
        slots_[i] = {id, true};
        ++size_;
        return true;
      }
      if (slots_[i].id == id) return false;
    }
  }

 private:
  struct Slot {
    DevIno id{};
    bool used = false;
  };
  std::size_t _home(DevIno id) const {
    std::uint64_t h = (static_cast<std::uint64_t>(id.ino) ^ (static_cast<std::uint64_t>(id.dev) << 40)) *
                      0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(h >> 20) & (slots_.size() - 1);
  }
  void _grow() {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(64, slots_.size() * 2)));
    size_ = 0;
    for (const Slot& slot : old)
      if (slot.used) insert(slot.id);
  }
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

bool _inside(const std::string& real, const std::string& real_root) {
  if (real == real_root) return true;
  if (real_root == "/") return !real.empty() && real[0] == '/';
  return real.size() > real_root.size() && real.compare(0, real_root.size(), real_root) == 0 &&
         real[real_root.size()] == '/';
}

PatternSet _load_patterns(const Json& ignore_files, const fs::path& root) {
  std::vector<std::string> lines;
  std::vector<std::pair<std::size_t, fs::path>> firsts;  // each file's first line in `lines`
  for (const fs::path& file : config::ignore_file_paths(ignore_files, root)) {
    firsts.emplace_back(lines.size(), file);
    const std::string text = config::read_ignore_file(file);
    if (platform::unicode::find_invalid_utf8(text) != platform::unicode::npos)
      throw std::runtime_error("ignore file " + file.string() + " is not valid UTF-8");
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t nl = text.find('\n', start);
      const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
      lines.emplace_back(text, start, end - start);
      start = end;
    }
  }
  try {
    return PatternSet::compile(lines);
  } catch (const platform::ignore::PatternError& e) {
    // Patterns of all files are compiled as one list (a later file may negate an earlier one),
    // but a hand-edited file is mended by its own name and line.
    if (firsts.empty()) throw;
    std::size_t at = 0;
    while (at + 1 < firsts.size() && firsts[at + 1].first < e.line) ++at;
    fs::path name = firsts[at].second.lexically_relative(root);
    if (name.empty() || *name.begin() == "..") name = firsts[at].second;
    throw platform::ignore::PatternError(escape_control_characters(name.string()), e.line - firsts[at].first,
                                         e.detail);
  }
}

// One folder of the walk and what its listing found, filled by whichever thread listed it.
struct WalkFolder {
  enum class State { queued, listed, entered_elsewhere };
  std::string rel;  // "" for the root
  State state = State::queued;
  int open_error = 0;      // opening it failed
  int stat_error = 0;      // opened, but its status failed
  int read_error = 0;      // reading its entries stopped early
  std::exception_ptr error;  // an entry that fails the walk
  DevIno id{};
  // The names of the files it lists, each followed by '\0': the walk makes their paths, in its
  // own thread, so the listing threads allocate little.
  std::string names;
  std::vector<std::unique_ptr<WalkFolder>> subfolders, linked;  // in scan order
};

// Lists folders on a few threads ahead of the walk, which takes their listings in its own
// order: the kernel's work for one folder (the path look-up, reading the entries) is most of
// the walk's time, and it runs in parallel. The folders to list are a stack, so the listing
// runs along the walk's own order (the last subfolder first) and keeps few listings waiting.
//
// A folder whose device and inode another listing has already claimed is not read (links and
// bind mounts would otherwise walk in circles); the walk lists it itself should it reach it
// before the one that claimed it, so which path enters a folder stays the walk's choice.
class FolderLister {
 public:
  FolderLister(std::string root_text, int root_fd, std::string real_root, const PatternSet& patterns,
               bool remove_stale_temporaries)
      : root_text_(std::move(root_text)),
        root_fd_(root_fd),
        real_root_(std::move(real_root)),
        patterns_(patterns),
        remove_stale_temporaries_(remove_stale_temporaries) {}

  ~FolderLister() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : helpers_) t.join();
  }

  // Helpers start once the walk has folders to share. A thread the system refuses (a user's
  // process limit) is one helper fewer, not a failed walk.
  void start_helpers(unsigned count) {
    try {
      for (unsigned i = 0; i < count; ++i) helpers_.emplace_back([this] { _help(); });
    } catch (const std::system_error& e) {
      log()->debug("Listing folders with {} helper threads: {}", helpers_.size(), e.what());
    }
  }

  void submit(WalkFolder& folder) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(&folder);
    }
    work_.notify_one();
  }

  // Returns once `folder` is listed. Without helpers the walk lists every folder itself; with
  // them, only the one it waits for when that one is next, so that taking the listings in
  // (which only this thread does) goes on beside theirs rather than piling up at the end.
  void wait(WalkFolder& folder) {
    std::unique_lock lock(mutex_);
    while (folder.state == WalkFolder::State::queued) {
      if (!pending_.empty() && (helpers_.empty() || pending_.back() == &folder)) {
        WalkFolder* next = pending_.back();
        pending_.pop_back();
        lock.unlock();
        list(*next, true);
        lock.lock();
        continue;
      }
      listed_.wait(lock);
    }
  }

  // Lists `folder` on this thread; `claim`: leave it unread when another listing has claimed it.
  void list(WalkFolder& folder, bool claim) {
    bool elsewhere = false;
    try {
      elsewhere = !_read(folder, claim);
    } catch (...) {
      folder.error = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      for (auto& sub : folder.subfolders) pending_.push_back(sub.get());
      folder.state = elsewhere ? WalkFolder::State::entered_elsewhere : WalkFolder::State::listed;
    }
    if (folder.subfolders.size() > 1) work_.notify_all();
    else if (!folder.subfolders.empty()) work_.notify_one();
    listed_.notify_all();
  }

 private:
  void _help() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return stop_ || !pending_.empty(); });
      if (stop_) return;
      WalkFolder* next = pending_.back();
      pending_.pop_back();
      lock.unlock();
      list(*next, true);
      lock.lock();
    }
  }

  std::string _full(const std::string& rel, const char* name = nullptr) const {
    std::string full = root_text_;
    if (!rel.empty()) (full += '/') += rel;
    if (name) (full += '/') += name;
    return full;
  }

  // False when the folder was left unread: another listing claimed it.
  bool _read(WalkFolder& folder, bool claim) {
    const char* path = folder.rel.empty() ? "." : folder.rel.c_str();
    const int fd = ::openat(root_fd_, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      folder.open_error = errno;
      return true;
    }
    FdCloser closer{fd};
    struct stat dst {};
    if (::fstat(fd, &dst) != 0) {
      folder.stat_error = errno;
      return true;
    }
    folder.id = DevIno{dst.st_dev, dst.st_ino};
    {
      std::lock_guard lock(claims_mutex_);
      if (!claims_.insert(folder.id) && claim) return false;
    }
    // getdents64 straight into a buffer of the thread's: no DIR (and its 32 KiB) per folder.
    thread_local std::unique_ptr<char[]> buffer = std::make_unique<char[]>(DENTS_BUFFER);
    thread_local Scratch scratch;
    for (;;) {
      const long got = ::syscall(SYS_getdents64, fd, buffer.get(), DENTS_BUFFER);
      if (got < 0) {
        if (errno == EINTR) continue;
        folder.read_error = errno;
        return true;
      }
      if (got == 0) return true;
      for (long at = 0; at < got;) {
        const auto* e = reinterpret_cast<const Dirent64*>(buffer.get() + at);
        at += e->d_reclen;
        _entry(folder, fd, e->d_name, e->d_type, scratch);
      }
    }
  }

  // Texts an entry needs, kept by each thread from entry to entry.
  struct Scratch {
    std::string rel, key, folder_key;
  };

  void _entry(WalkFolder& folder, int dfd, const char* name, unsigned char type, Scratch& scratch) {
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) return;
    const std::size_t name_size = std::strlen(name);
    std::string& rel = scratch.rel;
    rel.assign(folder.rel);
    if (!folder.rel.empty()) rel += '/';
    rel.append(name, name_size);
    // Repositories' metadata and our own data are never listed, whatever the ignore files
    // say: a project without a ".zelparignore" must not send a ".git/config", remote URLs
    // with credentials and all, to a model.
    if (is_protected_key(rel) && rel != ".zelparrc") return;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;  // gone meanwhile
        throw std::system_error(errno, std::generic_category(), "cannot inspect " + _full(folder.rel, name));
      }
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
    }
    bool via_link = false;
    if (type == DT_LNK) {
      const std::string full = _full(folder.rel, name);
      char* real = ::realpath(full.c_str(), nullptr);
      if (!real) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR || err == ELOOP) {
          log()->debug("Skipping dangling link {}", escape_control_characters(rel));
          return;
        }
        throw std::system_error(err, std::generic_category(), "cannot follow " + full);
      }
      const std::string target(real);
      std::free(real);
      if (!_inside(target, real_root_)) {
        log()->debug("Skipping link {}: its target lies outside the project folder", escape_control_characters(rel));
        return;
      }
      struct stat st {};
      if (::stat(target.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw std::system_error(errno, std::generic_category(), "cannot inspect " + full);
      }
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_FIFO;
      via_link = true;
    }
    if (type == DT_REG && !via_link && remove_stale_temporaries_ && _is_stale_temporary(dfd, name)) {
      if (::unlinkat(dfd, name, 0) == 0) {
        log()->info("Removed {}, left by a write that was interrupted", escape_control_characters(rel));
        return;
      }
      log()->warn("Cannot remove {}, left by a write that was interrupted: {}", escape_control_characters(rel),
                  std::strerror(errno));
    }
    if (type == DT_REG) {
      if (!patterns_.matches(_walk_match_key(rel, scratch.key))) folder.names.append(name, name_size + 1);
    } else if (type == DT_DIR) {
      std::string& folder_key = scratch.folder_key;
      folder_key.assign(_walk_match_key(rel, scratch.key));
      folder_key += '/';
      if (patterns_.matches(folder_key)) return;
      auto sub = std::make_unique<WalkFolder>();
      sub->rel = rel;
      (via_link ? folder.linked : folder.subfolders).push_back(std::move(sub));
    }
  }

  struct Dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
  };
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  };
  static constexpr std::size_t DENTS_BUFFER = 64 * 1024;

  const std::string root_text_;
  const int root_fd_;
  const std::string real_root_;
  const PatternSet& patterns_;
  const bool remove_stale_temporaries_;

  std::mutex mutex_;
  std::condition_variable work_, listed_;
  std::vector<WalkFolder*> pending_;
  bool stop_ = false;
  std::vector<std::thread> helpers_;

  std::mutex claims_mutex_;
  DevInoSet claims_;
};

// Threads listing beside the walk: the kernel's side of a folder scales well to a few.
unsigned _walk_helpers(unsigned asked) {
  if (asked != 0) return asked - 1;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores <= 1 ? 0 : std::min(cores - 1, 3u);
}

}  // namespace

std::vector<std::string> gen_project_files_list(const fs::path& root_folder, const Json& ignore_files,
                                                const WalkOptions& options) {
  fs::path root = fs::absolute(root_folder).lexically_normal();
  std::string root_text = root.string();
  while (root_text.size() > 1 && root_text.back() == '/') root_text.pop_back();
  root = root_text;

  const PatternSet patterns = _load_patterns(ignore_files, root);
  std::error_code ec;
  const fs::path real_root_path = fs::canonical(root, ec);
  if (ec) throw fs::filesystem_error("cannot list the project folder", root, ec);
  const int root_fd = ::open(root_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) throw std::system_error(errno, std::generic_category(), "cannot list " + root_text);
  struct RootCloser {
    int fd;
    ~RootCloser() { ::close(fd); }
  } root_closer{root_fd};

  std::vector<std::string> result;
  WalkFolder top;
  // Declared after what it reads, so its helpers end first.
  FolderLister lister(root_text, root_fd, real_root_path.string(), patterns, options.remove_stale_temporaries);
  lister.list(top, true);
  if (!top.subfolders.empty()) lister.start_helpers(_walk_helpers(options.listing_threads));
  std::vector<WalkFolder*> stack{&top};
  // Folders reached through links wait until every real folder is done, so a link to a folder
  // that is walked anyway adds nothing and its files keep their real paths.
  std::vector<WalkFolder*> linked;
  DevInoSet entered;
  while (!stack.empty() || !linked.empty()) {
    if (stack.empty()) {
      stack.push_back(linked.back());
      linked.pop_back();
      lister.submit(*stack.back());
    }
    WalkFolder& dir = *stack.back();
    stack.pop_back();
    lister.wait(dir);
    const bool is_root = &dir == &top;
    if (dir.state == WalkFolder::State::entered_elsewhere && !entered.contains(dir.id)) lister.list(dir, false);
    if (const int err = dir.open_error ? dir.open_error : dir.stat_error) {
      if (is_root) throw std::system_error(err, std::generic_category(), "cannot list " + root_text);
      log()->warn("Skipping unreadable folder {}: {}", escape_control_characters(dir.rel), std::strerror(err));
      if (options.unreadable_folders && dir.open_error == EACCES) options.unreadable_folders->push_back(dir.rel + "/");
      continue;
    }
    if (!entered.insert(dir.id)) {
      log()->debug("Not entering {} again (already walked)", escape_control_characters(dir.rel));
      continue;
    }
    if (dir.error) std::rethrow_exception(dir.error);
    for (std::size_t at = 0; at < dir.names.size();) {
      const std::size_t end = dir.names.find('\0', at);
      std::string& path = result.emplace_back();
      path.reserve(dir.rel.size() + 1 + (end - at));
      if (!is_root) (path += dir.rel) += '/';
      path.append(dir.names, at, end - at);
      at = end + 1;
    }
    std::string().swap(dir.names);
    if (dir.read_error) {
      if (is_root) throw std::system_error(dir.read_error, std::generic_category(), "cannot list " + root_text);
      log()->warn("Stopped reading folder {}: {}", escape_control_characters(dir.rel), std::strerror(dir.read_error));
    }
    for (auto& sub : dir.linked) linked.push_back(sub.get());
    for (auto& sub : dir.subfolders) stack.push_back(sub.get());
  }
  return result;
}

void publish_ignore_files(const Json& project_config) {
  Json names = nullptr;
  if (project_config.is_object())
    if (auto it = project_config.find("ignore_files"); it != project_config.end()) names = *it;
  auto& s = _snapshot();
  std::lock_guard lock(s.mutex);
  s.names = std::move(names);
}

void set_project_files(bool remove_stale_temporaries) {
  Json names;
  {
    auto& s = _snapshot();
    std::lock_guard lock(s.mutex);
    names = s.names;
  }
  // project_root is fixed at start and only read here.
  const fs::path root = get_project_state().project_root;
  auto list = std::make_shared<const std::vector<std::string>>(
      gen_project_files_list(root, names.is_null() ? Json::array() : names,
                             WalkOptions{.remove_stale_temporaries = remove_stale_temporaries}));
  log()->debug("set_project_files: {} files", list->size());
  get_project_state().project_files.set(list);
  // "@" completion's index, once per list, beside whatever the caller does next (the refresh).
  start_repo_path_index(list);
}

// ---- the path index --------------------------------------------------------------------

PathIndex::PathIndex(const std::vector<std::string>& paths) : paths_(&paths), first_(paths.size()) {
  std::size_t capacity = 16;
  while (capacity < 2 * paths.size()) capacity *= 2;
  slots_.assign(capacity, 0);
  const std::hash<std::string_view> hash;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::size_t slot = hash(paths[i]) & (capacity - 1);
    while (slots_[slot] != 0 && paths[slots_[slot] - 1] != paths[i]) slot = (slot + 1) & (capacity - 1);
    if (slots_[slot] == 0) slots_[slot] = static_cast<std::uint32_t>(i + 1);
    first_[i] = slots_[slot] - 1;
  }
}

std::size_t PathIndex::find(std::string_view path) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = std::hash<std::string_view>{}(path) & mask; slots_[slot] != 0; slot = (slot + 1) & mask)
    if ((*paths_)[slots_[slot] - 1] == path) return slots_[slot] - 1;
  return npos;
}

// ---- filters ---------------------------------------------------------------------------

std::string _normalize_pattern_path(std::string_view filepath) {
  const bool trailing = !filepath.empty() && (filepath.back() == '/' || filepath.back() == '\\');
  std::string p(filepath);
  std::replace(p.begin(), p.end(), '\\', '/');
  const bool leading = !p.empty() && p.front() == '/';
  std::string out = leading ? "/" : "";
  bool first = true;
  for (std::size_t start = 0; start <= p.size();) {
    std::size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    const std::string_view seg(p.data() + start, slash - start);
    if (!seg.empty() && seg != ".") {
      if (!first) out += '/';
      out += seg;
      first = false;
    }
    start = slash + 1;
  }
  if (out.empty()) out = ".";
  if (trailing && out.back() != '/') out += '/';
  return out;
}

PatternSet _compile_file_patterns(const std::vector<std::string>& patterns) {
  return PatternSet::compile(patterns);
}

bool _matches_compiled_pattern(std::string_view filepath, const PatternSet& spec) {
  return spec.matches(_normalize_pattern_path(filepath));
}

bool match_file_pattern(std::string_view filepath, const std::vector<std::string>& patterns) {
  return _matches_compiled_pattern(filepath, _compile_file_patterns(patterns));
}

bool should_include(std::string_view filepath, const std::vector<std::string>& include_patterns) {
  return match_file_pattern(filepath, include_patterns);
}

bool should_ignore(std::string_view filepath, const std::vector<std::string>& ignore_patterns) {
  return match_file_pattern(filepath, ignore_patterns);
}

std::vector<std::string> filter_file_patterns(const std::vector<std::string>& paths,
                                              const std::optional<std::vector<std::string>>& include_patterns,
                                              const std::optional<std::vector<std::string>>& ignore_patterns) {
  std::optional<PatternSet> include, ignore;
  if (include_patterns) include = _compile_file_patterns(*include_patterns);
  if (ignore_patterns) ignore = _compile_file_patterns(*ignore_patterns);
  std::vector<std::string> kept;
  for (const std::string& p : paths) {
    if (include && !_matches_compiled_pattern(p, *include)) continue;
    if (ignore && _matches_compiled_pattern(p, *ignore)) continue;
    kept.push_back(p);
  }
  return kept;
}

std::vector<std::string> remove_invalid_files(const std::vector<std::string>& files,
                                              const std::vector<std::string>& project_files) {
  const std::unordered_set<std::string_view> known(project_files.begin(), project_files.end());
  // A model names a file as its prompt showed it: a name that is not UTF-8 comes back with
  // U+FFFD and stands for its file when no other file shows alike ("" marks such a clash). It
  // is kept as shown, so the records stay JSON; file access finds the file (find_shown_path).
  std::optional<std::unordered_map<std::string, std::string>> by_shown;
  std::vector<std::string> kept;
  for (const std::string& f : files) {
    if (known.count(f)) {
      kept.push_back(f);
      continue;
    }
    if (f.find("\xEF\xBF\xBD") == std::string::npos) continue;
    if (!by_shown) by_shown = shown_names(project_files);
    if (auto it = by_shown->find(f); it != by_shown->end() && !it->second.empty()) kept.push_back(f);
  }
  return kept;
}

// Bytes that are not UTF-8 go as U+FFFD: a prompt's JSON cannot carry them.
std::string shown_path(std::string_view path) {
  return platform::unicode::is_valid_utf8(path) ? std::string(path) : platform::unicode::replace_invalid(path);
}

std::string find_shown_path(const fs::path& root, const std::string& key) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  if (key.find(kReplacement) == std::string::npos) return key;
  std::string found;
  fs::path folder = root;
  std::size_t start = 0;
  while (start <= key.size()) {
    const std::size_t slash = std::min(key.find('/', start), key.size());
    std::string part = key.substr(start, slash - start);
    struct stat st {};
    if (part.find(kReplacement) != std::string::npos && ::lstat((folder / part).c_str(), &st) != 0 &&
        errno == ENOENT) {
      std::optional<std::string> match;
      bool clash = false;
      if (DirCloser d{::opendir(folder.c_str())}; d.d) {
        while (const dirent* e = ::readdir(d.d)) {
          const std::string_view name = e->d_name;
          if (platform::unicode::is_valid_utf8(name) || platform::unicode::replace_invalid(name) != part) continue;
          clash = match.has_value();
          match = std::string(name);
          if (clash) break;
        }
      }
      if (!match || clash) return key;  // the caller's not-found answer follows
      part = std::move(*match);
    }
    found += (found.empty() ? "" : "/") + part;
    folder /= part;
    start = slash + 1;
  }
  return found;
}

std::unordered_map<std::string, std::string> shown_names(const std::vector<std::string>& paths) {
  std::unordered_map<std::string, std::string> by_shown;
  for (const std::string& p : paths) {
    if (platform::unicode::is_valid_utf8(p)) continue;
    auto [it, fresh] = by_shown.try_emplace(platform::unicode::replace_invalid(p), p);
    if (!fresh && it->second != p) it->second.clear();
  }
  return by_shown;
}

std::vector<std::string> focus_selections(const std::vector<std::string>& selections,
                                          const std::optional<std::vector<std::string>>& focus,
                                          const std::optional<std::vector<std::string>>& ignore) {
  return filter_file_patterns(selections, focus ? *focus : std::vector<std::string>{"**"},
                              ignore ? *ignore : std::vector<std::string>{});
}

namespace {
std::vector<std::string> _pattern_list(const Json& issue, const char* key) {
  const Json& lists = issue.at("user_lists");
  const Json& list = lists.at(key);
  std::vector<std::string> out;
  for (const Json& p : list) out.push_back(p.get<std::string>());
  return out;
}
}  // namespace

std::vector<std::string> filter_selections(const std::vector<std::string>& selections) {
  const auto files = get_project_state().project_files.get();
  const std::vector<std::string> valid = remove_invalid_files(selections, files ? *files : std::vector<std::string>{});
  const std::vector<std::string> unique = _dedupe_preserve_order(valid);
  const Json& issue = get_workflow_state().issue;
  const auto focus = _pattern_list(issue, "focus");
  const auto ignore = _pattern_list(issue, "ignore");
  return focus_selections(unique, focus, ignore);
}

// ---- the tree ------------------------------------------------------------------------------

namespace {

std::string _format_file_count_text(std::size_t count) {
  return count == 1 ? "1 file" : std::to_string(count) + " files";
}


// Full mode: a node per file and folder.
struct _TreeNode {
  std::map<std::string, std::unique_ptr<_TreeNode>, std::less<>> children;
  bool is_file = false;
};

void _insert_file_path(_TreeNode& root, std::string_view path) {
  _TreeNode* node = &root;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    auto it = node->children.find(part);
    if (it == node->children.end()) it = node->children.emplace(std::string(part), std::make_unique<_TreeNode>()).first;
    node = it->second.get();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  node->is_file = true;
}

const std::string* _lookup(const SummaryMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() || it->second.empty() ? nullptr : &it->second;
}

// Children are kept sorted by code point (std::string compares bytes as unsigned).
void _render_children(const _TreeNode& node, const std::string& prefix, std::vector<std::string>& lines,
                      bool include_summaries, const SummaryMap& file_summaries, const std::string& current_path) {
  std::size_t i = 0;
  const std::size_t n = node.children.size();
  for (const auto& [name, child] : node.children) {
    const bool last = ++i == n;
    const bool is_folder = !child->children.empty();
    const std::string child_path = current_path + name + (is_folder ? "/" : "");
    std::string line = prefix + (last ? "└── " : "├── ") + shown_path(name) + (is_folder ? "/" : "");
    if (include_summaries && child->is_file)
      if (const std::string* s = _lookup(file_summaries, child_path)) line += ": " + _normalize_summary_text(*s);
    lines.push_back(std::move(line));
    _render_children(*child, prefix + (last ? "    " : "│   "), lines, include_summaries, file_summaries, child_path);
  }
}

// Folders-only mode shows no file by name, so it keeps no node per file: only each folder's
// count of direct files. A folder is known by its folder path ("src/app/"), a view into the
// first path that reached it; the paths outlive the tree.
struct _Folder {
  std::string_view key;   // "" for the root
  std::string_view name;  // the last component
  std::size_t files = 0;
  std::vector<std::uint32_t> subfolders;
  std::string summary;  // "" for none
};

struct _FolderTree {
  std::vector<_Folder> folders{1};  // [0] is the root
  std::unordered_map<std::string_view, std::uint32_t> by_key;
};

std::uint32_t _folder_index(_FolderTree& tree, std::string_view key) {
  if (key.empty()) return 0;
  if (auto it = tree.by_key.find(key); it != tree.by_key.end()) return it->second;
  // `key` ends in "/"; its parent is everything up to the "/" before that.
  const std::size_t slash = key.size() < 2 ? std::string_view::npos : key.rfind('/', key.size() - 2);
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::uint32_t parent = _folder_index(tree, key.substr(0, name_start));
  const auto index = static_cast<std::uint32_t>(tree.folders.size());
  tree.folders.push_back(_Folder{key, key.substr(name_start, key.size() - name_start - 1), 0, {}, {}});
  tree.folders[parent].subfolders.push_back(index);
  tree.by_key.emplace(key, index);
  return index;
}

// Each distinct path once, whatever its repeats: a file is counted in the folder its last "/"
// ends.
_FolderTree _build_folder_tree(const std::vector<std::string>& paths) {
  _FolderTree tree;
  const PathIndex index(paths);
  std::string_view last_key;
  std::uint32_t last_index = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (index.first(i) != i) continue;
    const std::string& path = paths[i];
    const std::size_t slash = path.rfind('/');
    const std::string_view key =
        slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash + 1);
    // Listed paths come folder by folder, so most files need no look-up.
    if (key != last_key) {
      last_index = _folder_index(tree, key);
      last_key = key;
    }
    ++tree.folders[last_index].files;
  }
  return tree;
}

void _render_folders(const _FolderTree& tree, const _Folder& folder, std::string& prefix,
                     std::vector<std::string>& lines) {
  std::vector<const _Folder*> subfolders;
  subfolders.reserve(folder.subfolders.size());
  for (std::uint32_t i : folder.subfolders) subfolders.push_back(&tree.folders[i]);
  std::sort(subfolders.begin(), subfolders.end(), [](const _Folder* a, const _Folder* b) { return a->name < b->name; });
  lines.push_back(prefix + (subfolders.empty() ? "└── " : "├── ") + _format_file_count_text(folder.files));
  for (std::size_t i = 0; i < subfolders.size(); ++i) {
    const _Folder& sub = *subfolders[i];
    const bool last = i + 1 == subfolders.size();
    std::string line = prefix + (last ? "└── " : "├── ") + shown_path(sub.name) + "/";
    if (!sub.summary.empty()) line += " (" + _normalize_summary_text(sub.summary) + ")";
    lines.push_back(std::move(line));
    const std::size_t depth = prefix.size();
    prefix += last ? "    " : "│   ";
    _render_folders(tree, sub, prefix, lines);
    prefix.resize(depth);
  }
}

// The stored summaries of the tree's folders, as _load_summary_maps reads them: a missing
// database or any database error leaves them all empty, and nothing is created. The callers
// pass the whole project, whose folders are most of the table, so one read of the table costs
// far less than a look-up per hundred folders.
Async<void> _load_folder_summaries(_FolderTree& tree) {
  const std::string db_path = (get_project_state().project_root / SUMMARIES_DB).string();
  std::error_code ec;
  if (tree.folders.size() < 2 || !fs::exists(fs::symlink_status(db_path, ec))) co_return;
  // Filled on the worker thread, which never outlives this frame.
  std::vector<std::pair<std::string, std::string>> rows;
  std::function<void(std::vector<Json>&)> on_row = [&rows](std::vector<Json>& cells) {
    if (!cells[0].is_string() || !cells[1].is_string()) return;
    std::string& text = cells[1].get_ref<std::string&>();
    if (platform::unicode::strip(text).empty()) return;
    rows.emplace_back(std::move(cells[0].get_ref<std::string&>()), std::move(text));
  };
  try {
    DB db(db_path);
    co_await db.open();
    DbParams none;  // named: g++ 12 cannot hold a temporary across co_await
    co_await db.fetch_each("SELECT rel_path, summary FROM folder_summaries", std::move(none), std::move(on_row));
  } catch (const std::exception&) {
    co_return;
  }
  for (auto& [key, summary] : rows)
    if (auto it = tree.by_key.find(key); it != tree.by_key.end()) tree.folders[it->second].summary = std::move(summary);
}

}  // namespace

Async<std::vector<std::string>> build_tree(std::vector<std::string> file_paths, bool folders_only,
                                           bool include_summaries) {
  std::vector<std::string> lines;
  if (file_paths.empty()) co_return lines;
  if (folders_only) {
    _FolderTree tree = _build_folder_tree(file_paths);
    if (include_summaries) co_await _load_folder_summaries(tree);
    lines.reserve(2 * tree.folders.size());
    lines.push_back("./");
    std::string prefix;
    _render_folders(tree, tree.folders[0], prefix, lines);
    co_return lines;
  }
  std::vector<std::string> paths = _dedupe_preserve_order(file_paths);
  _TreeNode root;
  for (const std::string& p : paths) _insert_file_path(root, p);
  lines.push_back("./");
  SummaryMaps maps;
  if (include_summaries) maps = co_await _load_summary_maps(std::move(paths));
  _render_children(root, "", lines, include_summaries, maps.first, "");
  co_return lines;
}

// ---- summary look-ups ------------------------------------------------------------------

std::string _normalize_summary_text(std::string_view summary) {
  std::string out(summary);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

std::vector<std::string> _dedupe_preserve_order(const std::vector<std::string>& paths) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(paths.size());
  std::vector<std::string> out;
  for (const std::string& p : paths)
    if (seen.insert(p).second) out.push_back(p);
  return out;
}

std::vector<std::string> _directory_prefixes(std::string_view path) {
  std::vector<std::string> out;
  std::string prefix;
  std::size_t start = 0;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
    prefix.append(path.substr(start, slash - start));
    prefix += '/';
    out.push_back(prefix);
    start = slash + 1;
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> _gather_summary_targets(
    const std::vector<std::string>& paths) {
  std::vector<std::string> files = _dedupe_preserve_order(paths);
  std::vector<std::string> folders;
  std::unordered_set<std::string> seen;
  for (const std::string& f : files)
    for (std::string& prefix : _directory_prefixes(f))
      if (seen.insert(prefix).second) folders.push_back(std::move(prefix));
  return {std::move(files), std::move(folders)};
}

std::optional<SummaryQuery> _prepare_summary_query(const std::vector<std::string>& paths) {
  const std::string db_path = (get_project_state().project_root / SUMMARIES_DB).string();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(db_path, ec))) return std::nullopt;
  auto [files, folders] = _gather_summary_targets(paths);
  if (files.empty() && folders.empty()) return std::nullopt;
  return SummaryQuery{db_path, std::move(files), std::move(folders)};
}

std::vector<std::vector<std::string>> _chunk_values(const std::vector<std::string>& values, std::size_t batch_size) {
  if (batch_size == 0) throw std::invalid_argument("Batch size must be positive");
  std::vector<std::vector<std::string>> out;
  for (std::size_t i = 0; i < values.size(); i += batch_size)
    out.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(i),
                     values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), i + batch_size)));
  return out;
}

std::optional<std::string> _extract_rel_path_from_row(const Json& row) {
  if (row.is_object()) {
    auto it = row.find("rel_path");
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  if (row.is_array() && !row.empty() && row[0].is_string()) return row[0].get<std::string>();
  return std::nullopt;
}

SummaryMap _rows_to_summary_map(const std::vector<Json>& rows) {
  SummaryMap map;
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    const auto path = _extract_rel_path_from_row(row);
    if (!path || path->empty()) continue;
    const Json* text = nullptr;
    if (auto it = row.find("short_summary"); it != row.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      text = &*it;
    else if (auto s = row.find("summary"); s != row.end())
      text = &*s;
    if (!text || !text->is_string()) continue;
    const std::string& t = text->get_ref<const std::string&>();
    if (platform::unicode::strip(t).empty()) continue;
    map[*path] = t;
  }
  return map;
}

Async<std::vector<Json>> _fetch_rows(DB& db, std::string query_template, std::vector<std::string> values) {
  std::vector<Json> out;
  if (values.empty()) co_return out;
  std::unordered_map<std::string, Json> collected;
  for (const auto& batch : _chunk_values(values, SUMMARY_BATCH_SIZE)) {
    std::string placeholders;
    for (std::size_t i = 0; i < batch.size(); ++i) placeholders += i ? ",?" : "?";
    std::string query = query_template;
    query.replace(query.find("{}"), 2, placeholders);
    DbParams params(batch.begin(), batch.end());
    std::vector<Json> rows = co_await db.fetch_all(std::move(query), std::move(params));
    for (Json& row : rows) {
      auto path = _extract_rel_path_from_row(row);
      if (path && !path->empty()) collected.try_emplace(*path, std::move(row));
    }
  }
  for (const std::string& v : values)
    if (auto it = collected.find(v); it != collected.end()) out.push_back(it->second);
  co_return out;
}

Async<std::pair<std::vector<Json>, std::vector<Json>>> _fetch_summary_rows(std::string db_path,
                                                                         std::vector<std::string> file_paths,
                                                                         std::vector<std::string> folder_paths) {
  DB db(std::move(db_path));
  co_await db.open();
  std::vector<Json> files, folders;
  if (!file_paths.empty()) files = co_await _fetch_rows(db, _FILE_SUMMARY_QUERY, std::move(file_paths));
  if (!folder_paths.empty()) folders = co_await _fetch_rows(db, _FOLDER_SUMMARY_QUERY, std::move(folder_paths));
  db.close();
  co_return std::make_pair(std::move(files), std::move(folders));
}

Async<SummaryMaps> _load_summary_maps(std::vector<std::string> paths) {
  auto query = _prepare_summary_query(paths);
  if (!query) co_return SummaryMaps{};
  std::pair<std::vector<Json>, std::vector<Json>> rows;
  try {
    rows = co_await _fetch_summary_rows(std::move(query->db_path), std::move(query->file_paths),
                                        std::move(query->folder_paths));
  } catch (const std::exception&) {
    co_return SummaryMaps{};
  }
  co_return SummaryMaps{_rows_to_summary_map(rows.first), _rows_to_summary_map(rows.second)};
}

}  // namespace zelpar
