// Project initialisation: sign-in and balance checks, the write-permission report, the default
// configuration and ignore files, ".zelpar/" in ".gitignore", the review of the files to index
// and the first index refresh.
//
// What callers may rely on:
//  - morvask() raises nothing but cancellation: every other failure is reported in red, logged
//    and sent as the failure event. Whatever happens, its last act is receive_command().
//  - It only appends to ".gitignore" (never creates it) and ".zelparignore", each through the
//    project's write rule: a link whose target lies outside the project root is refused with
//    the "not writable … Skipping" warning; one inside is written through to its target.
//  - An abandoned review keeps the previous project file list. A cancellation of the running
//    task during the review prints the abort line, gives the prompt back and then passes on.
//  - Typed ignore patterns are compiled before they are appended: one that does not compile is
//    refused with a red line naming it and never written.
//  - The review names the text files too large to be summarised, with their sizes.
#pragma once

#include "zelpar/exceptions.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelpar {

Async<void> morvask();

// The write-access report: true when the project root and the agent's existing files there
// can be written; otherwise the problems are printed in red and the answer is false.
bool _check_permissions();

// The review of the files to index: the accepted list, an empty list for a project without
// files, none when the wait for typed patterns was cancelled.
Async<std::optional<std::vector<std::string>>> prompt_file_analysis();

// The counts of `all_files` by extension, two to a row, and the Y/N instruction.
void print_file_counts(const std::vector<std::string>& all_files);

// The text files that get no summary for their size (over MAX_SUMMARISED_FILE_BYTES), largest
// first. Blocks: one status query per file, and a look at the leading bytes of the large ones.
struct LargeFile {
  std::string path;
  std::uintmax_t size = 0;
  friend bool operator==(const LargeFile&, const LargeFile&) = default;
};
std::vector<LargeFile> _large_text_files(const std::filesystem::path& root, const std::vector<std::string>& files);
// The review's list of them with their sizes (at most MAX_LARGE_FILES_SHOWN; nothing for none).
void print_large_files(const std::vector<LargeFile>& large);
inline constexpr std::size_t MAX_LARGE_FILES_SHOWN = 20;
// The files among `files` that this process may not read (so they get no summary). Blocks: one
// access check per file.
std::vector<std::string> _unreadable_files(const std::filesystem::path& root, const std::vector<std::string>& files);
// The review's list of what cannot be read, files and folders (a trailing "/"), as the large
// files' list is shown; nothing for none.
void print_unreadable_files(const std::vector<std::string>& paths);
// "2.0 MiB", "3.5 GiB".
std::string _size_text(std::uintmax_t bytes);
// "*.tar.gz" for "data/archive.tar.gz", "(no ext.)" for "Makefile" or ".gitignore".
std::string _extension_key(std::string_view path);

// Step 8 of the initialisation: ".zelpar/" on a line of its own at the end of the project's
// ".gitignore" when that exists, can be written and does not mention it yet.
void _add_data_folder_to_gitignore(const std::filesystem::path& root);

// Typed ignore patterns: commas and line breaks separate them; blanks are dropped.
std::vector<std::string> _split_typed_patterns(std::string_view raw);

}  // namespace zelpar
