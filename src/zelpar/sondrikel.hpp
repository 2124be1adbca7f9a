// The full summary loader: the stored summary records (data_json) of project files, decoded.
//
// sondrikel(filepaths): a Json object from path to record, in the order rows were read; every
// row when `filepaths` is absent. Rows without a path or a non-empty JSON object are left out
// (text that is not JSON with an error line). A missing database, and any failure of the
// database work, give an empty object and a log line; cancellation passes through.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zelpar {

namespace sondrikel_detail {
inline constexpr std::size_t BATCH_SIZE = 100;
}

Async<Json> sondrikel(std::optional<std::vector<std::string>> filepaths = std::nullopt);

void _collect_rows(const std::vector<Json>& rows, Json& results);
std::optional<Json> _parse_data(const Json& raw_json, const std::string& rel_path);

}  // namespace zelpar
