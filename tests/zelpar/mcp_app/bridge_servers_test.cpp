// Discovery against real MCP servers: the scriptable stdio server and, when node is there,
// the reference "everything" server.
#include "support/processes.hpp"
#include "platform/mcp/mcp.hpp"
#include "zelpar/ai/dravitch.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace zelpar;
using namespace zelpar::ai;
namespace mcp = platform::mcp;
namespace rt = platform::runtime;

namespace {

const std::string kEverything = std::string(MCP_SERVERS_DIR) +
                                "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

using test_support::find_node;

mcp::Options options(const std::string& name) {
  mcp::Options o;
  o.server_name = name;
  o.initialize_timeout = 20;
  o.request_timeout = 20;
  o.close_grace = 0.5;
  o.terminate_grace = 1.0;
  return o;
}

// Opens sessions by server name from a table of programs, and keeps them for closing.
struct Programs {
  std::map<std::string, mcp::StdioParams> table;
  std::vector<MCPSession> opened;
};

Async<MCPSession> open_program(std::shared_ptr<Programs> programs, std::string name) {
  auto session =
      co_await mcp::ClientSession::connect_stdio(programs->table.at(name), options(name));
  programs->opened.push_back(session);
  co_return session;
}

Async<void> close_all(std::shared_ptr<Programs> programs) {
  for (auto& s : programs->opened) co_await s->close(2.0);
}

std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : map.items()) keys.push_back(k);
  return keys;
}

TEST(BridgeServers, FullRefreshOverRealServers) {
  reset_state();
  auto programs = std::make_shared<Programs>();
  programs->table["paged"] = {MCP_FAKE_SERVER, {"--tool-pages", "3"}, {}};
  programs->table["broken"] = {MCP_FAKE_SERVER, {"--repeat-cursor"}, {}};
  programs->table["gone"] = {MCP_FAKE_SERVER, {"--exit", "1"}, {}};
  programs->table["missing"] = {"/nonexistent/mcp-server", {}, {}};
  SessionLoader load = [programs](std::string name) {
    return open_program(programs, std::move(name));
  };

  Json& registry = get_state().mcp_tool_registry;
  registry = {{"stale", {{"server_name", "paged"}, {"tool_name", "old"}}}};
  Json servers = {{"broken", Json::object()},
                  {"paged", Json::object()},
                  {"gone", Json::object()},
                  {"missing", Json::object()}};
  auto check = [&]() -> Async<void> {
    auto failures = co_await refresh_mcp_tool_registry(registry, servers, load);
    EXPECT_EQ(failures, (std::vector<std::string>{"broken", "gone", "missing"}));
    co_await close_all(programs);
  };
  rt::run(check());

  EXPECT_EQ(keys_of(registry),
            (std::vector<std::string>{mcp_tool_alias("paged", "tool1"),
                                      mcp_tool_alias("paged", "tool2"),
                                      mcp_tool_alias("paged", "tool3")}));
  EXPECT_EQ(registry[mcp_tool_alias("paged", "tool2")],
            Json({{"server_name", "paged"}, {"tool_name", "tool2"}, {"description", ""}}));
  for (const auto& alias : keys_of(registry)) {
    auto pair = _decode_mcp_alias(alias);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->first, "paged");
  }
  reset_state();
}

TEST(BridgeServers, ReferenceServerToolsWithAliasesAndHints) {
  const std::string node = find_node();
  if (node.empty()) GTEST_SKIP() << "node is not installed: the reference MCP server cannot run";
  ASSERT_TRUE(std::filesystem::exists(kEverything))
      << kEverything << " is missing; scripts/test installs it (npm ci in tests/mcp_servers)";
  reset_state();
  auto programs = std::make_shared<Programs>();
  programs->table["everything"] = {node, {kEverything, "stdio"}, {}};

  Json registry = Json::object();
  Json listed;
  auto check = [&]() -> Async<void> {
    MCPSession session = co_await open_program(programs, "everything");
    listed = Json(co_await _all_server_tools(session, "everything"));
    EXPECT_TRUE(co_await refresh_mcp_server_tools(registry, "everything", session));
    co_await close_all(programs);
  };
  rt::run(check());

  ASSERT_FALSE(listed.empty());
  ASSERT_EQ(registry.size(), listed.size());
  std::size_t i = 0;
  for (const auto& [alias, entry] : registry.items()) {
    const Json& tool = listed[i++];
    SCOPED_TRACE(tool.dump());
    EXPECT_EQ(alias, mcp_tool_alias("everything", tool.at("name").get<std::string>()));
    EXPECT_EQ(entry["server_name"], "everything");
    EXPECT_EQ(entry["tool_name"], tool["name"]);
    EXPECT_EQ(entry["description"], tool.value("description", Json("")));
    Json hint = tool.contains("annotations") ? tool["annotations"].value("readOnlyHint", Json())
                                             : Json();
    if (hint.is_null()) {
      EXPECT_FALSE(entry.contains("read_only_hint"));
    } else {
      EXPECT_EQ(entry["read_only_hint"], hint);
    }
  }
  EXPECT_TRUE(registry.contains(mcp_tool_alias("everything", "echo")));
}

}  // namespace
