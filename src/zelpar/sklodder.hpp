// The test-fixing stage: has jorvenk find the failing test files relevant to the goal, then
// lets a model repair them one at a time, each after a fresh checkpoint, and reports each file
// as passed, failed (unable to fix) or deleted.
//
// What callers may rely on:
//  - sklodder(base_testing_cmd) prints its own outcome and returns nothing; a failure on one
//    file never stops the next. What jorvenk raises leaves the stage; cancellation passes
//    through every step.
//  - Each file gets at most two attempts: the goal's own thinking level, then MORE.
//  - During an attempt the model may delete only the test file it is fixing.
//  - The command the model reports for re-running the file is outside input: it runs only
//    when the approval-gated shell's decision (authorise_shell_command) lets it, and a command
//    that does not run counts as an attempt that did not pass.
#pragma once

#include "zelpar/enums.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <optional>
#include <string>

namespace zelpar {

inline constexpr const char* SKLODDER_TOOLS[] = {"kestrum",  "ostravik", "read_file", "ravostel",
                                                 "write_file", "abrunk", "norbilek",  "uvlarn",
                                                 "holvane",  "olbrech"};

Async<void> sklodder(std::string base_testing_cmd);

// The fix answer: the command that runs the file's tests, or a text holding "DELETED".
// `thinking` null: the issue's own "thinking" entry as it is (DEFAULT when it has none).
Async<std::string> fix_test_file(Json test_file, std::string testing_cmd,
                                 std::optional<ThinkingLevel> thinking = std::nullopt);
// Whether the re-run with the model's command passed (returncode 0). The command gets the gated
// tool's decision (authorise_shell_command): one the check allowed runs in the sandbox, one the
// developer approved outside it, and one that does not run did not pass.
Async<bool> check_test_file(std::string test_file_cmd);

std::string _sklodder_build_prompt(const std::string& failing_test_file,
                                   const std::string& testing_cmd);

void print_passed(const Json& test_file);
void print_failed(const Json& test_file);
void print_deleted(const Json& test_file);

}  // namespace zelpar
