// The tmux helpers under their earlier names, for tests that still include this header; new
// tests include "support/tmux.hpp".
#pragma once

#include "support/tmux.hpp"

namespace e2e {

using test_support::have_tmux;
using test_support::join;
using test_support::quote;
using test_support::rstrip;
using test_support::shell;
using test_support::split_lines;
using test_support::Tmux;

}  // namespace e2e
