/*
 * Initialises a project for the agent, and any failure other than cancellation is caught and
 * tracked by morvask. initialise checks sign-in, balance and write permissions, runs the
 * configuration steps and adds ".zelpar/" to ".gitignore". It then stores the reviewed file list
 * and indexes it unless the no_index option is set. The review in prompt_file_analysis loops: it
 * reloads the configuration, walks the tree on a worker thread, prints counts, large and
 * unreadable files, and waits for Y or N. An N answer reads typed patterns, appends the new
 * compilable ones to the project ignore file and registers that file in ignore_files, then the
 * loop walks again. morvask gives the prompt back before rethrowing any cancellation.
 */
#include "zelpar/morvask.hpp"

#include "platform/ignore/ignore.hpp"
#include "platform/mime/mime.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/analytics.hpp"
#include "zelpar/balance.hpp"
#include "zelpar/codebase.hpp"
#include "zelpar/config/garvolin.hpp"
#include "zelpar/config/hesqualm.hpp"
#include "zelpar/config/rastibel.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/env.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/lindarosk.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/plonvia.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>

namespace zelpar {

namespace fs = std::filesystem;
namespace rt = platform::runtime;

namespace {

// Matched as a substring anywhere in .gitignore, so any line containing ".zelpar/" counts as
// already present.
constexpr char GITIGNORE_ENTRY[] = ".zelpar/";
constexpr char HELP_TEXT[] =
    "Enter ignore patterns, separated by commas, e.g. '*.md, *.json' (Ctrl+S/Ctrl+Enter to submit)";

spdlog::logger& root_log() { return *spdlog::default_logger_raw(); }

// Throws ZelparError when the state holds no terminal application, so each helper below that needs
// the screen fails with an exception.
Quimbrel& app() {
  Quimbrel* tui = get_state().tui;
  if (!tui) throw ZelparError("the terminal application is not running");
  return *tui;
}

void disable_input(const std::string& message) { app().disable_input(message); }

// Uses access with W_OK, which checks the real user's permissions and follows links; a missing
// path counts as not writable.
bool writable(const fs::path& path) { return ::access(path.c_str(), W_OK) == 0; }

// The error_code overload turns a failed status query into false instead of an exception.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Appends `text` to `target`, never through a link at its last component.
void append_no_follow(const fs::path& target, std::string_view text) {
  // O_NOFOLLOW makes open fail when the last component is a symbolic link, O_APPEND puts every
  // write at the current end, and O_NONBLOCK keeps open from blocking on a FIFO.
  const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + target.string());
  std::size_t done = 0;
  // Loops because write may store fewer bytes than asked. EINTR retries the same slice; any other
  // error closes the descriptor and throws with the errno saved before close could change it.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "cannot write " + target.string());
    }
    done += static_cast<std::size_t>(n);
  }
  // A close failure is reported too, since it can carry a deferred write error.
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + target.string());
}

void warn_not_writable(const fs::path& path) {
  cout("\nWarning: " + path.string() + " is not writable. Skipping update.", "yellow");
}

}  // namespace

// Returns silently when the project has no .gitignore, which is never created here. A missing
// write target, or one that access says is not writable, only prints the warning.
void _add_data_folder_to_gitignore(const fs::path& root) {
  const fs::path gitignore = root / ".gitignore";
  if (!path_exists(gitignore)) return;
  const std::optional<fs::path> target = config::project_write_target(root, gitignore);
  if (!target || !writable(*target)) {
    warn_not_writable(gitignore);
    return;
  }
  const std::string text = normalise_newlines(config::read_ignore_file(*target));
  if (text.find(GITIGNORE_ENTRY) != std::string::npos) return;
  std::string addition;
  // A file ending in "node_modules" gets "\n.zelpar/\n", so the entry starts its own line. An
  // empty file, or one ending in a newline, gets ".zelpar/\n".
  if (!text.empty() && text.back() != '\n') addition += '\n';
  addition += std::string(GITIGNORE_ENTRY) + "\n";
  append_no_follow(*target, addition);
  cout(std::string("\nAdded ") + GITIGNORE_ENTRY + " to .gitignore");
}

