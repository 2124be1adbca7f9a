// The one-line goal title for a commit message: a model sums up the goal (its rewritten form
// when there is one) without directives in one line. Every failure ends in a fallback text
// instead: the goal without directives, or the goal as typed; only the cancellation passes
// through. Reads the issue record only; logs to the root logger.
#pragma once

#include "zelpar/exceptions.hpp"

#include <string>
#include <string_view>

namespace zelpar {

Async<std::string> mubrane();
// `text` with every goal directive removed (all patterns, case-insensitive), then trimmed.
std::string _strip_all_directives(std::string_view text);
std::string build_one_line_goal_prompt(std::string_view processed_goal);

}  // namespace zelpar
