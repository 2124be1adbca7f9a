// The client over the stdio transport, against the scriptable fake server.
#include "mcp_test_util.hpp"

#include "platform/mcp/process.hpp"

#include <gmock/gmock.h>

using namespace mcp_test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using Session = std::shared_ptr<mcp::ClientSession>;

// g++ 12 miscompiles braced lists of string literals inside co_await expressions.
mcp::StdioParams command_only(std::string command) {
  // Only the command is set; arguments and environment keep their defaults.
  mcp::StdioParams p;
  p.command = std::move(command);
  return p;
}

// Turns each argument, literals included, into a std::string so callers can pass plain string
// literals.
template <class... A>
std::vector<std::string> args(A... a) {
  return {std::string(a)...};
}

// fake() runs the MCP_FAKE_SERVER program with these arguments.
Async<Session> open_fake(std::vector<std::string> args = {}, mcp::Options o = fast_options()) {
  co_return co_await mcp::ClientSession::connect_stdio(fake(std::move(args)), o);
}

// What connect() raised, as "<kind>: <text>".
template <class F>
std::string connect_failure(F connect) {
  // connect() runs to completion on the loop. Exceptions other than the three kinds listed
  // propagate to the test.
  try {
    run(connect());
  } catch (const mcp::TimeoutError& e) {
    return std::string("timeout: ") + e.what();
  } catch (const mcp::ProtocolError& e) {
    return std::string("protocol: ") + e.what();
  } catch (const mcp::ConnectionError& e) {
    return std::string("connection: ") + e.what();
  }
  return "connected";
}

TEST(McpStdio, InitializesAndReportsTheServer) {
  run([]() -> Async<void> {
    auto s = co_await open_fake();
    EXPECT_TRUE(s->is_open());
    EXPECT_EQ(s->protocol_version(), "2025-11-25");
    EXPECT_EQ(s->server_info().value("name", ""), "fake");
    EXPECT_TRUE(s->server_capabilities().contains("tools"));
    EXPECT_EQ(s->instructions(), "Use it for tests.");
    EXPECT_EQ(s->transport(), "stdio");
    EXPECT_TRUE(s->pid().has_value());
    co_await s->close();
    EXPECT_FALSE(s->is_open());
  }());
  // After close() the child must have been reaped, leaving no child processes.
  EXPECT_TRUE(child_pids().empty());
}

TEST(McpStdio, NegotiatesTheProtocolRevision) {
  struct Case {
    const char* answered;
    bool accepted;
  } cases[] = {{"2025-11-25", true}, {"2025-06-18", true}, {"2025-03-26", true},
               {"2024-11-05", false}, {"1999-01-01", false}};
  for (const auto& c : cases) {
    // Copies the pointer out so the coroutine lambda captures it by value; connect_failure runs
    // that lambda to completion before the loop moves on.
    const char* answered = c.answered;
    std::string outcome = connect_failure([answered]() -> Async<void> {
      std::vector<std::string> args{"--protocol", answered};
      auto s = co_await open_fake(args);
      EXPECT_EQ(s->protocol_version(), answered);
      co_await s->close();
    });
    if (c.accepted) {
      EXPECT_EQ(outcome, "connected") << c.answered;
    } else {
      EXPECT_EQ(outcome, std::string("protocol: MCP server 'fake' speaks protocol version '") +
                             c.answered + "', which this client does not support.");
    }
  }
  EXPECT_TRUE(child_pids().empty());
}

