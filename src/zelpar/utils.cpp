/*
 * Shared helpers of the application: console output and prompt hand-back through installed hooks,
 * background tasks whose failures are logged, project files under the root, command and number
 * parsing, path containment checks, and money, time and prompt text formatting. The console
 * functions compare the calling thread with the one recorded by set_console_hooks and re-post
 * themselves to the event loop when they differ, so hooks only run on that thread. The path
 * functions share _lies_within and _real_location: resolve_abs_path checks a path both lexically
 * and with links resolved against the root's real form. ensure_zelpar_dir and
 * get_agents_file_contents apply similar checks before writing or reading.
 */
#include "zelpar/utils.hpp"

#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/tui/text.hpp"
#include "platform/unicode/unicode.hpp"

#include "zelpar/config/rastibel.hpp"
#include "zelpar/deployment.hpp"
#include "zelpar/env.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

namespace zelpar {

namespace {

// A function-local static, so the hooks exist on first use whatever the static initialisation
// order; set_console_hooks swaps them and every console function reads them here.
ConsoleHooks& hooks() {
  static ConsoleHooks h;
  return h;
}

// The thread that installed the hooks: the application's, i.e. the event loop's. Widgets may
// only be touched there, so calls from other threads are handed to the loop (in call order).
std::atomic<std::thread::id> g_hooks_thread{};

// True only once set_console_hooks has run and the caller is on another thread; before that the
// owner is the default id, so every caller prints directly.
bool off_the_application_thread() {
  const std::thread::id owner = g_hooks_thread.load();
  return owner != std::thread::id{} && owner != std::this_thread::get_id();
}

// Each logger is fetched once and cached in a function-local static; console_log receives text
// when no application hook takes it.
std::shared_ptr<spdlog::logger>& console_log() {
  static auto logger = get_logger("zelpar.console");
  return logger;
}

std::shared_ptr<spdlog::logger>& utils_log() {
  static auto logger = get_logger("zelpar.utils");
  return logger;
}

}  // namespace

// Records the calling thread before the swap, so later calls from other threads are posted to the
// loop; std::exchange hands back the old hooks, which a caller can reinstall.
ConsoleHooks set_console_hooks(ConsoleHooks h) {
  g_hooks_thread.store(std::this_thread::get_id());
  return std::exchange(hooks(), std::move(h));
}

void cout(std::string_view text, std::string_view style) {
  // Text and style are copied into owned strings before posting, because the views may not outlive
  // the caller; on the loop thread the check fails and the posted call prints directly.
  if (off_the_application_thread()) {
    platform::runtime::post(
        [text = std::string(text), style = std::string(style)] { cout(text, style); });
    return;
  }
  try {
    // With an application (tui set) and a print hook the hook gets the text; otherwise the log
    // does, with the style as a bracketed prefix, e.g. "[red] Error".
    if (get_state().tui && hooks().print) {
      hooks().print(text, style);
      return;
    }
    console_log()->info("[{}] {}", style, text);
  } catch (const std::exception& e) {
    // Printing must never end the caller's work.
    utils_log()->error("cout failed: {}", e.what());
  }
}

// Forwards to the string_view overload, whose constructor takes the length of `text`, so the
// pointer must not be null.
void cout(const char* text, std::string_view style) { cout(std::string_view(text), style); }

void cout(const platform::tui::Text& text, std::string_view style) {
  if (off_the_application_thread()) {
    // The Text is captured by value, so the posted call owns its own copy.
    platform::runtime::post([text, style = std::string(style)] { cout(text, style); });
    return;
  }
  try {
    if (get_state().tui && hooks().print_styled) {
      hooks().print_styled(text);
      return;
    }
    // Without the styled hook only the plain characters reach the log; the spans' styles are lost.
    console_log()->info("{}", text.plain());
  } catch (const std::exception& e) {
    utils_log()->error("cout failed: {}", e.what());
  }
}

void receive_command() {
  if (off_the_application_thread()) {
    platform::runtime::post([] { receive_command(); });
    return;
  }
  try {
    Cuvlandre& s = get_state();
    // The input mode is set even without an application, so the workflow switches to COMMAND in
    // both cases; only the editor reset depends on the hook.
    s.workflow.input_mode = InputMode::COMMAND;
    if (s.tui && hooks().enable_command_input) {
      hooks().enable_command_input();
    } else {
      console_log()->debug("command prompt given back (no application)");
    }
  } catch (const std::exception& e) {
    utils_log()->error("receive_command failed: {}", e.what());
  }
}

namespace detail {
// The done callback of every task started by background_task. A cancelled task, or one that ended
// without an exception, logs nothing; a platform::Cancelled rethrown from its stored error is
// swallowed too, so only real failures are logged.
void log_background_failure(const platform::runtime::Task& task) {
  if (task.cancelled()) return;
  std::exception_ptr error = task.exception();
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // A task started without a name is logged as "(unnamed)".
    utils_log()->error("Background task {} failed: {}",
                       task.name().empty() ? std::string("(unnamed)") : task.name(), e.what());
  } catch (const platform::Cancelled&) {
  } catch (...) {
    utils_log()->error("Background task {} failed with an unknown error",
                       task.name().empty() ? std::string("(unnamed)") : task.name());
  }
}
}  // namespace detail

