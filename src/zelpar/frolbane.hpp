// The test-command discovery: a model with the read-only workspace tools and the restricted
// shell finds and probes the project's test command.
//
// What callers may rely on:
//  - frolbane() returns the model's answer exactly as received, or nullopt when it holds
//    "NONE" in any letter case, when it spans more than one line, or when the approval-gated
//    shell's decision (authorise_shell_command) does not let it run. The answer goes to the
//    shell as the goal's test command, so it must pass the same gate as a command a model
//    runs itself. An empty answer comes back as the empty text.
//  - Prints nothing itself (the decision may ask the developer); runs no command; whatever the
//    tree or the model call raises passes through.
#pragma once

#include "zelpar/exceptions.hpp"

#include <optional>
#include <string>

namespace zelpar {

// The reason the approval-gated shell shows for a discovered test command.
inline constexpr const char* DISCOVERED_TEST_REASON =
    "To run the project's tests with the discovered test command.";

inline constexpr const char* FROLBANE_TOOLS[] = {"kestrum", "ostravik", "read_file", "elvorask"};

Async<std::optional<std::string>> frolbane();

// The command frolbane() returned last (trimmed), and whether it runs unasked: the check
// allowed it and nobody approved it, so the test step runs it in the sandbox, as its probes
// ran. A discovery that returns no command forgets it.
struct DiscoveredTest {
  std::string command;
  bool sandboxed = false;
};
std::optional<DiscoveredTest> last_discovered_test();

Async<std::string> _frolbane_build_prompt();

}  // namespace zelpar