TEST(McpStdio, ListsPagesCallsToolsAndReadsResources) {
  run([]() -> Async<void> {
    auto s = co_await open_fake(args("--tool-pages", "3"));
    std::vector<std::string> names;
    std::optional<std::string> cursor;
    // Bounded at 5 pages so a server that keeps sending nextCursor cannot loop the test forever;
    // the fake is asked for 3.
    for (int page = 0; page < 5; ++page) {
      Json result = co_await s->list_tools(cursor);
      for (const auto& t : result["tools"]) names.push_back(t["name"]);
      if (!result.contains("nextCursor")) break;
      cursor = result["nextCursor"].get<std::string>();
    }
    EXPECT_EQ(names, (std::vector<std::string>{"tool1", "tool2", "tool3"}));
    Json resources = co_await s->list_resources(std::string("c1"));
    EXPECT_EQ(resources["resources"][0]["uri"], "fake://r2");
    EXPECT_EQ(resources["nextCursor"], "c2");

    // Non-ASCII text and an embedded newline must survive the stdio framing intact.
    EXPECT_EQ(first_text(co_await s->call_tool("echo", Json::parse(R"({"text": "héllo\nworld"})"))), "héllo\nworld");
    Json read = co_await s->read_resource("fake://r1");
    EXPECT_EQ(read["contents"][0]["text"], "body of fake://r1");
    co_await s->close();
  }());
}

TEST(McpStdio, ErrorAnswersRaiseRpcError) {
  run([]() -> Async<void> {
    auto s = co_await open_fake();
    try {
      co_await s->call_tool("fail", Json::object());
      ADD_FAILURE() << "no error";
    } catch (const mcp::RpcError& e) {
      EXPECT_STREQ(e.what(), "MCP error -32602: bad arguments");
      // Beyond the message, RpcError carries the server's numeric code and its data object
      // unchanged.
      EXPECT_EQ(e.code, -32602);
      EXPECT_EQ(e.data, (Json{{"why", "test"}}));
    }
    // An error answer fails only that call; the session stays open.
    EXPECT_TRUE(s->is_open());
    co_await s->close();
  }());
}

TEST(McpStdio, ATimedOutRequestIsCancelledAtTheServer) {
  run([]() -> Async<void> {
    auto s = co_await open_fake();
    auto t0 = std::chrono::steady_clock::now();
    try {
      co_await s->call_tool("hang", Json::object(), 0.3);
      ADD_FAILURE() << "no time-out";
    } catch (const mcp::TimeoutError& e) {
      EXPECT_STREQ(e.what(), "MCP server 'fake' did not answer 'tools/call' within 0.3 seconds.");
      EXPECT_EQ(e.method, "tools/call");
    }
    EXPECT_LT(seconds_since(t0), 2.0);
    // Request 1 was initialize; the hanging call was 2.
    EXPECT_EQ(first_text(co_await s->call_tool("cancelled", Json::object())), "[2]");
    co_await s->close();
  }());
}

TEST(McpStdio, CancellingTheCallerCancelsTheRequest) {
  run([]() -> Async<void> {
    auto s = co_await open_fake();
    auto call = [s]() -> Async<void> { co_await s->call_tool("hang", Json::object()); };
    auto task = platform::runtime::start_task(call(), "hanging call");
    // The sleep lets the call reach the server before its task is cancelled.
    co_await platform::runtime::sleep(0.1);
    task.cancel();
    // wait_for gives the cancelled task up to 2 s to finish; true means it ended in time.
    EXPECT_TRUE(co_await platform::runtime::wait_for(task, 2.0));
    EXPECT_TRUE(task.cancelled());
    EXPECT_EQ(first_text(co_await s->call_tool("cancelled", Json::object())), "[2]");
    co_await s->close();
  }());
}

TEST(McpStdio, AServerThatExitsMidCallFailsItClearly) {
  run([]() -> Async<void> {
    auto s = co_await open_fake();
    auto t0 = std::chrono::steady_clock::now();
    try {
      co_await s->call_tool("exit", Json::object());
      ADD_FAILURE() << "no error";
    } catch (const mcp::ConnectionError& e) {
      // The failure is reported once the exit is seen, not at the request time-out of 10 s.
      EXPECT_STREQ(e.what(), "MCP server 'fake' exited with status 3.");
    }
    EXPECT_LT(seconds_since(t0), 2.0);
    EXPECT_FALSE(s->is_open());
    try {
      co_await s->list_tools();
      ADD_FAILURE() << "no error";
    } catch (const mcp::ConnectionError& e) {
      // Later requests fail with the same recorded reason rather than a new one.
      EXPECT_STREQ(e.what(), "MCP server 'fake' exited with status 3.");
    }
    co_await s->close();
  }());
  EXPECT_TRUE(child_pids().empty());
}

