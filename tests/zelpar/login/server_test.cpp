// The sign-in callback server through a real socket: what each request gets back and what it
// does to the credentials future.
#include "support.hpp"

#include "support/async.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace zelpar::login_testing {
namespace {

using ::testing::HasSubstr;

// Runs the local sign-in callback server on a port the OS picks and talks to it over loopback,
// either through http::send or through raw sockets, then checks the replies and the
// CredentialsFuture the server settles. Started keeps the future together with the ServerStart, so
// a test can reach the port, base URL and nonce; stop shuts the server down synchronously.
// future_state reads the future as a string once pending settlements have had time to run. The
// tests cover routing and the checks on nonce, origin, content type and size; that the first
// settlement wins; one deadline per request; limits on endlessly growing requests; a busy port;
// and that the port is released at shutdown.
struct Started {
  CredentialsFuturePtr future;
  ServerStart server;
  // The port is read from the running server, because start_server asks for port 0.
  int port() const { return server.httpd->server_port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
};

Started start_server() {
  // The future is shared between the test and the server thread that settles it.
  Started s{std::make_shared<CredentialsFuture>(), {}};
  s.server = start_local_server_thread(0, s.future);
  return s;
}

void stop(Started& s) {
  // A failed start leaves httpd null, and that case is skipped.
  if (s.server.httpd) _shutdown_server_sync(s.server.httpd);
}

// The future's state once posted settlements have run: "pending", "value <dump>" or
// "failed <message>".
Async<std::string> future_state(const CredentialsFuturePtr& future) {
  // The 50 ms sleep gives settlements posted from the server thread time to run before done() is
  // read.
  co_await rt::sleep(0.05);
  if (!future->done()) co_return "pending";
  try {
    // On a future that is already done, wait gives the value at once or rethrows its failure.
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
// "nonce" is a placeholder that each request swaps for its own server's nonce.
const std::vector<std::pair<std::string, std::string>> kNonce = {{"X-Zelpar-Login-Nonce", "nonce"}};

class ServerReplies : public LoginTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ServerReplies, AsTheTableSays) {
  const Case& c = GetParam();
  auto body = [&]() -> Async<void> {
    Started s = start_server();
    http::Request r;
    r.method = c.method;
    r.url = s.base() + c.path;
    // Each header pair is a copy, so swapping in the nonce or the "self" origin leaves the table
    // unchanged.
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
    // A 204 reply must carry no Content-Type header.
    if (c.status == 204) {
      EXPECT_FALSE(reply.header("Content-Type"));
    }
    const std::string state = co_await future_state(s.future);
    // rfind with position 0 is a prefix test. "value {...}" passes for the prefix "value";
    // "pending" fails it.
    EXPECT_EQ(state.rfind(c.future_holds, 0), 0u) << state;
    stop(s);
  };
  rt::run(body());
}

// Traced: only POST to exactly "/callback" settles the future. It needs the right nonce, a JSON
// content type (a charset is allowed) and no foreign origin. Bad JSON gets 400, and an array or
// non-UTF-8 body gets 500; all three fail the future. The nonce, origin, content-type and size
// refusals, such as 65 KiB past the 64 KiB limit, leave it pending.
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

// The page must embed the stand's API key in firebaseConfig and the attempt's 64-character nonce,
// leave no unfilled placeholder, and be served as UTF-8 HTML.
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
    // A second server gets a nonce different from the first's.
    EXPECT_NE(other.server.httpd->nonce(), s.server.httpd->nonce());
    stop(other);
  };
  rt::run(body());
}

// The first valid POST settles the future with "first". Later posts are still answered, 200 for
// valid JSON and 400 for bad JSON, but the value stays "first".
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
    // Lets the first settlement run before the next post arrives.
    co_await rt::sleep(0.05);
    EXPECT_EQ(co_await post(R"({"user_id": "second"})"), 200);
    EXPECT_EQ(co_await post("not json"), 400);
    EXPECT_EQ(co_await future_state(s.future), R"(value {"user_id":"first"})");

    // After the flow gave up (a cancelled future), a POST still gets its success reply.
    Started late = start_server();
    // A cancelled future stands for a flow that has given up; the POST still gets 200, and the
    // future counts as done.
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
  // No captured log text contains "first", the user id from the settling post.
  for (const auto& t : log.texts()) {
    EXPECT_THAT(t, ::testing::Not(HasSubstr("first"))) << t;
  }
}

