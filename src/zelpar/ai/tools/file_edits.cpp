/*
 * Helpers the file-changing tools use to reach, read, write and record project files without
 * leaving the project root or touching protected paths. A path is resolved to a BeneathEntry (an
 * open folder plus a name) by _open_project_file, which repeats the protection test on the real
 * location. Reads and writes then work relative to that folder descriptor. After a write,
 * _record_written_change logs the change and adds the path key to the issue record's
 * "modified_files", which _add_to_modified_files changes only on the main thread or the event
 * loop's thread.
 */
#include "zelpar/ai/tools/file_edits.hpp"

#include "platform/json/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/codebase.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/protected_paths.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

// g++ 12 reads std::string's inlined find as an unbounded memchr where there is none.
#pragma GCC diagnostic ignored "-Wstringop-overread"

namespace zelpar::ai::tools {

namespace fs = std::filesystem;
namespace rt = platform::runtime;

namespace {

// Static initialisation runs on the main thread, the one that runs the event loop and owns
// the session record.
const std::thread::id _MAIN_THREAD = std::this_thread::get_id();

std::string _refusal(const std::string& filepath) {
  return "Error: '" + filepath +
         "' is part of the project's version control or of Zelpar's own settings and cannot be "
         "changed by a tool.";
}

}  // namespace

std::optional<std::string> _protected_path_refusal(const fs::path& project_root,
                                                   const std::string& filepath) {
  try {
    // A cheap test on the key as written comes first. Opening the file repeats it on the resolved
    // location, where a refusal arrives as ProtectedPathRefusal.
    if (is_protected_key(_project_key(project_root, filepath))) return _refusal(filepath);
    _open_project_file(project_root, filepath);
  } catch (const ProtectedPathRefusal& refusal) {
    return refusal.what();
  } catch (const ProjectPathError&) {
  }
  // A path that cannot be opened is not a refusal here: the tool's own open reports that error
  // later.
  return std::nullopt;
}

platform::json::BeneathEntry _open_project_file(const fs::path& project_root,
                                                const std::string& filepath, bool follow_last) {
  // The key comes from the path as written, before resolution, so both the written and the
  // resolved location are tested.
  const std::string key = _project_key(project_root, filepath);
  platform::json::BeneathEntry entry = open_project_entry(project_root, filepath, follow_last);
  // Checked again on the entry itself: a link may have been swapped in since the refusal test.
  if (is_protected_key(key) || is_protected_key(entry.real_path)) {
    throw ProtectedPathRefusal(_refusal(filepath));
  }
  return entry;
}

std::optional<platform::json::BeneathEntry> _existing_project_file(const fs::path& project_root,
                                                                   const std::string& filepath) {
  try {
    platform::json::BeneathEntry entry = _open_project_file(project_root, filepath);
    struct stat st {};
    // An unresolved component (non-empty missing) or a non-regular entry counts as no file. The
    // stat does not follow a final link, so a link is never taken for a regular file.
    if (!entry.missing.empty() ||
        ::fstatat(entry.folder.fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      return std::nullopt;
    }
    return entry;
  } catch (const ProjectPathError& e) {
    // Only "does not exist" style codes map to nullopt; any other failure, such as a permission
    // error, propagates.
    if (e.code == ENOENT || e.code == ENOTDIR || e.code == EISDIR) return std::nullopt;
    throw;
  }
}

std::string _read_project_bytes(const platform::json::BeneathEntry& file) {
  // Non-blocking, so a file swapped for a pipe meanwhile cannot hang the worker.
  const int fd = ::openat(file.folder.fd(), file.name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw ZelparError(std::string("Cannot open the file: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // fstat on the opened descriptor tests the object actually being read, not the name, so an entry
  // swapped in after the earlier checks is still caught.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw ZelparError("it is not a regular file");
  std::string raw;
  // A 64 KiB stack buffer is filled repeatedly until read returns 0, so the text's length comes
  // from the reads, not from a stat size.
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // An interrupted read is retried rather than reported as a failure.
      if (errno == EINTR) continue;
      throw ZelparError(std::string("Cannot read the file: ") + std::strerror(errno));
    }
    if (n == 0) return raw;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string _read_project_text(const platform::json::BeneathEntry& file) {
  const std::string raw = _read_project_bytes(file);
  if (std::size_t bad = platform::unicode::find_invalid_utf8(raw); bad != platform::unicode::npos) {
    platform::unicode::decode(raw);  // throws with the decoder's description
    // Reached only if the decoder accepted what find_invalid_utf8 rejected. The offset counts
    // bytes into the raw file.
    throw ZelparError("invalid UTF-8 at offset " + std::to_string(bad));
  }
  // Newlines are normalised only after validation, so an error offset refers to the file's own
  // bytes.
  return normalise_newlines(raw);
}

void _write_project_text(const platform::json::BeneathEntry& file, std::string_view text) {
  // A file the user may not write stays as it is, as an open for writing would leave it.
  const char* name = file.name.c_str();
  if (file.missing.empty() && ::faccessat(file.folder.fd(), name, F_OK, 0) == 0 &&
      ::faccessat(file.folder.fd(), name, W_OK, 0) != 0) {
    // errno still holds the failure of the W_OK test, for example EACCES.
    throw ZelparError(std::string("Permission denied: ") + std::strerror(errno));
  }
  // The temporary file is written through the same folder descriptor, so the rename stays inside
  // the resolved folder.
  platform::json::atomic_write_at(file.folder, file.name, text);
}

void _add_to_modified_files(const std::string& key) {
  // Captures the key by value, so the posted copy owns its own string.
  auto apply = [key] {
    Json& issue = get_workflow_state().issue;
    auto it = issue.is_object() ? issue.find("modified_files") : issue.end();
    if (!issue.is_object() || it == issue.end() || !it->is_array()) {
      throw ZelparError("the issue record has no \"modified_files\" set");
    }
    for (const Json& have : *it) {
      // An existing key ends the job without change, keeping the list free of repeats.
      if (have == key) return;
    }
    it->push_back(key);
  };
  // Runs inline on the main thread or the loop's thread. Posting from the loop's thread and then
  // waiting would block the very loop that must run the job.
  if (std::this_thread::get_id() == _MAIN_THREAD ||
      rt::loop().get_executor().running_in_this_thread()) {
    apply();
    return;
  }
  // Shared because both the posted job and this waiting thread hold the promise.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  rt::post([apply, done] {
    try {
      apply();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  // Polls every 50 ms, so a stopped loop, which would never run the job, raises an error instead
  // of blocking this thread forever.
  while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (rt::loop().stopped()) throw ZelparError("the event loop has stopped");
  }
  result.get();
}

void _record_written_change(std::string_view tool, const std::filesystem::path& project_root,
                            const std::string& filepath, const std::string& before,
                            const std::string& after) {
  try {
    record_file_change(filepath, before, after);
    _add_to_modified_files(shown_path(_project_key(project_root, filepath)));  // records are JSON
  } catch (const std::exception& e) {
    spdlog::error("[TOOL] {} : the change to '{}' was written but not recorded: {}", tool,
                  _loggable(filepath), _loggable(e.what()));
  }
}

std::string _loggable(std::string_view text) { return escape_control_characters(text, true); }

}  // namespace zelpar::ai::tools