TEST(McpStdio, StartFailuresSayWhy) {
  // The fake exits before answering initialize, so connect reports its exit status.
  EXPECT_EQ(connect_failure([]() -> Async<void> { co_await open_fake(args("--exit", "5")); }),
            "connection: MCP server 'fake' exited with status 5.");
  EXPECT_EQ(connect_failure([]() -> Async<void> {
              co_await mcp::ClientSession::connect_stdio(command_only("no-such-mcp-server-here"),
                                                         fast_options());
            }),
            "connection: Unable to start MCP server 'fake': command 'no-such-mcp-server-here' "
            "was not found on PATH.");
  EXPECT_EQ(connect_failure([]() -> Async<void> {
              co_await mcp::ClientSession::connect_stdio(command_only(""), fast_options());
            }),
            "connection: Unable to start MCP server 'fake': the command is empty.");
  auto slow = fast_options();
  // Only initialize_timeout is shortened, so the silent server fails connect in 0.3 s.
  slow.initialize_timeout = 0.3;
  EXPECT_EQ(connect_failure([&]() -> Async<void> { co_await open_fake(args("--silent-init"), slow); }),
            "timeout: MCP server 'fake' did not answer 'initialize' within 0.3 seconds.");
  EXPECT_TRUE(child_pids().empty());
}

TEST(McpStdio, AnswersServerRequestsAndSkipsNoise) {
  CapturedLog log;
  run([&]() -> Async<void> {
    auto s = co_await open_fake(args("--noise"), fast_options(log.logger));
    // The fake's "ping" tool sends the client a request with id "s1" and returns, as its text, the
    // answer it got: an empty result.
    std::string answer = first_text(co_await s->call_tool("ping", Json::object()));
    EXPECT_EQ(Json::parse(answer), (Json{{"jsonrpc", "2.0"}, {"id", "s1"}, {"result", Json::object()}}));
    co_await s->close();
  }());
  // Lines on the server's stderr, including a final one with no newline, are logged under the
  // server's name.
  EXPECT_THAT(log.text(), HasSubstr("MCP server 'fake' stderr: fake server starting"));
  EXPECT_THAT(log.text(), HasSubstr("MCP server 'fake' stderr: partial line without end"));
  // A non-JSON line on stdout is logged and skipped instead of ending the session.
  EXPECT_THAT(log.text(), HasSubstr("wrote a line that is not JSON"));
  EXPECT_THAT(log.text(), HasSubstr("notification notifications/message"));
}

TEST(McpStdio, TheServerGetsOnlyTheSmallEnvironment) {
  ::setenv("MCP_TEST_SECRET", "hunter2", 1);
  ::setenv("LC_MCP_TEST", "kept", 1);
  CapturedLog log;
  Json env;
  run([&]() -> Async<void> {
    auto params = fake();
    // HOME given here replaces the inherited value, and GIVEN is added. The empty name is passed
    // too, and no SpawnError stops the connection.
    params.env = {{"GIVEN", "value-of-given"}, {"HOME", "/tmp/elsewhere"}, {"", "empty name"}};
    auto s = co_await mcp::ClientSession::connect_stdio(params, fast_options(log.logger));
    env = Json::parse(first_text(co_await s->call_tool("env", Json::object())));
    co_await s->close();
  }());
  ::unsetenv("MCP_TEST_SECRET");
  ::unsetenv("LC_MCP_TEST");
  EXPECT_FALSE(env.contains("MCP_TEST_SECRET"));
  EXPECT_EQ(env.value("LC_MCP_TEST", ""), "kept");
  EXPECT_EQ(env.value("GIVEN", ""), "value-of-given");
  EXPECT_EQ(env.value("HOME", ""), "/tmp/elsewhere");
  if (const char* path = std::getenv("PATH")) {
    EXPECT_EQ(env.value("PATH", ""), path);
  }
  // Every variable the server saw must be one is_inherited_variable accepts, an LC_ variable,
  // GIVEN, or the empty name.
  for (const auto& [name, value] : env.items())
    EXPECT_TRUE(mcp::is_inherited_variable(name) || name.rfind("LC_", 0) == 0 || name == "GIVEN" ||
                name.empty())
        << name;
  // Values of the environment never reach the log.
  EXPECT_THAT(log.text(), Not(HasSubstr("value-of-given")));
  EXPECT_THAT(log.text(), Not(HasSubstr("hunter2")));
}

