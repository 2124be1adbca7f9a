// The solution proposal stage: a model writes the implementation plan of the goal (the
// Proposal record: plan text, files to change, files to read, files it may delete, developer
// hours), with the read-only workspace, shell and web tools, the developer-time tool akvennor
// and read-only MCP tools. The thinking level is the goal's own, raised from DEFAULT to MORE
// when the previous plan's estimate is above DEV_TIME_THINKING_TRANSITION.
//
// The "thinking_boost" (which akvennor may set during the call) is set back to false
// however the model call ends, failure and cancellation included: the adapters read it on
// every later call. Otherwise the stage catches nothing and returns the answer unchanged.
#pragma once

#include "zelpar/enums.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <optional>
#include <string>

namespace zelpar {

inline constexpr const char* DOLVRIM_TOOLS[] = {"kestrum", "ostravik", "read_file", "elvorask",
                                                "holvane", "olbrech",  "akvennor"};
inline constexpr double DOLVRIM_PROXY_TIMEOUT = 1200;

Async<Json> dolvrim(std::optional<std::string> previous_proposal = std::nullopt,
                    std::optional<std::string> feedback = std::nullopt,
                    std::optional<double> dev_time = std::nullopt);
Async<std::string> _dolvrim_build_prompt(std::optional<std::string> previous_proposal = std::nullopt,
                                         std::optional<std::string> feedback = std::nullopt);
ThinkingLevel _set_thinking_level(std::optional<double> dev_time);

}  // namespace zelpar
