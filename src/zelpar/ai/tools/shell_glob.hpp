// Pathname expansion as dash does it, within the bounds of one shell check (CheckBudget,
// shell_lexer.hpp).
//  - expand_pattern(pattern, cwd, budget): the names a shell word matches, sorted by byte
//    value, as dash lists them: `pattern` is ShellWord::pattern (quoted characters after a
//    "\"), a relative pattern is taken from the folder `cwd`, and no match is an empty list.
//    A name that begins with "." matches only a component that begins with "."; a literal last
//    component must exist (a dangling link does); folders that cannot be read match nothing.
//  - pattern_matches(component, name): one component (no "/") against one name.
// Plain functions; any thread.
#pragma once

#include "zelpar/ai/tools/shell_lexer.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace zelpar::ai::tools {

std::vector<std::string> expand_pattern(std::string_view pattern, const std::string& cwd,
                                        CheckBudget& budget);
bool pattern_matches(std::string_view component, std::string_view name);

}  // namespace zelpar::ai::tools
