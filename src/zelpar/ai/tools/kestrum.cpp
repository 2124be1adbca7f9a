/*
 * Lists one project folder's immediate entries for the model, a page at a time. kestrum checks
 * start and end on the calling coroutine, copies the project root and the configured ignore-file
 * names, and runs _scan on a worker thread through to_thread. _scan resolves the folder and calls
 * _get_sorted_entries, which compiles the lines of the ignore files, drops every entry whose
 * normalized root-relative path matches, and puts folders before files. Back on the loop,
 * summaries are loaded only for the requested page's paths, and each entry becomes one line with
 * its summary.
 */
#include "zelpar/ai/tools/kestrum.hpp"

#include "platform/runtime/runtime.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/codebase.hpp"
#include "zelpar/config/rastibel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace zelpar::ai::tools {

namespace fs = std::filesystem;

namespace {

// Without a trailing separator, so that "root/" and "root" name the same folder.
fs::path _without_trailing_slash(fs::path p) {
  // An empty filename means the text ends in a separator, e.g. "/x/proj/" becomes "/x/proj"; the
  // root path itself ("/") is left alone.
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) return p.parent_path();
  return p;
}

// `abs_folder` relative to the root on the text alone; the root's real form counts too (an
// absolute path may name the project through it).
fs::path _folder_rel(const fs::path& abs_folder, const fs::path& project_root) {
  const fs::path folder = _without_trailing_slash(abs_folder);
  const fs::path root = _without_trailing_slash(fs::absolute(project_root).lexically_normal());
  // lexically_relative is empty when the two paths cannot be related and starts with ".." when the
  // folder lies outside the root's text; a folder equal to the root gives ".".
  fs::path rel = folder.lexically_relative(root);
  // Example: root "/home/u/link" resolving to "/data/proj", folder "/data/proj/src": the text
  // gives "../../data/proj/src", but the real root gives "src".
  if (rel.empty() || *rel.begin() == "..") {
    std::error_code ec;
    const fs::path real_root = fs::weakly_canonical(root, ec);
    // If the root cannot be resolved, the textual result stands.
    if (!ec) {
      fs::path via_real = folder.lexically_relative(real_root);
      if (!via_real.empty() && *via_real.begin() != "..") rel = std::move(via_real);
    }
  }
  return rel;
}

// The file's lines, each with "\n" where it had a line end.
std::vector<std::string> _read_lines(const fs::path& path) {
  const std::string bytes = config::read_ignore_file(path);
  // An ignore file that is not valid UTF-8 raises, with the offset of the first bad byte.
  if (const auto bad = platform::unicode::find_invalid_utf8(bytes); bad != platform::unicode::npos) {
    throw std::runtime_error("the ignore file " + path.string() +
                             " is not valid UTF-8 (byte offset " + std::to_string(bad) + ")");
  }
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r' || c == '\n') {
      // CR LF counts as one line end and a lone CR as one, so "a\r\nb\rc" gives "a\n", "b\n", "c".
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      line += '\n';
      lines.push_back(std::move(line));
      line.clear();
      continue;
    }
    line += c;
  }
  // A last line without a line end is kept without "\n"; an empty file gives no lines.
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

Json _entry(std::string name, bool is_dir, std::string rel_path) {
  Json e = Json::object();
  e["name"] = std::move(name);
  e["is_dir"] = is_dir;
  e["rel_path"] = std::move(rel_path);
  return e;
}

}  // namespace

std::string _normalize_path(std::string_view rel_path, bool is_dir) {
  std::string text(rel_path);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string lead;
  // Exactly two leading slashes stay as two; one or three or more become one, so "///x" becomes
  // "/x".
  if (text.starts_with("/")) lead = text.starts_with("//") && !text.starts_with("///") ? "//" : "/";
  std::string out;
  std::size_t pos = 0;
  // Running to pos == size processes the last part; empty parts from repeated or trailing slashes
  // are skipped. Example: "./a//b\\c" gives "a/b/c".
  while (pos <= text.size()) {
    std::size_t next = text.find('/', pos);
    if (next == std::string::npos) next = text.size();
    const std::string_view part(text.data() + pos, next - pos);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    // After the last part pos is past the end, which ends the loop.
    pos = next + 1;
  }
  out = lead + out;
  // A path of only "." or slashes with no lead becomes ".", and a folder's then becomes "./".
  if (out.empty()) out = ".";
  if (is_dir && !out.ends_with('/')) out += '/';
  return out;
}

