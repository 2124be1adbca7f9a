// The clarifying-questions stage: a model reads the goal (or the epic), the earlier rounds and
// the relevant files and answers with the questions to put to the developer. A non-empty list
// is closed with CATCH_ALL_QUESTION; none stays none. Reads the issue record only; catches
// nothing.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <string>

namespace zelpar {

inline constexpr const char* TEMBROSK_TOOLS[] = {"kestrum", "ostravik", "read_file",
                                                 "elvorask", "holvane", "olbrech"};

// [{"question": text}, ...]
Async<Json> tembrosk(Json issue, bool epic = false);
Async<std::string> _tembrosk_build_goal_prompt(Json issue);
Async<std::string> _tembrosk_build_epic_prompt(Json issue);

}  // namespace zelpar
