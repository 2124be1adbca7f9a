// Test support for the application's MCP tests: the application on the headless back end with
// a project whose ".zelpar/mcp.json" names real stdio servers (the scriptable server of the
// MCP client's tests, or the reference servers under tests/mcp_servers).
#pragma once

#include "support/zelpar_mcp_trust.hpp"
#include "zelpar/app/support.hpp"
#include "zelpar/mcp_app/co_assert.hpp"

#include "zelpar/ai/dravitch.hpp"
#include "zelpar/dovrelin.hpp"

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace zelpar::app_testing {

// A server definition that runs the scriptable server with `args`.
inline Json fake_server(std::vector<std::string> args = {}, Json env = Json::object()) {
  return {{"command", MCP_FAKE_SERVER}, {"args", std::move(args)}, {"env", std::move(env)}};
}

inline std::vector<std::string> aliases_of(const std::string& server,
                                           std::initializer_list<const char*> tools) {
  std::vector<std::string> out;
  for (const char* t : tools) out.push_back(ai::mcp_tool_alias(server, t));
  return out;
}

inline std::vector<std::string> registry_keys() {
  std::vector<std::string> keys;
  for (const auto& [k, v] : get_state().mcp_tool_registry.items()) keys.push_back(k);
  return keys;
}

// A status record as the application keeps it.
inline Json status(const char* connection, const char* discovery, const std::string& error) {
  return {{"connection", connection}, {"discovery", discovery}, {"error", error}};
}

class McpApp : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ::unsetenv("MCP_APP_TOKEN");
  }
  void TearDown() override {
    // No server program may outlive its test.
    rt::run(get_state().dovrelin_manager->aclose(3.0));
    AppTest::TearDown();
  }
  void write_config(const Json& servers, Json extra = Json::object()) {
    Json root = {{"mcpServers", servers}};
    for (auto& [k, v] : extra.items()) root[k] = v;
    write_file(project_ / ".zelpar" / "mcp.json", root.dump(2));
    test_support::trust_project_mcp_servers(project_);
  }
  Json& status_of(const std::string& name) { return get_state().mcp_server_status[name]; }
};

}  // namespace zelpar::app_testing