namespace {

// The typed patterns that compile; each one that does not is named in red.
std::vector<std::string> compilable(const std::vector<std::string>& patterns) {
  // Each pattern is compiled alone, so a bad one rejects only itself; the typed order is kept.
  std::vector<std::string> out;
  for (const auto& p : patterns) {
    try {
      platform::ignore::PatternSet::compile({p});
      out.push_back(p);
    } catch (const platform::ignore::PatternError&) {
      cout("\nIgnore pattern not added, it cannot be read as a pattern: " + escape_control_characters(p), "red");
    }
  }
  return out;
}

// Appends the new patterns to ".zelparignore"; a file without a final line break gets one first.
void append_patterns(const fs::path& root, const std::vector<std::string>& new_patterns) {
  // Here only a missing target prints the warning. An unwritable file makes append_no_follow
  // throw, and the catch below reports it.
  const fs::path path = root / PROJECT_IGNORE_FILE;
  const std::optional<fs::path> target = config::project_write_target(root, path);
  if (!target) {
    warn_not_writable(path);
    return;
  }
  try {
    const std::string existing = config::read_ignore_file(*target);
    std::string text;
    // Both '\n' and '\r' count as a line end here, so a file ending in a bare '\r' gets no extra
    // break.
    if (!existing.empty() && existing.back() != '\n' && existing.back() != '\r') text += '\n';
    for (const auto& p : new_patterns) text += p + "\n";
    append_no_follow(*target, text);
  } catch (const std::exception& e) {
    log_exception(root_log(), "Failed to append ignore patterns to " + path.string() + ": " + e.what());
    cout(std::string("\nFailed to add ignore patterns to ") + PROJECT_IGNORE_FILE + ".", "yellow");
    return;
  }
  std::string joined;
  // Example: {"*.md", "*.json"} is shown as "*.md, *.json".
  for (std::size_t i = 0; i < new_patterns.size(); ++i) joined += (i ? ", " : "") + new_patterns[i];
  cout(std::string("\nAdded ignore patterns to ") + PROJECT_IGNORE_FILE + ": " + escape_control_characters(joined),
       "green");
}

// Returns a copy of the configured ignore_files array. It returns an empty array when the
// configuration is not an object, or the entry is missing or not an array.
Json ignore_files_entry(const Json& config) {
  if (config.is_object() && config.contains("ignore_files") && config["ignore_files"].is_array())
    return config["ignore_files"];
  return Json::array();
}

// Steps 1 to 12 of the pattern update, after the text has been typed.
void update_ignore_list(ProjectState& project, std::string_view raw) {
  const std::vector<std::string> patterns = _split_typed_patterns(raw);
  if (patterns.empty()) {
    cout("\nNo patterns entered. No changes made.", "yellow");
  } else {
    const fs::path root = get_project_state().project_root;
    std::error_code ec;
    // symlink_status makes a dangling link count as present; config::hesqualm runs only when
    // nothing is at that path.
    if (!fs::exists(fs::symlink_status(root / PROJECT_IGNORE_FILE, ec))) config::hesqualm();
    // Typed patterns are compared with those already in the project ignore file, so a re-typed
    // pattern is not appended again. If loading fails, the set is emptied and every typed pattern
    // counts as new.
    std::set<std::string> existing;
    try {
      for (auto& p : config::load_ignore_files(Json::array({PROJECT_IGNORE_FILE}), root)) existing.insert(p);
    } catch (const std::exception& e) {
      root_log().warn("Could not load existing ignore patterns: {}", e.what());
      existing.clear();
    }
    std::vector<std::string> fresh;
    // Repeats within the typed text are not merged: "*.md, *.md" gives two fresh entries.
    for (const auto& p : patterns)
      if (!existing.count(p)) fresh.push_back(p);
    if (fresh.empty()) {
      cout(std::string("\nNo new ignore patterns were added to ") + PROJECT_IGNORE_FILE + ".", "yellow");
    } else if (auto usable = compilable(fresh); !usable.empty()) {
      append_patterns(root, usable);
    }
  }
  // Runs whether or not patterns were entered. The configuration is changed and saved only when
  // the project ignore file is missing from ignore_files.
  Json list = ignore_files_entry(project.project_config);
  if (std::find(list.begin(), list.end(), Json(PROJECT_IGNORE_FILE)) == list.end()) {
    list.push_back(PROJECT_IGNORE_FILE);
    // A configuration that is not an object is replaced by an empty object before the key is set.
    if (!project.project_config.is_object()) project.project_config = Json::object();
    project.project_config["ignore_files"] = list;
    if (config::save_project_config(project.project_config))
      cout(std::string("\nAdded ") + PROJECT_IGNORE_FILE + " to ignore_files in config.", "green");
    else
      cout("\nFailed to save project configuration.", "red");
  }
  // The caller loops and walks the tree again, hence the "Recounting" message.
  disable_input("Recounting");
}

}  // namespace

