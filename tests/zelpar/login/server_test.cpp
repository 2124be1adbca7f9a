// The sign-in callback server through a real socket: what each request gets back and what it
// does to the credentials future.
#include "support.hpp"

#include <sys/socket.h>

namespace zelpar::login_testing {
namespace {

using ::testing::HasSubstr;

struct Started {
  CredentialsFuturePtr future;
  ServerStart server;
  int port() const { return server.httpd->server_port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
};

Started start_server() {
  Started s{std::make_shared<CredentialsFuture>(), {}};
  s.server = start_local_server_thread(0, s.future);
  return s;
}

void stop(Started& s) {
  if (s.server.httpd) _shutdown_server_sync(s.server.httpd);
}

// The future's state once posted settlements have run: "pending", "value <dump>" or
// "failed <message>".
Async<std::string> future_state(const CredentialsFuturePtr& future) {
  co_await rt::sleep(0.05);
  if (!future->done()) co_return "pending";
  try {
    Json v = co_await future->wait();
    co_return "value " + v.dump();
  } catch (const std::exception& e) {
    co_return std::string("failed ") + e.what();
  } catch (const Cancelled&) {
    co_return "cancelled";
  }
}

struct Case {
  const char* name;
  http::Method method;
  std::string path;
  // Headers beyond the defaults; "nonce" stands for the attempt's nonce.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::string content_type;
  long status;
  std::string reply_holds;   // a text the reply's body holds ("" for an empty body)
  std::string future_holds;  // the future_state() prefix
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

const std::string kObject = R"({"user_id": "u1"})";
const std::vector<std::pair<std::string, std::string>> kNonce = {{"X-Zelpar-Login-Nonce", "nonce"}};

class ServerReplies : public LoginTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ServerReplies, AsTheTableSays) {
  const Case& c = GetParam();
  auto body = [&]() -> Async<void> {
    Started s = start_server();
    http::Request r;
    r.method = c.method;
    r.url = s.base() + c.path;
    for (auto [name, value] : c.headers) {
      if (value == "nonce") value = s.server.httpd->nonce();
      if (value == "self") value = "http://localhost:" + std::to_string(s.port());
      r.headers.emplace_back(name, value);
    }
    if (c.body) r.body = http::raw_body(*c.body, c.content_type);
    http::Response reply = co_await http::send(std::move(r));
    EXPECT_EQ(reply.status, c.status);
    if (c.reply_holds.empty()) {
      EXPECT_EQ(reply.body, "");
    } else {
      EXPECT_THAT(reply.body, HasSubstr(c.reply_holds));
    }
    if (c.status == 204) {
      EXPECT_FALSE(reply.header("Content-Type"));
    }
    const std::string state = co_await future_state(s.future);
    EXPECT_EQ(state.rfind(c.future_holds, 0), 0u) << state;
    stop(s);
  };
  rt::run(body());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ServerReplies,
    ::testing::Values(
        Case{"favicon", http::Method::GET, "/favicon.ico", {}, {}, "", 204, "", "pending"},
        Case{"query", http::Method::GET, "/?x=1", {}, {}, "", 404, "File not found: /?x=1", "pending"},
        Case{"index", http::Method::GET, "/index.html", {}, {}, "", 404, "File not found: /index.html", "pending"},
        Case{"trailing_slash", http::Method::POST, "/callback/", kNonce, kObject, "application/json", 404,
             "File not found: /callback/", "pending"},
        Case{"object", http::Method::POST, "/callback", kNonce, kObject, "application/json", 200,
             R"({"status": "success"})", R"(value {"user_id":"u1"})"},
        Case{"same_origin", http::Method::POST, "/callback",
             {{"X-Zelpar-Login-Nonce", "nonce"}, {"Origin", "self"}}, kObject, "application/json; charset=utf-8",
             200, R"({"status": "success"})", "value"},
        Case{"not_json", http::Method::POST, "/callback", kNonce, "{nope", "application/json", 400,
             R"({"status": "error", "message": "Invalid JSON format"})", "failed Invalid JSON received: "},
        Case{"array", http::Method::POST, "/callback", kNonce, "[1, 2]", "application/json", 500,
             R"({"status": "error", "message": ")", "failed "},
        Case{"not_utf8", http::Method::POST, "/callback", kNonce, "{\"a\": \"\xff\"}", "application/json", 500,
             R"("status": "error")", "failed "},
        Case{"no_nonce", http::Method::POST, "/callback", {}, kObject, "application/json", 403,
             R"("status": "error")", "pending"},
        Case{"wrong_nonce", http::Method::POST, "/callback", {{"X-Zelpar-Login-Nonce", std::string(64, 'a')}},
             kObject, "application/json", 403, R"("status": "error")", "pending"},
        Case{"text_plain", http::Method::POST, "/callback", kNonce, kObject, "text/plain", 415,
             R"("status": "error")", "pending"},
        Case{"foreign_origin", http::Method::POST, "/callback",
             {{"X-Zelpar-Login-Nonce", "nonce"}, {"Origin", "http://evil.example"}}, kObject,
             "application/json", 403, R"("status": "error")", "pending"},
        Case{"too_large", http::Method::POST, "/callback", kNonce,
             "{\"a\": \"" + std::string(65 * 1024, 'x') + "\"}", "application/json", 413,
             R"("status": "error")", "pending"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoginTest, ThePageCarriesTheConfigurationAndTheNonce) {
  auto body = [&]() -> Async<void> {
    Started s = start_server();
    http::Request r;
    r.url = s.base() + "/";
    http::Response page = co_await http::send(std::move(r));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_THAT(page.body, HasSubstr("const firebaseConfig = {\"apiKey\": \"" +
                                     stand.options().api_key + "\", \"authDomain\": "));
    EXPECT_THAT(page.body, HasSubstr("const loginNonce = \"" + s.server.httpd->nonce() + "\";"));
    EXPECT_EQ(s.server.httpd->nonce().size(), 64u);
    EXPECT_THAT(page.body, ::testing::Not(HasSubstr("_placeholder}")));
    EXPECT_THAT(page.body, HasSubstr("<title>Firebase Login</title>"));
    stop(s);

    // Each attempt has a nonce of its own.
    Started other = start_server();
    EXPECT_NE(other.server.httpd->nonce(), s.server.httpd->nonce());
    stop(other);
  };
  rt::run(body());
}

TEST_F(LoginTest, TheFirstSettlementWinsAndLatePostsAreAnsweredAndIgnored) {
  LogCapture log;
  auto body = [&]() -> Async<void> {
    Started s = start_server();
    auto post = [&](const std::string& text) -> Async<long> {
      http::Request r;
      r.method = http::Method::POST;
      r.url = s.base() + "/callback";
      r.headers = {{"X-Zelpar-Login-Nonce", s.server.httpd->nonce()}};
      r.body = http::raw_body(text, "application/json");
      http::Response reply = co_await http::send(std::move(r));
      co_return reply.status;
    };
    EXPECT_EQ(co_await post(R"({"user_id": "first"})"), 200);
    co_await rt::sleep(0.05);
    EXPECT_EQ(co_await post(R"({"user_id": "second"})"), 200);
    EXPECT_EQ(co_await post("not json"), 400);
    EXPECT_EQ(co_await future_state(s.future), R"(value {"user_id":"first"})");

    // After the flow gave up (a cancelled future), a POST still gets its success reply.
    Started late = start_server();
    late.future->cancel();
    http::Request r;
    r.method = http::Method::POST;
    r.url = late.base() + "/callback";
    r.headers = {{"X-Zelpar-Login-Nonce", late.server.httpd->nonce()}};
    r.body = http::raw_body(kObject, "application/json");
    http::Response reply = co_await http::send(std::move(r));
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(late.future->done());
    stop(s);
    stop(late);
  };
  rt::run(body());
  EXPECT_TRUE(log.has(spdlog::level::warn, "Future was already done when POST callback received."));
  EXPECT_TRUE(log.has(spdlog::level::warn, "Warning: Received incomplete auth data structure"));
  for (const auto& t : log.texts()) {
    EXPECT_THAT(t, ::testing::Not(HasSubstr("first"))) << t;
  }
}

TEST_F(LoginTest, HeadAndUnknownMethodsGetTheStandardErrorPage) {
  Started s = start_server();
  const std::string head = raw_exchange(s.port(), "HEAD / HTTP/1.0\r\n\r\n");
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 501")) << head;
  const std::string put = raw_exchange(s.port(), "PUT /callback HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_THAT(put, ::testing::StartsWith("HTTP/1.1 501")) << put;
  EXPECT_THAT(put, HasSubstr("<p>Error code: 501</p>"));
  stop(s);
}

TEST_F(LoginTest, ASilentConnectionCannotHoldTheServer) {
  auto body = [&]() -> Async<void> {
    Started s = start_server();
    const int port = s.port();
    const auto began = std::chrono::steady_clock::now();
    auto silent = [port] { return raw_exchange(port, "", 20); };
    rt::Task held = rt::start_task(rt::to_thread(silent), "silent connection");
    co_await rt::sleep(0.2);
    http::Request r;
    r.method = http::Method::POST;
    r.url = s.base() + "/callback";
    r.headers = {{"X-Zelpar-Login-Nonce", s.server.httpd->nonce()}};
    r.body = http::raw_body(kObject, "application/json");
    r.timeout = 20;
    http::Response reply = co_await http::send(std::move(r));
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(co_await rt::wait_for(held, 15));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_GE(seconds, CONNECTION_READ_SECONDS - 0.5);
    EXPECT_LT(seconds, CONNECTION_READ_SECONDS + 4.0);
    EXPECT_EQ(held.result_as<std::string>(), "");  // closed without a reply
    EXPECT_THAT(co_await future_state(s.future), ::testing::StartsWith("value"));
    stop(s);
  };
  rt::run(body());
}

TEST_F(LoginTest, ABusyPortFailsTheStartAndTheFuture) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  LogCapture log;
  auto body = [&]() -> Async<void> {
    auto future = std::make_shared<CredentialsFuture>();
    ServerStart s = start_local_server_thread(port, future);
    EXPECT_FALSE(s.httpd);
    EXPECT_FALSE(s.thread);
    EXPECT_THAT(co_await future_state(future), ::testing::StartsWith("failed"));
  };
  rt::run(body());
  ::close(fd);
  EXPECT_TRUE(log.has(spdlog::level::err, "\nERROR: Port " + std::to_string(port) + " is already in use."));
}

TEST_F(LoginTest, TheServerStopsBetweenRequestsAndReleasesThePort) {
  Started s = start_server();
  const int port = s.port();
  EXPECT_TRUE(test_support::port_accepts(port));
  _shutdown_server_sync(s.server.httpd);
  EXPECT_TRUE(s.server.thread->wait_finished(5));
  EXPECT_FALSE(test_support::port_accepts(port));
}

}  // namespace
}  // namespace zelpar::login_testing
