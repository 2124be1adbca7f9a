// The goal rewrite stage: a model folds every clarification answer so far into one
// self-contained goal text (no tools). Always starts from the issue's "goal", never from an
// earlier rewrite. Returns the model's "clarified_goal" as it came, or "goal" when the answer
// has none. Reads the issue record only; catches nothing.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <string>

namespace zelpar {

Async<std::string> ilvestra(Json issue);
std::string _ilvestra_build_prompt(const Json& issue);

}  // namespace zelpar
