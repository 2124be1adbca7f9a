// The codebase index: the project file list, the path pattern filters, the project tree and
// the summary look-ups behind it.
//
// What callers may rely on:
//  - gen_project_files_list(root, ignore_files, options): plain and blocking. The project-relative
//    paths ("/" between components, no "./", no trailing "/") of the regular files below `root`
//    that the patterns of the named ignore files leave, in walk order. A folder that a pattern
//    excludes is never opened. Links are followed only when their real target lies inside the real
//    root; a folder already entered (same device and inode) is not entered again, so link cycles
//    end. An unreadable sub-folder is skipped with a warning (and added to
//    `options.unreadable_folders` when given, with a trailing "/"); a root that cannot be listed,
//    an ignore file that cannot be read or decoded and a pattern line that cannot be compiled
//    throw (a PatternError naming the ignore file and its line there). With
//    `options.remove_stale_temporaries` (the start-up walk), each temporary file that our atomic
//    replacement left when its process was killed (platform::json::temporary_name_owner names the
//    process, which is gone; a regular file of our user) is removed as the walk meets it, with a
//    log line, and not listed; nothing else is, however alike its name. Folders are listed on
//    a few threads (`options.listing_threads`, 1: the calling thread alone); the list, its
//    order and the unreadable folders are the same whatever their number.
//  - set_project_files(remove_stale_temporaries): plain, may block (run it in a worker
//    thread); walks the project with the "ignore_files" names last published from the loop
//    (publish_ignore_files) and stores the list in ProjectState::project_files in one
//    replacement. Errors pass to the caller and the stored list stays.
//  - The filters are synchronous, keep nothing and never touch the file system.
//  - build_tree(paths, folders_only, include_summaries): the box-drawing tree as lines (an
//    empty list for no paths; bytes of a name that are not UTF-8 as U+FFFD). With summaries,
//    full mode reads the file rows through _load_summary_maps and folders-only mode reads the
//    folder table in one pass; neither fails for want of data (no database, an error: no
//    summaries).
//  - remove_invalid_files keeps the project files among the selections; a selection naming a
//    file that is not UTF-8 as shown (U+FFFD) is kept, as shown, when no other shows alike.
//  - shown_path(path): a path as the tree, the prompts and stored records show it (bytes that
//    are not UTF-8 as U+FFFD). shown_names(paths): for each path that shows otherwise, the
//    shown form to the path, or to "" when two paths show alike. find_shown_path(root, key):
//    the same look-up on disk, for a name a model or a record gives in its shown form.
#pragma once

#include "platform/ignore/ignore.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelpar {

class DB;

// ---- the project file list ---------------------------------------------------------------

struct WalkOptions {
  bool remove_stale_temporaries = false;  // the start-up walk
  std::vector<std::string>* unreadable_folders = nullptr;
  unsigned listing_threads = 0;  // threads listing folders, the walk's own included; 0: a few
};
std::vector<std::string> gen_project_files_list(const std::filesystem::path& root_folder,
                                                const Json& ignore_files = Json(),
                                                const WalkOptions& options = {});
void set_project_files(bool remove_stale_temporaries = false);
// Hands the walk a copy of the configuration's "ignore_files" entry (absent or null: none).
// Called on the loop whenever the project configuration is loaded or saved, so the walk in a
// worker thread never reads project_config, which the loop owns.
void publish_ignore_files(const Json& project_config);

// Where each distinct path of a list first stands: an open-addressing table of positions, with
// no allocation per path (a hash set of 100,000 strings costs more than the work it serves).
// The list is not copied: it must outlive the index and stay unchanged. Reads are safe from
// any thread.
class PathIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  explicit PathIndex(const std::vector<std::string>& paths);
  // The first position of `path` in the list, or npos.
  std::size_t find(std::string_view path) const;
  // The first position of the path that stands at `i`: `i` itself unless it repeats one.
  std::size_t first(std::size_t i) const { return first_[i]; }

 private:
  const std::vector<std::string>* paths_;
  std::vector<std::uint32_t> slots_;  // first position + 1; 0 is free
  std::vector<std::uint32_t> first_;
};

// ---- path pattern filters ----------------------------------------------------------------

