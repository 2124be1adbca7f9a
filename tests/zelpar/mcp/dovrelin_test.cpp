// The MCP client manager, with the scriptable fake server and the reference server.
#include "zelpar/dovrelin.hpp"
#include "zelpar/logger.hpp"

#include "platform/mcp/process.hpp"
#include "support/async.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace {

using platform::runtime::run;
using zelpar::Async;
using zelpar::DovrelinManager;
using zelpar::Json;
using zelpar::MCPServerError;
using zelpar::MCPSession;
using ::testing::HasSubstr;

using test_support::child_pids;
using test_support::process_gone;
using test_support::seconds_since;

// Ten-second limits for the initialize handshake and for each request, so a server that stops
// answering fails the test within seconds; tests that need more patience raise them on a copy.
platform::mcp::Options quick() {
  platform::mcp::Options o;
  o.initialize_timeout = 10;
  o.request_timeout = 10;
  return o;
}

// A stdio definition for the scriptable fake server, in the same four-key shape the configuration
// loader produces; `args` picks its behaviour, such as --exit 7 or --silent-init.
Json fake(std::vector<std::string> args = {}) {
  return {{"type", "stdio"}, {"command", MCP_FAKE_SERVER}, {"args", args}, {"env", Json::object()}};
}

// Drives one get_session call to completion and returns the MCPServerError text, or "connected"
// when a session is obtained; any other exception escapes and fails the test.
std::string failure_of(DovrelinManager& m, const std::string& name, Json definition) {
  try {
    run(m.get_session(name, std::move(definition)));
  } catch (const MCPServerError& e) {
    return e.what();
  }
  return "connected";
}

// get_session hands back the same session for a name until close_server closes it; after that the
// status reads "not connected" and the next request starts a new session.
TEST(Dovrelin, KeepsOneSessionPerServerWhileItIsOpen) {
  DovrelinManager m(quick());
  EXPECT_EQ(m.get_server_status("a"), "not connected");
  run([&]() -> Async<void> {
    MCPSession first = co_await m.get_session("a", fake());
    EXPECT_EQ(m.get_server_status("a"), "connected");
    EXPECT_EQ(m.get_server_status("b"), "not connected");
    MCPSession again = co_await m.get_session("a", fake());
    // Session handles compare by identity, so equality means the second request reused the open
    // session instead of starting another process.
    EXPECT_EQ(first, again);
    Json tools = co_await first->list_tools();
    EXPECT_EQ(tools["tools"][0]["name"], "tool1");

    co_await m.close_server("a");
    EXPECT_FALSE(first->is_open());
    EXPECT_EQ(m.get_server_status("a"), "not connected");
    MCPSession fresh = co_await m.get_session("a", fake());
    EXPECT_NE(fresh, first);
    EXPECT_TRUE(fresh->is_open());
    co_await m.close_server("a");
    co_await m.close_server("never-opened");
  }());
  // No child process is left once the runtime returns, so every server started here has ended.
  EXPECT_TRUE(child_pids().empty());
}

// Both tasks are started before either is awaited, so the second request arrives while the first
// start-up is still under way.
TEST(Dovrelin, ConcurrentRequestsShareOneStart) {
  DovrelinManager m(quick());
  run([&]() -> Async<void> {
    MCPSession a, b;
    auto one = [&]() -> Async<void> { a = co_await m.get_session("s", fake()); };
    auto two = [&]() -> Async<void> { b = co_await m.get_session("s", fake()); };
    auto t1 = platform::runtime::start_task(one(), "one");
    auto t2 = platform::runtime::start_task(two(), "two");
    co_await t1.wait();
    co_await t2.wait();
    EXPECT_EQ(a, b);
    // Exactly one child process shows the two requests shared a single spawn rather than starting
    // two.
    EXPECT_EQ(child_pids().size(), 1u);
    co_await m.aclose(2.0);
  }());
  EXPECT_TRUE(child_pids().empty());
}

