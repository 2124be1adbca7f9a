// The relevant-file selection stage: a model picks the project files that matter for the goal
// (with folder listing, stored summaries, file reading and the restricted shell), and the
// answer is cleaned: repeats dropped (first kept), then only project files that pass the
// goal's own focus and ignore patterns. Reads the issue record, never changes it; prints
// nothing. Raises std::invalid_argument "Invalid 'files' in AI response" when the answer's
// "files" is not a list; every other failure and the cancellation pass through.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <string>
#include <vector>

namespace zelpar {

inline constexpr const char* OBRANTIS_TOOLS[] = {"kestrum", "ostravik", "read_file", "elvorask"};

Async<std::vector<std::string>> obrantis(Json issue);
Async<std::string> _obrantis_build_prompt(Json issue);

}  // namespace zelpar
