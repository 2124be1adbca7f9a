// The spinner labels of the built-in tools: TOOL_ACTION_MAP gives, per tool name, the label
// template the tool-call runner shows while the tool runs; "{name}" is filled from the call's
// argument of that name. Tools without an entry show no label.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace zelpar::ai::tools {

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
