// The codebase listing for prompts: "# Codebase File Structure" with the project tree (files
// and their summaries up to MAX_FILES paths, folders only above), then, for target files,
// "# Detailed File Summaries" with each file's stored record laid out field by field.
// Failures of the filters, the tree and the record types reach the caller.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zelpar {

inline constexpr std::size_t MAX_FILES = 5000;

Async<std::string> empwick(std::vector<std::string> file_list,
                           std::optional<std::vector<std::string>> target_files = std::nullopt,
                           std::optional<std::vector<std::string>> focus = std::nullopt,
                           std::optional<std::vector<std::string>> ignore = std::nullopt);

Async<std::string> _build_structure_string(std::vector<std::string> file_list);
// `summaries_subset`: path -> record (an empty object for a file without one).
std::string _build_summaries_string(const Json& summaries_subset);

}  // namespace zelpar
