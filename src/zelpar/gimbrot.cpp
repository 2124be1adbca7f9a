/*
 * Reads stored one-line file summaries from the project's summaries database and returns them
 * keyed by path. Given paths are deduplicated and mapped to their stored form with
 * find_shown_path. _fetch_batched_rows then queries them in IN statements of at most BATCH_SIZE
 * placeholders, sliced by _chunk_filepaths. Keys are the caller's spelling where it differed,
 * otherwise shown_path of the stored path.
 */
#include "zelpar/gimbrot.hpp"

#include "zelpar/codebase.hpp"
#include "zelpar/db.hpp"
#include "zelpar/env.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"

#include <filesystem>
#include <map>
#include <stdexcept>

namespace zelpar {

// With 250 paths and a batch size of 100, the slices are [0,100), [100,200) and [200,250). An
// empty input gives no slices and so no queries.
std::vector<std::vector<std::string>> _chunk_filepaths(const std::vector<std::string>& filepaths,
                                                       std::size_t batch_size) {
  if (batch_size == 0) throw std::invalid_argument("Batch size must be positive");
  std::vector<std::vector<std::string>> out;
  for (std::size_t start = 0; start < filepaths.size(); start += batch_size)
    out.emplace_back(filepaths.begin() + static_cast<std::ptrdiff_t>(start),
                     filepaths.begin() + static_cast<std::ptrdiff_t>(std::min(filepaths.size(), start + batch_size)));
  return out;
}

Async<std::vector<Json>> _fetch_batched_rows(DB& db, std::vector<std::string> requested_paths) {
  std::vector<Json> aggregated;
  for (auto& batch : _chunk_filepaths(requested_paths, BATCH_SIZE)) {
    std::string placeholders;
    // One placeholder per path, e.g. "?,?,?" for three, so paths are bound as parameters and never
    // spliced into the SQL.
    for (std::size_t i = 0; i < batch.size(); ++i) placeholders += i ? ",?" : "?";
    std::string query = "SELECT rel_path, short_summary FROM file_summaries WHERE rel_path IN (" + placeholders + ")";
    DbParams params(batch.begin(), batch.end());
    std::vector<Json> rows = co_await db.fetch_all(std::move(query), std::move(params));
    for (Json& r : rows) aggregated.push_back(std::move(r));
  }
  co_return aggregated;
}

Async<Json> gimbrot(std::optional<std::vector<std::string>> filepaths) {
  const std::filesystem::path db_path = get_project_state().project_root / SUMMARIES_DB;
  Json result = Json::object();
  // Opening would create the file: a project without one (a run with --no-index) has nothing.
  std::error_code ec;
  // If symlink_status fails, the error code is absorbed and the database counts as absent. A
  // dangling link still counts as present.
  if (!std::filesystem::exists(std::filesystem::symlink_status(db_path, ec))) co_return result;
  std::vector<Json> rows;
  // A path given as shown (U+FFFD for bytes that are not UTF-8) finds its file's row; the
  // answer names it as given.
  std::map<std::string, std::string> given_for;
  {
    DB db(db_path.string());
    co_await db.open();
    if (!filepaths) {
      rows = co_await db.fetch_all("SELECT rel_path, short_summary FROM file_summaries");
    } else {
      std::vector<std::string> unique = _dedupe_preserve_order(*filepaths);
      // An empty request returns the empty object without opening a query.
      if (unique.empty()) co_return result;
      for (std::string& path : unique) {
        std::string stored = find_shown_path(get_project_state().project_root, path);
        // The caller's spelling is remembered only when it differs. If two given paths map to one
        // stored path, the first is kept, since emplace never overwrites.
        if (stored != path) given_for.emplace(stored, path);
        path = std::move(stored);
      }
      rows = co_await _fetch_batched_rows(db, std::move(unique));
    }
  }
  for (const Json& row : rows) {
    const Json& rel_path = row.at("rel_path");
    // The column takes any value: one bad row must not cost the manifest of every other file.
    if (!rel_path.is_string()) {
      get_logger("zelpar.gimbrot")->warn("Skipping a stored summary whose path is not text: {}", rel_path.dump());
      continue;
    }
    const std::string& stored = rel_path.get_ref<const std::string&>();
    const auto given = given_for.find(stored);
    // A later row with the same key overwrites an earlier one.
    result[given != given_for.end() ? given->second : shown_path(stored)] = row.at("short_summary");
  }
  co_return result;
}

}  // namespace zelpar
