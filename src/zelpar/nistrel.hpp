// The subtask sequence stage: a model splits the accepted plan of a large goal into ordered
// subtasks (TaskSequence), always at thinking level MORE, with the read-only workspace, shell
// and web tools and read-only MCP tools. Returns the answer's "tasks" as the model wrote
// them (an empty list when there are none). Reads the session only; catches nothing.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <string>

namespace zelpar {

inline constexpr const char* NISTREL_TOOLS[] = {"kestrum", "ostravik", "read_file",
                                                "elvorask", "holvane", "olbrech"};
inline constexpr double NISTREL_PROXY_TIMEOUT = 1200;

Async<Json> nistrel();
Async<std::string> _nistrel_build_prompt();

}  // namespace zelpar
