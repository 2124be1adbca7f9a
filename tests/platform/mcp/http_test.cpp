// The Streamable HTTP transport against a loopback stand-in server, and the event-stream reader.
#include "mcp_test_util.hpp"

#include "platform/mcp/sse.hpp"
#include "support/httplib_bind.hpp"

#include <gmock/gmock.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>

using namespace mcp_test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// What the stand-in saw of one message.
struct Seen {
  // The HTTP verb. The session test uses it instead of a JSON-RPC method when body is null, which
  // it is only for the DELETE that ends a session.
  std::string http_method;
  Json body;
  // Header values as received; an absent header reads as an empty string, which is how the first
  // initialize shows no session and no protocol revision.
  std::string accept, session, protocol, authorization;
};

// A Streamable HTTP MCP server on 127.0.0.1: initialize answers JSON and assigns a session,
// tools/list answers with an event stream (a notification first), the tools "hang", "fail500"
// and "rpc400" misbehave as named.
class StandIn {
 public:
  // Routes are registered before the port is bound, then the accept loop runs on thread_; the poll
  // waits up to 5000 × 1 ms for is_running() so a test does not connect before the server accepts,
  // and the constructor returns after that even if the server never came up.
  StandIn() {
    server_.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { post(req, res); });
    // Ending a session: recorded with a null body so it can be told apart from JSON-RPC messages,
    // and answered 200 with no content.
    server_.Delete("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      record(req, Json());
      res.status = 200;
    });
    // port_ is what url() reports.
    port_ = test_support::bind_loopback(server_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // release() comes first so a handler parked in the "hang" wait returns now rather than at its
  // 3-second limit, before the server is stopped and its thread joined.
  ~StandIn() {
    release();
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  // Returns a copy taken under mu_, so tests can read it while handler threads are still
  // recording.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Atomic because the test thread sets it while handler threads read it without taking mu_.
  void expire_sessions() { expired_ = true; }
  // Setting released_ under mu_ before notifying means a waiting "hang" handler sees the flag when
  // it wakes; it stays set, so later hangs return at once.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Waits (off the loop) until a message with this JSON-RPC method has come in.
  bool wait_for_method(const std::string& method) {
    // The predicate rescans every recorded message on each wake-up; the result is false if none
    // matched within 3 seconds.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(3), [&] {
      for (const auto& s : seen_)
        if (s.body.is_object() && s.body.value("method", "") == method) return true;
      return false;
    });
  }

 private:
  void record(const httplib::Request& req, Json body) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, std::move(body), req.get_header_value("Accept"),
                       req.get_header_value("MCP-Session-Id"),
                       req.get_header_value("MCP-Protocol-Version"),
                       req.get_header_value("Authorization")});
    }
    // Notified after the lock is dropped, so a woken waiter can take mu_ right away.
    cv_.notify_all();
  }

  void post(const httplib::Request& req, httplib::Response& res) {
    Json m = Json::parse(req.body);
    record(req, m);
    // Notifications and responses carry no id (or no method), get 202 with no body, and are never
    // refused for an expired session, because this test comes before the expiry check.
    if (!m.contains("method") || !m.contains("id")) {
      res.status = 202;
      return;
    }
    // After expire_sessions(), every request that carries a session header gets 404. An initialize
    // sent without one would still be answered.
    if (expired_ && req.has_header("MCP-Session-Id")) {
      res.status = 404;
      return;
    }
    std::string method = m["method"];
    // The reply echoes the request's id whatever its JSON type.
    Json reply = {{"jsonrpc", "2.0"}, {"id", m["id"]}};
    if (method == "initialize") {
      reply["result"] = {{"protocolVersion", "2025-06-18"},
                         {"capabilities", {{"tools", Json::object()}}},
                         {"serverInfo", {{"name", "stand-in"}, {"version", "1"}}}};
      // The name's letter case differs from the "MCP-Session-Id" read in record(). HTTP header
      // names are case-insensitive, so the client must still pick it up and send "sess-1" back.
      res.set_header("Mcp-Session-Id", "sess-1");
      res.set_content(reply.dump(), "application/json");
      return;
    }
    if (method == "tools/list") {
      reply["result"] = {{"tools", Json::array({{{"name", "echo"}}})}};
      // A comment line, a blank line that dispatches nothing, a notification event with id e1,
      // then the reply as event e2. The client has to skip the comment, log the notification and
      // take only the reply as the answer.
      std::string stream = ": comment\n\nevent: message\nid: e1\ndata: " +
                           Json{{"jsonrpc", "2.0"}, {"method", "notifications/message"},
                                {"params", {{"level", "info"}, {"data", "listing"}}}}
                               .dump() +
                           "\n\nid: e2\ndata: " + reply.dump() + "\n\n";
      res.set_content(stream, "text/event-stream");
      return;
    }
    // Any other method is handled as tools/call, picked by params.name.
    std::string tool = m["params"].value("name", "");
    if (tool == "hang") {
      // wait_for releases mu_ while it waits, so other handlers can still record. After release()
      // or 3 seconds, the hang is answered 200 with empty content.
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(3), [this] { return released_; });
      res.status = 200;
      reply["result"] = {{"content", Json::array()}};
    } else if (tool == "fail500") {
      // A non-JSON 500 body with no JSON-RPC reply; the client reports it as a ConnectionError
      // naming the status.
      res.status = 500;
      res.set_content("upstream broke", "text/plain");
      return;
    } else if (tool == "rpc400") {
      // A 400 that still carries a JSON-RPC error object; the client reports the error object as
      // an RpcError instead of failing on the status.
      res.status = 400;
      reply["error"] = {{"code", -32602}, {"message", "Invalid params"}};
    } else {
      // The echo: returns arguments.text as a single text content item.
      reply["result"] = {{"content", Json::array({{{"type", "text"}, {"text", m["params"]["arguments"].value("text", "")}}})}};
    }
    res.set_content(reply.dump(), "application/json");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  bool released_ = false;
  std::atomic<bool> expired_{false};
};

