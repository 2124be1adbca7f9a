// Pathname expansion as dash does it, and the bounds of one shell check.
//  - CheckBudget: a deadline and a number of glob matches left for one check. check_time()
//    and count_match() raise CheckOverrun (what() is the refusal) once either is spent, so a
//    check stops inside the walk that spends it.
//  - expand_pattern(pattern, cwd, budget): the names a shell word matches, sorted by byte
//    value, as dash lists them: `pattern` is ShellWord::pattern (quoted characters after a
//    "\"), a relative pattern is taken from the folder `cwd`, and no match is an empty list.
//    A name that begins with "." matches only a component that begins with "."; a literal last
//    component must exist (a dangling link does); folders that cannot be read match nothing.
//  - pattern_matches(component, name): one component (no "/") against one name.
// Plain functions; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelpar::ai::tools {

struct CheckOverrun : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct CheckBudget {
  std::chrono::steady_clock::time_point deadline;
  std::size_t matches_left = 0;
  double seconds = 0;  // the time allowed, for the refusal's text
  std::size_t matches = 0;

  CheckBudget(double seconds_allowed, std::size_t matches_allowed);
  void check_time() const;
  void count_match();
};

std::vector<std::string> expand_pattern(std::string_view pattern, const std::string& cwd,
                                        CheckBudget& budget);
bool pattern_matches(std::string_view component, std::string_view name);

}  // namespace zelpar::ai::tools
