#include "zelpar/config/rastibel.hpp"

#include "platform/json/json.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/codebase.hpp"
#include "zelpar/config/pivalder.hpp"
#include "zelpar/env.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

namespace zelpar::config {

namespace fs = std::filesystem;

namespace {

// The configuration files log through the root logger.
spdlog::logger& _log() { return *spdlog::default_logger(); }

[[noreturn]] void _throw_errno(int err) { throw std::system_error(err, std::generic_category()); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole content of a regular file. Folders and other non-regular files (a FIFO would
// block the loop) are refused. Throws std::system_error.
std::string _read_file(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) _throw_errno(errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) _throw_errno(errno);
  if (S_ISDIR(st.st_mode)) _throw_errno(EISDIR);
  if (!S_ISREG(st.st_mode))
    throw std::system_error(EINVAL, std::generic_category(), "not a regular file");
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      _throw_errno(errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > MAX_CONFIG_FILE_BYTES)
      throw std::system_error(EFBIG, std::generic_category(), "the file is too large");
  }
  return text;
}

void _require_utf8(std::string_view text) {
  if (const auto bad = platform::unicode::find_invalid_utf8(text); bad != platform::unicode::npos)
    throw std::runtime_error("the file is not valid UTF-8 (byte offset " + std::to_string(bad) +
                             ")");
}

// One ignore-file line as a pattern, or nullopt when the line yields none.
std::optional<std::string> _ignore_pattern(std::string_view line) {
  std::string_view s = platform::unicode::strip(line);
  if (s.empty() || s.front() == '#') return std::nullopt;
  if (const auto hash = s.find('#'); hash != std::string_view::npos) {
    s = platform::unicode::strip(s.substr(0, hash));  // no escape: "\#" cuts too
    if (s.empty()) return std::nullopt;
  }
  return std::string(s);
}

// Lines end at "\n", "\r\n" or a lone "\r".
template <class F>
void _for_each_line(std::string_view text, F&& fn) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      fn(text.substr(start));
      return;
    }
    fn(text.substr(start, end - start));
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
}

// ---- the user settings file -------------------------------------------------------------

fs::path _home() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return pw->pw_dir;
  throw std::system_error(ENOENT, std::generic_category(), "cannot find the home folder");
}

fs::path _user_settings_path() { return _home() / USER_SETTINGS_FILE; }

// Settings files that failed to load in this run: they hold what the user (or a saved sign-in)
// put there, so nothing of ours replaces them until the next start.
struct UnreadableSettings {
  std::mutex mutex;
  std::set<std::string> paths;
};
UnreadableSettings& _unreadable() {
  static UnreadableSettings s;
  return s;
}
// True the first time: the failure is reported once per run.
bool _mark_unreadable(const fs::path& path) {
  auto& u = _unreadable();
  std::lock_guard lock(u.mutex);
  return u.paths.insert(path.string()).second;
}
bool _is_unreadable(const fs::path& path) {
  auto& u = _unreadable();
  std::lock_guard lock(u.mutex);
  return u.paths.count(path.string()) > 0;
}

// ---- the shape of the project configuration -----------------------------------------------

// What a value of the wrong type is, for the warning.
std::string _kind(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_object()) return "a map";
  if (value.is_array()) return "a list";
  if (value.is_string()) return "a text";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return "a number";
}

bool _is_list_of_texts(const Json& value) {
  return value.is_array() &&
         std::all_of(value.begin(), value.end(), [](const Json& entry) { return entry.is_string(); });
}

