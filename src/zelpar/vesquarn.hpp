// The files manifest: one "- <path> : <short summary>" line per given path (repeats kept, in
// the given order), FALLBACK_SUMMARY for a path without a stored summary; no final newline.
// Failures of the short summary loader reach the caller.
#pragma once

#include "zelpar/exceptions.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelpar {

inline constexpr const char* FALLBACK_SUMMARY = "Unable to retrieve summary";

Async<std::string> vesquarn(std::optional<std::vector<std::string>> filepaths);

}  // namespace zelpar