TEST(McpStdio, EnvironmentNamesAreChecked) {
  // A name containing '=' is refused, and so is a value with an embedded NUL; the three-argument
  // string constructor keeps the NUL as part of its length 3.
  EXPECT_THROW(mcp::server_environment({{"A=B", "x"}}), mcp::SpawnError);
  EXPECT_THROW(mcp::server_environment({{"A", std::string("x\0y", 3)}}), mcp::SpawnError);
}

// Each step of the shutdown is reached when the one before does not end the server, and each
// is bounded by its grace.
TEST(McpStdio, CloseEscalatesWithinItsBounds) {
  struct Case {
    std::vector<std::string> args;
    const char* ending;
    // The bounds follow from the graces: the SIGTERM case waits out close_grace (0.3 s) first, and
    // the SIGKILL case waits close_grace plus terminate_grace (0.6 s), each minimum with a little
    // slack.
    double at_least, at_most;
  } cases[] = {
      {{}, "exited with status 0", 0.0, 2.0},                                // stdin closed
      {{"--ignore-eof"}, "was killed by signal 15", 0.25, 1.5},              // SIGTERM
      {{"--ignore-eof", "--ignore-term"}, "was killed by signal 9", 0.55, 2.0},  // SIGKILL
  };
  for (const auto& c : cases) {
    CapturedLog log;
    auto o = fast_options(log.logger);
    o.close_grace = c.args.empty() ? 5.0 : 0.3;  // a polite server needs no signal at all
    o.terminate_grace = 0.3;
    o.kill_grace = 1.0;
    int pid = 0;
    double took = 0;
    run([&]() -> Async<void> {
      auto s = co_await open_fake(c.args, o);
      // The pid is read before close() so process_gone can check it afterwards.
      pid = *s->pid();
      auto t0 = std::chrono::steady_clock::now();
      co_await s->close();
      took = seconds_since(t0);
    }());
    EXPECT_THAT(log.text(), HasSubstr(std::string("MCP server 'fake' ") + c.ending));
    EXPECT_GE(took, c.at_least) << c.ending;
    EXPECT_LE(took, c.at_most) << c.ending;
    EXPECT_TRUE(process_gone(pid));
  }
  EXPECT_TRUE(child_pids().empty());
}

TEST(McpStdio, CloseWithATighterBudgetAndTwice) {
  run([]() -> Async<void> {
    auto s = co_await open_fake(args("--ignore-eof", "--ignore-term"));
    int pid = *s->pid();
    auto t0 = std::chrono::steady_clock::now();
    // The 0.2 s budget caps the whole shutdown even though each grace in fast_options is 1 s, so a
    // server ignoring both EOF and SIGTERM is still gone in under 0.6 s.
    co_await s->close(0.2);
    EXPECT_LT(seconds_since(t0), 0.6);
    co_await s->close(0.2);  // already closed: returns
    EXPECT_TRUE(process_gone(pid));
  }());
  EXPECT_TRUE(child_pids().empty());
}

