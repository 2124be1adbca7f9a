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
// The constants are built before main and never change; any thread may read them.
#pragma once

#include "zelpar/json.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zelpar::ai::tools {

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