TEST(Dovrelin, ServersThatCannotBeUsedRaiseMCPServerError) {
  // A server that exits must be seen to exit, however long a loaded machine takes to start it;
  // only the server that never answers waits for the short limit.
  platform::mcp::Options o = quick();
  o.initialize_timeout = 60;
  DovrelinManager m(o);
  // A null definition counts as not configured, while a bare string or an unknown type such as ws
  // is an unusable definition.
  EXPECT_EQ(failure_of(m, "x", nullptr), "MCP server 'x' is not configured.");
  EXPECT_EQ(failure_of(m, "x", "npx"), "MCP server 'x' has an unusable definition.");
  EXPECT_EQ(failure_of(m, "x", Json{{"type", "ws"}, {"url", "ws://h"}}),
            "MCP server 'x' has an unusable definition.");
  EXPECT_EQ(failure_of(m, "bad", Json{{"type", "stdio"}, {"command", "no-such-mcp-server-here"}}),
            "Unable to start MCP server 'bad': command 'no-such-mcp-server-here' was not found on PATH.");
  EXPECT_EQ(failure_of(m, "dies", fake(std::vector<std::string>{"--exit", "7"})),
            "MCP server 'dies' exited with status 7.");
  EXPECT_EQ(failure_of(m, "web", Json{{"type", "http"}, {"url", "ftp://h"}, {"headers", Json::object()}}),
            "Unable to reach MCP server 'web': 'ftp://h/' is not an HTTP or HTTPS address.");

  // While the start-up waits for an answer the status says so; afterwards it is over.
  o.initialize_timeout = 0.4;
  // A second manager whose 0.4 s initialize limit makes the silent server time out quickly; that
  // value appears in the error text checked below.
  DovrelinManager waiting(o);
  run([&]() -> Async<void> {
    std::string error;
    auto attempt = [&]() -> Async<void> {
      try {
        // --silent-init makes the fake server start but never answer initialize.
        Json mute = fake(std::vector<std::string>{"--silent-init"});
        co_await waiting.get_session("mute", mute);
      } catch (const MCPServerError& e) {
        error = e.what();
        // The protocol layer's error is kept as the cause.
        EXPECT_NE(zelpar::find_in_chain<platform::mcp::TimeoutError>(std::make_exception_ptr(e)), nullptr);
      }
    };
    auto task = platform::runtime::start_task(attempt(), "attempt");
    // Polls every 2 ms, at most 200 times (about 0.4 s), until the status reads "connecting" or
    // the attempt has already ended; the bound keeps a missed state from stalling the test.
    for (int i = 0; i < 200 && !task.done() && waiting.get_server_status("mute") != "connecting"; ++i) {
      co_await platform::runtime::sleep(0.002);
    }
    EXPECT_EQ(waiting.get_server_status("mute"), "connecting");
    co_await task.wait();
    EXPECT_EQ(error, "MCP server 'mute' did not answer 'initialize' within 0.4 seconds.");
    EXPECT_EQ(waiting.get_server_status("mute"), "not connected");
  }());
  EXPECT_TRUE(child_pids().empty());
}

TEST(Dovrelin, ALostSessionIsReplacedOnTheNextRequest) {
  DovrelinManager m(quick());
  run([&]() -> Async<void> {
    MCPSession first = co_await m.get_session("s", fake());
    auto t0 = std::chrono::steady_clock::now();
    try {
      // The fake server's exit tool makes it exit, with status 3 as the expected message shows;
      // the pending call must fail with ConnectionError rather than wait out the 10 s request
      // limit.
      co_await first->call_tool("exit", Json::object());
      ADD_FAILURE() << "no error";
    } catch (const platform::mcp::ConnectionError& e) {
      EXPECT_STREQ(e.what(), "MCP server 's' exited with status 3.");
    }
    EXPECT_LT(seconds_since(t0), 2.0);
    // The lost session is dropped without any close_server call, so the next get_session starts a
    // fresh process.
    EXPECT_EQ(m.get_server_status("s"), "not connected");
    MCPSession second = co_await m.get_session("s", fake());
    EXPECT_NE(first, second);
    EXPECT_EQ(m.get_server_status("s"), "connected");
    co_await m.aclose(2.0);
  }());
  EXPECT_TRUE(child_pids().empty());
}

// aclose(0.5) must finish in under a second although the default shutdown steps add up to 5 s and
// one server, per its flags, ignores both end of input and termination; both processes must still
// be gone afterwards.
TEST(Dovrelin, AcloseKeepsToItsBudget) {
  DovrelinManager m;  // default shutdown steps: 2 s, 2 s, 1 s
  std::vector<int> pids;
  double took = 0;
  run([&]() -> Async<void> {
    std::vector<std::string> names(2);
    names[0] = "stubborn";
    names[1] = "polite";
    for (const std::string& name : names) {
      std::vector<std::string> args;
      if (name == "stubborn") {
        args.push_back("--ignore-eof");
        args.push_back("--ignore-term");
      }
      MCPSession s = co_await m.get_session(name, fake(args));
      pids.push_back(*s->pid());
    }
    auto t0 = std::chrono::steady_clock::now();
    co_await m.aclose(0.5);
    took = seconds_since(t0);
    EXPECT_EQ(m.get_server_status("stubborn"), "not connected");
    co_await m.aclose(-1);  // nothing left; returns at once
  }());
  EXPECT_LT(took, 1.0);
  for (int pid : pids) EXPECT_TRUE(process_gone(pid)) << pid;
  run([]() -> Async<void> { co_await platform::runtime::sleep(0.05); }());
  EXPECT_TRUE(child_pids().empty());
}

// ---- the reference server, over both transports ------------------------------------------

using test_support::find_node;
using test_support::free_loopback_port;
using test_support::port_accepts;

