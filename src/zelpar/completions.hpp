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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelpar {

std::vector<std::string> get_repo_path_candidates(std::span<const std::string> project_files,
                                                  std::string_view prefix = {});

std::string format_path_for_insertion(std::string_view path);

// Everything "@" completion needs of one file list, computed once: the whole sorted candidate
// list (files, then folders) and its lower-cased texts, each in one buffer. A look-up then only
// filters, which keeps the order, and gives what get_repo_path_candidates(list, prefix) gives.
struct RepoPathIndex {
  std::string texts;                       // the candidates, each followed by '\0'
  std::vector<std::uint32_t> text_starts;  // where each candidate begins in `texts`, and the end
  std::string lower;                       // the lower-cased candidates, each followed by '\0'
  std::vector<std::uint32_t> starts;       // where each candidate begins in `lower`, and the end

  std::size_t size() const { return text_starts.empty() ? 0 : text_starts.size() - 1; }
  std::string_view candidate(std::size_t i) const {
    return {texts.data() + text_starts[i], text_starts[i + 1] - text_starts[i] - 1};
  }
};
std::shared_ptr<const RepoPathIndex> build_repo_path_index(std::span<const std::string> project_files);
std::vector<std::string> get_repo_path_candidates(const RepoPathIndex& index, std::string_view prefix = {});

// The candidates of one look-up as positions in the index, which they keep alive: a Tab
// session holds four bytes per candidate, and a path is read only when it is shown.
struct RepoPathMatches {
  std::shared_ptr<const RepoPathIndex> index;
  std::vector<std::uint32_t> positions;

  std::size_t size() const { return positions.size(); }
  bool empty() const { return positions.empty(); }
  std::string_view operator[](std::size_t i) const { return index->candidate(positions[i]); }
};
// What get_repo_path_candidates(*index, prefix) lists, in its order.
RepoPathMatches match_repo_paths(std::shared_ptr<const RepoPathIndex> index,
                                 std::string_view prefix);

// The index of a stored list: the one remembered for it (the project walk starts building it
// on a thread of its own when it stores a new list; a call meanwhile waits for that build),
// else built now and remembered. Only the latest list's index is kept. Safe from any thread.
std::shared_ptr<const RepoPathIndex> repo_path_index_for(
    const std::shared_ptr<const std::vector<std::string>>& list);
// Builds the index of `list` on a thread of its own and remembers it. Letting go of a build
// that still runs (a newer list's, the end of the process) waits for it. Without a thread to be
// had it does nothing, and the first look-up builds the index.
void start_repo_path_index(const std::shared_ptr<const std::vector<std::string>>& list);

}  // namespace zelpar