TEST(McpStdio, NoProcessOfTheGroupOutlivesTheSession) {
  int grandchild = 0;
  run([&]() -> Async<void> {
    auto s = co_await open_fake();
    // The "spawn" tool starts a further process and returns its pid; close() must end it too.
    grandchild = std::stoi(first_text(co_await s->call_tool("spawn", Json::object())));
    co_await s->close();
  }());
  EXPECT_GT(grandchild, 0);
  EXPECT_TRUE(process_gone(grandchild));
  EXPECT_TRUE(child_pids().empty());
}

TEST(McpStdio, ADroppedSessionLeavesNothingRunning) {
  int pid = 0;
  run([&]() -> Async<void> {
    auto s = co_await open_fake(args("--ignore-eof"));
    // The session is dropped without close() when the coroutine ends, and the server, which
    // ignores EOF, must still be ended.
    pid = *s->pid();
  }());
  EXPECT_TRUE(process_gone(pid));
  // Reaped by the loop: let it run until it has, however long a loaded machine takes.
  for (int i = 0; i < 100 && !child_pids().empty(); ++i) {
    // Each short run() lets the loop reap; 100 tries allow about 5 s.
    run([]() -> Async<void> { co_await platform::runtime::sleep(0.05); }());
  }
  EXPECT_TRUE(child_pids().empty());
}

}  // namespace

namespace {

// Hostile servers: each probe fails that connection with a clear error (or is skipped and
// logged) and the client goes on; nothing here may crash the test program.
TEST(McpStdioHostile, TooDeepOrWideMessagesFailOnlyThatServer) {
  struct Case {
    std::vector<std::string> flags;
    const char* outcome_part;
    const char* log_part;
  };
  // Depth 100000 must end only that connection, with the limit named in both the error and the
  // log. Depth 498 and a width of 80000 must connect.
  const Case cases[] = {
      // Past the nesting limit a line cannot be read: that server's connection ends at once.
      {args("--deep-init", "100000"), "sent a message nested deeper than 500 levels.",
       "JSON nested deeper than 500 levels"},
      {args("--deep-id", "100000"), "sent a message nested deeper than 500 levels.",
       "JSON nested deeper than 500 levels"},
      // At the limit and wide: read, and quickly.
      {args("--deep-init", "498"), "connected", ""},
      {args("--wide-init", "80000"), "connected", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags[0]);
    CapturedLog log;
    mcp::Options o = fast_options(log.logger);
    std::string outcome = connect_failure([&]() -> Async<void> {
      auto s = co_await open_fake(c.flags, o);
      co_await s->close();
    });
    // An empty log_part matches any log, so the two accepted cases check only the outcome.
    EXPECT_THAT(outcome, HasSubstr(c.outcome_part));
    EXPECT_THAT(log.text(), HasSubstr(c.log_part));
  }
  EXPECT_TRUE(child_pids().empty());
}

TEST(McpStdioHostile, AnOutOfRangeNumberIsSkippedAndTheSessionStillAnswers) {
  CapturedLog log;
  run([&]() -> Async<void> {
    // The fake writes a line holding a number out of range; the client logs it as not JSON and
    // skips it.
    auto s = co_await open_fake(args("--bad-number"), fast_options(log.logger));
    Json one = {{"text", "one"}}, two = {{"text", "two"}};
    // The tool name and arguments are named variables so no braced list appears inside the
    // co_await.
    std::string tool = "echo";
    EXPECT_EQ(first_text(co_await s->call_tool(tool, one)), "one");
    // Both calls answered in order show the skipped line upset no request matching.
    EXPECT_EQ(first_text(co_await s->call_tool(tool, two)), "two");
    co_await s->close();
  }());
  EXPECT_THAT(log.text(), HasSubstr("wrote a line that is not JSON"));
  EXPECT_TRUE(child_pids().empty());
}

}  // namespace