TEST_F(LoginTest, HeadAndUnknownMethodsGetTheStandardErrorPage) {
  Started s = start_server();
  // Raw HTTP/1.0 requests for HEAD and PUT must both get a 501 status line, and PUT also the
  // standard error page.
  const std::string head = raw_exchange(s.port(), "HEAD / HTTP/1.0\r\n\r\n");
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 501")) << head;
  const std::string put = raw_exchange(s.port(), "PUT /callback HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_THAT(put, ::testing::StartsWith("HTTP/1.1 501")) << put;
  EXPECT_THAT(put, HasSubstr("<p>Error code: 501</p>"));
  stop(s);
}

// A connection that keeps sending `drip` one byte at a time (after `head`), every `interval`
// seconds, for at most `hold` seconds or until the server closes it; returns the seconds it
// was held open. `connected` is set once the head is sent.
double drip_feed(int port, const std::string& head, const std::string& drip, double interval, double hold,
                 std::atomic<bool>& connected) {
  const auto began = std::chrono::steady_clock::now();
  const int fd = test_support::connect_loopback(port);
  // -1 reports that the connection could not be made.
  if (fd < 0) return -1;
  // MSG_NOSIGNAL stops a send to a closed socket from raising SIGPIPE; (void)! discards the
  // result.
  if (!head.empty()) (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  connected = true;
  std::size_t next = 0;
  while (test_support::seconds_since(began) < hold) {
    pollfd p{fd, POLLIN, 0};
    // Waits up to interval for data. Anything readable is drained, and a read of 0 or less means
    // the server closed the connection.
    if (::poll(&p, 1, static_cast<int>(interval * 1000)) > 0) {
      char buf[4096];
      if (::read(fd, buf, sizeof buf) <= 0) break;  // closed, after its reply if it sent one
      continue;
    }
    // Sends one byte at a time, cycling through drip: for "ab" the bytes go a, b, a, b. An empty
    // drip just holds the connection silently.
    if (!drip.empty() && ::send(fd, drip.data() + next++ % drip.size(), 1, MSG_NOSIGNAL) < 0) break;
  }
  ::close(fd);
  return test_support::seconds_since(began);
}

// Sends `head`, then `filler` again and again while the server reads, `limit` bytes at most;
// returns how many bytes went out.
std::size_t flood(int port, const std::string& head, const std::string& filler, std::size_t limit) {
  const int fd = test_support::connect_loopback(port);
  if (fd < 0) return 0;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::size_t sent = 0;
  while (sent < limit) {
    // The head goes first, then the filler cycles. For a 10-byte head and a 4-byte filler, sent=12
    // resumes the filler at offset 2.
    const std::string& part = sent < head.size() ? head : filler;
    const std::size_t at = sent < head.size() ? sent : (sent - head.size()) % filler.size();
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 3000) <= 0) break;  // the server stopped reading
    // Each send is capped by what is left of the current part and by the overall limit.
    const ssize_t n = ::send(fd, part.data() + at, std::min(part.size() - at, limit - sent), MSG_NOSIGNAL);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;  // refused and closed
    sent += static_cast<std::size_t>(n);
  }
  // Wait for the close, so that the server has finished with this connection.
  for (char buf[4096];;) {
    pollfd p{fd, POLLIN, 0};
    // Drains until the server closes or 5 seconds pass without data.
    if (::poll(&p, 1, 5000) <= 0 || ::read(fd, buf, sizeof buf) <= 0) break;
  }
  ::close(fd);
  return sent;
}

constexpr std::size_t kMiB = 1024 * 1024;

std::string deflated(const std::string& text) {
  // compressBound gives the worst-case output size. compress2 at level 9 rewrites size to the
  // actual length, which resize then keeps.
  uLongf size = ::compressBound(text.size());
  std::string out(size, '\0');
  ::compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
              text.size(), 9);
  out.resize(size);
  return out;
}

Async<long> post_callback(const Started& s, const std::string& body) {
  http::Request r;
  r.method = http::Method::POST;
  r.url = s.base() + "/callback";
  r.headers = {{"X-Zelpar-Login-Nonce", s.server.httpd->nonce()}};
  r.body = http::raw_body(body, "application/json");
  r.timeout = 20;
  http::Response reply = co_await http::send(std::move(r));
  co_return reply.status;
}

// The requests' deadline lowered while it lives.
struct RequestDeadline {
  // Sets the request deadline on construction and restores the default (nullopt) on destruction,
  // so the lowered value cannot outlive the test.
  explicit RequestDeadline(double seconds) { _set_request_deadline_for_tests(seconds); }
  ~RequestDeadline() { _set_request_deadline_for_tests(std::nullopt); }
};

