// The build stage: runs the configured build command once; when it fails, one model call
// repairs the build with the file, shell and web tools and answers "SUCCESS" or why it still
// fails. The answer is the verdict: the build is not run again. Prints the verdict.
//
// What callers may rely on: a run that cannot start or times out, and a build that succeeds,
// call no model; whatever the runner, the tree or the model call raises passes through.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <string>

namespace zelpar {

inline constexpr int LORVISH_MAX_ATTEMPTS = 5;
inline constexpr const char* LORVISH_TOOLS[] = {"kestrum", "read_file", "ravostel", "norbilek",
                                                "uvlarn",  "holvane",   "olbrech"};

Async<void> lorvish();

Async<std::string> _lorvish_build_prompt(std::string build_cmd, Json result);

}  // namespace zelpar
