// Folder summaries: one short model-written line per project folder in the index database,
// brought up to date after every file summary run.
//
// What callers may rely on:
//  - brisolt(new_files, deleted_files, db) runs three phases, each after the previous one has
//    ended: stage 1 regenerates, bottom-up, the folders the changed and deleted files touch
//    (asking a model first whether a stored summary really needs rewriting); stage 2 gives
//    every folder still without a summary one; the clean-up deletes the rows of folders that
//    no longer exist. With both lists null every folder is a stage 1 folder.
//  - It starts the writer of the handle it uses (its own on the project's index database when
//    none is given) and flushes and closes that handle on every way out.
//  - Folders run as concurrent tasks, children before parents, one task per folder whose
//    result every waiter shares. One semaphore of MAX_AI_WORKERS permits per run bounds the
//    model calls of both stages; a permit is held only around one model call. Cancelling the
//    run cancels every folder task, and the run waits for them before it closes the handle.
//  - A folder's generation is tried three times (waits of 1 s and 2 s); giving up is no
//    failure: the folder keeps its older row, if any, and a parent without a fallback is
//    skipped. A summary the database refuses (SummaryNotStored) is not retried, and no
//    folder is generated after it. Any other failure in stage 1, and that one in either
//    stage, ends the run after every folder task has ended; the failure of the first failing
//    target in POSIX order is raised.
//  - The user sees only "\nFolders to (re)index:\n" (once per run) and one "Indexed: <key>"
//    line per summary written; everything else goes to the root logger.
//  - Look-ups bind at most 100 values per statement, however many files a folder holds.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "zelpar/db.hpp"
#include "zelpar/json.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zelpar {

using SummarySemaphore = std::shared_ptr<platform::runtime::AsyncSemaphore>;

// ---- folder paths, keys and constants --------------------------------------------------

inline constexpr int MAX_SUMMARY_LENGTH = 250;
inline constexpr int INTERMEDIATE_SUMMARY_MAX_LENGTH = 250;
inline constexpr std::string_view TOKEN_MODEL = "gpt-4o-mini";
extern const std::int64_t CONTEXT_TOKEN_LIMIT;  // 7000 with the environment's values
inline constexpr std::string_view DEFAULT_EMPTY_SUMMARY =
    "This folder currently has no tracked files or subfolders.";
inline constexpr std::string_view DEFAULT_FILE_CONTEXT_SUMMARY = "No short summary available.";
inline constexpr std::size_t SUBFOLDER_DB_BATCH = 50;
inline constexpr std::string_view EMPTY_FOLDER_SUMMARY = "Empty folder";
// Values bound by one look-up statement at most (a folder may hold more files than SQLite
// accepts bound values).
inline constexpr std::size_t LOOKUP_BIND_LIMIT = 100;

// A project folder as a pure relative POSIX path: its name components (none for the root).
// Parsing drops empty and "." components; ".." stays a component.
struct FolderPath {
  std::vector<std::string> parts;

  static FolderPath parse(std::string_view text);
  bool is_root() const { return parts.empty(); }
  std::string posix() const;  // "." for the root
  FolderPath parent() const;  // the root's parent is the root
  friend bool operator==(const FolderPath&, const FolderPath&) = default;
};
struct FolderPathHash {
  std::size_t operator()(const FolderPath& f) const;
};
// The folder holding a project file path ("src/app/main.py" → src/app).
FolderPath parent_folder_of(std::string_view file_path);

using FolderSet = std::unordered_set<FolderPath, FolderPathHash>;
using FolderFiles = std::unordered_map<FolderPath, std::vector<std::string>, FolderPathHash>;
using FolderChildren = std::unordered_map<FolderPath, std::vector<FolderPath>, FolderPathHash>;
// Folders sorted by POSIX form.
std::vector<FolderPath> sorted_by_posix(std::vector<FolderPath> folders);

// The folder key ("src/app/"), or none for the root in any written form.
std::optional<std::string> _normalize_rel_path_for_db(std::optional<std::string_view> path);
std::optional<std::string> _normalize_rel_path_for_db(const FolderPath& folder);
// "./" for the root, otherwise the folder key.
std::string _format_folder_path(const FolderPath& folder);
// Whether the folder's own entry is a symbolic link (not followed; missing: false).
bool _is_symlink_folder(const std::filesystem::path& project_root, const FolderPath& folder);

// ---- folder picture and contexts -------------------------------------------------------

std::pair<FolderSet, FolderFiles> _collect_folder_data(const std::vector<std::string>& project_files);
FolderChildren _build_folder_children(const FolderSet& folder_paths);

// One line describing a file or a subfolder, with its token count.
struct ContextEntry {
  std::string text;
  std::int64_t tokens = 0;
};
// A stream of context entries, read once; next() gives none after the last entry.
class ContextStream {
 public:
  virtual ~ContextStream() = default;
  virtual Async<std::optional<ContextEntry>> next() = 0;
};
// The folder's file entries (one look-up, files in code-point order), then its subfolder
// entries (looked up SUBFOLDER_DB_BATCH at a time, as they are asked for).
std::unique_ptr<ContextStream> _folder_context_texts(const FolderPath& folder,
                                                     const FolderFiles& folder_to_files,
                                                     const FolderChildren& folder_children, DB& db);
std::string _default_file_summary(const std::string& rel_file, const std::optional<std::string>& summary);
// Words split at runs of Unicode white space, joined with one space.
std::string _clean_context_text(std::string_view text);

// ---- look-ups ---------------------------------------------------------------------------