// ---- file counts -----------------------------------------------------------------------

std::string _extension_key(std::string_view path) {
  // Drops trailing slashes and keeps only the last path component; a name ending in a dot has no
  // extension. Leading dots are skipped so a hidden file's dot starts no extension, and the key
  // runs from the first remaining dot. For example, "src/a.tar.gz" gives "*.tar.gz", ".env.local"
  // gives "*.local", and "x." gives "(no ext.)".
  std::string_view name = path;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.empty() || name.back() == '.') return "(no ext.)";
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  const auto first = name.find('.');
  if (first == std::string_view::npos) return "(no ext.)";
  return "*" + std::string(name.substr(first));
}

void print_file_counts(const std::vector<std::string>& all_files) {
  if (all_files.empty()) return;
  // A vector with linear search keeps keys in first-seen order. The stable sort by descending
  // count keeps that order among ties.
  std::vector<std::pair<std::string, std::size_t>> pairs;
  for (const auto& path : all_files) {
    // File names come from the project: their control characters never reach the screen.
    std::string key = escape_control_characters(_extension_key(path));
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
    if (it == pairs.end()) pairs.emplace_back(std::move(key), 1);
    else ++it->second;
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // Width is counted in code points, not bytes, so a key with multibyte characters pads like an
  // ASCII key of the same length.
  auto width_of = [](std::string_view s) {
    std::size_t n = 0, pos = 0;
    while (pos < s.size()) {
      platform::unicode::next_code_point(s, pos);
      ++n;
    }
    return n;
  };
  std::size_t width = 0;
  for (const auto& [key, count] : pairs) width = std::max(width, width_of(key));
  // A cell is the key padded to the widest key, one space, then the count right-aligned in five
  // columns. Counts of six or more digits get no padding. With width 6, "*.md" and 42 give "*.md",
  // six spaces, "42".
  auto cell = [&](const std::string& key, std::size_t count) {
    std::string number = std::to_string(count);
    return key + std::string(width - width_of(key), ' ') + " " +
           std::string(number.size() < 5 ? 5 - number.size() : 0, ' ') + number;
  };
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    // Pairs go two to a row in sorted order. An odd last row is padded on the right with width + 6
    // spaces, the width of a cell whose count fits five columns.
    std::string right = i + 1 < pairs.size() ? cell(pairs[i + 1].first, pairs[i + 1].second) : std::string(width + 6, ' ');
    rows.push_back("  " + cell(pairs[i].first, pairs[i].second) + std::string(8, ' ') + right);
  }
  std::string table;
  for (std::size_t i = 0; i < rows.size(); ++i) table += (i ? "\n" : "") + rows[i];
  cout("\n" + std::to_string(all_files.size()) + " files found in `" + get_project_state().project_root.string() + "`",
       "green");
  cout("\nFile counts by extension:\n", "bold");
  cout(table, "default");
  cout("\nIf there are file extensions listed above that can be safely ignored, press 'N' to specify them, "
       "otherwise hit 'Y' to proceed.",
       "yellow");
}

