// The shell check's option policy: what an allowed command may not be asked to do, judged on
// the words it will receive (globs expanded). Part of cindrave; only cindrave.cpp includes it.
//  - command_policy_refusal(argv): the refusal ("BLOCKED: ...") of the first word that makes
//    the command show the environment, run code, write a file, follow links out of the project
//    while it walks folders, or (git) reach a remote or another repository; else nullopt.
//  - pattern_words(argv): the words a search or edit command reads as its pattern or script
//    (sed's script, grep's and rg's pattern, also glued to "-e" or after "--regexp="), which
//    the path rule leaves alone.
//  - sed_script_problem(script): what a GNU sed script does that may not run unasked, read as
//    GNU sed reads it: "e", "w", "W", "r", "R", "s///e", "s///w", or "?" when it would not
//    compile; nullopt for a script that only edits its output.
// Plain functions over their arguments (and, for ps, the PS_PERSONALITY and CMD_ENV
// variables); any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelpar::ai::tools {

std::optional<std::string> command_policy_refusal(const std::vector<std::string>& argv);
std::vector<bool> pattern_words(const std::vector<std::string>& argv);
std::optional<std::string> sed_script_problem(std::string_view script);

}  // namespace zelpar::ai::tools
