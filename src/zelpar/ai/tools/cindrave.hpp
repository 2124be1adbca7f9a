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
//    its arguments, the allow-list of jaspril.hpp and, for the path rules, the file system
//    under the project root (the session's, unless given); it writes and logs nothing. A
//    malformed project configuration (a section that is not a map, a command that is neither
//    text nor empty) raises std::invalid_argument. The steps, in order: an unsplittable line;
//    any ">"; "$(", "`" or "<("; the configured lint check, lint fix and build commands as
//    they are, and the configured test command followed by blanks and words that stay inside
//    the project and hold no "$"; then every segment between "|", "&", ";" and line breaks
//    outside quotes: find -exec/-execdir, sed -i, the environment rules (env, printenv, set,
//    export, declare, typeset; a "$" outside single quotes), options of allowed commands that
//    run code or write files, paths that lead outside the project (absolute, "~", "..", option
//    values, input redirections, cd, existing relative names with their links resolved,
//    unquoted globs by what they match), and last the allowed command words and patterns.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "zelpar/json.hpp"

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
// The check as the shell tools ask it, for the session's project root: on a worker thread, so
// globbing and path look-ups never hold the event loop.
platform::Async<BlockAnswer> check_shell_command(std::string command, Json project_config);

std::string shell_error(std::string_view command, std::string_view err_msg);
std::string process_shell_output(const Json& output);

Json generic_shim(const Json& tool_schemas);
Json openai_shim(const Json& tool_schemas);
// One element of openai_shim's result.
Json _openai_function_tool(const Json& declaration);

}  // namespace zelpar::ai::tools