// What a setting must be, judged by its default: a map, a text, true or false, a list of texts
// ("ignore_files") or, for the unset "dev_rate", a number. Null reads as unset except in
// "ignore_files", where it would silently switch every ignore file off.
std::optional<std::string> _wrong_type(const Json& value, const Json& default_value) {
  if (default_value.is_array()) {
    if (_is_list_of_texts(value)) return std::nullopt;
    if (value.is_array()) {
      const auto odd = std::find_if(value.begin(), value.end(), [](const Json& e) { return !e.is_string(); });
      return "is a list holding " + _kind(*odd) + ", not a list of texts";
    }
    return "is " + _kind(value) + ", not a list of texts";
  }
  if (value.is_null()) return std::nullopt;
  if (default_value.is_object()) {
    if (!value.is_object()) return "is " + _kind(value) + ", not a map";
  } else if (default_value.is_string()) {
    if (!value.is_string()) return "is " + _kind(value) + ", not a text";
  } else if (default_value.is_boolean()) {
    if (!value.is_boolean()) return "is " + _kind(value) + ", not true or false";
  } else if (default_value.is_null()) {
    if (!value.is_number()) return "is " + _kind(value) + ", not a number";
  }
  return std::nullopt;
}

// Puts the default in place of every setting of `config` (and of every member of a block such
// as "testing") whose value is of the wrong type, and describes each one replaced: a reader
// that took such a value by its truth would, say, commit on "auto_commit": "false".
std::vector<std::string> _keep_defaults_of_the_wrong_type(Json& config) {
  std::vector<std::string> problems;
  for (const auto& [key, default_value] : DEFAULT_PROJECT_CONFIG.items()) {
    auto value = config.find(key);
    if (value == config.end()) continue;
    if (auto problem = _wrong_type(*value, default_value)) {
      problems.push_back("\"" + key + "\" " + *problem);
      *value = default_value;
      continue;
    }
    if (!default_value.is_object() || !value->is_object()) continue;
    for (const auto& [member, default_member] : default_value.items()) {
      auto v = value->find(member);
      if (v == value->end()) continue;
      if (auto problem = _wrong_type(*v, default_member)) {
        problems.push_back("\"" + key + "\" \"" + member + "\" " + *problem);
        *v = default_member;
      }
    }
  }
  return problems;
}

// A digest of each ".zelparrc" as last loaded (none while it is missing): the line on its
// settings of the wrong type is shown once for each content, not again on every settings
// command that loads the same file. True when the content differs from the last load's.
bool _changed_since_last_load(const std::string& where, const std::optional<std::string>& text) {
  static std::mutex mutex;
  static std::map<std::string, std::size_t> last;
  std::lock_guard lock(mutex);
  if (!text) {
    last.erase(where);
    return true;
  }
  const std::size_t digest = std::hash<std::string>{}(*text);
  const auto [it, fresh] = last.try_emplace(where, digest);
  if (fresh) return true;
  return std::exchange(it->second, digest) != digest;
}

bool _is_within(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

}  // namespace

// ---- project configuration ----------------------------------------------------------------

Json& load_project_config() {
  ProjectState& project = get_project_state();
  const fs::path path = project.project_root / PROJECT_RC_FILE;
  const std::string where = path.string();
  Json config = DEFAULT_PROJECT_CONFIG;
  bool unreadable = false;

  std::error_code ec;
  std::optional<std::string> loaded;
  if (fs::exists(path, ec) && !ec) {
    try {
      const std::string text = _read_file(path);
      loaded = text;
      _require_utf8(text);
      if (!platform::unicode::strip(text).empty()) {
        Json parsed;
        bool usable = true;
        try {
          parsed = platform::json::parse_strict(text);
        } catch (const platform::json::ParseError& e) {
          log_exception(_log(), "Error parsing project config file " + where + ": " + e.what());
          cout("Error parsing `" + where + "`, using default settings.", "red");
          usable = false;
          unreadable = true;
        }
        if (usable && !parsed.is_object()) {
          _log().error(
              "Project config file {} must contain a JSON object (dictionary), but found {}.",
              where, parsed.type_name());
          cout("`" + where + "` is malformed, using default settings.", "red");
          usable = false;
          unreadable = true;
        }
        if (usable) {
          config = apply_defaults(std::move(parsed), DEFAULT_PROJECT_CONFIG);
          // The rest of the file still holds.
          const std::vector<std::string> problems = _keep_defaults_of_the_wrong_type(config);
          if (!problems.empty()) {
            std::string list;
            for (const auto& problem : problems) list += (list.empty() ? "" : "; ") + problem;
            _log().error("Project config file {} has settings of the wrong type: {}.", where, list);
            if (_changed_since_last_load(where, text))
              cout("`" + where + "` has settings of the wrong type, using their defaults: " + list + ".",
                   "red");
          }
        }
      }
    } catch (const std::exception& e) {
      log_exception(_log(), "Error reading project config file " + where + ": " + e.what());
      cout("Error reading `" + where + "`, using default settings.", "red");
      config = DEFAULT_PROJECT_CONFIG;
      unreadable = true;
    }
  }

  _changed_since_last_load(where, loaded);
  project.project_config = std::move(config);
  publish_ignore_files(project.project_config);
  project.project_config_unreadable = unreadable;
  try {
    const Json& cfg = project.project_config;
    const auto it = cfg.find("ignore_files");
    project.ignore = load_ignore_files(it != cfg.end() ? *it : Json::array(), project.project_root);
  } catch (const std::exception& e) {
    _log().warn("Error loading ignore files via load_ignore_files: {}", e.what());
    project.ignore.clear();
  }
  return project.project_config;
}

