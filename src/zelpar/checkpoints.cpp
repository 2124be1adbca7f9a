#include "zelpar/checkpoints.hpp"

#include "platform/json/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "zelpar/codebase.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <sodium.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>

namespace zelpar {

namespace fs = std::filesystem;
namespace rt = platform::runtime;

namespace {

std::shared_ptr<spdlog::logger> _log() { return get_logger("zelpar.checkpoints"); }

[[noreturn]] void _fail(const std::string& what, const fs::path& path) {
  throw ZelparError(what + " '" + path.string() + "': " + std::strerror(errno));
}

// Storage folders hold project contents: only their owner may enter them.
void _make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return;
  if (errno == ENOENT) {
    fs::create_directories(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return;
  }
  _fail("Cannot create the checkpoint folder", dir);
}

std::string _hex(const unsigned char* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

fs::path _real_root(const fs::path& root) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::absolute(root), ec);
  if (ec) throw ZelparError("Cannot resolve the project root '" + root.string() + "'.");
  return real;
}

// log_directory()/checkpoints/<BLAKE2b of the real root>.
fs::path _project_storage(const fs::path& real_root) {
  if (sodium_init() < 0) throw ZelparError("Cannot initialise libsodium.");
  const std::string text = real_root.string();
  unsigned char digest[16];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), nullptr, 0);
  return log_directory() / "checkpoints" / _hex(digest, sizeof digest);
}

// ---- the instance folder -----------------------------------------------------------------

// This process's folder for one project, "<name>" beside "<name>.lock". The lock file is
// created and locked before the folder exists, so a folder without a held lock is a leftover.
struct Store {
  fs::path project_dir;
  fs::path real_root;
  fs::path dir;
  int lock_fd = -1;
  std::uint64_t next_blob = 0;

  Store(fs::path project, fs::path root) : project_dir(std::move(project)), real_root(std::move(root)) {
    _make_private_dir(project_dir.parent_path().parent_path());
    _make_private_dir(project_dir.parent_path());
    _make_private_dir(project_dir);
    for (int tries = 0; tries < 16; ++tries) {
      unsigned char salt[4];
      randombytes_buf(salt, sizeof salt);
      const std::string name = std::to_string(::getpid()) + "-" + _hex(salt, sizeof salt);
      const fs::path lock = project_dir / (name + ".lock");
      int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        _fail("Cannot create the checkpoint lock", lock);
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {  // a clean-up got there first
        ::close(fd);
        continue;
      }
      dir = project_dir / name;
      if (::mkdir(dir.c_str(), 0700) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(lock.c_str());
        errno = err;
        _fail("Cannot create the checkpoint folder", dir);
      }
      lock_fd = fd;
      return;
    }
    throw ZelparError("Cannot create a checkpoint folder in '" + project_dir.string() + "'.");
  }
  ~Store() {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove(project_dir / (dir.filename().string() + ".lock"), ec);
    if (lock_fd >= 0) ::close(lock_fd);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
};

// One stored copy of file bytes; the file goes when the last snapshot using it does, unless
// it belongs to the folder of an earlier run.
struct Blob {
  std::shared_ptr<Store> store;
  fs::path path;
  bool owned = true;
  ~Blob() {
    if (owned) ::unlink(path.c_str());
  }
};
using BlobPtr = std::shared_ptr<const Blob>;

// Copies everything readable from `in` to `out`.
void _copy_fd(int in, int out, const fs::path& from, const fs::path& to) {
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      _fail("Cannot read", from);
    }
    if (n == 0) return;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        _fail("Cannot write", to);
      }
      done += w;
    }
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

BlobPtr _new_blob(const std::shared_ptr<Store>& store, Fd& out) {
  auto blob = std::make_shared<Blob>();
  blob->store = store;
  blob->path = store->dir / std::to_string(++store->next_blob);
  out.fd = ::open(blob->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out.fd < 0) _fail("Cannot create", blob->path);
  return blob;
}