// The caller's Accept is overridden: the session test expects every message to carry
// "application/json, text/event-stream" instead of the text/html given here, while Authorization
// goes through unchanged.
mcp::HttpParams params_for(const StandIn& server) {
  mcp::HttpParams p;
  p.url = server.url();
  p.headers = {{"Authorization", "Bearer tok-secret-123"}, {"Accept", "text/html"}};
  return p;
}

Async<std::shared_ptr<mcp::ClientSession>> open(const StandIn& server, mcp::Options o = fast_options()) {
  co_return co_await mcp::ClientSession::connect_http(params_for(server), o);
}

TEST(McpHttp, SessionIdAndRevisionTravelWithEveryMessage) {
  StandIn server;
  CapturedLog log;
  run([&]() -> Async<void> {
    auto s = co_await open(server, fast_options(log.logger));
    EXPECT_EQ(s->protocol_version(), "2025-06-18");
    EXPECT_EQ(s->server_info().value("name", ""), "stand-in");
    EXPECT_EQ(s->transport(), "http");
    Json tools = co_await s->list_tools();
    EXPECT_EQ(tools, (Json{{"tools", Json::array({{{"name", "echo"}}})}}));
    EXPECT_EQ(first_text(co_await s->call_tool("echo", Json::parse(R"({"text":"hi"})"))), "hi");
    co_await s->close();
    EXPECT_FALSE(s->is_open());
  }());
  auto seen = server.seen();
  // Five messages: initialize, the initialized notification, tools/list, tools/call, and the
  // DELETE sent by close().
  ASSERT_EQ(seen.size(), 5u);
  std::vector<std::string> methods;
  // Entries with a null body are the DELETE and are named by their HTTP verb.
  for (const auto& s : seen) methods.push_back(s.body.is_null() ? s.http_method : s.body["method"].get<std::string>());
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list",
                                               "tools/call", "DELETE"}));
  // The session id and revision are only known from the initialize answer, so they appear on every
  // message after the first and not on the first.
  EXPECT_EQ(seen[0].session, "");
  EXPECT_EQ(seen[0].protocol, "");
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].session, "sess-1") << i;
    EXPECT_EQ(seen[i].protocol, "2025-06-18") << i;
  }
  for (const auto& s : seen) {
    EXPECT_EQ(s.accept, "application/json, text/event-stream");
    EXPECT_EQ(s.authorization, "Bearer tok-secret-123");
  }
  // The notification came in as event e1 of the tools/list stream; the log must show it but never
  // the bearer token.
  EXPECT_THAT(log.text(), HasSubstr("notification notifications/message"));
  EXPECT_THAT(log.text(), Not(HasSubstr("tok-secret")));
}

// The order matters: the 400 and 500 failures leave the session open, then expiry turns the next
// request into a 404 that closes it, and close() on a closed session still returns.
TEST(McpHttp, FailuresOfTheExchange) {
  StandIn server;
  run([&]() -> Async<void> {
    auto s = co_await open(server);
    try {
      co_await s->call_tool("rpc400", Json::object());
      ADD_FAILURE() << "no error";
    } catch (const mcp::RpcError& e) {
      EXPECT_STREQ(e.what(), "MCP error -32602: Invalid params");
    }
    try {
      co_await s->call_tool("fail500", Json::object());
      ADD_FAILURE() << "no error";
    } catch (const mcp::ConnectionError& e) {
      EXPECT_EQ(std::string(e.what()), "MCP server 'fake' answered 'tools/call' with HTTP status 500 (" +
                                           server.url() + ").");
    }
    // A 500 on one call fails only that call.
    EXPECT_TRUE(s->is_open());
    server.expire_sessions();
    try {
      co_await s->list_tools();
      ADD_FAILURE() << "no error";
    } catch (const mcp::ConnectionError& e) {
      EXPECT_STREQ(e.what(), "MCP server 'fake' ended the session (HTTP 404).");
    }
    EXPECT_FALSE(s->is_open());
    co_await s->close();
  }());
}