// The reference server runs twice: as a stdio child of the manager, and as a separately spawned
// HTTP server on a free port reached through the http transport.
TEST(Dovrelin, ReferenceServerOverStdioAndHttp) {
  const std::string node = find_node();
  // Skips rather than fails when node is absent; a missing server package is a hard failure
  // instead.
  if (node.empty()) GTEST_SKIP() << "node is not installed: the reference MCP server cannot run";
  const std::string server =
      std::string(MCP_SERVERS_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  ASSERT_TRUE(std::filesystem::exists(server)) << server << " is missing; scripts/test installs it";

  const int port = free_loopback_port();
  // Node takes its time to start a server on a loaded machine: this test is not about time.
  platform::mcp::Options patient = quick();
  patient.initialize_timeout = 60;
  patient.request_timeout = 60;
  DovrelinManager m(patient);
  run([&]() -> Async<void> {
    auto env = platform::mcp::server_environment({{"PORT", std::to_string(port)}});
    auto web = platform::mcp::ChildProcess::spawn(node, {server, "streamableHttp"}, env);
    // Waits up to 1200 × 50 ms = 60 s for the HTTP server to accept connections before any session
    // is requested.
    for (int i = 0; i < 1200 && !port_accepts(port); ++i) co_await platform::runtime::sleep(0.05);

    Json local = {{"type", "stdio"}, {"command", node}, {"args", {server, "stdio"}}, {"env", Json::object()}};
    Json remote = {{"type", "http"},
                   {"url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"},
                   {"headers", {{"X-Test", "yes"}}}};
    std::vector<std::pair<std::string, Json>> servers;
    servers.emplace_back("local", local);
    servers.emplace_back("remote", remote);
    for (const auto& [name, definition] : servers) {
      MCPSession s = co_await m.get_session(name, definition);
      EXPECT_EQ(m.get_server_status(name), "connected") << name;
      Json tools = co_await s->list_tools();
      EXPECT_FALSE(tools["tools"].empty()) << name;
      Json echoed = co_await s->call_tool("echo", Json::parse(R"({"message":"x"})"));
      EXPECT_EQ(echoed["content"][0]["text"], "Echo: x") << name;
    }
    auto t0 = std::chrono::steady_clock::now();
    co_await m.aclose(3.0);
    // Allows 0.2 s of slack over the 3 s budget for closing both sessions together.
    EXPECT_LT(seconds_since(t0), 3.2);
    EXPECT_EQ(m.get_server_status("local"), "not connected");
    EXPECT_EQ(m.get_server_status("remote"), "not connected");
    // The HTTP server was spawned here, not by the manager, so aclose does not stop it; it gets
    // its own 3 s deadline before the child check.
    co_await web->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(3), {0.0, 1.0, 1.0});
  }());
  EXPECT_TRUE(child_pids().empty());
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// A server's standard error is outside text: what reaches "zelpar.log" is escaped and cut, so
// `cat` cannot drive the terminal and `grep` still reads the file as text.
TEST(Dovrelin, ServerStandardErrorReachesTheLogEscapedAndCut) {
  // Logging is set up only after XDG_STATE_HOME points at a fresh folder, so log_directory()
  // resolves inside it and the test reads a log of its own.
  const fs::path state = test_support::make_temp_dir("zelpar-mcp-log");
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  zelpar::setup_logging("info");
  const fs::path log_file = zelpar::log_directory() / "zelpar.log";
  // Before exec hands the same process to the fake server, the shell writes to standard error a
  // line holding ESC, CR and NUL and then one line of 10000 'x' bytes, and to standard output a
  // line that is not JSON.
  const std::string script =
      "printf 'esc \\033[2J cr \\r mid nul \\000 end\\n' >&2; "
      "head -c 10000 /dev/zero | tr '\\000' x >&2; echo >&2; "
      "printf 'not json \\033[31m red\\n'; "
      "exec '" + std::string(MCP_FAKE_SERVER) + "'";
  const Json definition = {{"type", "stdio"},
                           {"command", "/bin/sh"},
                           {"args", {"-c", script}},
                           {"env", Json::object()}};
  DovrelinManager m(quick());
  auto logged = [&] { return test_support::read_file(log_file); };
  run([&]() -> Async<void> {
    co_await m.get_session("noisy", definition);
    // The stderr lines can reach the log after the session is up, so it polls for up to 10 s until
    // the long line's cut marker appears.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (logged().find("bytes in all]") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      co_await platform::runtime::sleep(0.05);
    co_await m.close_server("noisy");
  }());
  zelpar::get_logger("")->flush();
  const std::string text = logged();
  EXPECT_THAT(text, HasSubstr("stderr: esc \\x1b[2J cr \\r mid nul \\x00 end\n"));
  // The 10000-byte line keeps its first 4000 bytes, followed by a marker naming the full length.
  EXPECT_THAT(text, HasSubstr("stderr: " + std::string(4000, 'x') +
                              "... [cut; 10000 bytes in all]\n"));
  // No run of 4001 x's anywhere confirms the cut falls at exactly 4000 bytes.
  EXPECT_EQ(text.find(std::string(4001, 'x')), std::string::npos);
  // A stdout line that is not protocol JSON is logged with a note and escaped the same way as
  // stderr.
  EXPECT_THAT(text, HasSubstr("wrote a line that is not JSON"));
  EXPECT_THAT(text, HasSubstr("not json \\x1b[31m red"));
  for (const char c : {'\x1b', '\r', '\0'})
    EXPECT_EQ(text.find(c), std::string::npos) << "raw byte " << int(c) << " in the log";
  std::error_code ec;
  fs::remove_all(state, ec);
}

}  // namespace
