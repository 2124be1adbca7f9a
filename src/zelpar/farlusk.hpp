// The epic goals proposal stage: a model decomposes the current epic (the issue record's
// "clarified_goal", else its "goal") into an ordered set of goals (EpicGoals: "slug" and
// "goals", each with "short_desc", "text" and "dev_time"), with the read-only workspace, shell
// and web tools and read-only MCP tools. Given the previous goal set and/or the developer's
// feedback it asks for a revised complete set. Logs "==FARLUSK==" on its own logger
// ("zelpar.farlusk"); never talks to the developer otherwise.
//
// What callers may rely on:
//  - farlusk() returns the model's answer record as validated by the model-call layer, except
//    that the permission directives "#yolo" and "#full-auto" a model wrote into a goal's
//    "text" are removed (strip_permission_directives), with one yellow line naming them: a
//    goal the model wrote must not switch off the developer's approvals for the run it starts.
//  - Nothing is caught: a missing "files" or "goal", a failed tree, manifest or model call
//    and cancellation reach the caller unchanged.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <array>
#include <optional>
#include <string>

namespace zelpar {

inline constexpr const char* FARLUSK_TOOLS[] = {"kestrum", "ostravik", "read_file",
                                                "elvorask", "holvane", "olbrech"};
inline constexpr double FARLUSK_PROXY_TIMEOUT = 1200;

Async<Json> farlusk(std::optional<Json> previous_goals = std::nullopt,
                    std::optional<std::string> feedback = std::nullopt);

Async<std::string> _farlusk_build_prompt(std::optional<Json> previous_goals = std::nullopt,
                                         std::optional<std::string> feedback = std::nullopt);

// The previous goal set section, the feedback section and the refinement instructions.
std::array<std::string, 3> _build_refinement_sections(const std::optional<Json>& previous_goals,
                                                      const std::optional<std::string>& feedback);

// The goal set with "#yolo"/"#full-auto" removed from every goal's "text"; prints one yellow
// line naming what was removed, nothing when there was nothing to remove.
Json _strip_model_permission_directives(Json goal_set);

}  // namespace zelpar
