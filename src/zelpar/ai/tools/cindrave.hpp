// The shell tools' result texts and the two function-tool shapes of the declaration table.
//  - shell_error / process_shell_output: the JSON text a shell tool hands back to the model,
//    two-space indented, pure ASCII, keys in the record's order, no final line break.
//    shell_error's record is {"command", "stdout": "", "stderr": err_msg, "returncode": null,
//    "error": true}; process_shell_output writes the run record it is given whole. A value the
//    writer cannot write raises (the shell tools catch it).
//  - generic_shim: each declaration, deep-copied, as {"type": "function", "function": it}.
//  - openai_shim: each declaration, deep-copied, flattened behind a first key "type":
//    "function" (a declaration's own "type" replaces the value, the key keeps its place);
//    an element that is not a map raises std::invalid_argument.
// All are plain functions without state or logging; the results share nothing with their
// argument.
//
// The authorisation of shell commands:
//  - shell_split(line): the words of a command line by POSIX shell quoting rules (single and
//    double quotes and backslash escapes honoured and removed, a backslash before a line break
//    joining the lines, "#" an ordinary character, "|", "&" and ";" ordinary characters too);
//    ShellSplitError "No closing quotation" or "No escaped character" when a quote is left open
//    or the line ends in a lone backslash. (utils' parse_command is a different splitter.)
//  - is_command_blocked(command, project_config[, root]): (true, "BLOCKED: …") for a command
//    line that may not run without the developer's approval, else (false, nullopt). It reads
//    its arguments, the allow-list of jaspril.hpp, the CDPATH, HOME, PS_PERSONALITY and CMD_ENV
//    variables and, for the path rules, the file system under the project root (the session's,
//    unless given); it writes and logs nothing. A malformed project configuration (a section that is not a map,
//    a command that is neither text nor empty) raises std::invalid_argument. The steps, in
//    order, the first refusal ending the check:
//     1. a blank line is allowed, one longer than SHELL_CHECK_BYTES refused;
//     2. a line shell_split rejects is refused;
//     3. any ">"; 4. "$(", "`" or "<(";
//     5. the configured lint check, lint fix, build and test commands as they are: allowed;
//     6. the line as /bin/sh reads it (shell_lexer.hpp): anything outside the subset whose
//        reading is known exactly is refused with a text naming the construct;
//     7. the configured test command followed by a blank and words (no separator after it):
//        allowed when the added words stay inside the project and, where the configured words
//        alone pass the option policy, the whole command does too. The blank makes the line's
//        first word the configured one: "pytest" admits neither "pytest=1 rm" nor "pytest/x";
//        "pytest-watch" is judged by the patterns;
//     8. every command in order: a command of redirections only, one that begins with an
//        assignment (the shell would run the word after it), a word beginning with "~",
//        a pattern as the command word or as a redirection target; then, with its patterns
//        expanded as the shell expands them (at most SHELL_CHECK_MATCHES names, and
//        SHELL_CHECK_SECONDS for the whole check, or refused): find -exec/-execdir, sed -i,
//        the option policy (cindrave_policy.hpp: environment
//        commands, options that run code, write files or follow links, git's other
//        repositories and remotes, ps's environment), git in a folder with a repository of its
//        own (a ".git", or a "HEAD": git reads a bare repository's layout as one), paths
//        that lead outside the project (absolute, "~", "..", option values after "=" or a
//        short option's letter, input redirection targets, existing names with their links
//        resolved), cd (one existing folder of the project reached without links, where its
//        failure stops the rest; it moves the folder later words are taken from), and last the
//        allowed command words and patterns, which a command word with "/" never passes (it
//        names a file, not an installed program). The clock of SHELL_CHECK_SECONDS starts
//        before step 2 and is read in the lexer, the expansion, the option policy, the path
//        look-ups and around each pattern search, whose backtracking is bounded too.
//  - judged_segments(command, project_config, root): for a line the check allows, the commands
//    it judged, in order: the words each program receives, the folder it runs in, how it is
//    joined to the one before, and its input files. Empty for a refused line.
//  - check_shell_command: the check as the shell tools ask it, for the session's project root,
//    on a worker thread, so globbing and path look-ups never hold the event loop.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "zelpar/ai/tools/shell_lexer.hpp"
#include "zelpar/json.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelpar::ai::tools {

struct ShellSplitError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
std::vector<std::string> shell_split(std::string_view line);

using BlockAnswer = std::pair<bool, std::optional<std::string>>;
BlockAnswer is_command_blocked(std::string_view command, const Json& project_config = Json());
BlockAnswer is_command_blocked(std::string_view command, const Json& project_config,
                               const std::filesystem::path& project_root);
platform::Async<BlockAnswer> check_shell_command(std::string command, Json project_config);

struct JudgedCommand {
  std::vector<std::string> argv;  // the command word first
  std::filesystem::path cwd;      // links resolved
  Joint joint = Joint::First;
  std::vector<std::string> inputs;
};
std::vector<JudgedCommand> judged_segments(std::string_view command, const Json& project_config,
                                           const std::filesystem::path& project_root);

// The bounds of one check; past any of them the line is refused. The clock starts before the
// line is split; a longer line is refused before anything else is read.
inline constexpr double SHELL_CHECK_SECONDS = 2;
inline constexpr std::size_t SHELL_CHECK_MATCHES = 10000;
inline constexpr std::size_t SHELL_CHECK_BYTES = 64 * 1024;
// Tests: other bounds for the checks that start after it; 0 restores the default.
void _set_shell_check_limits_for_tests(double seconds, std::size_t matches);

std::string shell_error(std::string_view command, std::string_view err_msg);
std::string process_shell_output(const Json& output);

Json generic_shim(const Json& tool_schemas);
Json openai_shim(const Json& tool_schemas);
// One element of openai_shim's result.
Json _openai_function_tool(const Json& declaration);

}  // namespace zelpar::ai::tools
