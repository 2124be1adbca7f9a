// The HTTP client against real loopback servers, on the real event loop.
#include "platform/http/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/loopback.hpp"
#include "support/async.hpp"
#include "support/files.hpp"



namespace http_test {
namespace {

namespace rt = platform::runtime;
namespace http = platform::http;
using test_support::Loopback;
using test_support::RawServer;
using platform::Async;
using platform::Cancelled;
using Clock = std::chrono::steady_clock;

using test_support::seconds_since;

// Runs `body` as the main task and returns what it returned.
template <class F>
auto run(F body) {
  // body() is called here, so the coroutine exists before rt::run starts the loop; the loop then
  // runs until that task finishes, and the task's result is passed back.
  return rt::run(body());
}

// Only the URL is set. Every other field keeps Request's defaults, which each test then overrides
// field by field.
http::Request get(std::string url) {
  http::Request r;
  r.url = std::move(url);
  return r;
}

// Each test gets a fresh loopback server. SetUp registers every route before start(). peer_gone is
// written from a server thread while the test reads it, so it is atomic.
class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // Echoes the method, the raw body text and the Content-Type and Authorization headers as JSON,
    // so a test can see what the client actually sent.
    srv.server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      nlohmann::ordered_json out = {{"method", req.method},
                                    {"body", req.body},
                                    {"type", req.get_header_value("Content-Type")},
                                    {"auth", req.get_header_value("Authorization")}};
      res.set_content(out.dump(), "application/json");
    });
    // PATCH and DELETE share one handler that echoes only the method and body; the string
    // comparison picks which registration call takes it.
    for (const char* m : {"PATCH", "DELETE"}) {
      auto h = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(nlohmann::ordered_json({{"method", req.method}, {"body", req.body}}).dump(),
                        "application/json");
      };
      if (std::string(m) == "PATCH") srv.server.Patch("/echo", h);
      else srv.server.Delete("/echo", h);
    }
    srv.server.Get("/json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"a":1,"b":[true,null]})", "application/json");
    });
    srv.server.Get("/html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>not json</html>", "text/html");
    });
    // A 402 with a JSON body lets tests check that StatusError keeps the body readable through
    // json() while leaving it out of the message.
    srv.server.Get("/fail", [](const httplib::Request&, httplib::Response& res) {
      res.status = 402;
      res.set_content(R"({"payload":{"response_code":"card_error"}})", "application/json");
    });
    // The handler waits on srv.hold for five seconds before answering, far past the 0.3 s limit
    // the time-out test sets.
    srv.server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      srv.hold(std::chrono::seconds(5));
      res.set_content("{}", "application/json");
    });
    // The n query value sets the body length, so /bytes?n=5000 returns 5000 bytes of 'x'.
    srv.server.Get("/bytes", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
    });
    // One chunk, then nothing until released or the client goes away.
    srv.server.Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
      // Writes five bytes, then up to 100 single spaces 50 ms apart. A failed write means the
      // client has closed the connection, and that is recorded in peer_gone. If hold returns
      // false, the loop stops and the stream ends normally.
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        if (!sink.write("first", 5)) return false;
        for (int i = 0; i < 100; ++i) {
          if (!srv.hold(std::chrono::milliseconds(50))) break;
          if (!sink.write(" ", 1)) {
            peer_gone = true;
            return false;
          }
        }
        sink.done();
        return true;
      });
    });
    srv.server.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      // Sends five bytes and then nothing for five seconds, so only a stall limit shorter than
      // that ends the transfer early.
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        sink.write("first", 5);
        srv.hold(std::chrono::seconds(5));
        sink.done();
        return true;
      });
    });
    // Answers with a 302 and a Location of /json, as RedirectsFollowedOnlyWhenAsked asserts.
    srv.server.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/json");
    });
    srv.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      // A 404 with a 100000-byte body, so on_response can be shown to stop before any of the body
      // is kept.
      res.status = 404;
      res.set_content(std::string(100000, 'e'), "text/plain");
    });
    srv.start();
  }

  Loopback srv;
  // Set by the /stream provider when a write fails after the client has gone away.
  std::atomic<bool> peer_gone{false};
};

