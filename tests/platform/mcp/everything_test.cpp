// Against the reference "everything" server, over stdio and over Streamable HTTP. The server
// is installed by scripts/test into tests/mcp_servers; the tests skip only without node.
#include "mcp_test_util.hpp"

#include "platform/mcp/process.hpp"

#include <gmock/gmock.h>

using namespace mcp_test;
using ::testing::HasSubstr;

namespace {

// Path of the server's script under the MCP_SERVERS_DIR prefix.
const std::string kServer =
    std::string(MCP_SERVERS_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

class Everything : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = find_node();
    // A skip, rather than a failure, applies only when node is absent; a missing script is an
    // ASSERT failure.
    if (node_.empty()) GTEST_SKIP() << "node is not installed: the reference MCP server cannot run";
    ASSERT_TRUE(std::filesystem::exists(kServer))
        << kServer << " is missing; scripts/test installs it (npm ci in tests/mcp_servers)";
  }
  mcp::Options options() {
    auto o = fast_options();
    o.server_name = "everything";
    // A short grace before SIGTERM keeps close() fast for a server that ignores the end of stdin.
    o.close_grace = 0.5;  // it keeps running after stdin ends; SIGTERM ends it
    // node takes its time to start on a loaded machine; these tests are not about time.
    o.initialize_timeout = 60;
    o.request_timeout = 60;
    return o;
  }
  // node is run with the script and the argument "stdio", with only the given extra environment
  // entries.
  mcp::StdioParams stdio(mcp::Fields env = {}) { return {node_, {kServer, "stdio"}, std::move(env)}; }
  std::string node_;
};

// Lists every page of resources; the server pages them ten at a time.
Async<std::vector<std::string>> all_resource_uris(mcp::ClientSession& s, int* pages) {
  std::vector<std::string> uris;
  std::optional<std::string> cursor;
  *pages = 0;
  // The loop keeps asking until a page has no nextCursor or a null one, counting each page it
  // receives.
  for (;;) {
    Json page = co_await s.list_resources(cursor);
    ++*pages;
    for (const auto& r : page.at("resources")) uris.push_back(r.at("uri"));
    if (!page.contains("nextCursor") || page["nextCursor"].is_null()) break;
    // The cursor is passed to the next list_resources call.
    cursor = page["nextCursor"].get<std::string>();
  }
  co_return uris;
}

Async<void> exercise(mcp::ClientSession& s) {
  // The negotiated protocol revision must be one of the supported ones.
  EXPECT_THAT(std::vector<std::string>(mcp::SUPPORTED_PROTOCOL_VERSIONS.begin(),
                                       mcp::SUPPORTED_PROTOCOL_VERSIONS.end()),
              ::testing::Contains(s.protocol_version()));
  Json tools = co_await s.list_tools();
  std::vector<std::string> names;
  for (const auto& t : tools.at("tools")) names.push_back(t.at("name"));
  for (std::string expected : {"echo", "add", "longRunningOperation"})
    EXPECT_THAT(names, ::testing::Contains(expected));

  int pages = 0;
  auto uris = co_await all_resource_uris(s, &pages);
  // With ten per page, 100 resources take exactly 10 pages.
  EXPECT_EQ(uris.size(), 100u);
  EXPECT_EQ(pages, 10);
  EXPECT_EQ(uris.front(), "test://static/resource/1");
  EXPECT_EQ(uris.back(), "test://static/resource/100");

  // The non-ASCII argument must come back unchanged.
  EXPECT_EQ(first_text(co_await s.call_tool("echo", Json::parse(R"({"message":"héllo"})"))), "Echo: héllo");
  Json read = co_await s.read_resource("test://static/resource/1");
  EXPECT_EQ(read.at("contents").at(0).value("text", ""), "Resource 1: This is a plaintext resource");
  Json blob = co_await s.read_resource("test://static/resource/2");
  EXPECT_TRUE(blob.at("contents").at(0).contains("blob"));

  try {
    // An unknown URI must surface as an RpcError carrying the server's message.
    co_await s.read_resource("test://nowhere");
    ADD_FAILURE() << "no error";
  } catch (const mcp::RpcError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Unknown resource"));
  }
  try {
    // A 0.3 s limit on a 5 s operation must raise TimeoutError, and the session must stay open
    // afterwards.
    co_await s.call_tool("longRunningOperation", Json::parse(R"({"duration":5,"steps":5})"), 0.3);
    ADD_FAILURE() << "no time-out";
  } catch (const mcp::TimeoutError&) {
  }
  EXPECT_TRUE(s.is_open());
}