// However slowly a connection sends, it has the deadline for its whole request; meanwhile the
// page's callback waits in the queue and is answered as soon as the deadline has passed.
TEST_F(LoginTest, EachRequestHasOneDeadlineForAllOfIt) {
  constexpr double kDeadline = 1.0;
  const RequestDeadline lowered(kDeadline);
  struct Case {
    const char* name;
    std::string head;  // "NONCE" stands for the attempt's nonce
    std::string drip;
  };
  const std::string callback_head =
      "POST /callback HTTP/1.1\r\nX-Zelpar-Login-Nonce: NONCE\r\nContent-Type: application/json\r\n";
  const Case cases[] = {
      {"silent", "", ""},
      {"request_line", "", "GET /" + std::string(200, 'a')},
      {"headers", callback_head, "X-Padding: " + std::string(200, 'a')},
      {"body", callback_head + "Content-Length: 1000\r\n\r\n", "{\"user_id\": \"" + std::string(200, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = [&]() -> Async<void> {
      Started s = start_server();
      const int port = s.port();
      std::string head = c.head;
      // The 5-character "NONCE" in the head becomes this server's nonce.
      if (auto at = head.find("NONCE"); at != std::string::npos) head.replace(at, 5, s.server.httpd->nonce());
      const auto began = std::chrono::steady_clock::now();
      auto connected = std::make_shared<std::atomic<bool>>(false);
      // The lambda captures copies and a shared flag, so the worker thread does not depend on this
      // frame's locals.
      auto slow = [port, head, drip = c.drip, connected] { return drip_feed(port, head, drip, 0.2, 8, *connected); };
      rt::Task held = rt::start_task(rt::to_thread(slow), "slow connection");
      while (!*connected) co_await rt::sleep(0.01);
      EXPECT_EQ(co_await post_callback(s, kObject), 200);
      const double answered = test_support::seconds_since(began);
      EXPECT_GE(answered, kDeadline - 0.1);
      EXPECT_LT(answered, kDeadline + 3);
      EXPECT_TRUE(co_await rt::wait_for(held, 10));
      EXPECT_LT(held.result_as<double>(), kDeadline + 3);
      EXPECT_THAT(co_await future_state(s.future), ::testing::StartsWith("value"));
      stop(s);
    };
    rt::run(body());
  }
}

// A request that would grow the process's memory is refused once it is past its limits:
// the callback body after 64 KiB however it is sent, the head after a few hundred KiB. The
// sign-in goes on, and the page's callback afterwards signs in.
TEST_F(LoginTest, ARequestThatNeverEndsIsCutOffAndTheSignInGoesOn) {
  LogCapture log;
  auto body = [&]() -> Async<void> {
    Started s = start_server();
    const std::string head = "POST /callback HTTP/1.1\r\nX-Zelpar-Login-Nonce: " + s.server.httpd->nonce() +
                             "\r\nContent-Type: application/json\r\n";
    const std::string block(64 * 1024, 'a');
    const std::string zipped = deflated("{\"user_id\": \"" + std::string(32 * kMiB, 'a') + "\"}");
    struct Case {
      const char* name;
      std::string head;
      std::string filler;  // sent again and again after the head ("" for a request of the head alone)
      std::string logged;  // the log line that tells the refusal
    };
    const Case cases[] = {
        {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n10000\r\n", block + "\r\n10000\r\n",
         "Refused a sign-in callback: The request body is too large."},
        {"until_close", head + "\r\n{\"user_id\": \"", block, "Refused a sign-in callback: The request body is too large."},
        {"deflated", head + "Content-Encoding: deflate\r\nContent-Length: " + std::to_string(zipped.size()) +
                         "\r\n\r\n" + zipped,
         "", "Refused a sign-in callback: The request body is too large."},
        {"endless_headers", "GET / HTTP/1.1\r\n", "X-Padding: " + std::string(1000, 'a') + "\r\n",
         "HTTP Server Error: code 400"},
    };
    auto times_logged = [&log](const std::string& text) {
      const auto texts = log.texts();
      // Counts the captured texts that start with the given text.
      return std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(text) == 0; });
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto refusals = times_logged(c.logged);
      const int port = s.port();
      // A case with no filler sends its head alone; the others may send up to 128 MiB.
      auto send = [port, &c] { return flood(port, c.head, c.filler, c.filler.empty() ? c.head.size() : 128 * kMiB); };
      const std::size_t sent = co_await rt::to_thread(send);
      // Only what the kernel's buffers hold went out after the server stopped reading.
      EXPECT_LT(sent, 32 * kMiB);
      EXPECT_EQ(times_logged(c.logged), refusals + 1);
      EXPECT_EQ(co_await future_state(s.future), "pending");
    }
    EXPECT_EQ(co_await post_callback(s, kObject), 200);
    EXPECT_EQ(co_await future_state(s.future), R"(value {"user_id":"u1"})");
    stop(s);
  };
  rt::run(body());
}

// A listening loopback socket on port 0 holds a port the OS chose, and getsockname learns which
// one. Starting the server on it yields no httpd, no thread, a failed future and an error log
// line.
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

// After a synchronous shutdown, the server thread finishes within the wait and the port no longer
// accepts connections.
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
