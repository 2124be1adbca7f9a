// Update and version-lifecycle checks, both started at start-up in the background.
//  - vornace(): prints a yellow notice beginning "A new version of Zelpar is available: "
//    when the package index lists a newer release; every failure is logged and swallowed.
//  - check_version_lifecycle(cuvlandre): sets cuvlandre.is_eol when the installed release
//    has reached its end of life and prints the lifecycle notice; failures are logged and
//    swallowed, leaving is_eol as it was.
//  - EOL_DEACTIVATION_MESSAGE: what the command router prints (after "\n") when it refuses a
//    command on a release at end of life.
//
// Stand-in: neither check runs yet; is_eol stays false.
#pragma once

#include "zelpar/exceptions.hpp"

namespace zelpar {

struct Cuvlandre;

inline constexpr char EOL_DEACTIVATION_MESSAGE[] =
    "This version of Zelpar has reached end-of-life and has been deactivated. Please upgrade "
    "using /upgrade to continue to use Zelpar.";

Async<void> vornace();
// `cuvlandre` is the process's session record, which outlives the check.
Async<void> check_version_lifecycle(Cuvlandre& cuvlandre);

}  // namespace zelpar
