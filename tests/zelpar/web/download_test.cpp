// The byte half of the web fetch tool: addresses, the capped download against loopback servers,
// Content-Length and Content-Type forms, and the decoding fall-backs.
#include "support.hpp"
#include "platform/http/http.hpp"
#include "zelpar/ai/tools/holvane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace web_test {
namespace {

namespace tools = zelpar::ai::tools;
using tools::DownloadResult;
using zelpar::Json;

TEST(WebFetchBytes, NormalizesAddresses) {
  struct Case {
    Json url;
    std::string expected;
  };
  const Case cases[] = {
      {"host/a b", "https://host/a b"},
      {"  HTTP://Host  ", "HTTP://Host"},
      {"host:8080/x", "https://host:8080/x"},
      {"mailto:x", "https://mailto:x"},
      {"ftp://files/x", "ftp://files/x"},
      {"a+b.c-d://x", "a+b.c-d://x"},
      {"1http://x", "https://1http://x"},
      {"\thttps://example.com/Path/#frag\n", "https://example.com/Path/#frag"},
      {"", ""},
      {"   ", ""},
      {nullptr, ""},
      {42, ""},
      {true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::_normalize_url(c.url), c.expected) << c.url.dump();
}

// Blanks around the value and a sign are accepted and a negative value is kept. Single underscores
// between digits are dropped ("1_000" is 1000), but doubled or leading ones, decimals or inner
// blanks give no value. Numbers too large for int64 clamp to INT64_MAX.
TEST(WebFetchBytes, ReadsContentLengthForms) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"123", 123},   {" 42 ", 42},      {"+7", 7},           {"-5", -5},
      {"0", 0},       {"1_000", 1000},   {"abc", std::nullopt}, {"", std::nullopt},
      {"  ", std::nullopt}, {"1__0", std::nullopt}, {"_1", std::nullopt}, {"1.5", std::nullopt},
      {"12 34", std::nullopt}, {std::nullopt, std::nullopt},
      {"99999999999999999999999", INT64_MAX},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tools::_parse_content_length(c.value), c.expected) << c.value.value_or("(none)");
}