// The callback is attached before the handle is returned, so it is in place whatever the caller
// then does with the task.
platform::runtime::Task background_task(platform::Async<void> call, std::string name) {
  auto task = platform::runtime::start_task(std::move(call), std::move(name));
  task.add_done_callback(detail::log_background_failure);
  return task;
}

bool is_initialised() {
  std::error_code ec;
  // The error_code overload keeps exists from throwing: an unreadable or missing root reads as not
  // initialised.
  return std::filesystem::exists(get_project_state().project_root / PROJECT_RC_FILE, ec);
}

platform::Async<std::string> download_readme() {
  namespace http = platform::http;
  std::string url;
  try {
    // A missing or bad deployment setting ends the download before any request is made, with an
    // empty text.
    url = get_deployment()->readme_url;
  } catch (const DeploymentError& e) {
    // The error text may carry outside characters, so it is escaped before logging.
    utils_log()->warn("The readme cannot be downloaded: {}", escape_control_characters(e.what()));
    co_return std::string();
  }
  http::Request request;
  request.url = url;
  request.timeout = README_TIMEOUT;
  request.max_body_bytes = README_MAX_BYTES;
  request.follow_redirects = true;
  try {
    http::Response response = co_await http::send(std::move(request));
    // The status is checked before truncation, so a failed response is reported by its status even
    // when its body was also cut.
    if (!response.ok()) {
      utils_log()->warn("The readme could not be downloaded from {}: status {}",
                           http::redact_url(url), response.status);
      co_return std::string();
    }
    // A body cut at max_bytes is dropped as a whole rather than returned in part.
    if (response.truncated) {
      utils_log()->warn("The readme at {} is larger than {} bytes; it was not used",
                           http::redact_url(url), README_MAX_BYTES);
      co_return std::string();
    }
    co_return std::move(response.body);
  } catch (const http::HttpError& e) {
    utils_log()->warn("The readme could not be downloaded: {}", escape_control_characters(e.what()));
  }
  co_return std::string();
}

// Every failure step (not a regular file, an open failure, a stream read error) yields nullopt
// instead of throwing, and an empty file counts as no goal.
std::optional<std::string> load_last_goal() {
  const auto path = get_project_state().project_root / LAST_GOAL_FILE;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // Inserting the stream buffer copies the whole file in one step.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string goal = text.str();
  if (goal.empty()) return std::nullopt;
  return goal;
}

