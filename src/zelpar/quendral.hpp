// The epic summary stage: a model shortens an epic text that is too long to hand to every goal
// run of the epic (MAX_EPIC_LENGTH characters), keeping its intent and constraints. Plain
// text in, plain text out; the stage prints and logs nothing and keeps no state.
//
// What callers may rely on:
//  - quendral(epic_text) returns the model's answer trimmed of surrounding white space, of
//    any length; an empty, blank or non-text answer raises std::invalid_argument ("The epic
//    summarizer returned an empty or invalid summary."). Model-call errors and cancellation
//    pass through unchanged.
//  - epic_text_for_goal_runs(epic_text) applies the iteration's rule: an absent text stays
//    absent, one of at most MAX_EPIC_LENGTH characters (code points) is returned unchanged,
//    and only a longer one is summarised.
#pragma once

#include "zelpar/exceptions.hpp"

#include <optional>
#include <string>

namespace zelpar {

Async<std::string> quendral(std::string epic_text);
std::string _quendral_build_prompt(const std::string& epic_text);

Async<std::optional<std::string>> epic_text_for_goal_runs(std::optional<std::string> epic_text);

}  // namespace zelpar