// The media type is the first non-empty piece between semicolons, lowercased, so ";charset=utf-8"
// yields it as the type and no charset. Only the first charset parameter counts; its name is
// matched without case, its value is trimmed, stripped of both quote kinds and lowercased. A blank
// before "=" hides the parameter, and "charset=" gives an empty charset.
TEST(WebFetchBytes, ParsesContentTypes) {
  using P = std::pair<std::optional<std::string>, std::optional<std::string>>;
  struct Case {
    std::optional<std::string> header;
    P expected;
  };
  const Case cases[] = {
      {"text/html; charset=\"UTF-8\"", {"text/html", "utf-8"}},
      {"Text/HTML;Charset=ISO-8859-1; charset=utf-8", {"text/html", "iso-8859-1"}},
      {"text/plain; charset = utf-8", {"text/plain", std::nullopt}},
      {";charset=utf-8", {"charset=utf-8", std::nullopt}},
      {"; ;", {std::nullopt, std::nullopt}},
      {"", {std::nullopt, std::nullopt}},
      {std::nullopt, {std::nullopt, std::nullopt}},
      {"text/plain; charset='latin1' ", {"text/plain", "latin1"}},
      {"text/plain; charset= \"'x'\" ", {"text/plain", "x"}},
      {"text/plain; charset=", {"text/plain", ""}},
      {"application/json;boundary=x;CHARSET=Shift_JIS", {"application/json", "shift_jis"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tools::_parse_content_type(c.header), c.expected) << c.header.value_or("(none)");
}

// The named charset is tried first, then utf-8, then latin-1, and the one that worked is returned.
// An unknown or rejected name falls through to utf-8. Byte 0x81, undefined in cp1252, ends in
// latin-1. Empty data decodes under the named charset; with no or an empty name it is reported as
// utf-8.
TEST(WebFetchBytes, DecodesWithFallBacks) {
  using P = std::pair<std::optional<std::string>, std::optional<std::string>>;
  struct Case {
    std::string data;
    std::optional<std::string> charset;
    P expected;
  };
  const Case cases[] = {
      {"caf\xc3\xa9", std::nullopt, {"café", "utf-8"}},
      {"caf\xe9", std::nullopt, {"café", "latin-1"}},
      {"caf\xe9", "utf-8", {"café", "latin-1"}},  // a failed preference is tried again
      {"caf\xc3\xa9", "no-such-charset", {"café", "utf-8"}},
      {"\x80", "cp1252", {"€", "cp1252"}},
      {"\x81", "cp1252", {"\xc2\x81", "latin-1"}},
      {"", "shift_jis", {"", "shift_jis"}},
      {"", std::nullopt, {"", "utf-8"}},
      {"", "", {"", "utf-8"}},
      {"abc", "ascii//TRANSLIT", {"abc", "utf-8"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tools::_decode_bytes(c.data, c.charset), c.expected) << c.data;
}

// ---- against loopback servers ----------------------------------------------------------------

std::string describe(const DownloadResult& r) {
  // Prints an optional as "none" when empty, strings as they are and numbers in decimal.
  auto opt = [](const auto& v) {
    if (!v) return std::string("none");
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) return *v;
    else return std::to_string(*v);
  };
  // Bodies over 40 bytes are shown by their size only, so the cap tests compare short strings.
  std::string data = r.data ? (r.data->size() > 40 ? std::to_string(r.data->size()) + " bytes" : *r.data)
                            : std::string("none");
  // Fields in the order data, Content-Type, status, remote total, cap flag.
  return data + " | " + opt(r.ct_header) + " | " + opt(r.status) + " | " + opt(r.remote_total) +
         " | " + (r.truncated_by_cap ? "truncated" : "whole");
}

// Runs the capped download to completion on the runtime and turns an HttpError into "error: …"
// text, so every outcome compares as one string.
std::string download(const std::string& url, std::optional<tools::HeaderFields> headers = {}) {
  return rt::run([&]() -> Async<std::string> {
    try {
      auto r = co_await tools::_download_with_cap(url, headers);
      co_return describe(r);
    } catch (const platform::http::HttpError& e) {
      co_return std::string("error: ") + e.what();
    }
  }());
}

class WebFetchDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // Echoes the Accept and User-Agent headers so a test sees which headers the download sent.
    srv.server.Get("/page", [](const httplib::Request& req, httplib::Response& res) {
      serve_fixed(res,
                  "<p>hi</p> accept=" + req.get_header_value("Accept") + " ua=" +
                      req.get_header_value("User-Agent"),
                  "text/html; charset=utf-8");
    });
    // A 404 with a 100000-byte body: the result keeps no data but still reports the declared
    // length.
    srv.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      serve_fixed(res, std::string(100000, 'x'), "text/plain");
    });
    // The Location header is not followed: the 301 and its own body come back.
    srv.server.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 301;
      res.set_header("Location", "/page");
      serve_fixed(res, "moved body", "text/plain");
    });
    // A status between the usual classes is still answered with its body.
    srv.server.Get("/odd-status", [](const httplib::Request&, httplib::Response& res) {
      res.status = 399;
      serve_fixed(res, "still fine", "text/plain");
    });
    srv.server.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Length", "0");
      res.set_content("", "text/plain");
    });
    // MAX_BYTES bytes fit the cap exactly; one byte more must be cut.
    srv.server.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
      serve_fixed(res, std::string(tools::MAX_BYTES, 'a'), "text/plain");
    });
    srv.server.Get("/over", [](const httplib::Request&, httplib::Response& res) {
      serve_fixed(res, std::string(tools::MAX_BYTES + 1, 'a'), "text/plain");
    });
    // Without a Content-Length: only the cap says the body was cut.
    for (auto [path, size] : {std::pair{"/chunked-exact", tools::MAX_BYTES},
                              std::pair{"/chunked-over", tools::MAX_BYTES + 1}}) {
      // Copied into the handler so each route owns its size after the loop variable ends.
      std::size_t n = size;
      srv.server.Get(path, [n](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "text/plain", [n, sent = std::size_t(0)](std::size_t, httplib::DataSink& sink) mutable {
              // Ends the stream once n bytes are out; until then chunks of at most 65536 bytes are
              // written.
              if (sent >= n) {
                sink.done();
                return true;
              }
              std::size_t k = std::min<std::size_t>(65536, n - sent);
              sent += k;
              return sink.write(std::string(k, 'b').data(), k);
            });
      });
    }
    // Holds the handler for up to twenty seconds or until srv.release(), longer than any short
    // timeout set in the tests.
    srv.server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      srv.hold(std::chrono::seconds(20));
      res.set_content("late", "text/plain");
    });
    srv.start();
  }
  // Restores the default timeout so a test's short one does not reach the next test.
  void TearDown() override { tools::_set_download_timeout_for_tests(std::nullopt); }

  Loopback srv;
};

TEST_F(WebFetchDownload, AnswersAndTheirBodies) {
  EXPECT_EQ(download(srv.url("/page")), "<p>hi</p> accept=*/* ua= | text/html; charset=utf-8 | 200 | 24 | whole");
  // The expected length is 17 bytes of "<p>hi</p> accept=", the Accept value, and 4 bytes of "
  // ua=".
  EXPECT_EQ(download(srv.url("/page"), tools::HeaderFields{{"Accept", std::string(tools::ACCEPT_HEADER)}}),
            describe(DownloadResult{
                "<p>hi</p> accept=" + std::string(tools::ACCEPT_HEADER) + " ua=",
                "text/html; charset=utf-8", 200,
                static_cast<std::int64_t>(17 + tools::ACCEPT_HEADER.size() + 4), false}));
  EXPECT_EQ(download(srv.url("/missing")), "none | text/plain | 404 | 100000 | whole");
  EXPECT_EQ(download(srv.url("/moved")), "moved body | text/plain | 301 | 10 | whole");
  EXPECT_EQ(download(srv.url("/odd-status")), "still fine | text/plain | 399 | 10 | whole");
  // An explicit Content-Length of 0 gives an empty body, reported as data rather than none.
  EXPECT_EQ(download(srv.url("/empty")), " | text/plain | 200 | 0 | whole");
}

