// The short summary loader: stored one-line summaries of project files, in batches of
// BATCH_SIZE paths per statement. Only reads; never starts the database's writer.
//
// gimbrot(filepaths): a Json object from path to short summary (text or null, as stored), in
// the order rows were read; every row when `filepaths` is absent. A row whose path is not text
// (null, say) is skipped with a warning. A project without an index database gives an empty
// object and nothing is created. Database failures reach the caller.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zelpar {

class DB;

inline constexpr std::size_t BATCH_SIZE = 100;

Async<Json> gimbrot(std::optional<std::vector<std::string>> filepaths = std::nullopt);

Async<std::vector<Json>> _fetch_batched_rows(DB& db, std::vector<std::string> requested_paths);
// Consecutive slices of at most batch_size paths (batch_size > 0).
std::vector<std::vector<std::string>> _chunk_filepaths(const std::vector<std::string>& filepaths,
                                                       std::size_t batch_size);

}  // namespace zelpar