BlobPtr _blob_of_entry(const std::shared_ptr<Store>& store, const platform::json::BeneathEntry& entry) {
  // Non-blocking, so a file swapped for a pipe meanwhile cannot hang the worker.
  Fd in{::openat(entry.folder.fd(), entry.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW)};
  if (in.fd < 0) _fail("Cannot read", entry.real_path);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw ZelparError("'" + entry.real_path + "' is no longer a regular file.");
  }
  Fd out;
  BlobPtr blob = _new_blob(store, out);
  _copy_fd(in.fd, out.fd, entry.real_path, blob->path);
  return blob;
}

BlobPtr _blob_of_text(const std::shared_ptr<Store>& store, const std::string& text) {
  Fd out;
  BlobPtr blob = _new_blob(store, out);
  for (std::size_t done = 0; done < text.size();) {
    ssize_t w = ::write(out.fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      _fail("Cannot write", blob->path);
    }
    done += static_cast<std::size_t>(w);
  }
  return blob;
}

std::string _read_blob(const BlobPtr& blob) {
  Fd in{::open(blob->path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) _fail("Cannot read", blob->path);
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      _fail("Cannot read", blob->path);
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// ---- snapshots ---------------------------------------------------------------------------

// A file as it was when first touched: its bytes and mode, or that nothing was there (with
// the folders that were missing on the way, deepest first), or something the tools do not
// change (a folder), which a revert leaves alone.
struct Snapshot {
  enum class Kind { FILE, ABSENT, OTHER } kind = Kind::OTHER;
  fs::path real_root;
  fs::path real_rel;  // the real location (links resolved) relative to the real root
  BlobPtr blob;
  mode_t mode = 0;
  std::vector<fs::path> missing_dirs;
};

// `path` as the caller was given it, for the messages; `key` is its path key.
Snapshot _take_snapshot(const std::shared_ptr<Store>& store, const fs::path& root,
                        const fs::path& real_root, const std::string& key, const std::string& path) {
  Snapshot snap;
  snap.real_root = real_root;
  snap.real_rel = key;
  platform::json::BeneathEntry entry;
  try {
    entry = open_project_entry(root, path);
  } catch (const ProjectPathError& e) {
    if (e.code == ENOTDIR) return snap;  // a file on the way: nothing a tool can create there
    throw;
  }
  snap.real_rel = entry.real_path;
  if (!entry.missing.empty()) {
    snap.kind = Snapshot::Kind::ABSENT;
    // The real path ends with the missing folders and the name; deepest folder first.
    fs::path dir = snap.real_rel.parent_path();
    for (std::size_t i = 0; i < entry.missing.size(); ++i, dir = dir.parent_path()) {
      snap.missing_dirs.push_back(dir);
    }
    return snap;
  }
  struct stat st {};
  if (::fstatat(entry.folder.fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) snap.kind = Snapshot::Kind::ABSENT;
    return snap;
  }
  if (S_ISREG(st.st_mode)) {
    snap.kind = Snapshot::Kind::FILE;
    snap.mode = st.st_mode & 07777;
    snap.blob = _blob_of_entry(store, entry);
  }
  return snap;
}

// What a restore's writes go through: the system's calls, or a test's (set_revert_file_ops).
std::atomic<platform::json::FileOps*> _revert_ops{nullptr};

// Puts one snapshot back, beneath the real root: the entry itself is replaced (renameat,
// unlinkat in its folder), so nothing is written through a link, and a way that now leads
// outside the root is refused. Like a checkout, it does not flush each file to the disk: a
// revert of many files would otherwise wait for the disk once per file.
void _restore(const Snapshot& snap) {
  if (snap.kind == Snapshot::Kind::OTHER) return;
  const std::string rel = snap.real_rel.generic_string();
  auto beneath = [&](const std::string& path) {
    try {
      return platform::json::resolve_beneath(snap.real_root, path, /*follow_last=*/false);
    } catch (const std::system_error& e) {
      if (e.code().value() == EXDEV) throw ZelparError("'" + rel + "' now lies outside the project folder.");
      throw ZelparError("Cannot reach '" + rel + "': " + e.code().message());
    }
  };
  platform::json::BeneathEntry entry = beneath(rel);
  if (snap.kind == Snapshot::Kind::ABSENT) {
    struct stat st {};
    if (entry.missing.empty() &&
        ::fstatat(entry.folder.fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) throw ZelparError("'" + rel + "' is now a folder.");
      if (::unlinkat(entry.folder.fd(), entry.name.c_str(), 0) != 0) _fail("Cannot remove", rel);
    }
    // The folders made for the file go when empty; one that is not, or no longer lies where
    // it did, stays with those above it.
    for (const fs::path& dir : snap.missing_dirs) {
      try {
        platform::json::BeneathEntry folder =
            platform::json::resolve_beneath(snap.real_root, dir.generic_string(), /*follow_last=*/false);
        if (!folder.missing.empty()) continue;
        if (::unlinkat(folder.folder.fd(), folder.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) break;
      } catch (const std::system_error&) {
        break;
      }
    }
    return;
  }
  platform::json::make_missing_folders(entry);
  auto fill = [&](int out) {
    Fd in{::open(snap.blob->path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) _fail("Cannot read", snap.blob->path);
    _copy_fd(in.fd, out, snap.blob->path, rel);
  };
  try {
    platform::json::FileOps* ops = _revert_ops.load();
    platform::json::atomic_write_at(entry.folder, entry.name, fill, {snap.mode, /*durable=*/false},
                                    ops ? *ops : platform::json::default_file_ops());
  } catch (const std::system_error& e) {
    throw ZelparError("Cannot restore '" + rel + "': " + e.code().message());
  }
}

using SnapshotMap = std::map<std::string, Snapshot>;

// ---- the revert journal ------------------------------------------------------------------
//
// A revert replaces the files one rename at a time. A process killed between two would leave
// the project half reverted, and the next start-up would remove the only copies of the rest.
// So a revert first records its steps in the instance folder, flushed to the disk together
// with the copies they name, and removes the record once every step is through; a start-up
// that finds a record left by a process that is gone replays it (resume_interrupted_reverts).
// Replaying is safe however far the revert got: each step puts one file into a given state.
//
//   zelpar revert 1
//   root <real root>
//   file <real path> <copy's name> <size> <mode>
//   absent <real path> <folder made for it>...
//   end
//
// Paths are hexadecimal (they need not be UTF-8 and may hold blanks); real paths are relative
// to the root.

constexpr const char* JOURNAL = "revert.journal";
constexpr const char* JOURNAL_HEADER = "zelpar revert 1";
constexpr std::size_t MAX_JOURNAL_BYTES = std::size_t{256} << 20;

using Step = std::pair<std::string, const Snapshot*>;  // the path key and what to put back

std::string _hex(const std::string& text) {
  return _hex(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::optional<std::string> _unhex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Records `steps` in the store's folder, on the disk; throws when it cannot.
void _write_journal(const Store& store, const std::vector<Step>& steps) {
  std::string text = std::string(JOURNAL_HEADER) + "\nroot " + _hex(store.real_root.string()) + "\n";
  for (const auto& [key, snap] : steps) {
    if (snap->real_root != store.real_root || (snap->blob && snap->blob->store.get() != &store)) {
      throw ZelparError("'" + key + "' was recorded for another project folder");
    }
    const std::string rel = _hex(snap->real_rel.string());
    if (snap->kind == Snapshot::Kind::ABSENT) {
      text += "absent " + rel;
      for (const fs::path& dir : snap->missing_dirs) text += " " + _hex(dir.string());
      text += "\n";
      continue;
    }
    // The copy reaches the disk before the record that names it.
    Fd copy{::open(snap->blob->path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st {};
    if (copy.fd < 0 || ::fstat(copy.fd, &st) != 0 || ::fdatasync(copy.fd) != 0) _fail("Cannot flush", snap->blob->path);
    text += "file " + rel + " " + snap->blob->path.filename().string() + " " + std::to_string(st.st_size) + " " +
            std::to_string(snap->mode) + "\n";
  }
  text += "end\n";
  try {
    platform::json::atomic_write(store.dir / JOURNAL, text, fs::perms::owner_read | fs::perms::owner_write);
  } catch (const std::system_error& e) {
    throw ZelparError(std::string("Cannot record the revert: ") + e.code().message());
  }
}

// Restores `steps` in order as one revert that a kill cannot leave half done; returns
// "key: reason" for each that failed.
std::vector<std::string> _revert(const std::shared_ptr<Store>& store, const std::vector<Step>& all) {
  std::vector<Step> steps;
  for (const Step& step : all)
    if (step.second->kind != Snapshot::Kind::OTHER) steps.push_back(step);
  if (steps.empty()) return {};
  bool recorded = false;
  if (store) {
    try {
      _write_journal(*store, steps);
      recorded = true;
    } catch (const std::exception& e) {
      // The revert still runs: it is what gives the files back.
      _log()->warn("The revert is not recorded, so an interruption cannot be resumed: {}",
                   escape_control_characters(e.what()));
    }
  }
  std::vector<std::string> failures;
  for (const auto& [key, snap] : steps) {
    try {
      _restore(*snap);
    } catch (const std::exception& e) {
      failures.push_back(key + ": " + e.what());
    }
  }
  if (recorded && ::unlink((store->dir / JOURNAL).c_str()) != 0) {
    _log()->error("Cannot remove the record of a finished revert: {}", std::strerror(errno));
  }
  return failures;
}

void _append_steps(std::vector<Step>& steps, const SnapshotMap& files) {
  for (const auto& [key, snap] : files) steps.emplace_back(key, &snap);
}

std::vector<std::string> _revert(const std::shared_ptr<Store>& store, const SnapshotMap& files) {
  std::vector<Step> steps;
  _append_steps(steps, files);
  return _revert(store, steps);
}

std::vector<std::string> _split(std::string_view line) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at <= line.size();) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    words.emplace_back(line.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// The snapshots of the journal in `dir`, in its order, or nullopt when it is no complete
// record of this root. The copies stay where they are when the snapshots go.
std::optional<std::vector<std::pair<std::string, Snapshot>>> _read_journal(const fs::path& dir,
                                                                         const fs::path& real_root) {
  Fd in{::open((dir / JOURNAL).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  struct stat st {};
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > MAX_JOURNAL_BYTES) {
    return std::nullopt;
  }
  std::string text;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(in.fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > MAX_JOURNAL_BYTES) return std::nullopt;
  }
  std::vector<std::pair<std::string, Snapshot>> steps;
  std::size_t at = 0;
  auto next_line = [&]() -> std::optional<std::string_view> {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    return line;
  };
  if (next_line() != std::string_view(JOURNAL_HEADER)) return std::nullopt;
  const auto root_line = next_line();
  if (!root_line || root_line->substr(0, 5) != "root " || _unhex(root_line->substr(5)) != real_root.string()) {
    return std::nullopt;
  }
  for (;;) {
    const auto line = next_line();
    if (!line) return std::nullopt;  // no "end": not the whole record
    if (*line == "end") return at == text.size() ? std::optional(std::move(steps)) : std::nullopt;
    const std::vector<std::string> words = _split(*line);
    Snapshot snap;
    snap.real_root = real_root;
    const auto rel = words.size() >= 2 ? _unhex(words[1]) : std::nullopt;
    if (!rel || rel->empty()) return std::nullopt;
    snap.real_rel = *rel;
    if (words[0] == "absent") {
      snap.kind = Snapshot::Kind::ABSENT;
      for (std::size_t i = 2; i < words.size(); ++i) {
        const auto folder = _unhex(words[i]);
        if (!folder) return std::nullopt;
        snap.missing_dirs.emplace_back(*folder);
      }
    } else if (words[0] == "file" && words.size() == 5) {
      const std::string& name = words[2];
      std::uint64_t size = 0;
      unsigned mode = 0;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos ||
          std::from_chars(words[3].data(), words[3].data() + words[3].size(), size).ptr !=
              words[3].data() + words[3].size() ||
          std::from_chars(words[4].data(), words[4].data() + words[4].size(), mode).ptr !=
              words[4].data() + words[4].size()) {
        return std::nullopt;
      }
      snap.kind = Snapshot::Kind::FILE;
      snap.mode = static_cast<mode_t>(mode & 07777);
      auto blob = std::make_shared<Blob>();
      blob->path = dir / name;
      blob->owned = false;
      // A copy that is not as it was recorded (damaged on the disk) puts nothing back.
      struct stat bst {};
      if (::lstat(blob->path.c_str(), &bst) != 0 || !S_ISREG(bst.st_mode) ||
          static_cast<std::uint64_t>(bst.st_size) != size) {
        blob->path.clear();
      }
      snap.blob = std::move(blob);
    } else {
      return std::nullopt;
    }
    steps.emplace_back(snap.real_rel.generic_string(), std::move(snap));
  }
}

std::string _join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : "; ") + item;
  return out;
}

struct ChangeEntry {
  std::string path;
  std::string key;
  BlobPtr old_text;
  BlobPtr new_text;
};

struct Checkpoint {
  CheckpointId id = 0;
  SnapshotMap files;
  std::vector<ChangeEntry> changes;
};

struct State {
  std::mutex mutex;
  std::shared_ptr<Store> store;
  std::vector<Checkpoint> checkpoints;
  CheckpointId next_id = 1;
  std::uint64_t next_mark = 1;
};

// Never destroyed: a static of another module (a benchmark's session) or a worker still
// running at exit may call in after this module's statics are gone. The storage folder still
// goes at exit; a call after that works on a fresh store, which the next start-up removes.
State& _state() {
  static State* const state = new State;
  struct RemoveStoreAtExit {
    ~RemoveStoreAtExit() {
      std::lock_guard lock(state->mutex);
      state->checkpoints.clear();
      state->store.reset();
    }
  };
  static RemoveStoreAtExit remove_store_at_exit;
  return *state;
}

// This project's store (made on first use). Checkpoints of another project root (tests switch
// roots) are forgotten.
std::shared_ptr<Store> _store_for(State& state, const fs::path& real_root) {
  const fs::path project = _project_storage(real_root);
  if (!state.store || state.store->project_dir != project) {
    state.checkpoints.clear();
    state.store = std::make_shared<Store>(project, real_root);
  }
  return state.store;
}

// The key, the root and the real root of `path`; raises, with the reason, when it has no key.
struct Resolved {
  std::string key;
  fs::path root;
  fs::path real_root;
};
Resolved _resolve(const std::string& path) {
  const fs::path root = get_project_state().project_root;
  std::string key = _project_key(root, path);
  try {
    open_project_entry(root, path);  // the real location, links resolved, must stay inside too
  } catch (const ProjectPathError& e) {
    if (e.code != ENOTDIR) throw;  // a file on the way: nothing a tool can create there
  }
  return {std::move(key), root, _real_root(root)};
}

Checkpoint& _open_checkpoint(State& state) {
  if (state.checkpoints.empty()) state.checkpoints.push_back({state.next_id++, {}, {}});
  return state.checkpoints.back();
}

}  // namespace

// ---- attempt marks -----------------------------------------------------------------------

namespace detail {
struct MarkRecord {
  std::uint64_t id = 0;
  bool closed = false;
  SnapshotMap files;
};
}  // namespace detail

namespace {
using MarkList = std::vector<std::shared_ptr<detail::MarkRecord>>;
// The marks open in this task, innermost last. A list is never changed once set, so worker
// copies read it without a lock; the records themselves are guarded by the state's mutex.
// Never destroyed, as the state is not.
const rt::ContextVar<MarkList>& _OPEN_MARKS = *new rt::ContextVar<MarkList>("checkpoint_attempt_marks");

void _close(AttemptMark& mark) {
  if (!mark.record) return;
  {
    std::lock_guard lock(_state().mutex);
    mark.record->closed = true;
  }
  _OPEN_MARKS.set_ptr(std::static_pointer_cast<MarkList>(mark.previous));
  mark.record.reset();
  mark.previous.reset();
}
}  // namespace

AttemptMark::AttemptMark(AttemptMark&& other) noexcept
    : value(other.value), record(std::move(other.record)), previous(std::move(other.previous)) {}
AttemptMark& AttemptMark::operator=(AttemptMark&& other) noexcept {
  if (this != &other) {
    _close(*this);
    value = other.value;
    record = std::move(other.record);
    previous = std::move(other.previous);
  }
  return *this;
}
AttemptMark::~AttemptMark() { _close(*this); }

AttemptMark begin_attempt() {
  AttemptMark mark;
  auto record = std::make_shared<detail::MarkRecord>();
  {
    std::lock_guard lock(_state().mutex);
    record->id = _state().next_mark++;
  }
  std::shared_ptr<MarkList> previous = _OPEN_MARKS.get_ptr();
  auto list = std::make_shared<MarkList>(previous ? *previous : MarkList{});
  list->push_back(record);
  _OPEN_MARKS.set_ptr(list);
  mark.value = record->id;
  mark.record = std::move(record);
  mark.previous = std::move(previous);
  return mark;
}

void revert_attempt(const AttemptMark& mark) {
  if (!mark.record) return;
  State& state = _state();
  std::lock_guard lock(state.mutex);
  if (mark.record->files.empty()) return;
  for (const std::string& failure : _revert(state.store, mark.record->files)) {
    _log()->error("Could not restore {} after a failed attempt", escape_control_characters(failure));
  }
  _log()->info("Restored {} file(s) changed by a failed attempt", mark.record->files.size());
}

// ---- checkpoints -------------------------------------------------------------------------

ProjectPathError::ProjectPathError(const std::string& path, int code)
    : ZelparError(path_failure_text(path, code)), code(code) {}

std::string _project_key(const fs::path& project_root, const std::string& path) {
  if (path.find('\0') != std::string::npos) throw ProjectPathError(path, EILSEQ);
  const fs::path abs_root = fs::absolute(project_root).lexically_normal();
  const fs::path request(path);
  const fs::path location = (request.is_absolute() ? request : abs_root / request).lexically_normal();
  fs::path rel = location.lexically_relative(abs_root);
  if (rel.empty() || *rel.begin() == "..") {
    // An absolute path may name the root through its real form.
    rel = location.lexically_relative(_real_root(project_root));
  }
  if (rel.empty()) throw ProjectPathError(path, EXDEV);
  std::string key;
  for (const fs::path& part : rel) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") throw ProjectPathError(path, EXDEV);
    key += (key.empty() ? "" : "/") + s;
  }
  if (key.empty()) throw ProjectPathError(path, EISDIR);
  return find_shown_path(abs_root, key);
}

platform::json::BeneathEntry open_project_entry(const fs::path& project_root, const std::string& path,
                                                bool follow_last) {
  const std::string key = _project_key(project_root, path);
  try {
    return platform::json::resolve_beneath(project_root, key, follow_last);
  } catch (const std::system_error& e) {
    throw ProjectPathError(path, e.code().value());
  }
}

std::optional<std::pair<std::string, fs::path>> _validate_project_filepath(
    const fs::path& project_root, const std::string& path) {
  try {
    std::string key = _project_key(project_root, path);
    resolve_abs_path(project_root, path);  // the real location, links resolved, must stay inside
    fs::path location = fs::absolute(project_root).lexically_normal() / key;
    return std::make_pair(std::move(key), std::move(location));
  } catch (const ZelparError&) {
    return std::nullopt;
  }
}

CheckpointId create_new_checkpoint(const std::optional<std::vector<std::string>>& files) {
  const fs::path root = get_project_state().project_root;
  const fs::path real_root = _real_root(root);
  State& state = _state();
  std::lock_guard lock(state.mutex);
  auto store = _store_for(state, real_root);
  Checkpoint cp{state.next_id++, {}, {}};
  for (const std::string& path : files.value_or(std::vector<std::string>{})) {
    auto valid = _validate_project_filepath(root, path);
    if (!valid) {
      _log()->warn("Skipping '{}' for the checkpoint: it is outside the project folder",
                      escape_control_characters(path));
      continue;
    }
    if (!cp.files.contains(valid->first)) {
      cp.files.emplace(valid->first, _take_snapshot(store, root, real_root, valid->first, path));
    }
  }
  state.checkpoints.push_back(std::move(cp));
  return state.checkpoints.back().id;
}

void add_file_to_checkpoint(const std::string& path) {
  const Resolved where = _resolve(path);
  std::shared_ptr<MarkList> marks = _OPEN_MARKS.get_ptr();
  State& state = _state();
  std::lock_guard lock(state.mutex);
  auto store = _store_for(state, where.real_root);
  std::optional<Snapshot> snap;
  auto take = [&]() -> const Snapshot& {
    if (!snap) snap = _take_snapshot(store, where.root, where.real_root, where.key, path);
    return *snap;
  };
  Checkpoint& cp = _open_checkpoint(state);
  if (!cp.files.contains(where.key)) cp.files.emplace(where.key, take());
  if (marks) {
    for (const auto& mark : *marks) {
      if (!mark->closed && !mark->files.contains(where.key)) mark->files.emplace(where.key, take());
    }
  }
}

void record_file_change(const std::string& path, const std::string& old_text,
                        const std::string& new_text) {
  const Resolved where = _resolve(path);
  State& state = _state();
  std::lock_guard lock(state.mutex);
  auto store = _store_for(state, where.real_root);
  Checkpoint& cp = _open_checkpoint(state);
  cp.changes.push_back(
      {path, where.key, _blob_of_text(store, old_text), _blob_of_text(store, new_text)});
}

std::vector<FileChange> recorded_changes() {
  State& state = _state();
  std::lock_guard lock(state.mutex);
  std::vector<FileChange> out;
  if (state.checkpoints.empty()) return out;
  for (const ChangeEntry& c : state.checkpoints.back().changes) {
    out.push_back({c.path, c.key, _read_blob(c.old_text), _read_blob(c.new_text)});
  }
  return out;
}

void revert_to_checkpoint() {
  State& state = _state();
  std::lock_guard lock(state.mutex);
  if (state.checkpoints.empty()) {
    _log()->info("No checkpoint to revert to");
    return;
  }
  const Checkpoint& cp = state.checkpoints.back();
  auto failures = _revert(state.store, cp.files);
  _log()->info("Reverted checkpoint {} ({} file(s))", cp.id, cp.files.size());
  if (!failures.empty()) throw ZelparError("Could not restore " + _join(failures));
}

void revert_back_to(CheckpointId id) {
  State& state = _state();
  std::lock_guard lock(state.mutex);
  std::size_t index = state.checkpoints.size();
  for (std::size_t i = 0; i < state.checkpoints.size(); ++i) {
    if (state.checkpoints[i].id == id) index = i;
  }
  if (index == state.checkpoints.size()) {
    throw ZelparError("There is no checkpoint " + std::to_string(id) + " to go back to.");
  }
  // Latest first, so a file held by several ends as the earliest of them recorded it.
  std::vector<Step> steps;
  for (std::size_t i = state.checkpoints.size(); i-- > index;) _append_steps(steps, state.checkpoints[i].files);
  const std::vector<std::string> failures = _revert(state.store, steps);
  state.checkpoints.resize(index + 1);
  _log()->info("Reverted back to checkpoint {}", id);
  if (!failures.empty()) throw ZelparError("Could not restore " + _join(failures));
}

void discard_checkpoints() {
  State& state = _state();
  std::lock_guard lock(state.mutex);
  state.checkpoints.clear();
}

namespace {

// The name of this instance's folder for `project`, or "" when it has none yet.
std::string _own_folder(const fs::path& project) {
  std::lock_guard lock(_state().mutex);
  if (_state().store && _state().store->project_dir == project) return _state().store->dir.filename().string();
  return {};
}

// The folders (not lock files) in `project`, but this instance's own.
std::vector<fs::path> _earlier_folders(const fs::path& project) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(project, ec)) return out;
  const std::string ours = _own_folder(project);
  for (const auto& entry : fs::directory_iterator(project, ec)) {
    if (entry.path().extension() != ".lock" && entry.path().filename() != ours) out.push_back(entry.path());
  }
  return out;
}

bool _holds_journal(const fs::path& dir) {
  struct stat st {};
  return ::lstat((dir / JOURNAL).c_str(), &st) == 0;
}

// Replays the revert recorded in `dir`; true when every step went through.
bool _resume(const fs::path& dir, const fs::path& real_root, ResumedReverts& out) {
  const auto steps = _read_journal(dir, real_root);
  if (!steps) {
    out.failures.push_back("the record in '" + dir.string() + "' cannot be read");
    return false;
  }
  bool whole = true;
  for (const auto& [key, snap] : *steps) {
    try {
      if (snap.kind == Snapshot::Kind::FILE && snap.blob->path.empty()) {
        throw ZelparError("its snapshot is damaged.");
      }
      _restore(snap);
      if (std::find(out.restored.begin(), out.restored.end(), key) == out.restored.end()) out.restored.push_back(key);
    } catch (const std::exception& e) {
      out.failures.push_back(key + ": " + e.what());
      whole = false;
    }
  }
  return whole;
}

}  // namespace

ResumedReverts resume_interrupted_reverts() {
  ResumedReverts out;
  const fs::path real_root = _real_root(get_project_state().project_root);
  const fs::path project = _project_storage(real_root);
  for (const fs::path& dir : _earlier_folders(project)) {
    if (!_holds_journal(dir)) continue;
    const fs::path lock_path = project / (dir.filename().string() + ".lock");
    Fd lock{::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW)};
    if (lock.fd >= 0 && ::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) continue;  // its instance is still reverting
    _log()->warn("Resuming a revert interrupted in {}", escape_control_characters(dir.string()));
    if (!_resume(dir, real_root, out)) {
      _log()->error("The interrupted revert in {} is kept for the next start", escape_control_characters(dir.string()));
      continue;
    }
    // Only now do the snapshots go.
    std::error_code ec;
    fs::remove(dir / JOURNAL, ec);
    fs::remove_all(dir, ec);
    fs::remove(lock_path, ec);
  }
  for (const std::string& key : out.restored) _log()->info("Put back {}", escape_control_characters(key));
  for (const std::string& failure : out.failures) {
    _log()->error("Could not put back {}", escape_control_characters(failure));
  }
  return out;
}

