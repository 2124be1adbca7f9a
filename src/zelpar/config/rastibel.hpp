// The project configuration ".zelparrc", the project's ignore files and the user settings
// ".zelpar.json". Every call is synchronous, reads or writes whole files and keeps no cache.
// Files are written in the settings form (indent 2, member order kept, non-ASCII as \u
// escapes, no final line break) through a temporary file and rename().
//
// Project configuration:
//  - load_project_config() never fails: it lays ".zelparrc" over a copy of
//    DEFAULT_PROJECT_CONFIG (a missing, empty or unusable file gives the defaults; the last
//    two with a red line, and project_config_unreadable set), stores the result as
//    ProjectState::project_config and the ignore patterns as ProjectState::ignore, and returns
//    a reference to the stored map (changing it changes the session's configuration). Every
//    setting of DEFAULT_PROJECT_CONFIG, and every member of its blocks, whose value is not of
//    its default's type (a map, a text, true or false, a number for "dev_rate", a list of texts
//    for "ignore_files") is replaced by its default, all of them named in one red line; that
//    line is shown once for each content of the file, not again while the file stays as it
//    was. Null counts as unset, except in "ignore_files".
//  - save_project_config(config) writes `config` as given; true on success (then
//    project_config holds it), false after a yellow line. A ".zelparrc" that is a symbolic
//    link is written through to its target only when that lies inside the project root.
//    When the last load found ".zelparrc" unreadable (ProjectState::project_config_unreadable)
//    it is never written over: a red line, false.
//  - load_ignore_files(names, root): the distinct patterns of the named gitignore-style files
//    in file and line order; relative names are taken from `root` (default: the working
//    directory). Missing and unreadable files are skipped.
//
// User settings (in the home folder):
//  - load_user_settings(): the parsed file (any JSON value), or null when the file is missing
//    or blank. A file that exists but cannot be read or parsed is reported in red and yields
//    null; for the rest of the run that file is never written over, so a saved sign-in
//    survives.
//  - ensure_default_user_settings(value): `value` (an object, else {}) over a copy of
//    DEFAULT_USER_SETTINGS.
//  - save_user_settings(settings): writes the file, created 0600 and brought back to 0600 on
//    every save; a symbolic link is written through to its target. True when the file was
//    written; false after a failure (logged, never raised) and for a file that failed to load
//    in this run.
#pragma once

#include "zelpar/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelpar::config {

// The largest configuration or settings file read: far beyond any real one, small enough
// that a file made to exhaust memory is refused before it does.
inline constexpr std::size_t MAX_CONFIG_FILE_BYTES = 16 * 1024 * 1024;

// What a writer prints, in red, instead of replacing a ".zelparrc" that the last load could not
// read.
inline constexpr char PROJECT_CONFIG_UNREADABLE_MESSAGE[] =
    "\nSettings not saved: .zelparrc could not be read. Fix or remove it first.";

Json& load_project_config();
bool save_project_config(const Json& config);
std::vector<std::string> load_ignore_files(
    const Json& ignore_files,
    const std::optional<std::filesystem::path>& project_root = std::nullopt);

// The files that the configuration's "ignore_files" names stand for, in list order; every
// reader of the project's ignore files (the project walk, load_ignore_files, the
// directory-listing tool) goes through it. A relative name is taken from `project_root`; a name
// whose location or real path (links resolved) lies outside the project root is skipped with a
// warning, and so is one that is not a regular file (a FIFO there would hang the reader); a
// missing file is skipped silently. Null or an empty list names no files; any other value
// that is not a list of texts stands for the default list.
std::vector<std::filesystem::path> ignore_file_paths(const Json& ignore_files,
                                                     const std::filesystem::path& project_root);
// The whole text of one such file: regular files only, opened without blocking. Throws
// std::system_error.
std::string read_ignore_file(const std::filesystem::path& path);

Json load_user_settings();
Json ensure_default_user_settings(const Json& user_settings);
bool save_user_settings(const Json& user_settings);

// Where a write to the project file `path` may land: `path` itself, or, when it is a symbolic
// link, its final target if that lies inside `project_root`; nullopt for a link that leads
// outside the project root (such a file is never written). For every writer of project files
// (".zelparrc", ".zelparignore", ".gitignore").
std::optional<std::filesystem::path> project_write_target(const std::filesystem::path& project_root,
                                                          const std::filesystem::path& path);

// Creates `path` with `bytes` only when no entry of that name exists (O_CREAT | O_EXCL |
// O_NOFOLLOW: an existing file, folder or link is never touched or followed). A write that
// fails after the file was created removes that file again, so no half-written file remains
// to pass as the user's own. For the first-run files. Throws std::system_error.
void create_file_exclusively(const std::filesystem::path& path, std::string_view bytes);

// The first-run step of ".zelparrc" and ".zelparignore": when no entry named `path` exists,
// creates it with `bytes` (create_file_exclusively) and prints "\nCreated <path>" in green;
// an existing file, folder or link is never touched. A failed write is logged as a warning,
// never raised.
void write_first_run_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace zelpar::config