namespace {

// project_write_target decides where the relative name may be written; an empty answer means the
// write would leave the project. atomic_write replaces the file as a whole. Any exception,
// including one from ensure_zelpar_dir, is logged and swallowed, so saving never fails the caller.
void save_project_text(const char* relative, const std::string& text) {
  try {
    const auto root = get_project_state().project_root;
    ensure_zelpar_dir(root);
    const auto target = config::project_write_target(root, root / relative);
    if (!target) {
      get_logger("zelpar.utils")->error("Not writing {}: it leads outside the project", relative);
      return;
    }
    platform::json::atomic_write(*target, text);
  } catch (const std::exception& e) {
    get_logger("zelpar.utils")->error("Could not write {}: {}", relative, e.what());
  }
}

}  // namespace

void save_last_goal(const std::string& text) { save_project_text(LAST_GOAL_FILE, text); }

void save_last_proposal(const std::string& text) { save_project_text(LAST_PROPOSAL_FILE, text); }

// Walks the text by code point, so multi-byte UTF-8 characters are copied whole and Unicode white
// space separates words. Example: `/goal "fix bug" now` gives command "/goal" and params ["fix
// bug", "now"].
std::optional<ParsedCommand> parse_command(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char32_t quote = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = platform::unicode::next_code_point(text, pos);
    const std::string_view piece = text.substr(start, pos - start);
    if (quote != 0) {
      // Only the quote that opened the phrase closes it; the other kind is kept as text, so "it's"
      // stays the single word it's.
      if (cp == quote) quote = 0;
      else word += piece;
    } else if (cp == U'"' || cp == U'\'') {
      quote = cp;
      // An opening quote marks a word even before any character, so an empty pair of quotes yields
      // an empty word.
      in_word = true;
    } else if (platform::unicode::is_space(cp)) {
      // The test is on in_word rather than word.empty(), so an empty quoted word is kept.
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += piece;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  // The slash test runs after quotes are removed, so a quoted first word such as "/x" still counts
  // as a command.
  if (words.empty() || !words.front().starts_with('/')) return std::nullopt;
  ParsedCommand parsed;
  parsed.command = std::move(words.front());
  parsed.params.assign(std::make_move_iterator(words.begin() + 1),
                       std::make_move_iterator(words.end()));
  return parsed;
}

// Walks the keys of `defaults`: a key absent from `loaded` is moved in, and only when both sides
// hold objects does it recurse; otherwise the loaded value wins whatever its type. Example: loaded
// {"a":{"x":1}} with defaults {"a":{"x":0,"y":2},"b":3} gives {"a":{"x":1,"y":2},"b":3}.
Json apply_defaults(Json loaded, Json defaults) {
  if (!loaded.is_object()) return defaults;
  for (auto& [key, value] : defaults.items()) {
    auto it = loaded.find(key);
    if (it == loaded.end()) {
      loaded[key] = std::move(value);
    } else if (it->is_object() && value.is_object()) {
      *it = apply_defaults(std::move(*it), std::move(value));
    }
  }
  return loaded;
}

std::string escape_control_characters(std::string_view text, bool keep_tab) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto hex = [&out](unsigned value) {
    out += "\\x";
    out += HEX[(value >> 4) & 0xF];
    out += HEX[value & 0xF];
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    // ASCII bytes are handled one at a time; multi-byte sequences go to the UTF-8 path below.
    if (byte < 0x80) {
      ++pos;
      // The tab test with keep_tab comes before the tab escape so that keeping it wins.
      if (byte == '\t' && keep_tab) {
        out += '\t';
      } else if (byte == '\n') {
        out += "\\n";
      } else if (byte == '\r') {
        out += "\\r";
      } else if (byte == '\t') {
        out += "\\t";
      } else if (byte < 0x20 || byte == 0x7F) {
        // Remaining C0 controls and DEL become two hex digits, e.g. ESC (0x1B) gives "\x1b".
        hex(byte);
      } else {
        out += static_cast<char>(byte);
      }
      continue;
    }
    const std::size_t start = pos;
    // Four bytes cover the longest UTF-8 sequence. A first invalid position of 0 means the
    // sequence starting here is itself invalid; a later position only concerns following bytes,
    // which the next rounds check.
    const std::size_t bad = platform::unicode::find_invalid_utf8(text.substr(start, 4));
    if (bad == 0) {  // not a valid sequence here: show the byte itself
      hex(byte);
      ++pos;
      continue;
    }
    const char32_t cp = platform::unicode::next_code_point(text, pos);
    // A C1 control arrives as two bytes but is written by its code point, e.g. U+0085 gives
    // "\x85", not its encoded bytes.
    if (cp >= 0x80 && cp <= 0x9F) {
      hex(static_cast<unsigned>(cp));
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

namespace {

// Compares whole components, so "/a/bc" does not lie within "/a/b" as a string prefix test would
// claim; a path equal to the root lies within it. Comparison is exact, so both paths must already
// be in the same normalised form.
bool _lies_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The real location of `path` (absolute), links resolved one component at a time, also where a
// link points to nothing: weakly_canonical would stop there and take the link for a plain
// name, whatever its target. Sets `err` and gives up when a name is too long or links loop.
std::filesystem::path _real_location(const std::filesystem::path& path, int& err) {
  namespace fs = std::filesystem;
  // The components of `path`; an absolute path begins with "/", while a relative one starts from
  // an empty `current`.
  std::deque<fs::path> todo(path.begin(), path.end());
  fs::path current;
  int hops = 0;
  while (!todo.empty()) {
    const fs::path part = std::move(todo.front());
    todo.pop_front();
    if (part == "/") {
      current = "/";
    } else if (part.empty() || part == ".") {
    } else if (part == "..") {
      // ".." takes the parent of what has been resolved so far, after links, so "link/.." lands in
      // the parent of the link's target; the parent of "/" stays "/".
      current = current.parent_path();
    } else {
      fs::path next = current / part;
      std::error_code ec;
      // symlink_status does not follow the link. Errors other than a too-long name, such as a
      // missing entry, read as "not a link", so the remaining parts are appended as plain names.
      const bool is_link = fs::is_symlink(fs::symlink_status(next, ec));
      if (ec.value() == ENAMETOOLONG) {
        err = ENAMETOOLONG;
        return {};
      }
      if (!is_link) {
        current = std::move(next);
        continue;
      }
      // The target's components are put at the front of the queue, so they are resolved before the
      // rest of the path. An absolute target starts with "/" and resets `current`; a relative one
      // continues from the link's folder, because `current` was not advanced.
      const fs::path target = fs::read_symlink(next, ec);
      // After 40 links the walk gives up with ELOOP; a failed read_symlink reports its own error
      // code.
      if (ec || ++hops > 40) {
        err = ec ? ec.value() : ELOOP;
        return {};
      }
      todo.insert(todo.begin(), target.begin(), target.end());
    }
  }
  return current;
}

}  // namespace

std::string path_failure_text(std::string_view path, int err) {
  // Each answer is this escaped prefix plus a reason, e.g. EXDEV for "../x" gives "Path '../x' is
  // outside the project folder."; an unlisted code falls back to strerror's text.
  const std::string quoted = "Path '" + escape_control_characters(path) + "' ";
  switch (err) {
    case EXDEV:
      return quoted + "is outside the project folder.";
    case EISDIR:
      return quoted + "names the project folder itself, not a file in it.";
    case ENAMETOOLONG:
      return quoted + "has a name longer than the file system allows.";
    case ENOENT:
      return quoted + "has a folder on the way that does not exist.";
    case ENOTDIR:
      return quoted + "has a part on the way that is not a folder.";
    case EACCES:
    case EPERM:
      return quoted + "has a folder on the way that cannot be read.";
    case ELOOP:
      return quoted + "leads through too many symbolic links.";
    case EILSEQ:
      return quoted + "holds a NUL character, which no file name can.";
    default:
      return quoted + "cannot be resolved: " + std::strerror(err) + ".";
  }
}

std::filesystem::path resolve_abs_path(const std::filesystem::path& root,
                                       const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const fs::path abs_root = fs::absolute(root).lexically_normal();
  // lexically_normal folds "." and ".." first, so "a/../../x" becomes the root's parent plus "x"
  // and fails the lexical test below.
  const fs::path location = (path.is_absolute() ? path : abs_root / path).lexically_normal();
  std::error_code ec;
  // The root's real form, with its own links resolved, is the base for the final check.
  const fs::path real_root = fs::weakly_canonical(abs_root, ec);
  if (ec) throw ZelparError("Cannot resolve the project root '" + abs_root.string() + "'.");
  // An absolute path may name the root through its real form (a linked root folder).
  const bool inside_lexically =
      _lies_within(location, abs_root) || _lies_within(location, real_root);
  if (!inside_lexically) throw ZelparError(path_failure_text(path.string(), EXDEV));
  int err = 0;
  // The lexical check alone cannot see links inside the project that point out of it; this walk
  // resolves them.
  const fs::path real = _real_location(location, err);
  if (err != 0) throw ZelparError(path_failure_text(path.string(), err));
  if (!_lies_within(real, real_root)) throw ZelparError(path_failure_text(path.string(), EXDEV));
  // The lexical location is returned, not the real one, so links inside it remain in the answer.
  return location;
}

std::filesystem::path resolve_abs_path(const std::filesystem::path& path) {
  return resolve_abs_path(get_project_state().project_root, path);
}

std::string normalise_newlines(std::string text) {
  // Text without any CR is returned as it came. Example: "a\r\nb\rc" gives "a\nb\nc".
  if (text.find('\r') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string read_text_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  namespace fs = std::filesystem;
  auto fail = [&](std::errc code, const char* what) {
    throw fs::filesystem_error(what, path, std::make_error_code(code));
  };
  std::error_code ec;
  auto status = fs::status(path, ec);
  // fs::status follows links, so a dangling link reads as missing, and a status error is reported
  // the same way.
  if (ec || !fs::exists(status)) fail(std::errc::no_such_file_or_directory, "cannot read file");
  if (fs::is_directory(status)) fail(std::errc::is_a_directory, "cannot read file");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // When the open failed without setting errno, EACCES stands in as the reported reason.
    int err = errno ? errno : EACCES;
    throw fs::filesystem_error("cannot open file", path, std::error_code(err, std::generic_category()));
  }
  std::string bytes;
  char buf[65536];
  // Loops while a full buffer was read or a shorter last chunk arrived. The size test runs after
  // each chunk, so up to one 64 KiB chunk past max_bytes is read before the throw.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > max_bytes) fail(std::errc::file_too_large, "file too large to read");
  }
  if (in.bad()) fail(std::errc::io_error, "cannot read file");
  // Invalid bytes are dropped before newlines are normalised.
  return normalise_newlines(platform::unicode::drop_invalid(bytes));
}

bool is_text_mime(std::string_view mime) {
  // The structured types that are text although their top level is not "text".
  static constexpr std::string_view TEXT_APPLICATION_TYPES[] = {
      "application/json",        "application/jsonl",        "application/x-ndjson",
      "application/xml",         "application/javascript",   "application/x-javascript",
      "application/ecmascript",  "application/x-ecmascript", "application/yaml",
      "application/x-yaml",      "application/toml",         "application/x-toml",
      "application/x-sh",        "application/x-shellscript", "application/x-csh",
      "application/sql",         "application/x-sql",        "application/graphql",
      "application/x-httpd-php", "application/x-php",        "application/x-perl",
      "application/x-python",    "application/x-ruby",       "application/x-tex",
      "application/x-latex",     "application/rtf",          "application/x-troff",
      "application/typescript",  "application/x-typescript", "application/dart",
  };
  std::string type;
  // Drops the parameters after ';', removes spaces and tabs anywhere and lower-cases ASCII
  // letters, so "Text/HTML; charset=utf-8" becomes "text/html".
  for (char c : mime.substr(0, mime.find(';'))) {
    if (c == ' ' || c == '\t') continue;
    type += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  auto slash = type.find('/');
  // A slash must separate a non-empty top type from a non-empty subtype.
  if (slash == std::string::npos || slash == 0 || slash + 1 == type.size()) return false;
  if (type.starts_with("text/")) return true;
  // Structured suffixes count as text, e.g. "application/ld+json" or "image/svg+xml".
  if (type.ends_with("+xml") || type.ends_with("+json")) return true;
  for (auto known : TEXT_APPLICATION_TYPES)
    if (type == known) return true;
  return false;
}

std::filesystem::path ensure_zelpar_dir(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const fs::path dir = root / ZELPAR_DIR;
  struct stat st {};
  // lstat does not follow a link, so a link named .zelpar is seen as a link, not as its target.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      throw ZelparError("Cannot inspect '" + dir.string() + "': " + std::strerror(errno));
    }
    // mkdir never follows a link: if one appeared meanwhile it fails with EEXIST.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      throw ZelparError("Cannot create '" + dir.string() + "': " + std::strerror(errno));
    }
    if (::lstat(dir.c_str(), &st) != 0) {
      throw ZelparError("Cannot inspect '" + dir.string() + "': " + std::strerror(errno));
    }
  }
  if (S_ISDIR(st.st_mode)) return dir;
  if (S_ISLNK(st.st_mode)) {
    std::error_code target_ec, root_ec, type_ec;
    // Both the link target and the root are fully canonical, so the component comparison is
    // between real forms; the target must be an existing folder inside the root.
    const fs::path target = fs::canonical(dir, target_ec);
    const fs::path real_root = fs::canonical(root, root_ec);
    if (!target_ec && !root_ec && fs::is_directory(target, type_ec) &&
        _lies_within(target, real_root)) {
      return dir;
    }
    throw ZelparError("'" + dir.string() + "' is a link that leaves the project folder.");
  }
  throw ZelparError("'" + dir.string() + "' exists and is not a folder.");
}