using FolderSummaryMap = std::map<std::string, std::optional<std::string>>;
// File path → short summary (none when the row holds none); files without a row are absent.
Async<FolderSummaryMap> _fetch_short_summaries_for_files(DB& db, std::string folder_rel,
                                                   std::vector<std::string> filepaths);
// Folder key → summary; "./"-prefixed rows are reported under the plain key.
Async<FolderSummaryMap> _fetch_folder_summaries_for_rel_paths(DB& db,
                                                        std::vector<std::optional<std::string>> rel_paths);
// The keys of the stored rows, normalised (the root's rows left out).
Async<std::set<std::string>> _fetch_existing_folder_summaries(DB& db);

// ---- affected folders and change sets --------------------------------------------------

using PathList = std::optional<std::vector<std::string>>;

FolderSet _affected_ancestor_folders(const PathList& new_files, const PathList& deleted_files,
                                     const FolderSet& folder_paths);

struct FolderChanges {
  std::vector<std::string> modified_in_folder;
  std::vector<std::string> deleted_in_folder;
  std::vector<std::string> updated_subfolders_in_folder;
  std::vector<std::string> deleted_subfolders_in_folder;
  friend bool operator==(const FolderChanges&, const FolderChanges&) = default;
};
FolderChanges _stage1_folder_changes(const FolderPath& folder, const FolderChildren& folder_children,
                                     const std::vector<std::string>& new_files,
                                     const PathList& deleted_files,
                                     const std::set<std::string>* updated_folders);

// ---- generation ------------------------------------------------------------------------

std::string _build_summary_prompt(const std::string& folder_rel, const std::optional<std::string>& context_block,
                                  int max_length, const std::string& stage);
// The answer's text; raises "LLM returned no folder summary response" or "LLM returned an
// empty folder summary response".
Async<std::string> _call_llm_summary(std::string prompt, SummarySemaphore semaphore);
std::string _extract_llm_text(const Json& response_item);
// One line of at most 2 × max_length code points.
std::string _sanitize_summary(std::string_view summary, int max_length = MAX_SUMMARY_LENGTH);
// The raw final answer over the stream's entries (chunked to CONTEXT_TOKEN_LIMIT), or
// DEFAULT_EMPTY_SUMMARY when the stream is empty.
Async<std::string> _generate_folder_summary(std::string folder_rel, ContextStream& entries,
                                            SummarySemaphore semaphore);

// ---- attempts and storage --------------------------------------------------------------

Async<bool> _attempt_summary_with_backoff(std::string folder_rel, FolderPath folder,
                                          const FolderFiles& folder_to_files,
                                          const FolderChildren& folder_children, DB& db,
                                          SummarySemaphore semaphore, int attempt = 1);
// Every wait between attempts; tests may replace it.
extern std::function<Async<void>(double seconds)> _backoff_sleep;
Async<void> _generate_and_write_summary_once(std::string folder_rel, FolderPath folder,
                                             const FolderFiles& folder_to_files,
                                             const FolderChildren& folder_children, DB& db,
                                             SummarySemaphore semaphore);
Async<void> _upsert_folder_summary(DB& db, std::string rel_path, std::string summary);
Async<void> _write_empty_folder_summary(DB& db, std::string folder_rel);
bool _folder_is_empty(const FolderPath& folder, const FolderFiles& folder_to_files,
                      const FolderChildren& folder_children);
Async<bool> _maybe_write_empty_folder_summary(FolderPath folder, std::string folder_rel,
                                              const FolderFiles& folder_to_files,
                                              const FolderChildren& folder_children,
                                              std::set<std::string>& known_summaries, DB& db,
                                              std::set<std::string>* updated_folders = nullptr);

// ---- task graph ------------------------------------------------------------------------

// Each visited child with its handler's result, children in POSIX order.
using ChildOutcomes = std::vector<std::pair<FolderPath, bool>>;
using FolderHandler = std::function<Async<bool>(FolderPath folder, ChildOutcomes child_results)>;
using FolderResults = std::unordered_map<FolderPath, bool, FolderPathHash>;

// Runs `handler` once for every target and every folder below one (not through a symbolic
// link), each after its children's handlers. Raises the first failure in POSIX order of the
// targets once every task has ended; a cancellation cancels every folder task and returns
// once they have all ended.
Async<FolderResults> _run_dependency_tasks(std::vector<FolderPath> target_folders,
                                           const FolderChildren& folder_children,
                                           FolderHandler folder_handler,
                                           std::filesystem::path project_root);

// ---- stage 1 and stage 2 ---------------------------------------------------------------

struct StageContext;  // the run's shared state, for the stage operations

std::string _build_regeneration_prompt(const std::string& folder_rel, const std::string& current_summary,
                                       const std::string& changes_text);
// The change description the update gate shows the model.
std::string _describe_changes(const FolderChanges& changes, const FolderSummaryMap& file_summaries,
                              const FolderSummaryMap& subfolder_summaries);
bool _stage1_children_succeeded(const ChildOutcomes& child_results,
                                const std::set<std::string>& known_summaries);
// The update gate's reading of a model answer: "yes" anywhere, any case.
bool _update_decision_is_yes(std::string_view answer);

// ---- the run ---------------------------------------------------------------------------

// Display forms: of every folder ("./" included) when new_files is null, otherwise of the
// stage 1 folders whose summary is in order; sorted.
Async<std::vector<std::string>> brisolt(PathList new_files = std::nullopt,
                                        PathList deleted_files = std::nullopt,
                                        DB* db = nullptr);

}  // namespace zelpar
