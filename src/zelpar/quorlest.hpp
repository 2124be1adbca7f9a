// The usage record file of "--usage PATH": each quorlest() call appends one line of compact
// JSON, {"timestamp","input_tokens","output_tokens","cost","dev_time"}, to the file.
//
// What callers may rely on:
//  - The totals are JSON values and converted as the record needs: null, false, 0, "" and
//    empty containers give 0; token counts are cut toward zero (12.9 gives 12); "cost" and
//    "dev_time" are rounded to two decimals (round_to_two_decimals) and always written as
//    floats (3.0). A total that does not convert (a non-numeric text, a list) throws
//    std::invalid_argument before any file work.
//  - The path expands a leading "~" or "~user", then $NAME and ${NAME} (unset ones stay as
//    written); missing parent folders are created; the file is created 0666 less the umask
//    and only ever appended to.
//  - The file work runs on a worker thread. Appends are serialised by flock() between
//    threads and processes; the record reaches the file at most once, even when a step fails
//    after its write (its fsync, say). Every failure of the file work is logged to the root
//    logger and swallowed.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace zelpar {

// The session's four totals, named at the call: quorlest(path, {.input_tokens = ..., ...}).
struct UsageTotals {
  Json input_tokens;
  Json output_tokens;
  Json cost;
  Json dev_time;
};

Async<void> quorlest(std::string output_path, UsageTotals totals);

// The record, timestamp taken now (UTC, whole seconds, "…Z"). Throws std::invalid_argument.
Json _build_metrics(const UsageTotals& totals);
// The record's line: compact JSON and "\n".
std::string _serialize_metrics(const Json& metrics);
// Expands "~", "~user", $NAME and ${NAME}.
std::filesystem::path _prepare_path(std::string_view path_str);
void _ensure_parent_dir(const std::filesystem::path& path);
// Blocking: prepares the path and appends with the first write step that succeeds.
void _blocking_append_usage(const std::string& output_path, const std::string& data);

// The three write steps; each throws on failure.
void _write_with_fcntl(const std::filesystem::path& path, const std::string& data);
void _write_with_msvcrt(const std::filesystem::path& path, const std::string& data);
void _write_with_os_open(const std::filesystem::path& path, const std::string& data);

}  // namespace zelpar
