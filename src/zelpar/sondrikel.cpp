/*
 * Loads stored file summaries from the project's summaries database. sondrikel first checks that
 * the database file exists, then queries either every row or the given paths, deduplicated and
 * batched. _collect_rows checks each row and keys the results by rel_path, and _parse_data decodes
 * data_json leniently. A missing database or any database failure yields an empty object and a log
 * line.
 */
#include "zelpar/sondrikel.hpp"

#include "platform/json/lenient.hpp"
#include "zelpar/codebase.hpp"
#include "zelpar/db.hpp"
#include "zelpar/env.hpp"
#include "zelpar/gimbrot.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <filesystem>
#include <stdexcept>

namespace zelpar {

namespace {
spdlog::logger& _root() { return *spdlog::default_logger(); }
}  // namespace

// Throws for a value that is not text, logs unparseable text and returns nullopt, and also returns
// nullopt for JSON that is not an object.
std::optional<Json> _parse_data(const Json& raw_json, const std::string& rel_path) {
  if (!raw_json.is_string()) throw std::invalid_argument("data_json is not text");
  Json data;
  try {
    data = platform::json::parse_lenient(raw_json.get_ref<const std::string&>());
  } catch (const platform::json::ParseError& e) {
    _root().error("Invalid JSON for entry {}: {}", escape_control_characters(rel_path), e.what());
    return std::nullopt;
  }
  if (!data.is_object()) return std::nullopt;
  return data;
}

// Rows with no rel_path or an empty one are skipped, and a non-text path throws. A later row for
// the same path overwrites the earlier one, and an empty decoded object is dropped.
void _collect_rows(const std::vector<Json>& rows, Json& results) {
  for (const Json& row : rows) {
    if (!row.is_object()) throw std::invalid_argument("a summary row is not a mapping");
    const auto path_it = row.find("rel_path");
    Json rel_path = path_it == row.end() ? Json() : *path_it;
    if (!rel_path.is_null() && !rel_path.is_string()) throw std::invalid_argument("rel_path is not text");
    if (rel_path.is_null() || rel_path.get_ref<const std::string&>().empty()) continue;
    const auto data_it = row.find("data_json");
    const Json raw = data_it == row.end() ? Json("") : *data_it;
    if (!raw.is_null() && !raw.is_string()) throw std::invalid_argument("data_json is not text");
    auto data = _parse_data(raw, rel_path.get<std::string>());
    if (data && !data->empty()) results[rel_path.get<std::string>()] = std::move(*data);
  }
}

Async<Json> sondrikel(std::optional<std::vector<std::string>> filepaths) {
  const std::filesystem::path db_path = get_project_state().project_root / SUMMARIES_DB;
  std::error_code ec;
  // symlink_status makes a dangling link count as present. Any error goes into ec, and the path is
  // then treated as missing.
  if (!std::filesystem::exists(std::filesystem::symlink_status(db_path, ec))) {
    _root().info("Summaries DB {} not found. Returning empty summaries.", db_path.string());
    co_return Json::object();
  }
  std::string failure;
  try {
    Json results = Json::object();
    DB db(db_path.string());
    co_await db.open();
    if (!filepaths) {
      _collect_rows(co_await db.fetch_all("SELECT rel_path, data_json FROM file_summaries"), results);
    } else {
      // Keeps first occurrences only and splits them into groups of BATCH_SIZE; for example, 250
      // paths give three queries of 100, 100 and 50.
      const std::vector<std::string> unique = _dedupe_preserve_order(*filepaths);
      for (auto& batch : _chunk_filepaths(unique, sondrikel_detail::BATCH_SIZE)) {
        std::string placeholders;
        // Adds one bound placeholder per path, for example "?,?,?" for three.
        for (std::size_t i = 0; i < batch.size(); ++i) placeholders += i ? ",?" : "?";
        std::string query = "SELECT rel_path, data_json FROM file_summaries WHERE rel_path IN (" + placeholders + ")";
        DbParams params(batch.begin(), batch.end());
        std::vector<Json> rows = co_await db.fetch_all(std::move(query), std::move(params));
        _collect_rows(rows, results);
      }
    }
    co_return results;
  } catch (const std::exception& e) {
    // Only the message is kept; the log line and the empty result follow outside the handler.
    failure = e.what();
  }
  log_exception(_root(), "Error reading summaries from " + db_path.string() + ": " + failure);
  co_return Json::object();
}

}  // namespace zelpar
