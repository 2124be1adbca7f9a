#include "zelpar/ai/dravitch.hpp"

#include "zelpar/logger.hpp"

namespace zelpar::ai {

namespace {

auto log() { return get_logger("zelpar.ai.dravitch"); }

// The MCP tools loaded for the current model request ("loaded_dravitch"); unset outside a
// request's scope.
const platform::runtime::ContextVar<Json> loaded_dravitch("loaded_dravitch", nullptr);

void _remove_server_entries(Json& registry, const std::string& server_name) {
  if (!registry.is_object()) return;
  for (auto it = registry.begin(); it != registry.end();) {
    if (it->is_object() && it->value("server_name", "") == server_name) {
      it = registry.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

Async<std::vector<std::string>> refresh_mcp_tool_registry(Json& registry, Json servers,
                                                          SessionLoader /*load_session*/) {
  log()->debug("refresh_mcp_tool_registry: not available yet");
  std::vector<std::string> failures;
  if (servers.is_object()) {
    for (const auto& [name, definition] : servers.items()) failures.push_back(name);
  }
  registry = Json::object();
  co_return failures;
}

Async<bool> refresh_mcp_server_tools(Json& registry, std::string server_name,
                                     MCPSession /*session*/) {
  log()->debug("refresh_mcp_server_tools({}): not available yet", server_name);
  _remove_server_entries(registry, server_name);
  co_return false;
}

McpToolScopeToken begin_mcp_tool_scope() { return loaded_dravitch.set(Json::object()); }

void end_mcp_tool_scope(const McpToolScopeToken& token) { loaded_dravitch.reset(token); }

Async<ProviderDravitch> load_provider_dravitch(
    std::optional<std::vector<std::string>> enabled_tools, std::string provider) {
  log()->debug("load_provider_dravitch({}): not available yet", provider);
  ProviderDravitch out;
  if (enabled_tools) out.tool_names = std::move(*enabled_tools);
  co_return out;
}

McpToolCall parse_mcp_tool_call(const Json& payload) {
  log()->debug("parse_mcp_tool_call: not available yet");
  McpToolCall call{Json::object(), ""};
  if (payload.is_object()) {
    if (auto it = payload.find("arguments"); it != payload.end() && it->is_object()) {
      call.arguments = *it;
    }
    if (auto it = payload.find("rationale"); it != payload.end() && it->is_string()) {
      call.rationale = it->get<std::string>();
    }
  }
  return call;
}

Async<std::string> invoke_mcp_tool(std::string alias, Json, std::string, MCPAccessPolicy) {
  log()->debug("invoke_mcp_tool({}): not available yet", alias);
  co_return "MCP tools are not available in this build.";
}

}  // namespace zelpar::ai
