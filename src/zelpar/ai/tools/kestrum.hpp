// The directory-listing tool: one project folder's immediate entries, one line each with the
// summary the codebase index stores for it, a page at a time.
//
// What callers may rely on:
//  - kestrum(folder_path, start=1, end=500) logs "[TOOL] kestrum(<folder_path>, <start>,
//    <end>)" on the root logger and answers with text: "Listing of <label>: \n" (the whole
//    folder) or "Listing entries <start> to <last> of <label>: \n" followed by "- <name>"
//    lines ("/" after a folder's name, " - <summary>" where the index has one), joined with
//    "\n"; <label> is folder_path with its trailing "/" characters replaced by one.
//  - Its answers for what it refuses, checked in this order: "Error: 'end' (E) cannot be less
//    than 'start' (S).", "Error: 'start' (S) must be at least 1.", "Error: Directory
//    '<folder_path>' does not exist." (also for a folder whose real path lies outside the
//    project root), "Error: '<folder_path>' is not a directory.", "Error: 'start' (S) exceeds
//    total entries (T)." (not for an empty folder listed from 1).
//  - Folders come first, then files, each group in code-point order of the names; entries the
//    project's ignore files exclude are neither listed nor counted. A link to a folder is a
//    folder; a broken link is a file.
//  - The folder scan runs on a worker thread; a folder that cannot be read, an ignore file
//    that cannot, or an entry whose type cannot be told for a reason other than it or its
//    target being gone (a link through a folder that may not be searched), raises.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelpar::ai::tools {

Async<std::string> kestrum(std::string folder_path, std::int64_t start = 1,
                           std::int64_t end = 500);

// ---- the module's own operations ---------------------------------------------------------

// The folder's entry records {"name", "is_dir", "rel_path"} not excluded by the ignore files
// named in `ignore_files` (the project configuration's "ignore_files"), folders then files,
// each by name. `abs_folder_path` lies inside `project_root`. Plain; may block.
std::vector<Json> _get_sorted_entries(const std::filesystem::path& abs_folder_path,
                                      const std::filesystem::path& project_root,
                                      const Json& ignore_files);
// The lines of the named ignore files, in list order, each with its line end ("\n"; CR LF and
// a lone CR read as LF).
std::vector<std::string> _get_ignore_patterns(const std::filesystem::path& project_root,
                                              const Json& ignore_files);
// Backslashes as "/", "." parts and repeated "/" dropped, ".." kept; a folder's path ends in
// exactly one "/" ("." becomes "./").
std::string _normalize_path(std::string_view rel_path, bool is_dir);
std::vector<Json> _sort_entries(std::vector<Json> entries);

std::string _get_header(std::string_view folder_path, bool is_full, std::int64_t start,
                        std::int64_t actual_end);
std::string _format_entry(std::string_view name, bool is_dir,
                          const std::optional<std::string>& summary);

}  // namespace zelpar::ai::tools
