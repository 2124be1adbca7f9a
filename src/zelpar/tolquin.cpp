/*
 * Saves a chat conversation as a Markdown transcript. tolquin checks the message list, renders
 * each record into a "### heading" block through _render and transcript_heading, and chooses the
 * file name. It then resolves the target inside the project's .zelpar folder and writes it on a
 * worker thread through _write_file. Any std::exception on the way is logged and reported as a red
 * line instead of leaving the call.
 */
#include "zelpar/tolquin.hpp"

#include "platform/runtime/runtime.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/config/rastibel.hpp"
#include "zelpar/env.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace zelpar {

namespace fs = std::filesystem;
namespace uni = platform::unicode;

namespace {

std::string _default_name() {
  // Local time to the second, so two saves within the same second get the same name and the later
  // one overwrites.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  return std::string("chat_transcript_") + stamp + ".md";
}

// A record's entry as text: missing, null or empty gives "".
std::string _text_of(const Json& record, const char* key, bool must_be_text) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  // Only the role must be text; a non-text content is written as its JSON dump, so the number 3
  // becomes "3".
  if (must_be_text) throw ZelparError(std::string("message ") + key + " is not text");
  return it->dump();
}

std::string _render(const Json& entries) {
  std::string out;
  bool first = true;
  for (const Json& entry : entries) {
    // A line feed goes before every block but the first, so blocks are joined by one line feed and
    // an empty list renders as "".
    if (!first) out += '\n';
    first = false;
    out += "### ";
    out += transcript_heading(_text_of(entry, "role", true));
    out += '\n';
    out += _text_of(entry, "content", false);
    out += '\n';
  }
  return out;
}

// One open, one write of the whole text, one close. The target is already resolved, so a link
// that appears there afterwards is refused rather than followed.
void _write_file(const fs::path& path, const std::string& text) {
  // O_NOFOLLOW makes the open fail when the final component is a symbolic link; O_TRUNC replaces
  // an existing file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A write may take fewer bytes than asked, so the loop resumes at done; EINTR retries the same
  // slice.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string transcript_heading(std::string_view role) {
  const std::string lowered = uni::lower(role);
  if (lowered.empty()) return "Message";
  if (lowered == "user") return "User";
  if (lowered == "assistant" || lowered == "zelpar") return "Zelpar";
  std::size_t pos = 0;
  std::string out;
  // Only the first code point is upper-cased after lowering the whole role, so "SYSTEM" becomes
  // "System".
  uni::append_utf8(out, uni::to_upper(uni::next_code_point(lowered, pos)));
  out += lowered.substr(pos);
  return out;
}

bool transcript_has_extension(std::string_view name) {
  const std::size_t slash = name.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  // ".bashrc" and "notes." have no extension, "a.b" has one, and "dir.x/notes" has none because
  // only the last component counts.
  return dot != std::string_view::npos && dot != 0 && dot + 1 != last.size();
}

Async<void> tolquin(Json messages, std::optional<std::string> filename) {
  try {
    Json entries = Json::array();
    // A null message list is treated as an empty one and produces an empty file.
    if (!messages.is_null()) {
      if (!messages.is_array()) throw ZelparError("the messages are not a list");
      for (Json& item : messages) {
        if (!item.is_object()) throw ZelparError("a message is not a record");
        entries.push_back(std::move(item));
      }
    }
    const std::string content_text = _render(entries);

    std::string name;
    if (!filename || filename->empty()) {
      name = _default_name();
    } else {
      name = *filename;
      if (!transcript_has_extension(name)) name += ".md";
    }
    const fs::path root = get_project_state().project_root;
    const fs::path path = root / ZELPAR_DIR / name;

    // A ".zelpar" planted as a link leaving the project must not receive the file.
    const fs::path folder = ensure_zelpar_dir(root);
    // Extra directories below .zelpar are made only when the name holds a subfolder.
    if (path.parent_path() != folder) fs::create_directories(path.parent_path());
    const std::optional<fs::path> target = config::project_write_target(root, path);
    if (!target) throw ZelparError("'" + path.string() + "' is a link that leaves the project folder");

    // The capture copies the path and text, so the worker thread does not touch the coroutine's
    // locals.
    auto write = [target = *target, content_text] { _write_file(target, content_text); };
    co_await platform::runtime::to_thread(write);

    cout("\nChat transcript saved to: " + path.string(), "green");
  } catch (const std::exception&) {
    log_exception(*get_logger(""), "Failed to save chat transcript");
    cout(TRANSCRIPT_SAVE_FAILED_MESSAGE, "red");
  }
}

}  // namespace zelpar
