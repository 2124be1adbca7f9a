/*
 * Builds and keeps one stored summary per project folder. The project's file list becomes a folder
 * set, a map of files by folder and a map of children by parent. Each folder's context is streamed
 * to a model in token-bounded chunks: first its files' short summaries, then its subfolders'
 * summaries. Intermediate answers are folded into one final summary, which is upserted into
 * folder_summaries. brisolt opens the database, and run_phases runs two passes through
 * _run_dependency_tasks, which gives each folder one task that waits for its children first. Stage
 * 1 revisits the ancestors of new or deleted files, asking a model whether an existing summary
 * needs redoing, and stage 2 fills in every non-root folder still lacking one; a shared
 * StageContext carries the known keys, the updated folders and two semaphores, and afterwards rows
 * of vanished folders are deleted.
 */
#include "zelpar/brisolt.hpp"

#include "platform/unicode/unicode.hpp"
#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/env.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <system_error>

namespace zelpar {

namespace rt = platform::runtime;

// The per-chunk token budget is FILE_BATCH_TOKEN_LIMIT less the HEADROOM_PERCENT share, truncated
// and never below 1. With a limit of 1000 and a headroom of 0.1, for instance, it would be 900.
const std::int64_t CONTEXT_TOKEN_LIMIT =
    std::max<std::int64_t>(1, static_cast<std::int64_t>(FILE_BATCH_TOKEN_LIMIT * (1 - HEADROOM_PERCENT)));

namespace {

// Every log line of this file goes through spdlog's default logger.
spdlog::logger& root_log() { return *spdlog::default_logger_raw(); }

// Splits on '/' and drops empty and "." parts, so "a//./b/" gives ["a", "b"] and "/" or "" gives
// nothing. A ".." part is kept as a component like any other.
std::vector<std::string> split_components(std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const auto slash = text.find('/');
    std::string_view part = text.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return parts;
}

// Puts a newline between lines, with none trailing. An empty list gives "".
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// JSON null becomes "", a string is returned unquoted, and any other value becomes its JSON dump
// (the number 5 gives "5").
std::string text_of(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Returns nullopt when the row is not an object, lacks the column or holds null there; otherwise
// it returns the cell as text.
std::optional<std::string> optional_text(const Json& row, const char* column) {
  if (!row.is_object() || !row.contains(column) || row[column].is_null()) return std::nullopt;
  return text_of(row[column]);
}

// "?,?,…" for n values.
std::string placeholders(std::size_t n) {
  // For n = 3 this gives "?,?,?". Both callers only reach it inside loops whose slices are
  // non-empty, so the "IN ()" of n = 0 is never built.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

}  // namespace

// ---- folder paths, keys and constants --------------------------------------------------

FolderPath FolderPath::parse(std::string_view text) { return FolderPath{split_components(text)}; }

// The root has no parts and shows as ".". Other folders are their parts joined by '/', with no
// leading or trailing slash.
std::string FolderPath::posix() const {
  if (parts.empty()) return ".";
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// The root's parent is the root itself; _stage1_folder_changes relies on this.
FolderPath FolderPath::parent() const {
  FolderPath p = *this;
  if (!p.parts.empty()) p.parts.pop_back();
  return p;
}

// Mixes each part's string hash into the running value in order, so paths made of the same parts
// in a different order hash differently. Equal part lists always hash equal, and the root hashes
// to the starting constant.
std::size_t FolderPathHash::operator()(const FolderPath& f) const {
  std::size_t h = 0x9e3779b97f4a7c15ull;
  for (const auto& part : f.parts) h = (h ^ std::hash<std::string>{}(part)) * 0x100000001b3ull;
  return h;
}

// Drops the file name: "src/a.cpp" gives src, and "a.cpp" gives the root.
FolderPath parent_folder_of(std::string_view file_path) { return FolderPath::parse(file_path).parent(); }

// Each folder's posix form is computed once and the folders are sorted by it as strings. Because
// '/' sorts before letters, "a/b" comes before "ab".
std::vector<FolderPath> sorted_by_posix(std::vector<FolderPath> folders) {
  std::vector<std::pair<std::string, FolderPath>> keyed;
  keyed.reserve(folders.size());
  for (auto& f : folders) keyed.emplace_back(f.posix(), std::move(f));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FolderPath> out;
  out.reserve(keyed.size());
  for (auto& [k, f] : keyed) out.push_back(std::move(f));
  return out;
}

// Database keys are the folder parts joined by '/' with a trailing '/', so "./src//lib" gives
// "src/lib/". A nullopt input gives nullopt.
std::optional<std::string> _normalize_rel_path_for_db(std::optional<std::string_view> path) {
  if (!path) return std::nullopt;
  // Empty and "." components go, so every written form of the root (and "/", "//") gives
  // nothing; a leading "/" only makes the path absolute, which the key does not show.
  std::vector<std::string> parts = split_components(*path);
  if (parts.empty()) return std::nullopt;
  return FolderPath{std::move(parts)}.posix() + "/";
}

// Gives the same key as the string overload for an already parsed folder, with nullopt for the
// root.
std::optional<std::string> _normalize_rel_path_for_db(const FolderPath& folder) {
  if (folder.is_root()) return std::nullopt;
  return folder.posix() + "/";
}

// The in-memory key of a folder: "src/lib/" for a subfolder and "./" for the root.
// known_summaries, updated_folders and the prompts all use this form.
std::string _format_folder_path(const FolderPath& folder) {
  return _normalize_rel_path_for_db(folder).value_or("./");
}

// symlink_status examines the link itself, not its target. When the path cannot be examined, the
// error goes to ec and the folder counts as no symlink.
bool _is_symlink_folder(const std::filesystem::path& project_root, const FolderPath& folder) {
  std::error_code ec;
  const auto path = folder.is_root() ? project_root : project_root / folder.posix();
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
}

// ---- folder picture --------------------------------------------------------------------

namespace {

// Every folder of the files, and each file under its folder when `files` is given.
FolderSet _collect(const std::vector<std::string>& project_files, FolderFiles* files) {
  // The root is always in the set, even when the project has no files.
  FolderSet folders;
  folders.insert(FolderPath{});
  // The walk lists a folder's files one after another: the folder is parsed once per run of
  // them, not once per file.
  std::string_view run_text;
  std::vector<std::string>* run_files = nullptr;
  bool in_run = false;
  for (const auto& file : project_files) {
    // The parent text is compared as raw text, so "src/./a" and "src/b" start separate runs. Both
    // still land in the same parsed folder's list.
    const std::size_t slash = file.rfind('/');
    const std::string_view parent_text(file.data(), slash == std::string::npos ? 0 : slash);
    if (!in_run || parent_text != run_text) {
      // For "a/b/c.txt" with only the root known yet, the climb below inserts a/b and a, then
      // stops at the root, which is already present.
      FolderPath parent = parent_folder_of(file);
      if (files) run_files = &(*files)[parent];
      run_text = parent_text;
      in_run = true;
      // Ancestors already present were added with all of theirs.
      while (folders.insert(parent).second && !parent.is_root()) parent = parent.parent();
    }
    if (files) run_files->push_back(file);
  }
  return folders;
}

}  // namespace

// Runs the same walk, but also lists each file under its direct folder only, in input order.
std::pair<FolderSet, FolderFiles> _collect_folder_data(const std::vector<std::string>& project_files) {
  FolderFiles files;
  FolderSet folders = _collect(project_files, &files);
  return {std::move(folders), std::move(files)};
}

// Files each non-root folder under its parent. The set from _collect holds every ancestor, so each
// parent is itself in the set. Children follow the set's order, which is why readers sort them
// with sorted_by_posix.
FolderChildren _build_folder_children(const FolderSet& folder_paths) {
  FolderChildren children;
  for (const auto& folder : folder_paths)
    if (!folder.is_root()) children[folder.parent()].push_back(folder);
  return children;
}

// ---- contexts --------------------------------------------------------------------------

std::string _default_file_summary(const std::string& rel_file, const std::optional<std::string>& summary) {
  // Only a missing summary falls back to DEFAULT_FILE_CONTEXT_SUMMARY and is logged. An empty
  // stored string counts as present and is returned as it is.
  if (!summary) {
    root_log().info("Missing short summary for {} treated as absent", rel_file);
    return std::string(DEFAULT_FILE_CONTEXT_SUMMARY);
  }
  return *summary;
}

// Reads code point by code point, so multi-byte characters are copied whole. Every run of Unicode
// whitespace becomes one space and both ends are trimmed: "  a\n\tb " gives "a b".
std::string _clean_context_text(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = platform::unicode::next_code_point(text, pos);
    if (platform::unicode::is_space(cp)) flush();
    else word.append(text.substr(start, pos - start));
  }
  flush();
  return out;
}

namespace {

// Counts the entry's tokens once with TOKEN_MODEL, so the generator can fill chunks without
// counting again.
ContextEntry make_entry(std::string text) {
  const std::int64_t tokens = ai::count_tokens(text, TOKEN_MODEL);
  return ContextEntry{std::move(text), tokens};
}

// Yields a folder's context lazily. First come its files, sorted, as "File <path>: <summary>",
// then its subfolders in posix order as "Subfolder <key>: <summary>", then nullopt. File summaries
// are fetched all at once on the first call. Subfolder summaries are fetched SUBFOLDER_DB_BATCH at
// a time, so only one chunk of them is held at once. db_ is a reference and must outlive the
// stream.
class FolderContextStream final : public ContextStream {
 public:
  FolderContextStream(std::string folder_rel, std::vector<std::string> files,
                      std::vector<FolderPath> children, DB& db)
      : folder_rel_(std::move(folder_rel)), files_(std::move(files)),
        children_(sorted_by_posix(std::move(children))), db_(db) {}

  Async<std::optional<ContextEntry>> next() override {
    if (!files_loaded_) {
      // Runs on the first call even when the folder has no files; an empty list then makes no
      // query and gives an empty map.
      summaries_ = co_await _fetch_short_summaries_for_files(db_, folder_rel_, files_);
      std::sort(files_.begin(), files_.end());
      files_loaded_ = true;
    }
    if (file_pos_ < files_.size()) {
      const std::string& file = files_[file_pos_++];
      auto it = summaries_.find(file);
      // A file with no row and a file whose summary is null both get the default text.
      const std::optional<std::string> stored = it == summaries_.end() ? std::nullopt : it->second;
      co_return make_entry("File " + file + ": " + _clean_context_text(_default_file_summary(file, stored)));
    }
    while (child_pos_ < children_.size()) {
      // chunk_end_ starts at 0, so the first subfolder triggers a fetch, as does the first one
      // past each used-up chunk. With a batch of 50 and 120 children, the chunks cover 0–49, 50–99
      // and 100–119 and are logged as 1/3, 2/3 and 3/3.
      if (child_pos_ == chunk_end_) {
        chunk_end_ = std::min(children_.size(), child_pos_ + SUBFOLDER_DB_BATCH);
        std::vector<std::optional<std::string>> keys;
        for (std::size_t i = child_pos_; i < chunk_end_; ++i) keys.emplace_back(_format_folder_path(children_[i]));
        chunk_ = co_await _fetch_folder_summaries_for_rel_paths(db_, keys);
        const std::size_t total = (children_.size() + SUBFOLDER_DB_BATCH - 1) / SUBFOLDER_DB_BATCH;
        root_log().info("Fetched {} child folder summaries for {} (chunk {}/{})", chunk_.size(), folder_rel_,
                        child_pos_ / SUBFOLDER_DB_BATCH + 1, total);
      }
      // Children are never the root, so this key has the same "src/" form under which the fetch
      // stores its results.
      const std::string key = _format_folder_path(children_[child_pos_++]);
      auto it = chunk_.find(key);
      // A subfolder that is missing or has a null or empty summary yields no entry. The loop moves
      // on to the next child and may fetch a new chunk for it.
      if (it == chunk_.end() || !it->second || it->second->empty()) {
        root_log().info("Missing folder summary for {} treated as absent", key);
        continue;
      }
      co_return make_entry("Subfolder " + key + ": " + _clean_context_text(*it->second));
    }
    co_return std::nullopt;
  }

 private:
  std::string folder_rel_;
  std::vector<std::string> files_;
  std::vector<FolderPath> children_;
  DB& db_;
  bool files_loaded_ = false;
  // Short summaries of this folder's own files, keyed by their stored rel_path.
  FolderSummaryMap summaries_;
  std::size_t file_pos_ = 0;
  std::size_t child_pos_ = 0;
  // Index one past the last child of the chunk held in chunk_.
  std::size_t chunk_end_ = 0;
  FolderSummaryMap chunk_;
};

}  // namespace

// Copies the folder's file list and children into the stream, so it does not depend on later
// changes to the maps. A folder absent from either map gets an empty list.
std::unique_ptr<ContextStream> _folder_context_texts(const FolderPath& folder,
                                                     const FolderFiles& folder_to_files,
                                                     const FolderChildren& folder_children, DB& db) {
  auto files = folder_to_files.find(folder);
  auto children = folder_children.find(folder);
  return std::make_unique<FolderContextStream>(
      _format_folder_path(folder), files == folder_to_files.end() ? std::vector<std::string>{} : files->second,
      children == folder_children.end() ? std::vector<FolderPath>{} : children->second, db);
}

// ---- look-ups --------------------------------------------------------------------------

Async<FolderSummaryMap> _fetch_short_summaries_for_files(DB& db, std::string folder_rel,
                                                   std::vector<std::string> filepaths) {
  // Queries in slices of LOOKUP_BIND_LIMIT paths, so no statement binds more values than that.
  // Keys are the stored rel_path text exactly, so callers must pass paths in the stored form. A
  // path with a null summary maps to nullopt, and a path with no row is absent.
  FolderSummaryMap out;
  for (std::size_t begin = 0; begin < filepaths.size(); begin += LOOKUP_BIND_LIMIT) {
    const std::size_t end = std::min(filepaths.size(), begin + LOOKUP_BIND_LIMIT);
    DbParams values(filepaths.begin() + static_cast<std::ptrdiff_t>(begin),
                    filepaths.begin() + static_cast<std::ptrdiff_t>(end));
    std::string sql = "SELECT rel_path, short_summary FROM file_summaries WHERE rel_path IN (" +
                      placeholders(values.size()) + ")";
    std::vector<DbRow> rows = co_await db.fetch_all(std::move(sql), std::move(values));
    for (const auto& row : rows) {
      std::optional<std::string> path = optional_text(row, "rel_path");
      // Rows with a missing or empty rel_path are ignored.
      if (!path || path->empty()) continue;
      out[*path] = optional_text(row, "short_summary");
    }
  }
  root_log().info("Loaded short summaries for {} files in {}", out.size(), folder_rel);
  co_return out;
}

Async<FolderSummaryMap> _fetch_folder_summaries_for_rel_paths(DB& db,
                                                        std::vector<std::optional<std::string>> rel_paths) {
  // Inputs are normalized first. Nullopt, root forms and duplicates are dropped, so ["src",
  // "./src/", null] queries only the key "src/".
  FolderSummaryMap out;
  std::set<std::string> seen;
  std::vector<std::string> keys;
  for (const auto& p : rel_paths) {
    auto key = _normalize_rel_path_for_db(p ? std::optional<std::string_view>(*p) : std::nullopt);
    if (key && seen.insert(*key).second) keys.push_back(std::move(*key));
  }
  // Two forms per key ("src/" and "./src/"): at most LOOKUP_BIND_LIMIT values a statement.
  const std::size_t per_statement = LOOKUP_BIND_LIMIT / 2;
  for (std::size_t begin = 0; begin < keys.size(); begin += per_statement) {
    const std::size_t end = std::min(keys.size(), begin + per_statement);
    DbParams values;
    for (std::size_t i = begin; i < end; ++i) {
      values.emplace_back(keys[i]);
      // The "./" form finds rows stored under either spelling. Both map back to "src/" below; if
      // both exist, whichever row comes later in the result wins.
      values.emplace_back("./" + keys[i]);
    }
    std::string sql = "SELECT rel_path, summary FROM folder_summaries WHERE rel_path IN (" +
                      placeholders(values.size()) + ")";
    std::vector<DbRow> rows = co_await db.fetch_all(std::move(sql), std::move(values));
    for (const auto& row : rows) {
      std::optional<std::string> stored = optional_text(row, "rel_path");
      auto key = _normalize_rel_path_for_db(stored ? std::optional<std::string_view>(*stored) : std::nullopt);
      if (!key) continue;
      out[*key] = optional_text(row, "summary");
    }
  }
  co_return out;
}

Async<std::set<std::string>> _fetch_existing_folder_summaries(DB& db) {
  // Collects every stored rel_path in normalized form, streamed row by row through the callback.
  // Null cells are skipped and root spellings normalize away, so the set holds only "src/"-style
  // keys.
  std::set<std::string> keys;
  std::function<void(std::vector<Json>&)> on_row = [&keys](std::vector<Json>& cells) {
    if (cells[0].is_null()) return;
    if (auto key = _normalize_rel_path_for_db(std::optional<std::string_view>(text_of(cells[0]))))
      keys.insert(std::move(*key));
  };
  DbParams none;  // named: g++ 12 cannot hold a temporary across co_await
  co_await db.fetch_each("SELECT rel_path FROM folder_summaries", std::move(none), std::move(on_row));
  co_return keys;
}

// ---- affected folders and change sets --------------------------------------------------

FolderSet _affected_ancestor_folders(const PathList& new_files, const PathList& deleted_files,
                                     const FolderSet& folder_paths) {
  // With neither list given, every folder is affected and a full run follows.
  if (!new_files && !deleted_files) return folder_paths;
  std::set<std::string> files;
  if (new_files) files.insert(new_files->begin(), new_files->end());
  if (deleted_files) files.insert(deleted_files->begin(), deleted_files->end());
  FolderSet out;
  // For each changed file, its folder and every ancestor that still exists are collected, the root
  // included. If "a/b/x.c" was deleted and a/b is gone, a/b is skipped but a and the root are
  // collected.
  for (const auto& file : files) {
    FolderPath folder = parent_folder_of(file);
    while (true) {
      if (folder_paths.count(folder)) out.insert(folder);
      if (folder.is_root()) break;
      folder = folder.parent();
    }
  }
  return out;
}

FolderChanges _stage1_folder_changes(const FolderPath& folder, const FolderChildren& folder_children,
                                     const std::vector<std::string>& new_files,
                                     const PathList& deleted_files,
                                     const std::set<std::string>* updated_folders) {
  // Collects one folder's changes: files directly in it that are new or deleted, and children
  // whose key is in updated_folders. It also lists folders that held deleted files, are direct
  // children of this folder and are no longer among its children.
  FolderChanges changes;
  for (const auto& f : new_files)
    if (parent_folder_of(f) == folder) changes.modified_in_folder.push_back(f);
  if (deleted_files)
    for (const auto& f : *deleted_files)
      if (parent_folder_of(f) == folder) changes.deleted_in_folder.push_back(f);
  // The static empty list keeps the reference below valid when the folder has no children.
  static const std::vector<FolderPath> none;
  auto it = folder_children.find(folder);
  const std::vector<FolderPath>& children = it == folder_children.end() ? none : it->second;
  if (updated_folders)
    for (const auto& child : children)
      if (updated_folders->count(_format_folder_path(child)))
        changes.updated_subfolders_in_folder.push_back(_format_folder_path(child));
  // For folder src, a deleted "src/old/x.c" with src/old gone gives "src/old/". The set removes
  // duplicates and keeps the list in key order.
  std::set<std::string> vanished;
  if (deleted_files)
    for (const auto& f : *deleted_files) {
      FolderPath held = parent_folder_of(f);
      if (!(held.parent() == folder) || held == folder) continue;  // the root is its own parent
      if (std::find(children.begin(), children.end(), held) != children.end()) continue;
      vanished.insert(_format_folder_path(held));
    }
  changes.deleted_subfolders_in_folder.assign(vanished.begin(), vanished.end());
  return changes;
}

// ---- generation ------------------------------------------------------------------------

std::string _build_summary_prompt(const std::string& folder_rel, const std::optional<std::string>& context_block,
                                  int max_length, const std::string& stage) {
  // Any stage other than "final" is labelled intermediate. A missing or empty context is replaced
  // by a placeholder line.
  const std::string label = stage == "final" ? "final" : "intermediate";
  const std::string context = context_block && !context_block->empty() ? *context_block : "Context: [none provided]";
  return "\nYou are summarizing codebase folders.\nStage: " + label + " summary request for " + folder_rel +
         ".\nSummarize the overall purpose of this folder and its listed contents without listing individual files.\n" +
         context + "\nReturn a **single line** of text without newline characters and keep the response under " +
         std::to_string(max_length) + " characters.\n";
}

std::string _extract_llm_text(const Json& item) {
  // The first of summary, content and text that is truthy is returned as text. Otherwise the whole
  // object is written out.
  if (item.is_object()) {
    for (const char* key : {"summary", "content", "text"})
      if (item.contains(key) && is_truthy(item[key])) return text_of(item[key]);
    // The record as JSON, non-ASCII as is, ", " and ": " between entries.
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : item.items()) {
      if (!first) out += ", ";
      first = false;
      // The replace handler stops invalid UTF-8 from throwing: nlohmann substitutes U+FFFD.
      out += Json(k).dump(-1, ' ', false, Json::error_handler_t::replace) + ": ";
      out += v.is_structured() ? v.dump(-1, ' ', false, Json::error_handler_t::replace)
                               : v.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return out + "}";
  }
  return text_of(item);
}

std::string _sanitize_summary(std::string_view summary, int max_length) {
  // First the summary is collapsed to one line. Then at most twice max_length code points are kept
  // and trailing whitespace is stripped, so max_length 5 keeps up to 10 code points. A negative
  // max_length gives "". The cut falls on a code point boundary, so UTF-8 is never split.
  std::string line = _clean_context_text(summary);
  const std::size_t limit = static_cast<std::size_t>(std::max(0, max_length)) * 2;
  std::size_t pos = 0, count = 0;
  while (pos < line.size() && count < limit) {
    platform::unicode::next_code_point(line, pos);
    ++count;
  }
  line.resize(pos);
  return std::string(platform::unicode::rstrip(line));
}

Async<std::string> _call_llm_summary(std::string prompt, SummarySemaphore semaphore) {
  Json response;
  {
    // The permit is held only while models are chosen and called; it is released before the answer
    // is read.
    auto permit = co_await semaphore->scoped();
    std::vector<LlmModel> models = ai::get_crundel(LlmPurpose::SUMMARIES);
    response = co_await ai::zandrop(std::move(models), std::move(prompt));
  }
  // Both throws are std::invalid_argument, which _attempt_summary_with_backoff logs and retries.
  if (!is_truthy(response) || !response.is_array()) throw std::invalid_argument("LLM returned no folder summary response");
  std::string text = _extract_llm_text(response.at(0));
  if (platform::unicode::strip(text).empty()) throw std::invalid_argument("LLM returned an empty folder summary response");
  co_return text;
}

Async<std::string> _generate_folder_summary(std::string folder_rel, ContextStream& entries,
                                            SummarySemaphore semaphore) {
  // Entries are packed into chunks whose token total stays within CONTEXT_TOKEN_LIMIT. Each chunk
  // that fills up is summarised into an intermediate line. With a limit of 100 and entries of 60,
  // 50 and 30 tokens, [60] is flushed when 50 arrives. [50, 30] is flushed at the end, and a final
  // call combines both lines, making three model calls in all.
  std::vector<std::string> chunk_texts;
  std::int64_t chunk_tokens = 0;
  std::vector<std::string> intermediate;
  bool had_entries = false;
  auto summarise = [&](std::string context) -> Async<void> {
    std::string prompt = _build_summary_prompt(folder_rel, context, INTERMEDIATE_SUMMARY_MAX_LENGTH, "intermediate");
    std::string answer = co_await _call_llm_summary(std::move(prompt), semaphore);
    intermediate.push_back(_sanitize_summary(answer, INTERMEDIATE_SUMMARY_MAX_LENGTH));
  };
  auto flush = [&]() -> Async<void> {
    std::string context = join_lines(chunk_texts);
    chunk_texts.clear();
    chunk_tokens = 0;
    co_await summarise(std::move(context));
  };
  while (std::optional<ContextEntry> entry = co_await entries.next()) {
    had_entries = true;
    // An entry too large for any chunk is summarised alone, after the chunk in progress is
    // flushed, so the order is kept.
    if (entry->tokens > CONTEXT_TOKEN_LIMIT) {
      if (!chunk_texts.empty()) co_await flush();
      co_await summarise(std::move(entry->text));
      continue;
    }
    // The emptiness check means the first entry of a chunk is always taken.
    if (!chunk_texts.empty() && chunk_tokens + entry->tokens > CONTEXT_TOKEN_LIMIT) co_await flush();
    chunk_texts.push_back(std::move(entry->text));
    chunk_tokens += entry->tokens;
  }
  if (!had_entries) co_return std::string(DEFAULT_EMPTY_SUMMARY);
  std::string context;
  // With no intermediate lines, the only chunk goes straight into the final prompt, so a small
  // folder costs one model call. The final answer is not sanitized here;
  // _generate_and_write_summary_once does that.
  if (!intermediate.empty()) {
    if (!chunk_texts.empty()) co_await flush();
    context = join_lines(intermediate);
  } else if (!chunk_texts.empty()) {
    context = join_lines(chunk_texts);
  } else {
    co_return std::string(DEFAULT_EMPTY_SUMMARY);
  }
  std::string prompt = _build_summary_prompt(folder_rel, context, MAX_SUMMARY_LENGTH, "final");
  co_return co_await _call_llm_summary(std::move(prompt), semaphore);
}

// ---- attempts and storage --------------------------------------------------------------

std::function<Async<void>(double)> _backoff_sleep = [](double seconds) -> Async<void> {
  // The wait between retries is a reassignable function object, so it can be swapped without
  // touching the retry loop.
  co_await rt::sleep(seconds);
};

Async<void> _upsert_folder_summary(DB& db, std::string rel_path, std::string summary) {
  // A root or empty path has no key, so nothing is written and nothing fails.
  std::optional<std::string> key = _normalize_rel_path_for_db(std::optional<std::string_view>(rel_path));
  if (!key) co_return;
  DbParams params{Json(*key), Json(summary)};
  try {
    // The upsert replaces the summary and updated_at of an existing key instead of adding a row.
    co_await db.enqueue_and_wait(
        "INSERT INTO folder_summaries (rel_path, summary) VALUES (?, ?) ON CONFLICT(rel_path) DO UPDATE SET "
        "summary=excluded.summary, updated_at=CURRENT_TIMESTAMP",
        std::move(params));
  } catch (const DatabaseError& e) {
    // A DatabaseError becomes SummaryNotStored, with control characters in the key escaped. The
    // retry loop rethrows this type instead of retrying it.
    throw SummaryNotStored("Could not store the summary of " + escape_control_characters(*key) + " (" + e.what() +
                           ").");
  }
  // Empty-folder markers are stored silently. The first other stored key prints the heading, once
  // per database run; run_phases resets the flag.
  if (summary == EMPTY_FOLDER_SUMMARY) co_return;
  if (!db._heading_printed) {
    cout("\nFolders to (re)index:\n", "bold");
    db._heading_printed = true;
  }
  cout("Indexed: " + *key, "white");
}

Async<void> _write_empty_folder_summary(DB& db, std::string folder_rel) {
  co_await _upsert_folder_summary(db, std::move(folder_rel), std::string(EMPTY_FOLDER_SUMMARY));
}

bool _folder_is_empty(const FolderPath& folder, const FolderFiles& folder_to_files,
                      const FolderChildren& folder_children) {
  // A folder missing from a map counts as having nothing there.
  auto files = folder_to_files.find(folder);
  auto children = folder_children.find(folder);
  return (files == folder_to_files.end() || files->second.empty()) &&
         (children == folder_children.end() || children->second.empty());
}

Async<bool> _maybe_write_empty_folder_summary(FolderPath folder, std::string folder_rel,
                                              const FolderFiles& folder_to_files,
                                              const FolderChildren& folder_children,
                                              std::set<std::string>& known_summaries, DB& db,
                                              std::set<std::string>* updated_folders) {
  // Returns false without writing when the folder has content. Otherwise the marker is stored and
  // the key recorded, so a parent in stage 1 sees this folder as an updated subfolder.
  if (!_folder_is_empty(folder, folder_to_files, folder_children)) co_return false;
  co_await _write_empty_folder_summary(db, folder_rel);
  known_summaries.insert(folder_rel);
  if (updated_folders) updated_folders->insert(folder_rel);
  co_return true;
}

Async<void> _generate_and_write_summary_once(std::string folder_rel, FolderPath folder,
                                             const FolderFiles& folder_to_files,
                                             const FolderChildren& folder_children, DB& db,
                                             SummarySemaphore semaphore) {
  // One attempt: stream the context, generate, sanitize, fall back to the default when nothing is
  // left, and store.
  std::unique_ptr<ContextStream> stream = _folder_context_texts(folder, folder_to_files, folder_children, db);
  std::string raw = co_await _generate_folder_summary(folder_rel, *stream, semaphore);
  std::string summary = _sanitize_summary(raw.empty() ? std::string(DEFAULT_EMPTY_SUMMARY) : raw);
  if (summary.empty()) summary = DEFAULT_EMPTY_SUMMARY;
  co_await _upsert_folder_summary(db, folder_rel, std::move(summary));
}

Async<bool> _attempt_summary_with_backoff(std::string folder_rel, FolderPath folder,
                                          const FolderFiles& folder_to_files,
                                          const FolderChildren& folder_children, DB& db,
                                          SummarySemaphore semaphore, int attempt) {
  // Counts attempts from the value passed in. Starting at 1, failures wait 1 s and then 2 s, and
  // the third failure gives up with false. Any std::exception except SummaryNotStored is retried;
  // SummaryNotStored propagates at once.
  for (;; ++attempt) {
    try {
      co_await _generate_and_write_summary_once(folder_rel, folder, folder_to_files, folder_children, db, semaphore);
      co_return true;
    } catch (const SummaryNotStored&) {
      throw;
    } catch (const std::exception& e) {
      root_log().warn("Attempt {} for {} failed: {}", attempt, folder_rel, log_quote(e.what()));
    }
    if (attempt >= 3) {
      root_log().error("Giving up on {} after {} attempts", folder_rel, attempt);
      co_return false;
    }
    const double delay = std::pow(2.0, attempt - 1);
    root_log().info("Retrying {} after {} seconds", folder_rel, static_cast<int>(delay));
    co_await _backoff_sleep(delay);
  }
}

// ---- task graph ------------------------------------------------------------------------

namespace {

// One call of _run_dependency_tasks, shared by its folder tasks; the call returns only once
// every one of them has ended.
struct Graph {
  const FolderChildren* children;  // the caller's, which outlives every task of the call
  // The folder task map keeps one task per folder. A folder reached from two targets, such as a
  // target and its target ancestor, therefore runs only once.
  FolderHandler handler;
  std::filesystem::path project_root;
  std::unordered_map<FolderPath, rt::Task, FolderPathHash> tasks;
};

// Rethrows the first stored exception in list order, or does nothing when none failed.
void raise_first_failure(const std::vector<std::exception_ptr>& outcomes) {
  for (const auto& e : outcomes)
    if (e) std::rethrow_exception(e);
}

Async<bool> run_folder_after_children(FolderPath folder, std::shared_ptr<Graph> graph);

// Returns the folder's existing task if there is one, otherwise starts and records a new task.
// Tasks schedule their children through this too, so shared descendants are reused.
rt::Task schedule_folder_task(const FolderPath& folder, const std::shared_ptr<Graph>& graph) {
  auto it = graph->tasks.find(folder);
  if (it != graph->tasks.end()) return it->second;
  rt::Task task = rt::start_task(run_folder_after_children(folder, graph), "folder summary " + folder.posix());
  graph->tasks.emplace(folder, task);
  return task;
}

Async<bool> run_folder_after_children(FolderPath folder, std::shared_ptr<Graph> graph) {
  std::vector<FolderPath> children;
  // A symlinked folder is treated as a leaf, and nothing below it is visited.
  if (!_is_symlink_folder(graph->project_root, folder)) {
    auto it = graph->children->find(folder);
    if (it != graph->children->end()) children = sorted_by_posix(it->second);
  }
  std::vector<rt::Task> child_tasks;
  child_tasks.reserve(children.size());
  for (const auto& child : children) child_tasks.push_back(schedule_folder_task(child, graph));
  // Every child task is awaited before the folder's handler runs, and the first child failure
  // propagates upward instead of calling it.
  if (!child_tasks.empty()) raise_first_failure(co_await rt::gather(child_tasks));
  ChildOutcomes outcomes;
  outcomes.reserve(children.size());
  // Each child is paired with its task's boolean result, in the same posix order as children.
  for (std::size_t i = 0; i < children.size(); ++i) outcomes.emplace_back(children[i], child_tasks[i].result_as<bool>());
  FolderHandler handler = graph->handler;
  co_return co_await handler(std::move(folder), std::move(outcomes));
}

}  // namespace

Async<FolderResults> _run_dependency_tasks(std::vector<FolderPath> target_folders,
                                           const FolderChildren& folder_children,
                                           FolderHandler folder_handler,
                                           std::filesystem::path project_root) {
  // Targets are scheduled in posix order. The results cover every folder the graph visited,
  // descendants included, not only the targets.
  auto graph = std::make_shared<Graph>();
  graph->children = &folder_children;
  graph->handler = std::move(folder_handler);
  graph->project_root = std::move(project_root);
  std::vector<rt::Task> targets;
  for (const auto& folder : sorted_by_posix(std::move(target_folders))) targets.push_back(schedule_folder_task(folder, graph));
  std::vector<std::exception_ptr> outcomes;
  bool cancelled = false;
  try {
    outcomes = co_await rt::gather(targets);
  } catch (const Cancelled&) {
    cancelled = true;
  }
  if (cancelled) {
    // Nothing may run on once the run's handle is closed: stop every folder task and wait.
    std::vector<rt::Task> all;
    for (auto& [folder, task] : graph->tasks) all.push_back(task);
    for (auto& task : all) task.cancel("folder summary run cancelled");
    for (auto& task : all) {
      while (!task.done()) {  // a further stop of this run does not end the wait: tasks read the caller's map
        try {
          co_await task.wait_shielded();
        } catch (const Cancelled&) {
        } catch (const std::exception&) {
          // outcomes of a cancelled graph are not reported
        }
      }
    }
    // Clearing the map drops the graph's task handles before the call ends.
    graph->tasks.clear();
    throw Cancelled{"folder summary run cancelled"};
  }
  raise_first_failure(outcomes);
  FolderResults results;
  for (auto& [folder, task] : graph->tasks) results.emplace(folder, task.result_as<bool>());
  // The results were copied out above, so the task handles can be dropped here.
  graph->tasks.clear();
  co_return results;
}

// ---- stage 1 ---------------------------------------------------------------------------

struct StageContext {
  // The state one brisolt run shares between both stages and every folder task.
  std::filesystem::path project_root;
  FolderSet all_folders;
  FolderFiles folder_to_files;
  FolderChildren folder_children;
  DB* db = nullptr;
  SummarySemaphore semaphore;
  // Folders generating at once: each holds its files' summaries and its prompts while it waits
  // for a model permit, so without a bound every folder of a first run would hold them together.
  // Two per permit keep the permits busy; a holder waits only for model permits, never for
  // another folder, so the two bounds cannot block each other.
  SummarySemaphore generations;
  // Keys ("src/" form) with a stored summary, or folders settled otherwise, such as symlinks.
  // Stage 2 skips every folder in it.
  std::set<std::string> known_summaries;
  // Keys written during this run, either regenerated or recorded as empty. Stage 1 parents read
  // these as updated subfolders.
  std::set<std::string> updated_folders;
  // When this holds nothing, the run covers every folder in full.
  PathList new_files;
  PathList deleted_files;
  FolderSet stage1_targets;
  std::exception_ptr not_stored;  // the first SummaryNotStored of the run
};

std::string _build_regeneration_prompt(const std::string& folder_rel, const std::string& current_summary,
                                       const std::string& changes_text) {
  // Gives the model the current summary and the change list, and asks for a bare yes or no.
  return "Current summary for folder '" + folder_rel + "':\n" + current_summary + "\n\nChanges in this folder:\n" +
         changes_text +
         "\n\nDetermine if the folder summary needs to be updated based on these criteria:\n"
         "1. Respond 'no' for trivial changes (e.g., internal refactorings, documentation, test updates) that do "
         "not alter the folder's overall function.\n"
         "2. Respond 'no' if new features or files are added but the folder's primary responsibility remains the "
         "same.\n"
         "3. Respond 'yes' ONLY if the folder's core purpose or primary responsibility has demonstrably changed.\n"
         "Respond with only 'yes' or 'no'.";
}

std::string _describe_changes(const FolderChanges& changes, const FolderSummaryMap& file_summaries,
                              const FolderSummaryMap& subfolder_summaries) {
  // Sections appear in a fixed order and only when non-empty, each listing its entries sorted,
  // e.g. "Modified files:\n- src/a.c: <summary>". No changes give "".
  std::vector<std::string> lines;
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  if (!changes.modified_in_folder.empty()) {
    lines.push_back("Modified files:");
    for (const auto& path : sorted(changes.modified_in_folder)) {
      auto it = file_summaries.find(path);
      const bool have = it != file_summaries.end() && it->second;
      lines.push_back("- " + path + ": " + (have ? *it->second : std::string(DEFAULT_FILE_CONTEXT_SUMMARY)));
    }
  }
  if (!changes.deleted_in_folder.empty()) {
    lines.push_back("Deleted files:");
    for (const auto& path : sorted(changes.deleted_in_folder)) lines.push_back("- " + path);
  }
  if (!changes.updated_subfolders_in_folder.empty()) {
    lines.push_back("Updated subfolders:");
    for (const auto& key : sorted(changes.updated_subfolders_in_folder)) {
      // Subfolder summaries are looked up under the normalized key; a missing or null one shows
      // "No summary available.".
      auto it = subfolder_summaries.find(_normalize_rel_path_for_db(std::optional<std::string_view>(key)).value_or(""));
      const bool have = it != subfolder_summaries.end() && it->second;
      lines.push_back("- " + key + ": " + (have ? *it->second : std::string("No summary available.")));
    }
  }
  if (!changes.deleted_subfolders_in_folder.empty()) {
    lines.push_back("Deleted subfolders:");
    for (const auto& key : sorted(changes.deleted_subfolders_in_folder)) lines.push_back("- " + key);
  }
  return join_lines(lines);
}

bool _stage1_children_succeeded(const ChildOutcomes& child_results, const std::set<std::string>& known_summaries) {
  // A failed child still counts as fine when an older summary of it is known. No children gives
  // true.
  for (const auto& [child, ok] : child_results)
    if (!ok && !known_summaries.count(_format_folder_path(child))) return false;
  return true;
}

bool _update_decision_is_yes(std::string_view answer) {
  // Trims and lowercases the answer; any answer containing "yes" anywhere counts, and everything
  // else is a no.
  std::string lowered = platform::unicode::lower(platform::unicode::strip(answer));
  return lowered.find("yes") != std::string::npos;
}

namespace {

Async<bool> should_regenerate_folder_summary(StageContext& ctx, const std::string& folder_rel,
                                             const FolderChanges& changes) {
  // Returns true, which means regenerate, when no non-empty summary is stored yet or the model's
  // answer is unusable. Exceptions from the model call propagate.
  DB& db = *ctx.db;
  std::vector<std::optional<std::string>> self{folder_rel};
  FolderSummaryMap current = co_await _fetch_folder_summaries_for_rel_paths(db, self);
  auto it = current.find(_normalize_rel_path_for_db(std::optional<std::string_view>(folder_rel)).value_or(""));
  if (it == current.end() || !it->second || it->second->empty()) co_return true;
  const std::string current_summary = *it->second;
  // modified_in_folder holds paths as given in new_files, and they are matched against
  // file_summaries.rel_path exactly.
  FolderSummaryMap files = co_await _fetch_short_summaries_for_files(db, folder_rel, changes.modified_in_folder);
  std::vector<std::optional<std::string>> subfolders(changes.updated_subfolders_in_folder.begin(),
                                                     changes.updated_subfolders_in_folder.end());
  FolderSummaryMap subfolder_summaries = co_await _fetch_folder_summaries_for_rel_paths(db, subfolders);
  std::string prompt = _build_regeneration_prompt(folder_rel, current_summary,
                                                  _describe_changes(changes, files, subfolder_summaries));
  Json response;
  {
    auto permit = co_await ctx.semaphore->scoped();
    std::vector<LlmModel> models = ai::get_crundel(LlmPurpose::EVALUATE_SUMMARY_UPDATE);
    response = co_await ai::zandrop(std::move(models), std::move(prompt));
  }
  if (!is_truthy(response) || !response.is_array()) co_return true;
  const std::string answer = _extract_llm_text(response.at(0));
  const std::string decision = platform::unicode::lower(platform::unicode::strip(answer));
  root_log().info(std::string("Folder update decision: ") + log_quote(decision));
  co_return _update_decision_is_yes(decision);
}

// One folder's summary generated while it holds a place among the generations at once. Once
// one summary could not be stored, no other is paid for: they could not be stored either.
Async<bool> _generate_in_window(StageContext& ctx, std::string folder_rel, FolderPath folder) {
  // The slot is taken before not_stored is checked, so a folder that queued while a store failed
  // stops without a model call. The first SummaryNotStored is recorded and every one is rethrown.
  auto slot = co_await ctx.generations->scoped();
  if (ctx.not_stored) std::rethrow_exception(ctx.not_stored);
  try {
    co_return co_await _attempt_summary_with_backoff(std::move(folder_rel), std::move(folder), ctx.folder_to_files,
                                                     ctx.folder_children, *ctx.db, ctx.semaphore);
  } catch (const SummaryNotStored&) {
    if (!ctx.not_stored) ctx.not_stored = std::current_exception();
    throw;
  }
}

Async<bool> stage1_should_generate_summary(StageContext& ctx, const FolderPath& folder, const std::string& folder_rel) {
  // A folder with no known summary, or any folder in a full run, is generated outright. Otherwise
  // a folder without changes is skipped with no model call, and a changed one is left to the
  // model.
  if (!ctx.known_summaries.count(folder_rel) || !ctx.new_files) co_return true;
  FolderChanges changes =
      _stage1_folder_changes(folder, ctx.folder_children, *ctx.new_files, ctx.deleted_files, &ctx.updated_folders);
  if (changes.modified_in_folder.empty() && changes.deleted_in_folder.empty() &&
      changes.updated_subfolders_in_folder.empty() && changes.deleted_subfolders_in_folder.empty()) {
    root_log().info("Stage 1 skipping {}: no direct changes and no updated subfolders", folder_rel);
    co_return false;
  }
  co_return co_await should_regenerate_folder_summary(ctx, folder_rel, changes);
}

Async<bool> ensure_folder_summary(StageContext& ctx, const FolderPath& folder, const ChildOutcomes& child_results,
                                  bool is_target) {
  const std::string folder_rel = _format_folder_path(folder);
  // A non-target is visited only because it lies below a target; when its summary is known, it is
  // accepted unchanged.
  if (!is_target && ctx.known_summaries.count(folder_rel)) co_return true;
  // A child that failed without an older summary makes this folder fail too, and this spreads up
  // to the target.
  if (!_stage1_children_succeeded(child_results, ctx.known_summaries)) {
    root_log().info("Stage 1 skipping {} because child generation failed", folder_rel);
    co_return false;
  }
  if (co_await _maybe_write_empty_folder_summary(folder, folder_rel, ctx.folder_to_files, ctx.folder_children,
                                                 ctx.known_summaries, *ctx.db, &ctx.updated_folders))
    co_return true;
  // A "no" counts as success but does not mark the folder updated, so its parent does not list it
  // as an updated subfolder.
  if (!co_await stage1_should_generate_summary(ctx, folder, folder_rel)) {
    root_log().info("Stage 1 skipping {}: LLM decided update is not necessary", folder_rel);
    co_return true;
  }
  if (!co_await _generate_in_window(ctx, folder_rel, folder)) co_return false;
  ctx.known_summaries.insert(folder_rel);
  ctx.updated_folders.insert(folder_rel);
  co_return true;
}

Async<bool> handle_stage1_folder(std::shared_ptr<StageContext> ctx, FolderPath folder, ChildOutcomes child_results) {
  const bool is_target = ctx->stage1_targets.count(folder) > 0;
  const std::string folder_rel = _format_folder_path(folder);
  const auto started = std::chrono::steady_clock::now();
  if (is_target) root_log().info("Stage 1 start for {}", folder_rel);
  bool result = false;
  // A symlink is marked known, so stage 2 skips it and its parent does not count its false result
  // as a failure.
  if (_is_symlink_folder(ctx->project_root, folder)) {
    root_log().info("Stage 1 ignoring symlink target {}", folder_rel);
    ctx->known_summaries.insert(folder_rel);
  } else {
    result = co_await ensure_folder_summary(*ctx, folder, child_results, is_target);
  }
  // Elapsed time is measured and logged for targets only.
  if (is_target) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    root_log().info("Stage 1 {} for {} after {:.2f}s", result ? "completed" : "skipped", folder_rel, seconds);
  }
  co_return result;
}

// ---- stage 2 ---------------------------------------------------------------------------

Async<bool> handle_stage2_folder(std::shared_ptr<StageContext> ctx, FolderPath folder) {
  // Every folder gives false, because stage 2 results are not read. The root is never summarised,
  // and a failed generation is only logged. A SummaryNotStored from _generate_in_window propagates
  // and ends the sweep.
  if (folder.is_root()) co_return false;
  const std::string folder_rel = _format_folder_path(folder);
  if (ctx->known_summaries.count(folder_rel)) co_return false;
  if (_is_symlink_folder(ctx->project_root, folder)) {
    root_log().info("Stage 2 ignoring symlink {}", folder_rel);
    ctx->known_summaries.insert(folder_rel);
    co_return false;
  }
  if (_folder_is_empty(folder, ctx->folder_to_files, ctx->folder_children)) {
    co_await _write_empty_folder_summary(*ctx->db, folder_rel);
    ctx->known_summaries.insert(folder_rel);
    root_log().info("Stage 2 recorded empty folder {}", folder_rel);
    co_return false;
  }
  if (co_await _generate_in_window(*ctx, folder_rel, folder)) {
    ctx->known_summaries.insert(folder_rel);
    root_log().info("Stage 2 created summary for {}", folder_rel);
  } else {
    root_log().error("Stage 2 failed to summarise {}", folder_rel);
  }
  co_return false;
}

Async<void> run_stage2_final_sweep(std::shared_ptr<StageContext> ctx, std::vector<FolderPath> folder_paths) {
  // Child outcomes are ignored, because stage 2 does not depend on them.
  FolderHandler handler = [ctx](FolderPath folder, ChildOutcomes) { return handle_stage2_folder(ctx, std::move(folder)); };
  co_await _run_dependency_tasks(std::move(folder_paths), ctx->folder_children, std::move(handler), ctx->project_root);
}

Async<std::vector<std::string>> run_phases(std::shared_ptr<StageContext> ctx, DB& db,
                                           std::shared_ptr<const std::vector<std::string>> files) {
  // The writer is started first so enqueued writes can run. The heading flag is reset so this run
  // prints its own heading.
  co_await db.start_writer();
  db._heading_printed = false;
  // The stored list is never changed in place: it serves as the run's copy.
  static const std::vector<std::string> no_files;
  const std::vector<std::string>& project_files = files ? *files : no_files;
  ctx->all_folders = _collect(project_files, nullptr);
  // The files of each folder and its children only for a stage with folders to visit: an
  // unchanged project has none.
  bool pictured = false;
  // Builds the file and children maps at most once, and only when some stage has folders to visit.
  auto picture = [&] {
    if (pictured) return;
    ctx->folder_to_files = _collect_folder_data(project_files).second;
    ctx->folder_children = _build_folder_children(ctx->all_folders);
    pictured = true;
  };
  ctx->known_summaries = co_await _fetch_existing_folder_summaries(db);

  // Affected ancestors become stage 1 targets; the root is left out.
  for (const auto& f : _affected_ancestor_folders(ctx->new_files, ctx->deleted_files, ctx->all_folders))
    if (!f.is_root()) ctx->stage1_targets.insert(f);
  root_log().info("Stage 1 bottom-up summary run starting for {} folders.", ctx->stage1_targets.size());
  std::vector<FolderPath> targets(ctx->stage1_targets.begin(), ctx->stage1_targets.end());
  if (!targets.empty()) picture();
  FolderHandler stage1 = [ctx](FolderPath folder, ChildOutcomes children) {
    return handle_stage1_folder(ctx, std::move(folder), std::move(children));
  };
  FolderResults stage1_results = co_await _run_dependency_tasks(targets, ctx->folder_children, stage1, ctx->project_root);
  std::vector<std::string> stage1_processed;
  // Only targets whose handler returned true are reported as processed, in "src/" form.
  for (const auto& target : targets) {
    auto it = stage1_results.find(target);
    if (it != stage1_results.end() && it->second) stage1_processed.push_back(_format_folder_path(target));
  }
  root_log().info("Stage 1 bottom-up summary run complete.");

  // Every folder but the root is a stage 2 target. The sweep leaves a folder with a summary
  // alone before any wait, so such a folder orders nothing either: only the others need a task
  // (with what lies below them), and an unchanged project needs none.
  std::unordered_set<std::string> valid;  // the targets' keys
  valid.reserve(ctx->all_folders.size());
  std::vector<FolderPath> unsettled;
  for (const auto& f : ctx->all_folders) {
    if (f.is_root()) continue;
    std::string key = *_normalize_rel_path_for_db(f);
    if (!ctx->known_summaries.count(key)) unsettled.push_back(f);
    valid.insert(std::move(key));
  }
  root_log().info("Stage 2 final sweep starting for {} folders.", valid.size());
  if (!unsettled.empty()) picture();
  co_await run_stage2_final_sweep(ctx, std::move(unsettled));
  root_log().info("Stage 2 final sweep complete.");

  // Only the keys of folders that are gone are kept, in key order (the rows are read on a
  // worker thread, while `valid` stays as it is).
  std::vector<std::string> stale_keys;
  try {
    // Stored keys are compared raw, not normalized. A row stored under another spelling of a
    // present folder, such as "./src/", does not match and is deleted too.
    std::function<void(std::vector<Json>&)> on_row = [&stale_keys, &valid](std::vector<Json>& cells) {
      if (cells[0].is_null()) return;
      std::string key = text_of(cells[0]);
      if (!key.empty() && !valid.count(key)) stale_keys.push_back(std::move(key));
    };
    DbParams none;  // named: g++ 12 cannot hold a temporary across co_await
    co_await db.fetch_each("SELECT rel_path FROM folder_summaries", std::move(none), std::move(on_row));
  } catch (const std::exception& e) {
    // When the keys cannot be read, nothing is deleted.
    root_log().warn("Unable to read folder summary keys for cleanup: {}", log_quote(e.what()));
    stale_keys.clear();
  }
  std::sort(stale_keys.begin(), stale_keys.end());
  stale_keys.erase(std::unique(stale_keys.begin(), stale_keys.end()), stale_keys.end());
  for (const auto& key : stale_keys) {
    DbParams params{Json(key)};
    // Deletions are only enqueued; brisolt's flush_and_close follows the run.
    co_await db.enqueue("DELETE FROM folder_summaries WHERE rel_path = ?", std::move(params));
    root_log().info("Scheduled deletion of folder summary for {}.", key);
  }

  std::vector<std::string> result;
  // A full run reports every folder, the root as "./"; otherwise only the stage 1 targets that
  // were handled. Either way the list is sorted.
  if (!ctx->new_files) {
    for (const auto& f : ctx->all_folders) result.push_back(_format_folder_path(f));
  } else {
    result = std::move(stage1_processed);
  }
  std::sort(result.begin(), result.end());
  co_return result;
}

}  // namespace

// ---- the run ---------------------------------------------------------------------------

Async<std::vector<std::string>> brisolt(PathList new_files, PathList deleted_files, DB* db) {
  ProjectState& project = get_project_state();
  auto ctx = std::make_shared<StageContext>();
  ctx->project_root = project.project_root;
  // Model calls are bounded at MAX_AI_WORKERS at once, and folder generations at twice that.
  ctx->semaphore = std::make_shared<rt::AsyncSemaphore>(static_cast<std::size_t>(MAX_AI_WORKERS));
  ctx->generations = std::make_shared<rt::AsyncSemaphore>(2 * static_cast<std::size_t>(MAX_AI_WORKERS));
  ctx->new_files = std::move(new_files);
  ctx->deleted_files = std::move(deleted_files);

  std::unique_ptr<DB> own;
  DB* handle = db;
  std::exception_ptr failure;
  std::vector<std::string> result;
  try {
    // Without a handle given, the run opens its own database at project_root/SUMMARIES_DB and
    // destroys it on return.
    if (!handle) {
      ensure_zelpar_dir(ctx->project_root);
      own = std::make_unique<DB>((ctx->project_root / SUMMARIES_DB).string());
      handle = own.get();
      co_await handle->open();
    } else {
      co_await handle->open();
    }
    ctx->db = handle;
    result = co_await run_phases(ctx, *handle, project.project_files.get());
  } catch (const Cancelled&) {
    failure = std::current_exception();
  } catch (const std::exception&) {
    log_exception(root_log(), "Problem generating folder summaries.");
    failure = std::current_exception();
  }
  // The database is flushed and closed even when it was passed in by the caller. A close error is
  // logged and swallowed. A cancellation during the close closes it directly and is reported if
  // nothing failed before.
  if (handle) {
    try {
      co_await handle->flush_and_close();
    } catch (const std::exception& e) {
      log_exception(root_log(), std::string("Error closing summaries DB: ") + e.what());
    } catch (const Cancelled&) {
      handle->close();
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace zelpar
