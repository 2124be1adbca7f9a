// Project-relative file and folder completions for "@" references in the input editor.
//
// What callers may rely on:
//  - get_repo_path_candidates(project_files, prefix) returns the files, then the folders,
//    whose lower-cased text contains the lower-cased prefix anywhere (an empty prefix matches
//    all), each group sorted by lower-cased text in code-point order. Paths come back with "/"
//    as the only separator and without leading "./" pairs or "/" characters; folders end in
//    "/" and are the ancestors of every listed project file, matching or not. Files and
//    folders are each listed once (case-sensitive); an entry ending in "/" is both a file and
//    a folder. Entries that come to nothing ("", "./", "/") are ignored. The prefix is only
//    lower-cased, never normalised. Texts that differ only in case are ordered by their own
//    text, so the result is deterministic.
//  - Lower-casing is platform::unicode's simple per-character mapping (ASCII: A-Z to a-z).
//  - format_path_for_insertion(path) wraps a path holding any Unicode white space in
//    backquotes and returns every other path unchanged; nothing inside is escaped.
//  - Both are pure: no state, no cache, no file access; any thread. The file list is read,
//    never kept; the result is a new list owned by the caller, never truncated.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelpar {

std::vector<std::string> get_repo_path_candidates(std::span<const std::string> project_files,
                                                  std::string_view prefix = {});

std::string format_path_for_insertion(std::string_view path);

}  // namespace zelpar