using PatternSet = platform::ignore::PatternSet;

std::string _normalize_pattern_path(std::string_view filepath);
PatternSet _compile_file_patterns(const std::vector<std::string>& patterns);
bool _matches_compiled_pattern(std::string_view filepath, const PatternSet& spec);
bool match_file_pattern(std::string_view filepath, const std::vector<std::string>& patterns);
bool should_include(std::string_view filepath, const std::vector<std::string>& include_patterns);
bool should_ignore(std::string_view filepath, const std::vector<std::string>& ignore_patterns);
std::vector<std::string> filter_file_patterns(
    const std::vector<std::string>& paths,
    const std::optional<std::vector<std::string>>& include_patterns = std::nullopt,
    const std::optional<std::vector<std::string>>& ignore_patterns = std::nullopt);
std::vector<std::string> remove_invalid_files(const std::vector<std::string>& files,
                                              const std::vector<std::string>& project_files);
std::string shown_path(std::string_view path);
std::unordered_map<std::string, std::string> shown_names(const std::vector<std::string>& paths);
// The project key (relative, "/"-separated) that `key` names when it is given in its shown form:
// each component that names no entry but shows like exactly one entry of its folder stands for
// that entry. `key` itself when it holds no U+FFFD, names an entry as it is, or shows like no
// entry or several.
std::string find_shown_path(const std::filesystem::path& root, const std::string& key);
std::vector<std::string> focus_selections(
    const std::vector<std::string>& selections,
    const std::optional<std::vector<std::string>>& focus = std::nullopt,
    const std::optional<std::vector<std::string>>& ignore = std::nullopt);
// The selections that are project files and pass the goal's "user_lists" focus and ignore
// lists, each once, in the order of first occurrence. A missing issue or list throws.
std::vector<std::string> filter_selections(const std::vector<std::string>& selections);

// ---- the project tree --------------------------------------------------------------------

Async<std::vector<std::string>> build_tree(std::vector<std::string> file_paths,
                                           bool folders_only = false,
                                           bool include_summaries = false);

// ---- summary look-ups --------------------------------------------------------------------

using SummaryMap = std::unordered_map<std::string, std::string>;
using SummaryMaps = std::pair<SummaryMap, SummaryMap>;  // (file map, folder map)

inline constexpr std::size_t SUMMARY_BATCH_SIZE = 100;
inline constexpr const char* _FILE_SUMMARY_QUERY =
    "SELECT rel_path, short_summary FROM file_summaries WHERE rel_path IN ({})";
inline constexpr const char* _FOLDER_SUMMARY_QUERY =
    "SELECT rel_path, summary FROM folder_summaries WHERE rel_path IN ({})";

// Stored short summaries of the given paths and summaries of the folders on their way. A
// missing database, no paths or any database error give two empty maps; nothing is created.
Async<SummaryMaps> _load_summary_maps(std::vector<std::string> paths);
std::string _normalize_summary_text(std::string_view summary);

struct SummaryQuery {
  std::string db_path;
  std::vector<std::string> file_paths;
  std::vector<std::string> folder_paths;
};
std::optional<SummaryQuery> _prepare_summary_query(const std::vector<std::string>& paths);
std::pair<std::vector<std::string>, std::vector<std::string>> _gather_summary_targets(
    const std::vector<std::string>& paths);
std::vector<std::string> _dedupe_preserve_order(const std::vector<std::string>& paths);
std::vector<std::string> _directory_prefixes(std::string_view path);
Async<std::pair<std::vector<Json>, std::vector<Json>>> _fetch_summary_rows(
    std::string db_path, std::vector<std::string> file_paths, std::vector<std::string> folder_paths);
Async<std::vector<Json>> _fetch_rows(DB& db, std::string query_template, std::vector<std::string> values);
// Consecutive slices of at most batch_size values; throws std::invalid_argument
// ("Batch size must be positive") when batch_size is 0.
std::vector<std::vector<std::string>> _chunk_values(const std::vector<std::string>& values,
                                                    std::size_t batch_size);
std::optional<std::string> _extract_rel_path_from_row(const Json& row);
SummaryMap _rows_to_summary_map(const std::vector<Json>& rows);

}  // namespace zelpar