TEST_F(HttpClient, SendsEachMethodAndBodyKind) {
  run([&]() -> Async<void> {
    http::Request post;
    post.method = http::Method::POST;
    post.url = srv.url("/echo");
    post.body = http::json_body({{"text", "é"}, {"n", 1}});
    http::set_bearer_token(post, "tok");
    auto reply = co_await http::send_json(post);
    EXPECT_EQ(reply["method"], "POST");
    EXPECT_EQ(reply["body"], R"({"text":"\u00e9","n":1})");
    EXPECT_EQ(reply["type"], "application/json");
    EXPECT_EQ(reply["auth"], "Bearer tok");

    // Clearing the headers drops the bearer token. form_body supplies its own Content-Type.
    post.headers.clear();
    post.body = http::form_body({{"grant_type", "refresh_token"}, {"refresh_token", "a b&c=d/é"}});
    reply = co_await http::send_json(post);
    // Form encoding turns a space into '+' and percent-encodes '&', '=', '/' and é's two UTF-8
    // bytes: "a b&c=d/é" becomes "a+b%26c%3Dd%2F%C3%A9".
    EXPECT_EQ(reply["body"], "grant_type=refresh_token&refresh_token=a+b%26c%3Dd%2F%C3%A9");
    EXPECT_EQ(reply["type"], "application/x-www-form-urlencoded");

    // DELETE is sent with no body, so its echoed body must be the empty string.
    for (auto method : {http::Method::PATCH, http::Method::DEL}) {
      http::Request r;
      r.method = method;
      r.url = srv.url("/echo");
      if (method == http::Method::PATCH) r.body = http::json_body({{"x", 1}});
      reply = co_await http::send_json(r);
      EXPECT_EQ(reply["method"], method == http::Method::PATCH ? "PATCH" : "DELETE");
      EXPECT_EQ(reply["body"], method == http::Method::PATCH ? R"({"x":1})" : "");
    }

    auto response = co_await http::send(get(srv.url("/json")));
    EXPECT_EQ(response.status, 200);
    // The lower-case name still finds the server's Content-Type, so header lookup ignores case.
    EXPECT_EQ(response.header("content-type"), "application/json");
    EXPECT_EQ(response.json(), nlohmann::ordered_json::parse(R"({"a":1,"b":[true,null]})"));
    EXPECT_FALSE(response.truncated);
  });
}