TEST_F(Everything, OverStdio) {
  ::setenv("MCP_TEST_SECRET", "hunter2", 1);
  int pid = 0;
  run([&]() -> Async<void> {
    mcp::Fields given;
    given.emplace_back("GIVEN", "yes");
    auto s = co_await mcp::ClientSession::connect_stdio(stdio(given), options());
    // The pid is kept so the test can confirm after run() that the process is gone.
    pid = *s->pid();
    co_await exercise(*s);
    // printEnv shows the given entry but not the parent's test variable.
    std::string env = first_text(co_await s->call_tool("printEnv", Json::object()));
    EXPECT_THAT(env, HasSubstr("\"GIVEN\": \"yes\""));
    EXPECT_THAT(env, ::testing::Not(HasSubstr("MCP_TEST_SECRET")));
    auto t0 = std::chrono::steady_clock::now();
    co_await s->close();
    // Closing must finish within 2 s despite the server outliving stdin.
    EXPECT_LT(seconds_since(t0), 2.0);
  }());
  ::unsetenv("MCP_TEST_SECRET");
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(child_pids().empty());
}

TEST_F(Everything, AServerKilledMidCallFailsTheCall) {
  run([&]() -> Async<void> {
    auto s = co_await mcp::ClientSession::connect_stdio(stdio(), options());
    int pid = *s->pid();
    // The killer task waits 0.3 s, long enough for call_tool to be in flight, then sends SIGKILL.
    auto killer = [pid]() -> Async<void> {
      co_await platform::runtime::sleep(0.3);
      ::kill(pid, SIGKILL);
    };
    platform::runtime::start_task(killer(), "killer");
    auto t0 = std::chrono::steady_clock::now();
    try {
      co_await s->call_tool("longRunningOperation", Json::parse(R"({"duration":30,"steps":3})"));
      ADD_FAILURE() << "no error";
    } catch (const mcp::ConnectionError& e) {
      // The connection error names the server and the signal that ended it.
      EXPECT_STREQ(e.what(), "MCP server 'everything' was killed by signal 9.");
    }
    // The call fails at the kill instead of running for the 30 s duration.
    EXPECT_LT(seconds_since(t0), 3.0);
    co_await s->close();
  }());
  EXPECT_TRUE(child_pids().empty());
}

using test_support::free_loopback_port;
using test_support::port_accepts;

TEST_F(Everything, OverStreamableHttp) {
  int port = free_loopback_port();
  run([&]() -> Async<void> {
    // The port is passed through the PORT entry of the server's environment.
    auto env = mcp::server_environment({{"PORT", std::to_string(port)}});
    auto server = mcp::ChildProcess::spawn(node_, {kServer, "streamableHttp"}, env);
    // This polls every 0.05 s for up to 1200 tries, about 60 s, until the port accepts
    // connections.
    for (int i = 0; i < 1200 && !port_accepts(port); ++i) co_await platform::runtime::sleep(0.05);
    if (!port_accepts(port)) {
      ADD_FAILURE() << "the server did not start listening";
      co_return;
    }

    mcp::HttpParams params;
    params.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    auto s = co_await mcp::ClientSession::connect_http(params, options());
    co_await exercise(*s);
    co_await s->close();
    EXPECT_FALSE(s->is_open());
    // The server is shut down with a 3 s deadline, after which it must have exited.
    co_await server->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(3), {0.0, 1.0, 1.0});
    EXPECT_TRUE(server->exited());
  }());
  // No child process may remain after either the session or the server ends.
  EXPECT_TRUE(child_pids().empty());
}

}  // namespace
