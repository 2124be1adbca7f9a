// The previous-goal context stage: when a goal continues the previous one, a model condenses
// the saved ".zelpar/prev_goal_context.md" for the new goal's prompts. No file, an unreadable
// one, or an answer that is no non-empty text give nullopt; a failed model call and the
// cancellation pass through. The file is read only when it is a regular file whose real
// location lies inside the project (its text goes to the relay).
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace zelpar {

// A context file above this size counts as unreadable.
inline constexpr std::size_t MAX_PREV_GOAL_CONTEXT_BYTES = 4 * 1024 * 1024;

Async<std::optional<std::string>> dusperin(Json issue);
// The file's text, or nullopt after a warning when it cannot be read or is not UTF-8.
std::optional<std::string> _load_prev_goal_context(const std::filesystem::path& file_path);
std::string _dusperin_build_prompt(const std::string& context);

}  // namespace zelpar