TEST(HttpClientWire, HeadersInOrderAndNoContentTypeOfItsOwn) {
  // RawServer answers with this fixed reply and keeps the raw request bytes for inspection after
  // the run.
  RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  run([&]() -> Async<void> {
    http::Request r;
    r.method = http::Method::POST;
    r.url = raw.url("/f");
    // Headers must reach the wire in the order given. An empty value is written as "X-Extra:" with
    // no trailing space.
    r.headers = {{"X-Zelpar-Auth-Key", "k"}, {"Authorization", "Bearer t"}, {"X-Extra", ""},
                 {"X-Zelpar-Encrypted", "true"}};
    // raw_body carries no content type. The checks below show the client adds neither Content-Type
    // nor Expect, and that Content-Length is 8, the body's length.
    r.body = http::raw_body("c2VhbGVk");
    auto reply = co_await http::send_json(r);
    EXPECT_EQ(reply, nlohmann::ordered_json::object());
  });
  std::string req = raw.request();
  auto at = [&](const std::string& s) { return req.find(s); };
  // rfind with position 0 only matches at the start, so this checks the request line comes first.
  ASSERT_EQ(req.rfind("POST /f HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_LT(at("X-Zelpar-Auth-Key: k\r\n"), at("Authorization: Bearer t\r\n"));
  EXPECT_LT(at("Authorization: Bearer t\r\n"), at("X-Extra:\r\n"));
  EXPECT_LT(at("X-Extra:\r\n"), at("X-Zelpar-Encrypted: true\r\n"));
  EXPECT_EQ(at("X-Zelpar-Encrypted: true\r\n") == std::string::npos, false);
  EXPECT_EQ(at("Content-Type"), std::string::npos) << req;
  EXPECT_EQ(at("Expect"), std::string::npos) << req;
  EXPECT_NE(at("Content-Length: 8\r\n"), std::string::npos);
  // The body is the final eight bytes, after the header block.
  EXPECT_EQ(req.substr(req.size() - 8), "c2VhbGVk");
}

TEST_F(HttpClient, StatusAndDecodeErrorsAreDistinctAndKeepSecretsOut) {
  run([&]() -> Async<void> {
    // send() returns a 402 without throwing. Only send_json turns a non-success status into
    // StatusError.
    auto response = co_await http::send(get(srv.url("/fail?key=SECRET")));
    EXPECT_EQ(response.status, 402);  // send() itself takes any status
    EXPECT_FALSE(response.ok());
    try {
      co_await http::send_json(get(srv.url("/fail?key=SECRET")));
      ADD_FAILURE() << "no status error";
    } catch (const http::StatusError& e) {
      EXPECT_EQ(e.status_code, 402);
      EXPECT_EQ(e.json()["payload"]["response_code"], "card_error");
      // The message names the status and path but omits the query string and the response body.
      std::string what = e.what();
      EXPECT_NE(what.find("402"), std::string::npos) << what;
      EXPECT_NE(what.find("/fail"), std::string::npos) << what;
      EXPECT_EQ(what.find("SECRET"), std::string::npos) << what;
      EXPECT_EQ(what.find("card_error"), std::string::npos) << what;
    }
    try {
      // /html returns HTML, so JSON decoding fails with DecodeError rather than StatusError. Its
      // message omits both the query and the body text.
      co_await http::send_json(get(srv.url("/html?key=SECRET")));
      ADD_FAILURE() << "no decode error";
    } catch (const http::DecodeError& e) {
      std::string what = e.what();
      EXPECT_EQ(what.find("SECRET"), std::string::npos) << what;
      EXPECT_EQ(what.find("not json"), std::string::npos) << what;
    }
  });
}

TEST_F(HttpClient, TimeOutsAreTheirOwnKind) {
  run([&]() -> Async<void> {
    auto t0 = Clock::now();
    http::Request r = get(srv.url("/slow?key=SECRET"));
    // An overall limit of 0.3 s. TimeoutError reports that limit in seconds, both as a field and
    // in its message.
    r.timeout = 0.3;
    try {
      co_await http::send(r);
      ADD_FAILURE() << "no time-out";
    } catch (const http::TimeoutError& e) {
      EXPECT_DOUBLE_EQ(e.seconds, 0.3);
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("timed out after 0.3 seconds"), std::string::npos)
          << e.what();
    }
    // Finishing under 2 s shows the limit fired well before the handler's five-second hold ended.
    EXPECT_LT(seconds_since(t0), 2.0);

    // A stall limit ends a transfer that stops sending, with no overall limit.
    http::Request stall = get(srv.url("/trickle"));
    // With the overall limit removed, only stall_timeout can end the transfer. /trickle goes
    // silent after "first", so the 1 s stall limit fires, checked under 4 s.
    stall.timeout.reset();
    stall.stall_timeout = 1.0;
    t0 = Clock::now();
    try {
      co_await http::send(stall);
      ADD_FAILURE() << "no stall time-out";
    } catch (const http::TimeoutError& e) {
      EXPECT_DOUBLE_EQ(e.seconds, 1.0);
    }
    EXPECT_LT(seconds_since(t0), 4.0);
  });
}

TEST_F(HttpClient, CancellingTheTaskDropsTheTransfer) {
  run([&]() -> Async<void> {
    bool got_first = false;
    http::Request r = get(srv.url("/stream"));
    r.timeout = 30;
    // While on_data is set, received chunks go to this callback. The first call shows the transfer
    // is mid-body.
    r.on_data = [&](std::string_view chunk) {
      got_first = true;
      return true;
    };
    auto body = [](http::Request r) -> Async<void> { co_await http::send(std::move(r)); };
    rt::Task task = rt::start_task(body(std::move(r)), "fetch");
    auto t0 = Clock::now();
    while (!got_first && seconds_since(t0) < 5) co_await rt::sleep(0.01);
    EXPECT_TRUE(got_first);
    // Cancelling after the first chunk drops a transfer that the server is still writing to.
    task.cancel("user abort");
    bool saw_cancelled = false;
    try {
      co_await task.wait_shielded();
    } catch (const Cancelled& c) {
      saw_cancelled = true;
      // The reason given to cancel() travels in the Cancelled exception.
      EXPECT_EQ(c.reason, "user abort");
    }
    EXPECT_TRUE(saw_cancelled);
    EXPECT_TRUE(task.cancelled());
    // The server finds the connection closed at its next write.
    t0 = Clock::now();
    while (!peer_gone && seconds_since(t0) < 3) co_await rt::sleep(0.02);
    EXPECT_TRUE(peer_gone);
  });
}

TEST_F(HttpClient, ByteCapKeepsAPrefix) {
  struct Case {
    std::size_t size, cap, kept;
    bool truncated;
  };
  // A cap equal to the size is not truncated, and one byte less keeps 4999. A cap of 0 keeps
  // nothing but still flags truncation. An empty body under any cap is not truncated.
  const std::vector<Case> cases = {
      {5000, 5000, 5000, false}, {5000, 4999, 4999, true}, {300000, 1000, 1000, true},
      {5000, 0, 0, true},        {0, 10, 0, false},
  };
  run([&]() -> Async<void> {
    for (const auto& c : cases) {
      http::Request r = get(srv.url("/bytes?n=" + std::to_string(c.size)));
      r.max_body_bytes = c.cap;
      auto response = co_await http::send(r);
      EXPECT_EQ(response.body.size(), c.kept) << c.size << " cap " << c.cap;
      EXPECT_EQ(response.truncated, c.truncated) << c.size << " cap " << c.cap;
    }
    // The cap also bounds what on_data is handed.
    std::size_t streamed = 0;
    // With on_data set, response.body stays empty. The callback is handed exactly 70000 of the
    // 300000 bytes, and the response is marked truncated.
    http::Request r = get(srv.url("/bytes?n=300000"));
    r.max_body_bytes = 70000;
    r.on_data = [&](std::string_view chunk) {
      streamed += chunk.size();
      return true;
    };
    auto response = co_await http::send(r);
    EXPECT_EQ(streamed, 70000u);
    EXPECT_TRUE(response.body.empty());
    EXPECT_TRUE(response.truncated);
  });
}

TEST_F(HttpClient, OnResponseMayStopBeforeTheBody) {
  run([&]() -> Async<void> {
    http::Request r = get(srv.url("/missing"));
    // Returning false for a 404 stops before the body. The status and headers are kept, and the
    // response is marked truncated.
    r.on_response = [](const http::Response& head) { return head.status < 400; };
    auto response = co_await http::send(r);
    EXPECT_EQ(response.status, 404);
    EXPECT_TRUE(response.body.empty());
    EXPECT_TRUE(response.truncated);
    EXPECT_EQ(response.header("Content-Type"), "text/plain");
  });
}

TEST_F(HttpClient, RedirectsFollowedOnlyWhenAsked) {
  run([&]() -> Async<void> {
    // By default a 302 comes back as it is, with its Location header.
    auto response = co_await http::send(get(srv.url("/redirect")));
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.header("Location"), "/json");
    try {
      // send_json counts a redirect status as a StatusError, not as success.
      co_await http::send_json(get(srv.url("/redirect")));
      ADD_FAILURE() << "a redirect passed as success";
    } catch (const http::StatusError& e) {
      EXPECT_EQ(e.status_code, 302);
    }
    http::Request follow = get(srv.url("/redirect"));
    follow.follow_redirects = true;
    response = co_await http::send(follow);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.json()["a"], 1);
    // After following, response.url holds the final address, not the one requested.
    EXPECT_EQ(response.url, srv.url("/json"));
  });
}

