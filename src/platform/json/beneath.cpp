#include "platform/json/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <deque>
#include <system_error>

namespace platform::json {

namespace fs = std::filesystem;

DirHandle::~DirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

DirHandle& DirHandle::operator=(DirHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

namespace {

constexpr int MAX_LINKS = 40;

std::atomic<bool> _openat2_enabled{true};

[[noreturn]] void _fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

std::vector<std::string> _segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) out.emplace_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

std::string _join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

int _open_folder_at(int dir, const char* name) {
  return ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// nullopt when the entry is no longer a link (changed since it was looked at).
std::optional<std::string> _read_link(int dir, const std::string& name) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0 && (errno == EINVAL || errno == ENOENT)) return std::nullopt;
    if (n < 0) _fail(errno, "cannot read the link " + name);
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() >= 65536) _fail(ENAMETOOLONG, "cannot read the link " + name);
    buf.resize(buf.size() * 2);
  }
}

// The part of an absolute link target below the root, as written (".." kept for the walk to
// apply to real folders), when the target starts with the root in its given or real form.
std::optional<std::string> _below_root(const fs::path& root, const std::string& target) {
  std::error_code ec;
  const fs::path given = fs::absolute(root, ec).lexically_normal();
  const fs::path real = fs::weakly_canonical(given, ec);
  const std::vector<std::string> parts = _segments(target);
  for (const fs::path& base : {given, real}) {
    const std::vector<std::string> prefix = _segments(base.generic_string());
    if (prefix.size() > parts.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < prefix.size() && match; ++i) match = parts[i] == prefix[i];
    if (!match) continue;
    std::string rest;
    for (std::size_t i = prefix.size(); i < parts.size(); ++i) rest += (rest.empty() ? "" : "/") + parts[i];
    return rest;
  }
  return std::nullopt;
}

// One openat2() call when the way holds no link at all (the kernel refuses links and any
// escape); nullopt sends the request to the walk, which handles links, ".." and missing
// folders itself.
std::optional<BeneathEntry> _without_links(int root_fd, std::string_view rel, bool follow_last) {
  const std::vector<std::string> parts = _segments(rel);
  if (parts.empty()) return std::nullopt;
  for (const std::string& p : parts) {
    if (p == "." || p == "..") return std::nullopt;
  }
  const std::string parent = parts.size() > 1 ? _join(parts, parts.size() - 1) : ".";
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root_fd, parent.c_str(), &how, sizeof how);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOSYS) _openat2_enabled = false;
    // Unavailable here (old kernel, a filter), or a link or a missing folder on the way.
    // A part on the way that is not a folder goes to the walk too, which tells a plain file
    // from a link swapped in meanwhile.
    if (err == ENOSYS || err == EPERM || err == EINVAL || err == E2BIG || err == ELOOP ||
        err == EXDEV || err == ENOENT || err == EAGAIN || err == ENOTDIR) {
      return std::nullopt;
    }
    _fail(err, "cannot open " + parent);
  }
  DirHandle folder(static_cast<int>(fd));
  struct stat st {};
  if (::fstatat(folder.fd(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode) && follow_last) return std::nullopt;
  } else if (errno != ENOENT) {
    _fail(errno, "cannot look at " + std::string(rel));
  }
  BeneathEntry out;
  out.folder = std::move(folder);
  out.name = parts.back();
  out.real_path = _join(parts, parts.size());
  return out;
}

// Neither a folder nor a link (nor gone).
bool _is_plain_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode) &&
         !S_ISDIR(st.st_mode);
}

// A link that changes between the look and the step (swapped in for a folder, or swapped out
// before it could be read) is refused as one that leads out: the tree is being changed under
// the walk, and what it answers must not depend on the moment, nor on whether openat2() took
// the first look.
std::string _swapped(const std::string& what) { return what + " meets a link swapped in on the way"; }

