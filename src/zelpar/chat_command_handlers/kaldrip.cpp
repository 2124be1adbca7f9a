/*
 * Loads a saved transcript: kaldrip checks the name, resolves it inside the project's .zelpar
 * folder with _is_loadable, reads it off the loop with _read_transcript and turns it into
 * role/content records with _parse_transcript. The chat state's two histories are replaced only
 * after both awaits succeed.
 */
#include "zelpar/chat_command_handlers/kaldrip.hpp"

#include "platform/regex/regex.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/chat_command_handlers/brovesk.hpp"
#include "zelpar/env.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"
#include "zelpar/tolquin.hpp"
#include "zelpar/trelliva.hpp"
#include "zelpar/utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace zelpar::chat_command_handlers {

namespace fs = std::filesystem;
namespace uni = platform::unicode;

namespace {

bool _lies_within(const fs::path& child, const fs::path& parent) {
  const fs::path relative = child.lexically_relative(parent);
  return !relative.empty() && *relative.begin() != "..";
}

// A regular file (a link to one counts) whose real path stays inside the real ".zelpar", which
// itself stays inside the real project root. Anything else is treated as missing.
bool _is_loadable(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  const fs::path real_folder = fs::canonical(root / ZELPAR_DIR, ec);
  if (ec) return false;
  const fs::path real_file = fs::canonical(path, ec);
  if (ec) return false;
  // The last test is needed because _lies_within accepts equal paths.
  return _lies_within(real_folder, real_root) && _lies_within(real_file, real_folder) &&
         real_file != real_folder;
}

[[noreturn]] void _throw_errno(int err, const fs::path& path) {
  throw fs::filesystem_error("cannot read transcript", path,
                             std::error_code(err, std::generic_category()));
}

// The whole file as UTF-8 text with line feeds only. Runs in a worker thread.
std::string _read_transcript(const fs::path& path) {
  // Without O_NONBLOCK a FIFO swapped in after the check would hang the worker.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) _throw_errno(errno, path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) _throw_errno(errno, path);
  // fstat on the opened descriptor decides, because the path may lead elsewhere since it was
  // checked; a non-regular file reports EINVAL.
  if (!S_ISREG(st.st_mode)) _throw_errno(EINVAL, path);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      _throw_errno(errno, path);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The limit is tested after each append, so up to one buffer beyond MAX_TRANSCRIPT_BYTES is
    // held before EFBIG.
    if (bytes.size() > MAX_TRANSCRIPT_BYTES) _throw_errno(EFBIG, path);
  }
  // Bad UTF-8 is only detected here; decode is called solely to raise its decoding error, and
  // valid bytes pass through as they are.
  if (uni::find_invalid_utf8(bytes) != std::string::npos) uni::decode(bytes);  // throws
  return normalise_newlines(std::move(bytes));
}

}  // namespace

Json _parse_transcript(std::string_view content) {
  namespace re = platform::regex;
  static const re::Regex HEADING(R"(^###\s+(User|Zelpar|Assistant)\s*$)",
                                 re::IGNORECASE | re::MULTILINE);
  const std::vector<std::string> pieces = HEADING.split(content);
  Json messages = Json::array();
  // pieces: the text before the first heading, then (role word, following text) per heading.
  for (std::size_t i = 1; i + 1 < pieces.size(); i += 2) {
    const std::string_view text = uni::strip(pieces[i + 1]);
    if (text.empty()) continue;
    const std::string word = uni::lower(uni::strip(pieces[i]));
    Json message = Json::object();
    message["role"] = word == "user" ? "user" : "assistant";
    message["content"] = std::string(text);
    messages.push_back(std::move(message));
  }
  return messages;
}

Async<void> kaldrip(std::optional<std::string> filename) {
  if (!filename || filename->empty()) {
    cout("\nUsage: /load <filename>", "yellow");
    co_return;
  }
  // The next message sends the file's text to a model: only plain names inside ".zelpar".
  if (!_is_valid_filename(*filename)) {
    cout(INVALID_FILENAME_MESSAGE, "red");
    co_return;
  }
  std::string name = *filename;
  const fs::path root = get_project_state().project_root;
  fs::path path = root / ZELPAR_DIR / name;
  // The .md fallback is tried only when the name as given is not loadable, so "notes" becomes
  // "notes.md". name is updated so the success message shows the file actually used.
  if (!_is_loadable(path, root) && !transcript_has_extension(name) && !name.ends_with('.')) {
    fs::path md_path = path;
    md_path += ".md";
    if (_is_loadable(md_path, root)) {
      path = md_path;
      name = md_path.filename().string();
    }
  }
  if (!_is_loadable(path, root)) {
    cout("\nFile not found: " + path.string(), "red");
    co_return;
  }

  try {
    // path is captured by value because the lambda runs on another thread while this coroutine is
    // suspended.
    auto read = [path] { return _read_transcript(path); };
    const std::string content = co_await platform::runtime::to_thread(read);
    Json messages = _parse_transcript(content);
    if (messages.empty()) {
      cout("\nFailed to parse any messages from the transcript.", "red");
      co_return;
    }
    const std::string system_message = co_await build_chat_system_message();

    // Both lists change together, after the last suspension.
    Json model_history = Json::array();
    // The system message goes first, so the model history holds one record more than the visible
    // history, whose size is the count reported.
    model_history.push_back(Json{{"role", "system"}, {"content", system_message}});
    for (const Json& message : messages) model_history.push_back(message);
    ChatState& chat = get_chat_state();
    chat.jovrenta = std::move(model_history);
    chat.visible_jovrenta = std::move(messages);

    cout("\nSuccessfully loaded " + std::to_string(chat.visible_jovrenta.size()) +
             " messages from " + name + ".",
         "green");
  } catch (const std::exception& e) {
    log_exception(*get_logger(""), "Error loading chat transcript from " + name);
    cout(std::string("\nFailed to load chat transcript: ") + e.what(), "red");
  }
}

}  // namespace zelpar::chat_command_handlers