// "hang" would block for 3 seconds. The 0.3 s time-out must fire first, and the client must then
// tell the server to cancel.
TEST(McpHttp, ATimedOutRequestIsCancelledAtTheServer) {
  StandIn server;
  run([&]() -> Async<void> {
    auto s = co_await open(server);
    auto t0 = std::chrono::steady_clock::now();
    try {
      co_await s->call_tool("hang", Json::object(), 0.3);
      ADD_FAILURE() << "no time-out";
    } catch (const mcp::TimeoutError& e) {
      EXPECT_STREQ(e.what(), "MCP server 'fake' did not answer 'tools/call' within 0.3 seconds.");
    }
    // Under 2 s proves the client did not wait for the server's answer.
    EXPECT_LT(seconds_since(t0), 2.0);
    // The notice goes out in the background; let it.
    for (int i = 0; i < 100 && server.seen().back().body.value("method", "") != "notifications/cancelled"; ++i)
      co_await platform::runtime::sleep(0.02);
    // Unblocks the still-running hang handler so close() and the destructor need not wait for it.
    server.release();
    co_await s->close();
  }());
  bool found = false;
  for (const auto& s : server.seen())
    if (s.body.is_object() && s.body.value("method", "") == "notifications/cancelled") {
      found = true;
      // Request 1 was initialize and the initialized notification has no id, so the timed-out call
      // was request 2.
      EXPECT_EQ(s.body["params"]["requestId"], 2);
    }
  EXPECT_TRUE(found);
}

TEST(McpHttp, UnreachableOrInvalidAddresses) {
  // Returns the ConnectionError text, or "connected" if the connection opened. Any other exception
  // propagates.
  auto failure = [](std::string url) {
    mcp::HttpParams p;
    p.url = std::move(url);
    try {
      run(mcp::ClientSession::connect_http(p, fast_options()));
    } catch (const mcp::ConnectionError& e) {
      return std::string(e.what());
    }
    return std::string("connected");
  };
  int port;
  {
    StandIn gone;  // a port that was just free
    // substr(17) leaves "PORT/mcp", and stoi stops at the '/'. The port is freed when gone is
    // destroyed at the end of the block.
    port = std::stoi(gone.url().substr(17));
  }
  EXPECT_THAT(failure("http://127.0.0.1:" + std::to_string(port) + "/mcp"),
              HasSubstr("Unable to reach MCP server 'fake': "));
  // The expected text shows the user and password removed from the address before it is put in the
  // message.
  EXPECT_EQ(failure("ftp://user:pw@example.com/mcp"),
            "Unable to reach MCP server 'fake': 'ftp://example.com/mcp' is not an HTTP or HTTPS address.");
}

// ---- the event-stream reader ----------------------------------------------------------------

std::vector<std::string> events_of(const std::vector<std::string>& chunks, std::string* last_id = nullptr) {
  // A fresh parser for each call, so no state carries over. Each event becomes "type|data|id", and
  // the handler returns true so every event is delivered.
  platform::mcp::SseParser parser;
  std::vector<std::string> out;
  for (const auto& c : chunks)
    parser.feed(c, [&out](const platform::mcp::SseEvent& e) {
      out.push_back(e.type + "|" + e.data + "|" + e.id);
      return true;
    });
  if (last_id) *last_id = parser.last_event_id();
  return out;
}

TEST(McpSse, ReadsEventsWhereverChunksEnd) {
  const std::string stream =
      "\xEF\xBB\xBF: hello\r\nevent: note\r\ndata: a\r\ndata:  b\r\nid: 7\r\n\r\n"
      "data: {\"x\":1}\r\r"
      "retry: 100\nid\ndata\n\n"
      "data: unterminated";
  // Event 1 joins its two data lines with "\n"; the second keeps one space because only the first
  // space after "data:" is dropped. Event 2 uses bare CR line ends, takes the default type and
  // inherits id 7. Event 3 has a bare "id" that resets the id to empty and a bare "data" that
  // yields empty data; "retry" is ignored. The unterminated last event is never dispatched.
  const std::vector<std::string> expected = {"note|a\n b|7", "message|{\"x\":1}|7", "message||"};
  // Every first cut and every seventh second cut after it, so each boundary is tried, including
  // one between the CR and LF of a pair.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    for (std::size_t cut2 = cut; cut2 <= stream.size(); cut2 += 7) {
      auto got = events_of({stream.substr(0, cut), stream.substr(cut, cut2 - cut), stream.substr(cut2)});
      ASSERT_EQ(got, expected) << "cuts at " << cut << " and " << cut2;
    }
  }
}

// The handler's false stops the parse: feed returns false, and the second event in the same chunk
// is not delivered.
TEST(McpSse, StopsWhenTheHandlerSaysSo) {
  platform::mcp::SseParser parser;
  int calls = 0;
  bool more = parser.feed("data: 1\n\ndata: 2\n\n", [&calls](const platform::mcp::SseEvent&) {
    ++calls;
    return false;
  });
  EXPECT_FALSE(more);
  EXPECT_EQ(calls, 1);
}

}  // namespace