bool save_project_config(const Json& config) {
  ProjectState& project = get_project_state();
  const fs::path path = project.project_root / PROJECT_RC_FILE;
  if (project.project_config_unreadable) {
    // Saving the defaults plus a change over it would lose every setting the file holds.
    _log().warn("Not saving {}: it could not be read at the last load.", path.string());
    cout(PROJECT_CONFIG_UNREADABLE_MESSAGE, "red");
    return false;
  }
  try {
    const auto target = project_write_target(project.project_root, path);
    if (!target)
      throw std::runtime_error(
          "it is a symbolic link to a file outside the project root, which is never written");
    platform::json::atomic_write(*target, platform::json::dump_file(config));
    if (&config != &project.project_config) project.project_config = config;
    publish_ignore_files(project.project_config);
    return true;
  } catch (const std::exception& e) {
    log_exception(_log(), "Error saving project config file " + path.string() + ": " + e.what());
    cout("\nFailed to save project configuration.", "yellow");
    return false;
  }
}

std::vector<fs::path> ignore_file_paths(const Json& ignore_files, const fs::path& project_root) {
  std::vector<fs::path> paths;
  if (ignore_files.is_null() || (ignore_files.is_array() && ignore_files.empty())) return paths;
  // Anything but a list of names would switch every ignore file off, and with them the
  // patterns that keep secrets from the models.
  const Json& names = _is_list_of_texts(ignore_files) ? ignore_files : DEFAULT_PROJECT_CONFIG["ignore_files"];
  for (const Json& entry : names) {
    const std::string& name = entry.get_ref<const std::string&>();
    if (name.empty()) continue;
    const fs::path given(name);
    const fs::path lexical = (given.is_relative() ? project_root / given : given).lexically_normal();
    struct stat st {};
    if (::stat(lexical.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;  // missing: nothing to read
    }
    fs::path location;
    try {
      location = resolve_abs_path(project_root, given);
    } catch (const std::exception&) {
      _log().warn("Skipping ignore file {}: it lies outside the project folder",
                  escape_control_characters(name));
      continue;
    }
    if (::stat(location.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      paths.push_back(location);  // the reader reports why it cannot be read
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      _log().warn("Skipping ignore file {}: it is not a regular file", escape_control_characters(name));
      continue;
    }
    paths.push_back(location);
  }
  return paths;
}

std::string read_ignore_file(const fs::path& path) { return _read_file(path); }

std::vector<std::string> load_ignore_files(const Json& ignore_files,
                                           const std::optional<fs::path>& project_root) {
  std::vector<std::string> patterns;
  const fs::path base = project_root ? *project_root : fs::current_path();
  std::unordered_set<std::string> seen;
  for (const fs::path& path : ignore_file_paths(ignore_files, base)) {
    std::string text;
    try {
      text = _read_file(path);
    } catch (const std::exception&) {
      continue;  // unreadable: skipped without a word
    }
    std::string_view usable = text;
    if (const auto bad = platform::unicode::find_invalid_utf8(usable);
        bad != platform::unicode::npos) {
      // Reading stops at the line that cannot be decoded; the lines before it count.
      const auto last_break = usable.substr(0, bad).find_last_of("\r\n");
      usable = last_break == std::string_view::npos ? std::string_view{}
                                                    : usable.substr(0, last_break + 1);
    }
    _for_each_line(usable, [&](std::string_view line) {
      if (auto pattern = _ignore_pattern(line); pattern && seen.insert(*pattern).second)
        patterns.push_back(std::move(*pattern));
    });
  }
  return patterns;
}

std::optional<fs::path> project_write_target(const fs::path& project_root, const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  fs::path p = path;
  for (int hops = 0; fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
    if (hops == 40)
      throw std::system_error(ELOOP, std::generic_category(), "cannot resolve " + path.string());
    const fs::path next = fs::read_symlink(p);
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  const fs::path target = fs::weakly_canonical(p);
  if (!_is_within(fs::weakly_canonical(project_root), target)) return std::nullopt;
  return target;
}

void create_file_exclusively(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) _throw_errno(errno);
  struct stat created {};
  const bool known = ::fstat(fd, &created) == 0;
  try {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        _throw_errno(errno);
      }
      if (n == 0) _throw_errno(EIO);
      done += static_cast<std::size_t>(n);
    }
    const int closing = std::exchange(fd, -1);
    if (::close(closing) != 0) _throw_errno(errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    // Take back only the file this call made, never one put there meanwhile.
    struct stat now {};
    if (known && ::lstat(path.c_str(), &now) == 0 && now.st_dev == created.st_dev &&
        now.st_ino == created.st_ino)
      ::unlink(path.c_str());
    throw;
  }
}

void write_first_run_file(const fs::path& path, std::string_view bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return;
  try {
    create_file_exclusively(path, bytes);
    cout("\nCreated " + path.string(), "green");
  } catch (const std::exception& e) {
    _log().warn("Failed to create {}: {}", path.string(), e.what());
  }
}

// ---- user settings ------------------------------------------------------------------------

Json load_user_settings() {
  fs::path path;
  try {
    path = _user_settings_path();
  } catch (const std::exception& e) {
    log_exception(_log(), std::string("Unable to locate the user settings file: ") + e.what());
    return nullptr;
  }

  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return nullptr;

  std::string text;
  try {
    text = _read_file(path);
    _require_utf8(text);
  } catch (const std::exception& e) {
    if (_mark_unreadable(path)) {
      log_exception(_log(), "Unable to read user settings file " + path.string() + ": " + e.what());
      cout(std::string("\nError loading ") + USER_SETTINGS_FILE + ": Unable to read the file.",
           "red");
    }
    return nullptr;
  }

  const std::string_view stripped = platform::unicode::strip(text);
  if (stripped.empty()) return nullptr;
  try {
    return platform::json::parse_strict(stripped);
  } catch (const platform::json::ParseError&) {
    if (_mark_unreadable(path))
      cout(std::string("\nError loading ") + USER_SETTINGS_FILE + ": Invalid JSON format.", "red");
    return nullptr;
  }
}

Json ensure_default_user_settings(const Json& user_settings) {
  return apply_defaults(user_settings.is_object() ? user_settings : Json::object(),
                        DEFAULT_USER_SETTINGS);
}

bool save_user_settings(const Json& user_settings) {
  try {
    const fs::path path = _user_settings_path();
    if (_is_unreadable(path)) {
      _log().warn(
          "Not saving user settings: {} could not be loaded in this run and is left as it is.",
          path.string());
      return false;
    }
    const std::string bytes = platform::json::dump_file(user_settings);
    // chmod follows a link, as the write below does: the file that ends up holding the token
    // is owner-only before the new content reaches it (the write keeps an existing mode).
    if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT)
      throw std::system_error(errno, std::generic_category(),
                              "cannot make " + path.string() + " owner-only");
    platform::json::atomic_write(path, bytes, fs::perms::owner_read | fs::perms::owner_write);
    return true;
  } catch (const std::exception& e) {
    log_exception(_log(), std::string("Unable to save user settings:\n") + e.what());
  }
  return false;
}

}  // namespace zelpar::config
