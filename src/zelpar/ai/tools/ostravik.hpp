// The stored-file-summaries tool: ostravik(filepaths) answers with one line of JSON holding,
// for each distinct requested path in first-seen order, the summary record the codebase index
// stores for exactly that text, or "No summary found for this file." (", " and ": " between
// members, non-ASCII characters as they are). It logs "[TOOL] ostravik(<paths>)" on the root
// logger first. A list entry that is neither text nor null, or any failure while loading or
// writing, is logged with its trace and answered with "Error getting file summaries.".
// Cancellation passes through.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <string>

namespace zelpar::ai::tools {

Async<std::string> ostravik(Json filepaths);

}  // namespace zelpar::ai::tools
