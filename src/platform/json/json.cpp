#include "platform/json/json.hpp"

#include "platform/unicode/unicode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <system_error>

namespace platform::json {

namespace fs = std::filesystem;

Json parse_strict(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    throw ParseError("JSON text begins with a UTF-8 byte-order mark");
  if (const std::size_t bad = unicode::find_invalid_utf8(text); bad != unicode::npos)
    throw ParseError("JSON text is not valid UTF-8 (byte offset " + std::to_string(bad) + ")");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw ParseError(e.what());
  }
}

std::string dump_file(const Json& value) { return value.dump(2, ' ', true); }

// ---- file operations -----------------------------------------------------------------

ssize_t FileOps::write(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}
int FileOps::fsync(int fd) { return ::fsync(fd); }
int FileOps::rename(const char* from, const char* to) { return ::rename(from, to); }

FileOps& default_file_ops() {
  static FileOps ops;
  return ops;
}

namespace {

[[noreturn]] void _fail(int err, const std::string& what, const fs::path& path) {
  throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

// The file a write to `path` lands in: symbolic links are followed to their final target
// (which need not exist yet), as open() would, so replacing the file keeps the link.
fs::path _write_target(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    if (hops == 40) _fail(ELOOP, "cannot resolve", path);
    fs::path target = fs::read_symlink(p, ec);
    if (ec) _fail(ec.value(), "cannot read link", p);
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
}

std::string _temp_suffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   static_cast<unsigned long long>(
                                       std::chrono::steady_clock::now().time_since_epoch().count())};
  char buf[64];
  std::snprintf(buf, sizeof buf, ".tmp.%d.%u.%08llx", static_cast<int>(::getpid()), counter++,
                static_cast<unsigned long long>(rng() & 0xffffffffULL));
  return buf;
}

// Removes the temporary file unless the rename took it over.
struct TempFile {
  fs::path path;
  int fd = -1;
  bool committed = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!committed && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

void atomic_write(const fs::path& path, std::string_view bytes, std::optional<fs::perms> mode) {
  atomic_write(path, bytes, mode, default_file_ops());
}

void atomic_write(const fs::path& path, std::string_view bytes, std::optional<fs::perms> mode,
                  FileOps& ops) {
  const fs::path target = _write_target(path);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");

  std::optional<mode_t> final_mode;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    final_mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    _fail(errno, "cannot stat", target);
  } else if (mode) {
    final_mode = static_cast<mode_t>(*mode) & 07777;
  }

  TempFile tmp;
  for (int attempt = 0;; ++attempt) {
    // The name is cut so that the temporary name stays within the file-system limit.
    fs::path candidate =
        folder / ("." + target.filename().string().substr(0, 180) + _temp_suffix());
    // 0666 so that, when no mode applies, the new file gets the umask as any created file does;
    // 0600 otherwise, so a private file's content is never readable by others on the way.
    tmp.fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    final_mode ? 0600 : 0666);
    if (tmp.fd >= 0) {
      tmp.path = std::move(candidate);
      break;
    }
    if (errno != EEXIST || attempt == 100) _fail(errno, "cannot create temporary file for", target);
  }

  // The mode is set before the first byte is written, for the same reason.
  if (final_mode && ::fchmod(tmp.fd, *final_mode) != 0) _fail(errno, "cannot set mode of", tmp.path);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ops.write(tmp.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      _fail(errno, "cannot write", tmp.path);
    }
    if (n == 0) _fail(EIO, "cannot write", tmp.path);
    done += static_cast<std::size_t>(n);
  }
  if (ops.fsync(tmp.fd) != 0) _fail(errno, "cannot flush", tmp.path);
  const int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) _fail(errno, "cannot close", tmp.path);
  if (ops.rename(tmp.path.c_str(), target.c_str()) != 0) _fail(errno, "cannot replace", target);
  tmp.committed = true;

  // Make the rename itself durable; a folder that cannot be flushed changes nothing for readers.
  if (int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace platform::json