TEST_F(HttpClient, RefusedBeforeAnythingIsSent) {
  run([&]() -> Async<void> {
    // Each address is refused with RequestError before connecting. The messages must not echo the
    // file path.
    for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://h/", "no address",
                            "http://"}) {
      try {
        co_await http::send(get(url));
        ADD_FAILURE() << url << " was fetched";
      } catch (const http::RequestError& e) {
        EXPECT_EQ(std::string(e.what()).find("passwd"), std::string::npos) << e.what();
      }
    }
    http::Request injected = get(srv.url("/json"));
    // A header value holding CR LF is refused rather than written out.
    injected.headers = {{"X-A", "1\r\nX-Injected: 1"}};
    EXPECT_THROW(co_await http::send(injected), http::RequestError);
    http::Request get_with_body = get(srv.url("/json"));
    get_with_body.body = http::raw_body("x");
    // A body on a request left at the default method is refused as well.
    EXPECT_THROW(co_await http::send(get_with_body), http::RequestError);
  });
}

TEST(HttpClientTransport, RefusedConnectionIsATransportError) {
  // A port that was free a moment ago and has no listener.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port 0 on loopback lets the system pick a free port. Closing the socket leaves that
  // port with no listener, so the connect is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(s);
  run([&]() -> Async<void> {
    try {
      co_await http::send(get("http://127.0.0.1:" + std::to_string(port) + "/x?key=SECRET"));
      ADD_FAILURE() << "no transport error";
    } catch (const http::TransportError& e) {
      // TransportError messages also leave out the query string.
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    }
  });
}