void cleanup_checkpoints_on_startup() {
  _log()->debug("cleanup_checkpoints_on_startup: removing what earlier runs left");
  const fs::path project = _project_storage(_real_root(get_project_state().project_root));
  const std::string ours = _own_folder(project);
  std::error_code ec;
  if (!fs::is_directory(project, ec)) return;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(project, ec)) entries.push_back(entry.path());
  int removed = 0;
  for (const fs::path& entry : entries) {
    const std::string name = entry.filename().string();
    const bool is_lock = entry.extension() == ".lock";
    const std::string base = is_lock ? entry.stem().string() : name;
    if (base == ours || !fs::exists(fs::symlink_status(entry, ec))) continue;
    const fs::path lock_path = project / (base + ".lock");
    Fd fd{::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW)};
    if (fd.fd >= 0 && ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) continue;  // a running instance
    if (!is_lock && fd.fd >= 0) continue;  // removed with its lock file below
    // A revert that could not be finished keeps its snapshots: they are the developer's work.
    if (_holds_journal(project / base)) continue;
    std::error_code rm;
    fs::remove_all(project / base, rm);
    fs::remove(lock_path, rm);
    ++removed;
  }
  if (removed > 0) _log()->info("Removed {} checkpoint folder(s) left by earlier runs", removed);
}

namespace detail {
void set_revert_file_ops(platform::json::FileOps* ops) { _revert_ops.store(ops); }
}  // namespace detail

}  // namespace zelpar
