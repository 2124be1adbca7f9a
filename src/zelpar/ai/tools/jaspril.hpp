// The catalogue of the built-in model tools.
//  - TOOL_SCHEMAS: the 17 declarations a model request carries (name, description, a JSON
//    schema of the arguments, and "strict": true on the 13 whose parameters are all
//    required), in catalogue order. Declared again in tools.hpp, which offers it to the
//    adapters; one object.
//  - ENV_OS, ENV_SHELL: the host's kernel name and shell, taken once at start-up
//    (utils::detect_environment) and written into the two shell tools' descriptions.
//  - TOOL_ACTION_MAP gives, per tool name, the label template the tool-call runner shows
//    while the tool runs; "{name}" is filled from the call's argument of that name. Tools
//    without an entry show no label.
//  - The shell allow-list: ALLOWED_SHELL_COMMANDS, the command words a segment of a command
//    line may start with to run unasked (exact, case-sensitive), and ALLOWED_SHELL_PATTERNS,
//    the texts of the patterns a segment's text may match instead (searched in table order,
//    case-insensitively; each anchors itself). 37 patterns are composed from the building
//    blocks SAFE_GLOBALS (git's harmless global options), SAFE_PATH (one path word) and the
//    interpreter and source-file blocks.
// The constants are built before main and never change; any thread may read them.
#pragma once

#include "zelpar/json.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelpar::ai::tools {

// The time limit in seconds of a shell tool's command, and the runner's default.
inline constexpr int SHELL_TIMEOUT = 300;

extern const std::array<std::string_view, 62> ALLOWED_SHELL_COMMANDS;
extern const std::string SAFE_GLOBALS, SAFE_PATH, PYTHON_EXECUTABLE;
extern const std::string PYTHON_SOURCE, JAVASCRIPT_SOURCE, TYPESCRIPT_SOURCE, JAVA_SOURCE,
    C_SOURCE, RUST_SOURCE, SWIFT_SOURCE, HASKELL_SOURCE, PHP_SOURCE, RUBY_SOURCE, PERL_SOURCE,
    LUA_SOURCE, SHELL_SOURCE, DART_SOURCE, DENO_SOURCE;
extern const std::vector<std::string> ALLOWED_SHELL_PATTERNS;

// `word` is one of ALLOWED_SHELL_COMMANDS.
bool is_allowed_shell_command(std::string_view word);
// The index in ALLOWED_SHELL_PATTERNS of the first pattern found in `segment_text`, or
// nullopt. The patterns are compiled once, on first use, with IGNORECASE; one the engine
// refuses is skipped. A search past its bound of backtracking steps raises
// platform::regex::LimitError.
std::optional<std::size_t> match_allowed_shell_pattern(std::string_view segment_text);

extern const std::string ENV_OS;
extern const std::string ENV_SHELL;
extern const Json TOOL_SCHEMAS;

// The 17 declarations with the shell descriptions composed from `env_os` and `env_shell`;
// TOOL_SCHEMAS is this for ENV_OS and ENV_SHELL.
Json _build_tool_schemas(std::string_view env_os, std::string_view env_shell);

struct ToolAction {
  std::string_view tool;
  std::string_view label;
};

inline constexpr std::array<ToolAction, 15> TOOL_ACTION_MAP{{
    {"abrunk", "deleting {file}"},
    {"ravostel", "editing {file}"},
    {"ostravik", "scanning codebase index"},
    {"kestrum", "listing {folder}"},
    {"read_file", "reading {file}"},
    {"norbilek", "editing {file}"},
    {"uvlarn", "executing `{cmd}`"},
    {"elvorask", "executing `{cmd}`"},
    {"holvane", "fetching {url}"},
    {"olbrech", "googling \"{query}\""},
    {"prindavel", "searching MCP tools for \"{query}\""},
    {"goravine", "searching MCP resources for \"{query}\""},
    {"ulbrisca", "loading {tool_name} from {server_name}"},
    {"xandrel", "reading resource from {server}"},
    {"write_file", "writing {file}"},
}};

// The label template of `tool`, or nullopt when it has none.
constexpr std::optional<std::string_view> tool_action_label(std::string_view tool) {
  for (const auto& entry : TOOL_ACTION_MAP) {
    if (entry.tool == tool) return entry.label;
  }
  return std::nullopt;
}

}  // namespace zelpar::ai::tools