// Step by step from the root: every folder is opened from the one before with O_NOFOLLOW, and
// each link is read and its target walked in its place, so no step can pass a link unseen.
BeneathEntry _walk(const fs::path& root, DirHandle root_fd, std::string_view rel, bool follow_last) {
  std::vector<DirHandle> stack;    // the folders below the root on the way, innermost last
  std::vector<std::string> names;  // their names
  auto current = [&] { return stack.empty() ? root_fd.fd() : stack.back().fd(); };
  std::deque<std::string> todo;
  for (std::string& s : _segments(rel)) todo.push_back(std::move(s));
  auto push_front = [&todo](const std::string& path) {
    const std::vector<std::string> parts = _segments(path);
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  int links = 0;
  BeneathEntry out;
  auto finish = [&](std::string name) {
    std::vector<std::string> real = names;
    real.insert(real.end(), out.missing.begin(), out.missing.end());
    if (name != ".") real.push_back(name);
    out.real_path = _join(real, real.size());
    out.folder = stack.empty() ? std::move(root_fd) : std::move(stack.back());
    out.name = std::move(name);
    return std::move(out);
  };
  const std::string what(rel);
  while (!todo.empty()) {
    std::string step = std::move(todo.front());
    todo.pop_front();
    if (step == "." || step == "..") {
      if (step == "..") {
        if (stack.empty()) _fail(EXDEV, what + " leads out of " + root.string());
        stack.pop_back();
        names.pop_back();
      }
      if (todo.empty()) return finish(".");
      continue;
    }
    const bool last = todo.empty();
    struct stat st {};
    if (::fstatat(current(), step.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) _fail(errno, "cannot look at " + what);
      if (last) return finish(step);
      // Below a folder that does not exist nothing exists, links included. The names still
      // to make are checked now: the system tells a name too long only where it looks it up.
      long name_max = ::fpathconf(current(), _PC_NAME_MAX);
      if (name_max <= 0) name_max = NAME_MAX;
      std::vector<std::string> rest{step};
      for (const std::string& s : todo) {
        if (s == "..") _fail(ENOENT, "cannot look at " + what);
        if (s != ".") rest.push_back(s);
      }
      for (const std::string& s : rest) {
        if (s.size() > static_cast<std::size_t>(name_max)) _fail(ENAMETOOLONG, "cannot look at " + what);
      }
      out.missing.assign(rest.begin(), rest.end() - 1);
      return finish(rest.back());
    }
    if (S_ISLNK(st.st_mode) && (follow_last || !last)) {
      if (++links > MAX_LINKS) _fail(ELOOP, "cannot resolve " + what);
      const std::optional<std::string> read = _read_link(current(), step);
      if (!read) _fail(EXDEV, _swapped(what));
      const std::string& target = *read;
      if (last) out.through_last_link = true;
      if (!target.empty() && target[0] == '/') {
        const auto below = _below_root(root, target);
        if (!below) _fail(EXDEV, what + " leads out of " + root.string());
        stack.clear();
        names.clear();
        push_front(*below);
        if (todo.empty()) return finish(".");
      } else {
        push_front(target);
      }
      continue;
    }
    if (last) return finish(step);
    if (!S_ISDIR(st.st_mode)) _fail(ENOTDIR, "cannot look at " + what);
    const int fd = _open_folder_at(current(), step.c_str());
    if (fd < 0) {
      const int err = errno;
      // Looked at as a folder, no folder when opened: a link swapped in, unless a plain file
      // stands there now (a link may already have been swapped out again).
      if (err == ELOOP || (err == ENOTDIR && !_is_plain_at(current(), step))) _fail(EXDEV, _swapped(what));
      // Gone since the look: look again, within the link budget.
      if (err == ENOENT && ++links <= MAX_LINKS) {
        todo.push_front(std::move(step));
        continue;
      }
      _fail(err, "cannot open " + what);
    }
    stack.emplace_back(fd);
    names.push_back(std::move(step));
  }
  return finish(".");
}

}  // namespace

BeneathEntry resolve_beneath(const fs::path& root, std::string_view rel, bool follow_last) {
  if (!rel.empty() && rel[0] == '/') _fail(EXDEV, std::string(rel) + " is not relative");
  DirHandle root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.fd() < 0) _fail(errno, "cannot open " + root.string());
  if (_openat2_enabled) {
    if (auto fast = _without_links(root_fd.fd(), rel, follow_last)) return std::move(*fast);
  }
  return _walk(root, std::move(root_fd), rel, follow_last);
}

void make_missing_folders(BeneathEntry& entry) {
  for (const std::string& name : entry.missing) {
    if (::mkdirat(entry.folder.fd(), name.c_str(), 0777) != 0 && errno != EEXIST) {
      _fail(errno, "cannot create the folder " + name);
    }
    const int fd = _open_folder_at(entry.folder.fd(), name.c_str());
    if (fd < 0) _fail(errno, "cannot open the folder " + name);
    entry.folder = DirHandle(fd);
  }
  entry.missing.clear();
}

namespace {

// Removes the temporary file unless the rename took it over; by name in its own folder, so it
// is the file this call made.
struct TempAt {
  int folder;
  std::string name;
  int fd = -1;
  bool committed = false;
  ~TempAt() {
    if (fd >= 0) ::close(fd);
    if (!committed && !name.empty()) ::unlinkat(folder, name.c_str(), 0);
  }
};

}  // namespace

void atomic_write_at(const DirHandle& folder, const std::string& name,
                     const std::function<void(int fd)>& fill, WriteAtOptions options, FileOps& ops) {
  std::optional<mode_t> mode = options.mode;
  if (!mode) {
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
      _fail(errno, "cannot look at " + name);
    }
  }
  TempAt tmp{folder.fd(), {}};
  for (int attempt = 0;; ++attempt) {
    std::string candidate = temporary_name(name);
    // 0666 so that, when no mode applies, the new file gets the umask as any created file
    // does; 0600 otherwise, so a private file's content is never readable by others on the way.
    tmp.fd = ::openat(folder.fd(), candidate.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode ? 0600 : 0666);
    if (tmp.fd >= 0) {
      tmp.name = std::move(candidate);
      break;
    }
    if (errno != EEXIST || attempt == 100) _fail(errno, "cannot create a temporary file for " + name);
  }
  if (mode && ::fchmod(tmp.fd, *mode) != 0) _fail(errno, "cannot set the mode of " + tmp.name);
  fill(tmp.fd);
  if (options.durable && ops.fsync(tmp.fd) != 0) _fail(errno, "cannot flush " + tmp.name);
  const int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) _fail(errno, "cannot close " + tmp.name);
  if (ops.renameat(folder.fd(), tmp.name.c_str(), folder.fd(), name.c_str()) != 0) {
    _fail(errno, "cannot replace " + name);
  }
  tmp.committed = true;
  if (!options.durable) return;
  // Makes the rename itself durable; a folder that cannot be flushed changes nothing for readers.
  if (const int dfd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void atomic_write_at(const DirHandle& folder, const std::string& name, std::string_view bytes,
                     FileOps& ops) {
  auto fill = [&](int fd) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ops.write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        _fail(errno, "cannot write " + name);
      }
      if (n == 0) _fail(EIO, "cannot write " + name);
      done += static_cast<std::size_t>(n);
    }
  };
  atomic_write_at(folder, name, fill, {}, ops);
}

namespace detail {
void set_openat2_enabled(bool enabled) { _openat2_enabled = enabled; }
}  // namespace detail

}  // namespace platform::json