std::pair<std::string, std::string> detect_environment() {
  std::string os = "unknown";
  struct utsname name {};
  if (::uname(&name) == 0) os = name.sysname;
  std::string shell = "sh";
  if (const char* login = std::getenv("SHELL"); login && *login) {
    const std::string_view path(login);
    // rfind gives npos for a name without '/', and npos + 1 is 0, so such a name is used whole; a
    // trailing slash gives an empty base and keeps "sh".
    const std::string_view base = path.substr(path.rfind('/') + 1);
    if (!base.empty()) shell = base;
  }
  return {std::move(os), std::move(shell)};
}

// ---- truth and money -----------------------------------------------------------------------

bool is_truthy(const Json& value) {
  // Each JSON type has its own rule; a NaN float is not equal to 0.0 and so counts as true.
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::binary:
      return !value.get_binary().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
  }
  return true;
}

namespace {
// Fixed notation with two decimals, correctly rounded from the exact binary value (ties to
// even) and independent of the locale.
std::string _fixed2(double value) {
  // 400 characters hold the largest finite double in fixed notation (309 digits) with sign, point
  // and two decimals; on failure std::to_string's six-decimal form is returned.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  if (res.ec != std::errc{}) return std::to_string(value);
  return std::string(buf, res.ptr);
}
}  // namespace