// Skips entries whose status cannot be read or that are not regular files; stat follows links, so
// a link is measured by its target. Only sizes strictly above MAX_SUMMARISED_FILE_BYTES go on to
// the content-type check.
std::vector<LargeFile> _large_text_files(const fs::path& root, const std::vector<std::string>& files) {
  std::vector<LargeFile> large;
  for (const std::string& rel : files) {
    const fs::path abs = root / rel;
    struct stat st {};
    if (::stat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<std::int64_t>(st.st_size) <= MAX_SUMMARISED_FILE_BYTES) continue;
    // As the summaries judge it: a large picture or archive would get none anyway.
    if (!is_text_mime(platform::mime::type_of_file(abs))) continue;
    large.push_back({rel, static_cast<std::uintmax_t>(st.st_size)});
  }
  // Largest first; files of equal size keep their walk order.
  std::stable_sort(large.begin(), large.end(), [](const LargeFile& a, const LargeFile& b) { return a.size > b.size; });
  return large;
}

std::string _size_text(std::uintmax_t bytes) {
  // Below 1024 MiB the size prints in MiB, otherwise in GiB, each with one decimal. 2,097,152
  // bytes gives "2.0 MiB"; 1,073,741,824 bytes is 1024 MiB and gives "1.0 GiB".
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  char buf[32];
  if (mib < 1024.0) std::snprintf(buf, sizeof buf, "%.1f MiB", mib);
  else std::snprintf(buf, sizeof buf, "%.1f GiB", mib / 1024.0);
  return buf;
}

namespace {

// A yellow heading and the first MAX_LARGE_FILES_SHOWN of `lines` under it; nothing for none.
void _print_review_list(const char* heading, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::string list;
  // With 25 lines, the first 20 are listed indented by two spaces, followed by "… and 5 more".
  const std::size_t shown = std::min(lines.size(), MAX_LARGE_FILES_SHOWN);
  for (std::size_t i = 0; i < shown; ++i) list += (i ? "\n  " : "  ") + lines[i];
  if (lines.size() > shown) list += "\n  … and " + std::to_string(lines.size() - shown) + " more";
  cout(heading, "yellow");
  cout(list, "default");
}

}  // namespace

void print_large_files(const std::vector<LargeFile>& large) {
  std::vector<std::string> lines;
  for (const LargeFile& file : large)
    lines.push_back(escape_control_characters(file.path) + " (" + _size_text(file.size) + ")");
  _print_review_list("\nNot indexed: larger than 1 MiB", lines);
}

// faccessat with AT_EACCESS checks the effective user's read permission. Only EACCES lists a file,
// so a missing file or another error leaves it out.
std::vector<std::string> _unreadable_files(const fs::path& root, const std::vector<std::string>& files) {
  std::vector<std::string> unreadable;
  for (const std::string& rel : files)
    if (::faccessat(AT_FDCWD, (root / rel).c_str(), R_OK, AT_EACCESS) != 0 && errno == EACCES)
      unreadable.push_back(rel);
  return unreadable;
}

void print_unreadable_files(const std::vector<std::string>& paths) {
  std::vector<std::string> lines;
  for (const std::string& path : paths) lines.push_back(escape_control_characters(path));
  _print_review_list("\nNot read: permission denied", lines);
}

// ---- permissions -----------------------------------------------------------------------

