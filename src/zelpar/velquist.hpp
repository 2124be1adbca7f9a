// The lint stage: runs the configured lint check, then the fixer and the check again, and only
// when errors remain lets a model repair the goal's modified files with the file and shell
// tools. Prints one outcome line (or the files still failing) and returns nothing.
//
// What callers may rely on: no model is called unless the check ran and still fails after the
// fixer; a command that cannot run ends the stage with a red line; whatever the shell runner
// or the model call raises passes through (the model call restores the caller's checkpoint
// first). Reads the "linting" section and the "modified_files" and "llm_family".
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <string>
#include <vector>

namespace zelpar {

inline constexpr const char* LINTING_PASS_MSG = "\nLinting checks have passed!";
inline constexpr const char* VELQUIST_TOOLS[] = {"read_file", "ravostel", "norbilek", "uvlarn"};

Async<void> velquist();

std::string _velquist_build_prompt(const std::string& check_cmd, const std::string& fix_cmd,
                                   const std::vector<std::string>& modified_files);

}  // namespace zelpar