std::string format_money(double dollars, bool thousands) {
  std::string digits = _fixed2(dollars);
  if (thousands) {
    // Groups are counted back from the point, past any sign. Example: -1234.5 gives "-1234.50",
    // the point at 5, one comma at index 2: "$-1,234.50". "inf" has no point, so no comma is
    // placed.
    const std::size_t start = (!digits.empty() && digits[0] == '-') ? 1 : 0;
    std::size_t point = digits.find('.');
    if (point == std::string::npos) point = digits.size();
    for (std::size_t i = point; i > start + 3; i -= 3) digits.insert(i - 3, ",");
  }
  return "$" + digits;
}

double cut_to_cents(double dollars) {
  const double cents = std::floor(dollars * 100.0 + 1e-9);
  // An overflowing product or a NaN leaves the floor non-finite, and then the amount comes back
  // unchanged.
  if (!std::isfinite(cents)) return dollars;
  return cents * 0.01;
}

double round_to_two_decimals(double value) {
  if (!std::isfinite(value)) return value;
  // Rounds by printing two decimals and reading the text back; `out` starts as `value` so a failed
  // parse leaves it unchanged.
  const std::string text = _fixed2(value);
  double out = value;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

// ---- numbers typed as words --------------------------------------------------------------

namespace {

bool _is_digit(char c) { return c >= '0' && c <= '9'; }

// Copies a run of digits with single underscores between two digits into `out`; the number of
// digits, or -1 when an underscore stands anywhere else.
int _digit_run(std::string_view s, std::size_t& i, std::string& out) {
  int digits = 0;
  while (i < s.size()) {
    if (_is_digit(s[i])) {
      out += s[i++];
      ++digits;
    } else if (s[i] == '_') {
      if (digits == 0 || i + 1 >= s.size() || !_is_digit(s[i + 1])) return -1;
      ++i;
    } else {
      break;
    }
  }
  return digits;
}

}  // namespace

std::optional<double> parse_number_word(std::string_view word, bool special_words) {
  // White space here is the C set: space and the controls from tab to carriage return.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!word.empty() && space(word.front())) word.remove_prefix(1);
  while (!word.empty() && space(word.back())) word.remove_suffix(1);
  std::string clean;
  std::size_t i = 0;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) clean += word[i++];
  if (special_words) {
    std::string rest;
    // The special words are matched on the whole rest of the word after the sign, so " -INF "
    // gives minus infinity; a sign before nan is ignored.
    for (char c : word.substr(i)) rest += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const bool negative = !clean.empty() && clean[0] == '-';
    if (rest == "inf" || rest == "infinity")
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (rest == "nan") return std::numeric_limits<double>::quiet_NaN();
  }
  // The whole part may have no digits, as in ".5"; the test below rejects a word with no digits at
  // all, such as "." or "-".
  const int whole = _digit_run(word, i, clean);
  if (whole < 0) return std::nullopt;
  int fraction = 0;
  if (i < word.size() && word[i] == '.') {
    clean += word[i++];
    fraction = _digit_run(word, i, clean);
    if (fraction < 0) return std::nullopt;
  }
  if (whole + fraction == 0) return std::nullopt;
  if (i < word.size() && (word[i] == 'e' || word[i] == 'E')) {
    clean += word[i++];
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) clean += word[i++];
    // An exponent needs at least one digit, so "1e" and "1e+" are rejected.
    if (_digit_run(word, i, clean) <= 0) return std::nullopt;
  }
  // Anything left over, such as "10$" or "0x1f", makes the word no number.
  if (i != word.size()) return std::nullopt;
  // strtod in the C locale: the point is always ".", an overflow gives infinity.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  // `clean` holds the word without underscores, e.g. "1_000.5e3" is read as "1000.5e3", giving
  // 1000500.
  return ::strtod_l(clean.c_str(), nullptr, c_locale);
}