TEST_F(HttpClient, ManyTransfersAtOnce) {
  const int kTransfers = 8;  // the test server's listen backlog is 5 and its pool 8 threads
  run([&]() -> Async<void> {
    std::vector<rt::Task> tasks;
    int finished = 0;
    for (int i = 0; i < kTransfers; ++i) {
      // Each task checks its full 20000-byte body and then bumps the shared counter through the
      // pointer. A final count of kTransfers shows all eight finished.
      auto one = [](std::string url, int* finished) -> Async<void> {
        auto r = co_await http::send(get(std::move(url)));
        EXPECT_EQ(r.body.size(), 20000u);
        ++*finished;
      };
      tasks.push_back(rt::start_task(one(srv.url("/bytes?n=20000"), &finished)));
    }
    for (auto& t : tasks) co_await t.wait();
    EXPECT_EQ(finished, kTransfers);
  });
}

TEST(HttpAddresses, EncodingAndRedaction) {
  // Unreserved characters pass through. A space becomes %20, not the form encoding's '+', and '/',
  // '?', '%' and é's UTF-8 bytes are encoded.
  EXPECT_EQ(http::percent_encode("aZ09-._~ /?%é"), "aZ09-._~%20%2F%3F%25%C3%A9");
  // Redaction drops the user info, query and fragment and lower-cases the host, but keeps the
  // scheme, port and path. Text that does not parse gives "(invalid address)".
  EXPECT_EQ(http::redact_url("https://user:pw@Host.example:8443/a/b?key=s#frag"),
            "https://host.example:8443/a/b");
  EXPECT_EQ(http::redact_url("http://[::1]:80/x?y"), "http://[::1]:80/x");
  EXPECT_EQ(http::redact_url("::"), "(invalid address)");
  // parse_url lower-cases the scheme and splits out the host, the numeric port and the path.
  auto parts = http::parse_url("HTTP://127.0.0.1:9/p");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "http");
  EXPECT_EQ(parts->host, "127.0.0.1");
  EXPECT_EQ(parts->port, 9);
  EXPECT_EQ(parts->path, "/p");
}

// A server whose certificate nothing trusts is refused in the handshake, before a request goes
// out, although the certificate names the address.
TEST(HttpClientTls, RefusesAnUntrustedCertificate) {
  test_support::TempDir dir("zelpar-http-tls");
  // Writes cert.pem and key.pem into the temporary folder for the TLS server below.
  ASSERT_TRUE(test_support::make_self_signed_certificate(dir.path().string()));
  const std::string cert = (dir.path() / "cert.pem").string();
  const std::string key = (dir.path() / "key.pem").string();
  test_support::TlsLoopback tls(cert.c_str(), key.c_str());
  ASSERT_TRUE(tls.server.is_valid());
  std::atomic<int> served{0};
  tls.server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("secret", "text/plain");
  });
  tls.start();
  // outcome turns the send's result into text. That text must name the method and the https
  // address.
  std::string failure = run([&]() -> Async<std::string> {
    co_return co_await test_support::outcome(http::send(get(tls.url("/"))));
  });
  EXPECT_NE(failure.find("GET https://127.0.0.1:"), std::string::npos) << failure;
  // No request reached the handler, so the handshake failed before anything was sent.
  EXPECT_EQ(served.load(), 0);
  // A second send shows that the refusal is raised as a TransportError.
  bool transport = run([&]() -> Async<bool> {
    try {
      co_await http::send(get(tls.url("/")));
    } catch (const http::TransportError&) {
      co_return true;
    }
    co_return false;
  });
  EXPECT_TRUE(transport);

  // The server itself answers a client that does not check.
  httplib::SSLClient unchecked("127.0.0.1", tls.port());
  // With checking off, the same server returns its body. This shows the refusal above came from
  // certificate checking, not from a broken server.
  unchecked.enable_server_certificate_verification(false);
  auto res = unchecked.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "secret");
}

}  // namespace
}  // namespace http_test