bool _check_permissions() {
  // Collects every problem before reporting, so one run lists them all. The root must always be
  // writable; the data folder, rc file, ignore file and database are checked only when they exist.
  const fs::path root = get_project_state().project_root;
  const fs::path data = root / ZELPAR_DIR;
  std::vector<std::string> problems;
  if (!writable(root)) problems.push_back("Project root directory is not writable: " + root.string());
  if (path_exists(data) && !writable(data))
    problems.push_back(std::string("The ") + ZELPAR_DIR + " directory is not writable: " + data.string());
  for (const char* name : {PROJECT_RC_FILE, PROJECT_IGNORE_FILE}) {
    const fs::path file = root / name;
    if (path_exists(file) && !writable(file))
      problems.push_back(std::string("The ") + name + " file is not writable: " + file.string());
  }
  const fs::path db = root / SUMMARIES_DB;
  if (path_exists(db) && !writable(db)) problems.push_back("The database file is not writable: " + db.string());
  if (problems.empty()) return true;
  cout("\nPermission errors detected:", "red");
  for (const auto& p : problems) cout("  - " + p, "red");
  return false;
}

// ---- the review ------------------------------------------------------------------------

std::vector<std::string> _split_typed_patterns(std::string_view raw) {
  // Commas become line breaks so both act as separators, and each piece is stripped with blanks
  // dropped. " *.md,, *.json\nbuild/ " gives "*.md", "*.json", "build/".
  std::string text(raw);
  std::replace(text.begin(), text.end(), ',', '\n');
  std::vector<std::string> out;
  for (std::string_view piece : platform::unicode::splitlines(text)) {
    std::string_view trimmed = platform::unicode::strip(piece);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

Async<std::optional<std::vector<std::string>>> prompt_file_analysis() {
  ProjectState& project = get_project_state();
  cout("\nZelpar will now analyse your codebase, this one-off process will boost speed and reduce costs going "
       "forwards.",
       "blue");
  const Json& issue = get_workflow_state().issue;
  // In full-auto mode the walk skips the large and unreadable checks and the list is accepted
  // without a prompt.
  const bool full_auto = issue.is_object() && issue.contains("full_auto") && is_truthy(issue["full_auto"]);
  for (;;) {
    // Reloaded on every pass, so an ignore_files entry added after an N answer applies to the next
    // walk.
    project.project_config = config::load_project_config();
    // The walk may take a while on a large tree: off the loop, so the screen stays live.
    struct Found {
      std::vector<std::string> files;
      std::vector<LargeFile> large;
      std::vector<std::string> unreadable;
    };
    // The lambda captures copies of the root, the ignore list and the flag, so the worker thread
    // reads no project state.
    auto walk = [root = project.project_root, names = ignore_files_entry(project.project_config), full_auto] {
      Found found;
      // Folders the walk cannot read go into found.unreadable first; unreadable files are appended
      // after them.
      found.files = gen_project_files_list(root, names, {.unreadable_folders = &found.unreadable});
      if (full_auto) return found;
      found.large = _large_text_files(root, found.files);
      for (std::string& file : _unreadable_files(root, found.files)) found.unreadable.push_back(std::move(file));
      return found;
    };
    auto [project_files, large_files, unreadable] = co_await rt::to_thread(walk);
    if (full_auto) {
      root_log().info("full-auto mode detected; initialising without user input.");
      cout("\nProceeding with initialisation", "green");
      disable_input("Analysing codebase");
      co_return project_files;
    }
    // An empty walk returns an empty list, not none, so the caller stores an empty file list.
    if (project_files.empty()) {
      cout("\nNo files found in the project (empty or all files ignored).", "yellow");
      co_return std::vector<std::string>{};
    }
    print_file_counts(project_files);
    print_large_files(large_files);
    print_unreadable_files(unreadable);
    cout("\nDo you want to proceed?", "bold");
    cout("  (Y) Proceed", "green");
    cout("  (N) Update ignore list", "red");
    cout("\nCtrl+R to reset (stop initialisation)");
    std::vector<std::string> keys{"y", "n"};
    const std::string choice = co_await app().get_choice(std::move(keys));
    if (choice == "y") {
      disable_input("Analysing codebase");
      co_return project_files;
    }
    // Any other key prints the invalid-input line and loops, repeating the walk and the whole
    // report.
    if (choice != "n") {
      cout("\nInvalid input. Please enter 'Y' or 'N'.", "red");
      continue;
    }
    std::optional<std::string> typed;
    // Cancellation while waiting for text returns none. Any other exception here, including one
    // from update_ignore_list, is logged and shown, input is disabled, and the loop walks again.
    try {
      cout(std::string("\n") + HELP_TEXT);
      get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
      app().enable_input(HELP_TEXT);
      try {
        typed = co_await app().wait_for_input();
      } catch (const Cancelled&) {
        co_return std::nullopt;
      }
      update_ignore_list(project, *typed);
    } catch (const std::exception& e) {
      log_exception(root_log(), std::string("Error updating ignore list: ") + e.what());
      cout("\nFailed to update ignore patterns. Please try again.", "red");
      disable_input("Recounting");
    }
  }
}

// ---- initialisation --------------------------------------------------------------------

namespace {

// Steps 2 to 12; returns normally on every outcome that is no failure.
Async<void> initialise(ProjectState& project) {
  // Checks run in order, and each failure returns after a red line: a non-empty user id and id
  // token, then balance, then permissions. Only after all three are configuration and .gitignore
  // touched.
  disable_input("Initialising codebase");
  AuthState& auth = get_state().auth;
  if (!auth.user_id || auth.user_id->empty() || !auth.firebase_id_token || auth.firebase_id_token->empty()) {
    cout("\nYou must be logged in to execute /init command.", "red");
    co_return;
  }
  if (!co_await ensure_balance()) {
    cout("\nInsufficient balance, unable to continue.", "red");
    track_low_balance(get_state().auth.user_id);
    co_return;
  }
  if (!_check_permissions()) co_return;
  config::garvolin();
  config::hesqualm();
  project.project_config = config::load_project_config();
  _add_data_folder_to_gitignore(project.project_root);

  std::optional<std::vector<std::string>> files = co_await prompt_file_analysis();
  if (!files) {
    // The previous list stays: the filters, the folder summaries and path completion need one.
    cout("\nInitialisation aborted by user.", "yellow");
    // Gives the prompt back before a possible rethrow; morvask calls receive_command again after
    // catching.
    receive_command();
    // The prompt's cancellation may have been the running task's own (Ctrl+R inside a goal,
    // or the initialisation task itself): that one must not be swallowed here.
    rt::Task self = rt::current_task();
    if (self.valid() && self.cancel_was_requested()) throw Cancelled{"initialisation cancelled"};
    co_return;
  }
  // Only an accepted list, an empty one included, replaces the stored project files.
  project.project_files.set(std::move(*files));

  disable_input("Analysing codebase");
  const Json& options = get_state().cli_options;
  // Indexing is skipped only for a truthy no_index entry in the CLI options object; otherwise
  // lindarosk's exceptions reach morvask.
  if (options.is_object() && options.contains("no_index") && is_truthy(options["no_index"])) {
    cout("\nSkipping codebase indexing due to --no-index flag.", "yellow");
  } else {
    co_await lindarosk();
  }
  cout("\nCodebase initialised successfully!", "green");
  track_init_success(get_state().auth.user_id);
}

}  // namespace

Async<void> morvask() {
  ProjectState& project = get_project_state();
  // The cancellation is held as an exception_ptr, so receive_command runs before it is rethrown.
  std::exception_ptr cancellation;
  try {
    co_await initialise(project);
  } catch (const Cancelled&) {
    cancellation = std::current_exception();
  } catch (const std::exception& e) {
    cout("\nError initialising codebase.", "red");
    log_exception(root_log(), std::string("Error during codebase initialisation: ") + e.what());
    track_init_failure(get_state().auth.user_id, e.what());
  }
  receive_command();
  if (cancellation) std::rethrow_exception(cancellation);
}

}  // namespace zelpar