std::string format_rate(double rate) {
  char buf[400];
  // A whole finite rate has no decimals (50 gives "50"); any other, including infinity, gets two
  // (62.5 gives "62.50").
  const bool whole = std::isfinite(rate) && std::floor(rate) == rate;
  auto res = std::to_chars(buf, buf + sizeof buf, rate, std::chars_format::fixed, whole ? 0 : 2);
  if (res.ec != std::errc{}) return std::to_string(rate);
  return std::string(buf, res.ptr);
}

std::string format_hours_to_h_m(double hours) {
  const double minutes = hours * 60.0;
  // Past this many minutes the count no longer fits; such an estimate is nonsense anyway.
  constexpr double kMaxMinutes = 9.0e15;
  const long long total =
      std::isfinite(minutes) && minutes > 0 ? static_cast<long long>(std::floor(std::min(minutes, kMaxMinutes) + 0.5)) : 0;
  const long long h = total / 60, m = total % 60;
  if (h == 0) return std::to_string(m) + "m";
  if (m == 0) return std::to_string(h) + "h";
  return std::to_string(h) + "h " + std::to_string(m) + "m";
}

double get_dev_rate() {
  // Only a JSON number is taken; zero, a negative or a non-finite value falls back to DEV_RATE, as
  // does a missing key or a configuration that is not an object.
  const Json& config = get_project_state().project_config;
  if (config.is_object()) {
    auto it = config.find("dev_rate");
    if (it != config.end()) {
      if (it->is_number()) {
        const double rate = it->get<double>();
        if (std::isfinite(rate) && rate > 0) return rate;
      }
    }
  }
  return DEV_RATE;
}