std::vector<Json> _sort_entries(std::vector<Json> entries) {
  // Names compare as UTF-8 bytes, which is code-point order.
  const auto by_name = [](const Json& a, const Json& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  };
  std::vector<Json> folders, files;
  // Entries are moved out of `entries` into the two groups; the argument is left holding
  // moved-from values.
  for (Json& e : entries) (e["is_dir"].get<bool>() ? folders : files).push_back(std::move(e));
  std::stable_sort(folders.begin(), folders.end(), by_name);
  std::stable_sort(files.begin(), files.end(), by_name);
  // The files are appended after the folders, so the folder group is returned.
  folders.insert(folders.end(), std::make_move_iterator(files.begin()),
                 std::make_move_iterator(files.end()));
  return folders;
}

std::vector<std::string> _get_ignore_patterns(const fs::path& project_root,
                                              const Json& ignore_files) {
  std::vector<std::string> patterns;
  // The same files the project walk reads: inside the root, regular files only.
  for (const fs::path& file : config::ignore_file_paths(ignore_files, project_root)) {
    for (std::string& line : _read_lines(file)) patterns.push_back(std::move(line));
  }
  return patterns;
}

std::vector<Json> _get_sorted_entries(const fs::path& abs_folder_path, const fs::path& project_root,
                                      const Json& ignore_files) {
  // Compiled once for the listing; each entry's answer is match_file_pattern's.
  const PatternSet patterns = _compile_file_patterns(_get_ignore_patterns(project_root, ignore_files));
  // Computed once; each entry's path is this prefix joined with its name.
  const fs::path folder_rel = _folder_rel(abs_folder_path, project_root);
  std::vector<Json> entries;
  // A folder that cannot be read makes the iterator throw, and the error propagates out of the
  // worker.
  for (const fs::directory_entry& entry : fs::directory_iterator(abs_folder_path)) {
    std::string name = entry.path().filename().string();
    // Follows a link. Only an entry or a target that is gone counts as a file: one that cannot
    // be examined (a folder on the way that may not be searched) would show a folder as a file.
    std::error_code ec;
    // is_directory follows links, so a link to a folder counts as a folder, and a missing target
    // leaves is_dir false.
    const bool is_dir = entry.is_directory(ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
      throw fs::filesystem_error("cannot tell the type of", entry.path(), ec);
    // Example: folder_rel "src" and a folder "sub" give "src/sub/", and a file gives "src/a.cpp".
    // This path is both what the ignore patterns see and the key of the summary lookup.
    std::string rel_path = _normalize_path((folder_rel / name).generic_string(), is_dir);
    // An excluded entry is dropped before counting, so it affects neither the total nor the
    // paging.
    if (_matches_compiled_pattern(rel_path, patterns)) continue;
    entries.push_back(_entry(std::move(name), is_dir, std::move(rel_path)));
  }
  return _sort_entries(std::move(entries));
}

std::string _get_header(std::string_view folder_path, bool is_full, std::int64_t start,
                        std::int64_t actual_end) {
  std::string_view trimmed = folder_path;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const std::string label = std::string(trimmed) + "/";
  // The header always ends in ": \n", with the space, so the first entry line follows directly.
  if (is_full) return "Listing of " + label + ": \n";
  return "Listing entries " + std::to_string(start) + " to " + std::to_string(actual_end) +
         " of " + label + ": \n";
}

std::string _format_entry(std::string_view name, bool is_dir,
                          const std::optional<std::string>& summary) {
  std::string line = "- " + std::string(name);
  if (is_dir) line += '/';
  // An empty summary is treated the same as no summary.
  if (summary && !summary->empty()) line += " - " + *summary;
  return line;
}

namespace {

// What the worker finds: an error text for the model, or the folder's entries.
struct Scan {
  // When set, the listing is refused with this text and `entries` stays empty.
  std::optional<std::string> refusal;
  std::vector<Json> entries;
};

Scan _scan(const fs::path& project_root, const std::string& folder_path, const Json& ignore_files) {
  const std::string quoted = "'" + folder_path + "'";
  fs::path abs_folder;
  try {
    // A folder whose real path leaves the project is not the model's to see.
    abs_folder = resolve_abs_path(project_root, folder_path);
  } catch (const ZelparError&) {
    // A folder that cannot be resolved gets the same answer as a missing one.
    return {"Error: Directory " + quoted + " does not exist.", {}};
  }
  std::error_code ec;
  const fs::file_status st = fs::status(abs_folder, ec);
  // A status error also counts as "does not exist".
  if (ec || !fs::exists(st)) return {"Error: Directory " + quoted + " does not exist.", {}};
  if (!fs::is_directory(st)) return {"Error: " + quoted + " is not a directory.", {}};
  // Runs on the worker thread, so errors from the scan or the ignore files propagate from there.
  return {std::nullopt, _get_sorted_entries(abs_folder, project_root, ignore_files)};
}

}  // namespace

Async<std::string> kestrum(std::string folder_path, std::int64_t start, std::int64_t end) {
  spdlog::info("[TOOL] kestrum({}, {}, {})", escape_control_characters(folder_path), start, end);
  // Checked before start < 1, so start 0 with end -1 gets the 'end' message.
  if (end < start) {
    co_return "Error: 'end' (" + std::to_string(end) + ") cannot be less than 'start' (" +
        std::to_string(start) + ").";
  }
  if (start < 1) co_return "Error: 'start' (" + std::to_string(start) + ") must be at least 1.";

  // The configuration belongs to the loop: the worker gets its own copy of the names.
  const ProjectState& project = get_project_state();
  const fs::path project_root = project.project_root;
  // With no object configuration or no "ignore_files" key, no ignore files are read.
  Json ignore_files = project.project_config.is_object()
                          ? project.project_config.value("ignore_files", Json::array())
                          : Json::array();
  // Shared with the job so that the result outlives the lambda, whichever side releases it first.
  auto scan = std::make_shared<Scan>();
  // Captures copies, so the worker never reads the loop's project state.
  std::function<void()> job = [scan, project_root, folder_path, ignore_files] {
    *scan = _scan(project_root, folder_path, ignore_files);
  };
  co_await platform::runtime::to_thread(std::move(job));
  if (scan->refusal) co_return *scan->refusal;

  const std::vector<Json>& entries = scan->entries;
  const auto total = static_cast<std::int64_t>(entries.size());
  // An empty folder listed from 1 is allowed and gets only the full header; a start past any other
  // total is refused.
  if (start > total && !(total == 0 && start == 1)) {
    co_return "Error: 'start' (" + std::to_string(start) + ") exceeds total entries (" +
        std::to_string(total) + ").";
  }
  // Example: 120 entries, start 101 and end 500 give actual_end 120, not full, so the header is
  // "Listing entries 101 to 120 of …".
  const std::int64_t actual_end = std::min(end, total);
  const bool is_full = start == 1 && actual_end == total;

  // Only the page's summaries are looked up.
  std::vector<std::string> paths;
  // start and end are 1-based and inclusive, so entry i here is entry i + 1 of the listing.
  for (std::int64_t i = start - 1; i < actual_end; ++i) {
    paths.push_back(entries[static_cast<std::size_t>(i)]["rel_path"].get<std::string>());
  }
  auto load = _load_summary_maps(paths);
  auto [file_sums, folder_sums] = co_await std::move(load);

  std::string out = _get_header(folder_path, is_full, start, actual_end);
  for (std::int64_t i = start - 1; i < actual_end; ++i) {
    const Json& e = entries[static_cast<std::size_t>(i)];
    const bool is_dir = e["is_dir"].get<bool>();
    // Files and folders are looked up in separate maps by their rel_path.
    const auto& sums = is_dir ? folder_sums : file_sums;
    std::optional<std::string> summary;
    if (auto it = sums.find(e["rel_path"].get<std::string>()); it != sums.end()) {
      summary = it->second;
    }
    // Lines are separated by "\n" with none after the last.
    if (i > start - 1) out += '\n';
    out += _format_entry(e["name"].get<std::string>(), is_dir, summary);
  }
  co_return out;
}

}  // namespace zelpar::ai::tools
