// One file summary run: change detection over the project file list, token-bounded groups,
// one model request per group (several small files to a request), one single-file attempt
// for every file still unwritten, row upserts, and the deletion of rows whose path left the
// project file list.
//
// What callers may rely on:
//  - plonvia(db) returns (written paths, deleted keys), both sorted by code point. It starts
//    the writer of the handle it uses (its own, opened under ".zelpar" when none is given, or
//    the caller's) and flushes and closes that handle on every way out.
//  - A failure of the run is a ZelparError "Problem generating summaries: <error>" whose
//    cause is the caught error; cancellation passes through unchanged. On either way out the
//    run cancels the summary tasks it started and waits for them before it closes the handle,
//    so no paid request runs on and no write is queued on a closed handle.
//  - A failure confined to one file or one group is logged and the run goes on, but a row the
//    database refuses (SummaryNotStored, as on a full disk) ends the run: the progress line of
//    a file is printed once its row is stored. All log lines go to the root logger; the user
//    sees only the header and the progress lines (cout).
//  - Model requests of one run share one semaphore of MAX_AI_WORKERS permits; a permit is held
//    around one request only, never while another is awaited. At most two summary tasks per
//    permit are started and not yet handled, and a handled task's records are let go at once,
//    so the run's memory does not grow with the project.
//  - The blocking file facts (_get_...) may run on any thread; their _a_ twins run them on a
//    worker thread. Everything else runs on the event loop.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "zelpar/db.hpp"
#include "zelpar/json.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelpar {

using SummarySemaphore = std::shared_ptr<platform::runtime::AsyncSemaphore>;

// Larger text files get no summary: a log or a data dump would cost one paid request per
// window of its text, again at every change. Change detection leaves them out with a log
// line; the first-use review names them.
inline constexpr std::int64_t MAX_SUMMARISED_FILE_BYTES = 1024 * 1024;

// ---- file facts ------------------------------------------------------------------------

// (size in bytes, modification time in ns) of a project-relative path, links followed.
// Throws for a path that cannot be resolved or queried.
std::pair<std::int64_t, std::int64_t> _get_file_stats(const std::string& filepath);
// Signature, then name, then "text/plain"; never throws (a file that cannot be examined is
// "text/plain", with a warning).
std::string _get_mime_type(const std::string& file_path);
// Lines of a project-relative path (LF, CR LF and lone CR end a line; invalid UTF-8 dropped);
// nullopt, with a warning, when it cannot be read.
std::optional<std::int64_t> _get_num_lines(const std::string& filepath);
// Lower-case hex digest of the file's content: "blake2b" (any case) is BLAKE2b with a 16-byte
// output, "sha256" SHA-256, "sha512" SHA-512. nullopt for a missing file (warning) or another
// algorithm (error line); other errors (a folder, no permission) throw.
std::optional<std::string> _gen_checksum(const std::string& file_path,
                                         const std::string& algorithm = "blake2b");

Async<std::pair<std::int64_t, std::int64_t>> _a_get_file_stats(std::string filepath);
Async<std::string> _a_get_mime_type(std::string file_path);
Async<std::optional<std::int64_t>> _a_get_num_lines(std::string filepath);
Async<std::optional<std::string>> _a_gen_checksum(std::string file_path,
                                                  std::string algorithm = "blake2b");

// ---- change detection ------------------------------------------------------------------

// The distinct paths of `filepaths` whose text file needs a new or refreshed row, sorted.
// Files this process cannot open (a warning names each) and files over
// MAX_SUMMARISED_FILE_BYTES (an info line) are left out. Reads `db`, never writes it.
Async<std::vector<std::string>> _get_files_to_summarise(std::vector<std::string> filepaths,
                                                        std::filesystem::path project_root,
                                                        DB& db);

// ---- groups ----------------------------------------------------------------------------

// Groups of at most `token_limit` tokens in work-list order; a file above the limit is a group
// of its own; vanished or unreadable (warning) and 0-token (debug) files are in none.
Async<std::vector<std::vector<std::string>>> _group_files(std::vector<std::string> files_to_summarise,
                                                          std::int64_t token_limit);
// The prompt blocks of a group's readable files. Blocks.
std::string _get_file_group_contents(const std::vector<std::string>& file_group);
// The summary records of one group (a JSON list).
Async<Json> _summarise_group(std::vector<std::string> file_group, SummarySemaphore semaphore);

extern const char* const GROUP_SUMMARY_PROMPT;

// ---- single files and windows ----------------------------------------------------------

// A list holding the file's record ("filepath" set to rel_path), or an empty list when the file
// vanished or no window of a large file was summarised.
Async<Json> _summarise_file(std::string rel_path, SummarySemaphore semaphore);
Async<Json> _summarise_in_chunks(std::string filepath, std::string contents,
                                 std::int64_t chunk_size, SummarySemaphore semaphore);
Async<std::vector<std::string>> _get_chunk_summaries(std::string filepath, std::string contents,
                                                     std::int64_t chunk_size,
                                                     SummarySemaphore semaphore);
// One free-text request under a permit.
Async<Json> zandrop_with_semaphore(std::string prompt, SummarySemaphore semaphore);

// Token windows [begin, end) of a text of `total` tokens: size chunk_size, overlap a tenth.
struct TokenWindow {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const TokenWindow&, const TokenWindow&) = default;
};
std::vector<TokenWindow> _chunk_windows(std::size_t total, std::size_t chunk_size);

// ---- the run ---------------------------------------------------------------------------

// The stored form of a record: one line, ", " and ": ", UTF-8 written as is, member order kept.
std::string _summary_data_json(const Json& record);
// Queues the row upsert of one file (checksum taken now).
Async<void> _enqueue_summary_update(DB& db, std::string rel_path, Json summary_data,
                                    std::int64_t size, std::int64_t mtime_ns);

struct PlonviaResult {
  std::vector<std::string> written;  // paths whose rows this run wrote
  std::vector<std::string> deleted;  // keys whose rows it deleted
};
Async<PlonviaResult> plonvia(DB* db = nullptr);

// Public names of the group and file operations.
inline constexpr auto& group_files = _group_files;
inline constexpr auto& summarise_group = _summarise_group;
inline constexpr auto& summarise_file = _summarise_file;
inline constexpr auto& summarise_in_chunks = _summarise_in_chunks;
inline constexpr auto& get_chunk_summaries = _get_chunk_summaries;

}  // namespace zelpar
