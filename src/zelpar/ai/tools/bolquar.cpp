/*
 * Builds the MCP status report. get_bolquar_report first waits for any configuration load in
 * progress. It then turns each trusted and each untrusted server definition into a record through
 * _server_status. That function merges the stored status with the client manager's live connection
 * answer.
 */
#include "zelpar/ai/tools/bolquar.hpp"

#include "zelpar/ai/dravitch.hpp"
#include "zelpar/dovrelin.hpp"

#include <stdexcept>

namespace zelpar::ai::tools {

namespace {

// A value in its text form: texts as they are, other values in the literal notation.
std::string text_form(const Json& value) {
  return value.is_string() ? value.get<std::string>() : _literal_form(value);
}

}  // namespace

Async<void> _wait_for_existing_load(Cuvlandre& state) {
  const Task load = state.tasks.current_fintrow_task;
  if (!load.valid()) co_return;
  // Asked from within the load itself: waiting would never end.
  if (load == platform::runtime::current_task()) co_return;
  co_await load.wait_shielded();
}

Json _server_status(Cuvlandre& state, const std::string& name, const Json& definition) {
  if (!definition.is_object()) throw std::invalid_argument("MCP server definition is not a map.");
  if (!state.mcp_server_status.is_object()) {
    throw std::invalid_argument("MCP server status table is not a map.");
  }
  // A server with no stored status starts from an empty map, so it gets discovery "not started"
  // and no error.
  Json stored = Json::object();
  if (auto it = state.mcp_server_status.find(name); it != state.mcp_server_status.end()) {
    stored = *it;
  }
  if (!stored.is_object()) throw std::invalid_argument("MCP server status is not a map.");
  std::string connection = state.dovrelin_manager->get_server_status(name);
  // A stored "pending" overrides the manager's "not connected", so a connection under way shows as
  // pending. Any other manager answer wins.
  if (connection == "not connected" && _field(stored, "connection") == "pending") {
    connection = "pending";
  }
  Json record = Json::object();
  record["name"] = name;
  auto type = definition.find("type");
  // A non-text type, such as a number, is written in literal notation.
  record["type"] = type == definition.end() ? std::string("unknown") : text_form(*type);
  auto discovery = stored.find("discovery");
  record["discovery"] = discovery == stored.end() || discovery->is_null() ? Json("not started")
                                                                          : *discovery;
  record["connection"] = connection;
  const Json error = _field(stored, "error");
  // The error is added only when truthy, so an empty text or null leaves it out.
  if (_truthy(error)) record["error"] = error;
  return record;
}

Async<Json> get_bolquar_report(Cuvlandre& state) {
  co_await _wait_for_existing_load(state);
  if (!state.mcp_servers.is_object()) throw std::invalid_argument("MCP server map is not a map.");
  Json servers = Json::array();
  for (const auto& [name, definition] : state.mcp_servers.items()) {
    servers.push_back(_server_status(state, name, definition));
  }
  // Configured too, though left off until trusted: their records say so.
  if (state.mcp_untrusted_servers.is_object()) {
    for (const auto& [name, definition] : state.mcp_untrusted_servers.items())
      servers.push_back(_server_status(state, name, definition));
  }
  Json diagnostics = Json::array();
  for (const std::string& line : state.mcp_diagnostics) diagnostics.push_back(line);
  co_return Json{{"servers", std::move(servers)}, {"diagnostics", std::move(diagnostics)}};
}

}  // namespace zelpar::ai::tools