namespace {

// A value as a prompt shows it: a text as it is, anything else in its JSON form.
std::string _prompt_text(const Json& value) {
  // Non-strings appear in their JSON form, e.g. 3 gives "3" and null gives "null".
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

std::string collate_deltas(const Json& deltas) {
  std::string out;
  if (!deltas.is_array()) return out;
  for (const Json& d : deltas) {
    if (!d.is_object()) continue;
    if (!out.empty()) out += "\n";
    // value() supplies the default for a missing key. Example:
    // {"filepath":"a.c","deleted":true,"explanation":"gone"} gives "- a.c (deleted): gone".
    out += "- " + _prompt_text(d.value("filepath", Json("")));
    if (is_truthy(d.value("deleted", Json(false)))) out += " (deleted)";
    out += ": " + _prompt_text(d.value("explanation", Json("")));
  }
  return out;
}

std::string print_clarification(const Json& clarification) {
  std::string out;
  if (clarification.is_null()) return out;
  std::size_t n = 0;
  for (const Json& entry : clarification) {
    ++n;
    if (n > 1) out += "\n\n";
    out += "Q" + std::to_string(n) + ": " + _prompt_text(entry.at("question")) + "\nA" +
           std::to_string(n) + ": " + _prompt_text(entry.at("answer"));
  }
  return out;
}

std::optional<std::string> get_agents_file_contents(const std::filesystem::path& project_root) {
  namespace fs = std::filesystem;
  auto log = get_logger("zelpar.utils");
  fs::path location;
  try {
    // The containment check comes first, so a link from AGENTS.md to outside the root is refused
    // before any open.
    location = resolve_abs_path(project_root, "AGENTS.md");
  } catch (const ZelparError&) {
    // Its text goes to the relay: a link out of the project must not send some other file.
    log->warn("AGENTS.md leads outside the project folder; not read.");
    return std::nullopt;
  }
  // O_NONBLOCK: a FIFO named AGENTS.md must not hold the loop; it is refused below.
  const int fd = ::open(location.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A missing file, or a non-folder on the way, counts as no AGENTS.md, not as an error.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw ZelparError("Cannot read AGENTS.md: " + std::string(std::strerror(errno)));
  }
  // Closes the descriptor on every exit, throws included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // fstat inspects the file actually opened, so the type checks cannot be misled by the name
  // changing after open.
  if (::fstat(fd, &st) != 0) {
    throw ZelparError("Cannot read AGENTS.md: " + std::string(std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  if (!S_ISREG(st.st_mode)) {
    log->warn("AGENTS.md is not a regular file; not read.");
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  // Reads in chunks until end of file or the byte cap; a read interrupted by a signal is retried.
  while (text.size() < MAX_AGENTS_FILE_BYTES) {
    const std::size_t want = std::min(sizeof buf, MAX_AGENTS_FILE_BYTES - text.size());
    const ssize_t got = ::read(fd, buf, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw ZelparError("Cannot read AGENTS.md: " + std::string(std::strerror(errno)));
    }
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  // The warning appears only when the file's size says more remains than was read.
  if (text.size() >= MAX_AGENTS_FILE_BYTES && static_cast<std::size_t>(st.st_size) > text.size()) {
    log->warn("AGENTS.md is larger than {} bytes; only its beginning is used.",
                 MAX_AGENTS_FILE_BYTES);
  }
  return platform::unicode::replace_invalid(text);
}

}  // namespace zelpar