TEST_F(WebFetchDownload, CapBoundaries) {
  // 5242880 is MAX_BYTES: at the cap the body is whole, one byte over it is cut to the cap and
  // flagged; without a Content-Length the remote total is none, yet the cap still marks the cut.
  EXPECT_EQ(download(srv.url("/exact")), "5242880 bytes | text/plain | 200 | 5242880 | whole");
  EXPECT_EQ(download(srv.url("/over")), "5242880 bytes | text/plain | 200 | 5242881 | truncated");
  EXPECT_EQ(download(srv.url("/chunked-exact")), "5242880 bytes | text/plain | 200 | none | whole");
  EXPECT_EQ(download(srv.url("/chunked-over")), "5242880 bytes | text/plain | 200 | none | truncated");
}

TEST_F(WebFetchDownload, TimeOutsAndRefusedSchemes) {
  // A 0.3-second limit against the twenty-second hold; the run must end well within ten seconds.
  tools::_set_download_timeout_for_tests(0.3);
  auto t0 = std::chrono::steady_clock::now();
  std::string r = download(srv.url("/slow"));
  EXPECT_EQ(r.rfind("error: ", 0), 0u) << r;
  EXPECT_NE(r.find("timed out"), std::string::npos) << r;
  EXPECT_LT(test_support::seconds_since(t0), 10.0);
  // The timeout surfaces as a TimeoutError, not only as an error text.
  bool timeout_kind = rt::run([&]() -> Async<bool> {
    try {
      co_await tools::_download_with_cap(srv.url("/slow"), std::nullopt);
    } catch (const platform::http::TimeoutError&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(timeout_kind);
  // Lets the held handler finish before the scheme checks.
  srv.release();
  // Each scheme other than http and https is refused with a RequestError.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    bool refused = rt::run([&]() -> Async<bool> {
      try {
        co_await tools::_download_with_cap(url, std::nullopt);
      } catch (const platform::http::RequestError&) {
        co_return true;
      }
      co_return false;
    }());
    EXPECT_TRUE(refused) << url;
  }
}

TEST(WebFetchRaw, GzipIsDecodedAndTheCapCountsDecodedBytes) {
  // Trace: 3 MiB of "z" plus "end" is 3145731 bytes after decoding, kept whole although the
  // declared length counts the compressed bytes.
  std::string page(3 * 1024 * 1024, 'z');
  page += "end";
  RawServer small(raw_reply("Content-Type: text/plain\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                std::to_string(gzip(page).size()) + "\r\n",
                            gzip(page)));
  std::string r = download(small.url("/"));
  // The declared length is of the encoded bytes, fewer than the ones kept.
  EXPECT_EQ(r, "3145731 bytes | text/plain | 200 | " + std::to_string(gzip(page).size()) + " | whole");
  std::string big(6 * 1024 * 1024, 'y');
  // 6 MiB once decoded: the cap counts decoded bytes, so the body is cut at 5242880 even though
  // far fewer compressed bytes arrived.
  RawServer large(raw_reply("Content-Type: text/plain\r\nContent-Encoding: gzip\r\n", gzip(big)));
  EXPECT_EQ(download(large.url("/")), "5242880 bytes | text/plain | 200 | none | truncated");
  // A body marked gzip that is not gzip ends in an error.
  RawServer broken(raw_reply("Content-Encoding: gzip\r\n", "not gzip at all"));
  r = download(broken.url("/"));
  EXPECT_EQ(r.rfind("error: ", 0), 0u) << r;
}

TEST(WebFetchRaw, BodiesThatDisagreeWithTheirContentLength) {
  // More bytes than declared: the declared ones are read, the rest is never taken.
  RawServer longer(raw_reply("Content-Length: 3\r\n", "abcdef"));
  EXPECT_EQ(download(longer.url("/")), "abc | none | 200 | 3 | whole");
  // A declared length the connection never delivers, and lengths that are no number, are
  // protocol errors of the transfer for the HTTP layer.
  for (const char* head : {"Content-Length: 10\r\n", "Content-Length: abc\r\n"}) {
    RawServer odd(raw_reply(head, "abc"));
    std::string r = download(odd.url("/"));
    EXPECT_EQ(r.rfind("error: ", 0), 0u) << head << r;
  }
  // Blanks around the length value are accepted.
  RawServer spaced(raw_reply("Content-Length:  3 \r\nContent-Type: text/x\r\n", "abc"));
  EXPECT_EQ(download(spaced.url("/")), "abc | text/x | 200 | 3 | whole");
  // With no Content-Length and no Content-Type the whole body is read and both fields report none.
  RawServer no_type(raw_reply("", "plain bytes"));
  EXPECT_EQ(download(no_type.url("/")), "plain bytes | none | 200 | none | whole");
}

}  // namespace
}  // namespace web_test
