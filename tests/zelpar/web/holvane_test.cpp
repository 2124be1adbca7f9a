// The web fetch tool against loopback servers: slices and notes, titles, every error text, the
// cache's raw and Markdown paths, a stopped conversion, time-outs, refused addresses and
// cancellation of a download and of a conversion.
#include "support.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "platform/html2md/bounded.hpp"
#include "support/zelpar_logs.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/ai/tools/holvane.hpp"
#include "zelpar/ai/tools/tools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace web_test {
namespace {

namespace tools = zelpar::ai::tools;
using test_support::LogCapture;
using zelpar::Json;

// Builds n copies of unit, space reserved up front for pages of 600000 copies.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// 25,000 characters of two bytes each and more: "é" then digits, so a slice shows where it is.
std::string numbered(std::size_t chars) {
  // Every tenth character is "é" and the others are the digit of i % 10, so characters 12 and 13
  // read "23".
  std::string s;
  for (std::size_t i = 0; i < chars; ++i) s += i % 10 == 0 ? std::string("é") : std::to_string(i % 10);
  return s;
}

// Loopback pages with a hit count and the last Accept header per path, plus a flag that the
// stalled route sets once its client has gone.
class WebFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every page under /chunked/… is sent without a Content-Length.
    add("/plain25k", numbered(25000), "text/plain; charset=utf-8", false);
    // 5000 characters fit the default slice of 10000, so this page comes back whole with no note.
    add("/plain5k", numbered(5000), "text/plain", false);
    // An HTML page padded with a script to exactly 50000 bytes and sent with its length; the
    // conversion drops the script, leaving the 8000 "a" characters.
    std::string html50 = "<html><body><p>" + std::string(8000, 'a') + "</p><script>";
    html50 += std::string(50000 - html50.size() - std::string("</script></body></html>").size(), ' ');
    html50 += "</script></body></html>";
    add("/html50k", html50, "text/html", true);
    // One byte over the cap, sent without a length (/capped) and with one (/capped-cl).
    add("/capped", std::string(tools::MAX_BYTES + 1, 'c'), "text/plain", false);
    add("/capped-cl", std::string(tools::MAX_BYTES + 1, 'c'), "text/plain", true);
    // Served as HTML, but the first 2,048 characters carry no marker.
    add("/unmarked", std::string(3000, ' ') + "<h1>Head</h1><p>para</p>", "text/html", false);
    // The same body as /unmarked on its own path, so its cache entry can start with a raw read.
    add("/unmarked-raw", std::string(3000, ' ') + "<h1>Head</h1><p>para</p>", "text/html", false);
    add("/titled", "<!DOCTYPE html><HTML><head><TITLE lang=\"en\">  A &amp; B\n</TITLE></head>"
                   "<body><h1>Heading</h1><p>Some <b>bold</b> text.</p></body></HTML>",
        "text/html; charset=utf-8", true);
    // The doctype appears after 100 characters, under a type that is not text/html.
    add("/marker-late", std::string(100, 'x') + "<!doctype html><title>t</title><p>x</p>", "text/plain", false);
    // An image type with no charset counts as non-text.
    add("/png", "\x89PNG\r\n\x1a\n", "image/png", true);
    add("/png-charset", "not really png", "image/png; charset=utf-8", true);
    // Byte 0x80 under windows-1252 must decode to "€".
    add("/cp1252", "price: 5\x80", "text/plain; charset=windows-1252", true);
    add("/latin", "caf\xe9", "text/plain", true);
    add("/raw-then-md", "<html><body><h2>Sub</h2>" + std::string(20000, 'r') + "</body></html>", "text/html", false);
    // Unclosed formatting elements: the parser would take minutes on this page.
    add("/unclosed", "<html><body>" + repeat("<b>t", 600'000), "text/html", true);
    add("/md-then-raw", "<html><body><h2>Sub</h2><p>" + std::string(12000, 'm') + "</p><script>" +
                            std::string(8000, ' ') + "</script></body></html>",
        "text/html", false);
    // Counts hits so a test can show that error answers are not stored.
    srv.server.Get("/missing", [this](const httplib::Request&, httplib::Response& res) {
      hit("/missing");
      res.status = 404;
      res.set_content("<h1>Not here</h1>", "text/html");
    });
    srv.server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      srv.hold(std::chrono::seconds(20));
      res.set_content("late", "text/plain");
    });
    // Sends a first part, then nothing until the test lets it go on; each later write tells
    // whether the client is still there.
    srv.server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      // A type cpp-httplib does not compress, so every write reaches the socket.
      res.set_chunked_content_provider("application/octet-stream", [this, first = true](std::size_t, httplib::DataSink& sink) mutable {
        // The first call writes 11 bytes at once; every later call blocks on the hold first.
        if (first) {
          first = false;
          return sink.write("first part ", 11);
        }
        // After release, up to 500 small writes; the first that fails means the client closed the
        // connection.
        srv.hold(std::chrono::seconds(20));
        for (int i = 0; i < 500; ++i) {
          if (!sink.write("more", 4)) {
            peer_gone = true;
            return false;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        sink.done();
        return true;
      });
    });
    srv.start();
  }
  // Releases held handlers so the server can stop, and restores the default timeout.
  void TearDown() override {
    srv.release();
    tools::_set_download_timeout_for_tests(std::nullopt);
  }

  // Registers a page that records its hit and the Accept header. With with_length it is sent at a
  // fixed length; otherwise it is streamed in chunks of at most 65536 bytes with no
  // Content-Length. The body is shared so both the handler and each provider can read it.
  void add(const std::string& path, std::string body, std::string type, bool with_length) {
    auto shared = std::make_shared<std::string>(std::move(body));
    srv.server.Get(path, [this, path, shared, type, with_length](const httplib::Request& req, httplib::Response& res) {
      hit(path);
      accept[path] = req.get_header_value("Accept");
      if (with_length) {
        serve_fixed(res, *shared, type);
        return;
      }
      res.set_chunked_content_provider(type, [shared, sent = std::size_t(0)](std::size_t, httplib::DataSink& sink) mutable {
        if (sent >= shared->size()) {
          sink.done();
          return true;
        }
        std::size_t k = std::min<std::size_t>(65536, shared->size() - sent);
        // A failed write is returned so the stream stops, even though sent has moved on.
        bool ok = sink.write(shared->data() + sent, k);
        sent += k;
        return ok;
      });
    });
  }
  void hit(const std::string& path) {
    std::lock_guard lock(mu);
    ++hits[path];
  }
  int hits_of(const std::string& path) {
    std::lock_guard lock(mu);
    return hits[path];
  }

  // Runs the tool synchronously; by default a Markdown read from index 0 of 10000 characters.
  std::string fetch(const Json& url, Json raw = false, Json start = 0, Json num = 10000) {
    return rt::run(tools::holvane(url, raw, start, num));
  }
  std::string fetch_path(const std::string& path, Json raw = false, Json start = 0, Json num = 10000) {
    return fetch(srv.url(path), raw, start, num);
  }
  // The header every answer starts with; the title is empty unless the page has one.
  std::string head(const std::string& path, const std::string& title = "") {
    return "URL: " + srv.url(path) + "\nTitle: " + title + "\n";
  }
  // An error answer: the header, a blank line, then "ERROR: " and the message.
  std::string error(const std::string& path, const std::string& message) {
    return head(path) + "\nERROR: " + message;
  }

  Loopback srv;
  std::mutex mu;
  std::map<std::string, int> hits;
  std::map<std::string, std::string> accept;
  std::atomic<bool> peer_gone{false};
  LogCapture log;
};

TEST_F(WebFetch, SlicesAndNotesOfAPageWithoutLength) {
  const std::string page = numbered(25000);
  // Slices the expected page by characters, not bytes, as the tool does.
  auto chars = [&](std::size_t from, std::size_t n) {
    return std::string(platform::unicode::slice(page, static_cast<std::ptrdiff_t>(from),
                                                static_cast<std::ptrdiff_t>(from + n)));
  };
  struct Case {
    Json start, num;
    std::string expected;
  };
  // The note reads "Returning chars a to b", with b = a + length − 1. A start past the end repeats
  // the start and returns nothing. A num of 0 or false returns everything without a note. A
  // negative num takes the rest, a negative start clamps to 0, and "12" and 2.9 become 12 and 2.
  const Case cases[] = {
      {0, 10000, "Returning chars 0 to 9999 from 25000 total available\n\n" + chars(0, 10000)},
      {20000, 10000, "Returning chars 20000 to 24999 from 25000 total available\n\n" + chars(20000, 5000)},
      {30000, 10000, "Returning chars 30000 to 30000 from 25000 total available\n\n"},
      {0, 0, "\n" + page},
      {24000, -5, "Returning chars 24000 to 24999 from 25000 total available\n\n" + chars(24000, 1000)},
      {-7, 3, "Returning chars 0 to 2 from 25000 total available\n\n" + chars(0, 3)},
      {10, 1, "Returning chars 10 to 10 from 25000 total available\n\né"},
      {"12", 2.9, "Returning chars 12 to 13 from 25000 total available\n\n23"},
      {nullptr, false, "\n" + page},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fetch_path("/plain25k", false, c.start, c.num), head("/plain25k") + c.expected)
        << c.start.dump() << " " << c.num.dump();
  // Nine reads, one request.
  EXPECT_EQ(hits_of("/plain25k"), 1);  // one download, every later slice from the cache
  EXPECT_EQ(fetch_path("/plain5k"), head("/plain5k") + "\n" + numbered(5000));
}

TEST_F(WebFetch, DeclaredLengthsAndTheCap) {
  // Trace: the 50000-byte HTML converts to the 8000 "a" characters, but the note counts from the
  // declared 50000.
  EXPECT_EQ(fetch_path("/html50k"),
            head("/html50k") + "Returning chars 0 to 7999 from 50000 total available\n\n" + std::string(8000, 'a'));
  const std::string unknown = "from unknown total available; more data may exist\n\n";
  // No length and a cut body: the total is unknown and the note says more data may exist.
  EXPECT_EQ(fetch_path("/capped"),
            head("/capped") + "Returning chars 0 to 9999 " + unknown + std::string(10000, 'c'));
  // A start past the 5242880 kept characters returns nothing.
  EXPECT_EQ(fetch_path("/capped", false, 6000000),
            head("/capped") + "Returning chars 6000000 to 6000000 " + unknown);
  // Even with num 0 a cut body gets a note; 5242879 is the last kept index.
  EXPECT_EQ(fetch_path("/capped", true, 0, 0),
            head("/capped") + "Returning chars 0 to 5242879 " + unknown + std::string(tools::MAX_BYTES, 'c'));
  // With a declared length the note gives 5242881, though only the first 5242880 characters are
  // kept.
  EXPECT_EQ(fetch_path("/capped-cl", false, 5242870, 0),
            head("/capped-cl") + "Returning chars 5242870 to 5242879 from 5242881 total available\n\n" + std::string(10, 'c'));
}

TEST_F(WebFetch, TitlesAndConversion) {
  // The declared length counts the HTML's bytes, the slice the Markdown's characters.
  EXPECT_EQ(fetch_path("/titled"), head("/titled", "A & B") +
                                       "Returning chars 0 to 29 from 136 total available\n\n"
                                       "# Heading\n\nSome **bold** text.");
  // A Markdown read asks for ACCEPT_HEADER.
  EXPECT_EQ(accept["/titled"], std::string(tools::ACCEPT_HEADER));
  // The marker decides for a type that is not text/html.
  EXPECT_EQ(fetch_path("/marker-late"), head("/marker-late", "t") + "\n" + std::string(100, 'x') + "\n\nx");
  // Served as HTML without a marker: converted on the first read …
  EXPECT_EQ(fetch_path("/unmarked"), head("/unmarked") + "\n# Head\n\npara");
  // … but when the first read was raw, a later Markdown read finds no marker in the stored text.
  const std::string raw_text = std::string(3000, ' ') + "<h1>Head</h1><p>para</p>";
  // A raw read of num 10000 fits the whole text, so there is no note.
  EXPECT_EQ(fetch_path("/unmarked-raw", true), head("/unmarked-raw") + "\n" + raw_text);
  // A raw read sends no Accept header of the tool's own.
  EXPECT_EQ(accept["/unmarked-raw"], "*/*");  // no Accept of ours: the client's default
  EXPECT_EQ(fetch_path("/unmarked-raw"), head("/unmarked-raw") + "\n" + raw_text);
  // Both reads came from one download.
  EXPECT_EQ(hits_of("/unmarked-raw"), 1);
}

TEST_F(WebFetch, TheCacheServesBothRepresentations) {
  // Raw first: only the text is stored; the Markdown read converts it without a request.
  std::string raw_page = "<html><body><h2>Sub</h2>" + std::string(20000, 'r') + "</body></html>";
  // The raw text, 20000 "r" characters inside the markup, is returned whole.
  EXPECT_EQ(fetch_path("/raw-then-md", true, 0, 0), head("/raw-then-md") + "\n" + raw_page);
  std::string md = "## Sub\n\n" + std::string(20000, 'r');
  // N stays the length stored at fetch time: the raw text's.
  EXPECT_EQ(fetch_path("/raw-then-md", false, 0, 0),
            head("/raw-then-md") + "Returning chars 0 to 20007 from " + std::to_string(raw_page.size()) +
                " total available\n\n" + md);
  // The Markdown read converted the stored text without a second request.
  EXPECT_EQ(hits_of("/raw-then-md"), 1);

  // Markdown first: both stored; the raw read answers from the text, N is the Markdown's length.
  std::string md2 = "## Sub\n\n" + std::string(12000, 'm');
  EXPECT_EQ(fetch_path("/md-then-raw", false, 0, 0), head("/md-then-raw") + "\n" + md2);
  // The raw read uses the default num of 10000, so it gets a note whose total is the Markdown's
  // length, not the raw text's.
  std::string raw2 = fetch_path("/md-then-raw", true);
  const std::string expected_start = head("/md-then-raw") + "Returning chars 0 to 9999 from " +
                                     std::to_string(md2.size()) + " total available\n\n<html>";
  // Only the start is compared, since the raw text runs past the slice.
  EXPECT_EQ(raw2.substr(0, expected_start.size()), expected_start);
  EXPECT_EQ(hits_of("/md-then-raw"), 1);
}

TEST_F(WebFetch, AStoppedConversionGivesTheText) {
  // 600000 unclosed "<b>" elements; the conversion is stopped and the raw text returned in its
  // place.
  const std::string page = "<html><body>" + repeat("<b>t", 600'000);
  const auto t0 = std::chrono::steady_clock::now();
  // Characters 0 to 19 of the raw HTML, counted from the page's byte size.
  EXPECT_EQ(fetch_path("/unclosed", false, 0, 20),
            head("/unclosed") + "Returning chars 0 to 19 from " + std::to_string(page.size()) +
                " total available\n\n" + page.substr(0, 20));
  // Stopped on the clock at the latest, with room for the fetch on a loaded machine.
  EXPECT_LT(test_support::seconds_since(t0),
            platform::html2md::cpu_budget(page.size()) * platform::html2md::WALL_FACTOR + 5.0);
  // The text stands in for the Markdown: later reads neither fetch nor convert again.
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch_path("/unclosed", false, 12, 8),
            head("/unclosed") + "Returning chars 12 to 19 from " + std::to_string(page.size()) +
                " total available\n\n<b>t<b>t");
  // The second read takes under half a second, so the stopped conversion was not run again.
  EXPECT_LT(test_support::seconds_since(t1), 0.5);
  EXPECT_EQ(hits_of("/unclosed"), 1);
}

TEST_F(WebFetch, ContentTypesAndDecoding) {
  // An image type with no charset is refused.
  EXPECT_EQ(fetch_path("/png"), error("/png", "Non-text resource; cannot display content."));
  // A charset parameter makes even an image type readable as text.
  EXPECT_EQ(fetch_path("/png-charset"), head("/png-charset") + "\nnot really png");
  EXPECT_EQ(fetch_path("/cp1252"), head("/cp1252") + "\nprice: 5€");
  EXPECT_EQ(fetch_path("/latin"), head("/latin") + "\ncafé");
  // No Content-Type: the title comes from the markup and the body is converted.
  RawServer untyped(raw_reply("", "<html><title>x</title>bare"));
  EXPECT_EQ(fetch(untyped.url("/")), "URL: " + untyped.url("/") + "\nTitle: x\n\nbare");
}

// Blanks, tabs, DEL and newlines go out percent-encoded in the request line, while existing
// escapes and "+" pass unchanged.
TEST_F(WebFetch, BlanksAndControlCharactersGoOutEncoded) {
  struct Case {
    std::string path, request_line;
  };
  const Case cases[] = {
      {"/search?q=foo bar", "GET /search?q=foo%20bar HTTP/1.1"},
      {"/my docs/a\tb.html?x=1 2", "GET /my%20docs/a%09b.html?x=1%202 HTTP/1.1"},
      {"/del\x7f?nl=a\nb", "GET /del%7F?nl=a%0Ab HTTP/1.1"},
      {"/kept%20as/is?q=%41+b", "GET /kept%20as/is?q=%41+b HTTP/1.1"},
  };
  for (const Case& c : cases) {
    RawServer server(raw_reply("Content-Type: text/plain\r\n", "found"));
    const std::string url = server.url(c.path);
    // The answer names the address as the model wrote it.
    EXPECT_EQ(fetch(url), "URL: " + url + "\nTitle: \n\nfound") << c.path;
    // The raw request the server received; only its first line is compared.
    const std::string request = server.request();
    EXPECT_EQ(request.substr(0, request.find("\r\n")), c.request_line);
  }
}

TEST_F(WebFetch, ErrorTexts) {
  // Blank and null addresses fail before any request, with an empty URL in the answer.
  EXPECT_EQ(fetch("   "), "URL: \nTitle: \n\nERROR: Invalid or empty URL provided.");
  EXPECT_EQ(fetch(nullptr), "URL: \nTitle: \n\nERROR: Invalid or empty URL provided.");
  EXPECT_EQ(fetch_path("/missing"), error("/missing", "HTTP error 404 while fetching the URL."));
  EXPECT_EQ(fetch_path("/missing"), error("/missing", "HTTP error 404 while fetching the URL."));
  // Both 404 reads reached the server: error answers are not stored.
  EXPECT_EQ(hits_of("/missing"), 2);  // nothing stored

  // A short timeout against the twenty-second hold gives the timeout text.
  tools::_set_download_timeout_for_tests(0.3);
  EXPECT_EQ(fetch_path("/slow"), error("/slow", "Timeout occurred while fetching the URL."));
  tools::_set_download_timeout_for_tests(std::nullopt);

  for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1:9/x"}) {
    // Refused schemes give the network error text and a warning log line naming the address.
    EXPECT_EQ(fetch(url), "URL: " + url + "\nTitle: \n\nERROR: Network error occurred while fetching the URL.");
    EXPECT_TRUE(log.has(spdlog::level::warn, "Network error fetching " + url + ": ")) << url;
  }

  // A stored text re-used with a start that is no integer fails inside the fetch step …
  fetch_path("/unmarked-raw", true);
  // The stored raw text is found, then the start "abc" fails while slicing, giving the generic
  // error text and an error log.
  EXPECT_EQ(fetch_path("/unmarked-raw", false, "abc"),
            error("/unmarked-raw", "Unexpected error occurred while fetching the URL."));
  EXPECT_TRUE(log.has(spdlog::level::err, "Unexpected error fetching " + srv.url("/unmarked-raw") + ": "));
  // … and anywhere else it is the tool's own failure.
  std::string failure = rt::run(test_support::outcome(tools::holvane(srv.url("/plain5k"), false, Json::array({1}))));
  // With no stored page and an array as start, the tool itself fails and the failure text names
  // int().
  EXPECT_NE(failure.find("int()"), std::string::npos) << failure;
}

TEST_F(WebFetch, RefusesAnUntrustedCertificate) {
  test_support::TempDir dir("zelpar-web-tls");
  ASSERT_TRUE(test_support::make_self_signed_certificate(dir.path().string()));
  // The certificate is self-signed, so it is not trusted.
  test_support::TlsLoopback tls((dir.path() / "cert.pem").c_str(), (dir.path() / "key.pem").c_str());
  std::atomic<int> served{0};
  tls.server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("secret", "text/plain");
  });
  tls.start();
  EXPECT_EQ(fetch(tls.url("/")),
            "URL: " + tls.url("/") + "\nTitle: \n\nERROR: Network error occurred while fetching the URL.");
  // The handshake fails before any request is served.
  EXPECT_EQ(served.load(), 0);
}

TEST_F(WebFetch, CancellingAStalledDownload) {
  // Starts the fetch as its own task so it can be cancelled while the server withholds the rest.
  std::string r = rt::run([&]() -> Async<std::string> {
    auto task = rt::start_task(test_support::outcome(tools::holvane(srv.url("/stall"))), "fetch");
    co_await rt::sleep(0.5);  // the first part is in; the server holds the rest
    auto t0 = std::chrono::steady_clock::now();
    // Cancelling must end the stalled read within two seconds and yield "cancelled".
    task.cancel();
    co_await task.wait_shielded();
    EXPECT_LT(test_support::seconds_since(t0), 2.0);
    co_return task.result_as<std::string>();
  }());
  EXPECT_EQ(r, "cancelled");
  srv.release();
  // Waits up to ten seconds for the released handler to find its client gone.
  for (int i = 0; i < 1000 && !peer_gone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(peer_gone.load());
}

TEST_F(WebFetch, CancellingAConversionEndsIt) {
  // The child an earlier conversion left warm would pass for this one's.
  platform::html2md::end_warm_worker();
  for (int i = 0; i < 200 && !test_support::child_pids().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  rt::run([&]() -> Async<void> {
    auto task =
        rt::start_task(test_support::outcome(tools::holvane(srv.url("/unclosed"))), "fetch");
    std::set<int> children;
    // Polls for up to five seconds until the conversion child appears.
    for (int i = 0; i < 500 && children.empty(); ++i) {
      co_await rt::sleep(0.01);
      children = test_support::child_pids();
    }
    // Exactly one child: the conversion of /unclosed.
    EXPECT_EQ(children.size(), 1u);  // the conversion
    const auto t0 = std::chrono::steady_clock::now();
    task.cancel();
    co_await task.wait_shielded();
    // Cancelling ends the task within half a second, and the conversion child must be gone too.
    EXPECT_LT(test_support::seconds_since(t0), 0.5);
    EXPECT_EQ(task.result_as<std::string>(), "cancelled");
    for (int pid : children) EXPECT_TRUE(test_support::process_gone(pid)) << pid;
  }());
}

TEST_F(WebFetch, RunsAsAnAsynchronousToolOfTheTable) {
  const tools::Tool& entry = tools::TOOL_MAPPING.at("holvane");
  ASSERT_TRUE(entry.is_async());
  // The blanks before the address are trimmed; "café" is four characters, so start 1 and num 2
  // give "af".
  Json args = {{"url", "  " + srv.url("/latin")}, {"raw", true}, {"start_index", 1}, {"num_chars", 2}};
  Json reply = rt::run(entry.async(args));
  EXPECT_EQ(reply, head("/latin") + "Returning chars 1 to 2 from 4 total available\n\naf");
  // The log line keeps the address untrimmed and writes the flag as True.
  EXPECT_TRUE(log.has(spdlog::level::info, "[TOOL] holvane(  " + srv.url("/latin") + ", raw=True, start_index=1, num_chars=2)"));
  // A call without "url" is rejected with ToolArgumentError.
  EXPECT_THROW(rt::run(entry.async(Json{{"raw", true}})), tools::ToolArgumentError);
}

// Markers are searched in the first 2048 characters, not bytes, and without case; "<html" alone is
// enough, so "<html5-thing>" counts. Trace: 2043 "é" plus "<html" ends exactly at character 2048,
// while 2048 "é" push the marker out.
TEST(WebFetchParts, LooksLikeHtml) {
  EXPECT_FALSE(tools::_looks_like_html(""));
  EXPECT_TRUE(tools::_looks_like_html("<HTML>"));
  EXPECT_TRUE(tools::_looks_like_html("text <!DocType html>"));
  EXPECT_TRUE(tools::_looks_like_html("<html5-thing>"));
  EXPECT_FALSE(tools::_looks_like_html(repeat("é", 2048) + "<html>"));
  EXPECT_TRUE(tools::_looks_like_html(repeat("é", 2043) + "<html>"));
}

// Only the first title counts. The tag is matched without case and may carry attributes; the text
// is trimmed, then entities are decoded ("&#32;x" gives " x"), and inner markup is kept. An
// unclosed title or none gives "".
TEST(WebFetchParts, Titles) {
  EXPECT_EQ(tools::_extract_title_from_html("<TITLE lang=en>  A &amp; B\n</TITLE>"), "A & B");
  EXPECT_EQ(tools::_extract_title_from_html("<title>first</title><title>second</title>"), "first");
  EXPECT_EQ(tools::_extract_title_from_html("<title>a\n <b>b</b>  c</title>"), "a\n <b>b</b>  c");
  EXPECT_EQ(tools::_extract_title_from_html("<title>&#32;x</title>"), " x");
  EXPECT_EQ(tools::_extract_title_from_html("<title>open only"), "");
  EXPECT_EQ(tools::_extract_title_from_html("no title"), "");
}

TEST(WebFetchParts, NoteLines) {
  // No note when the content is the whole known total. A start that is no integer counts as 0, and
  // a numeric remote total replaces the length (50 instead of 3). A cut body without a remote
  // total gives the unknown-total form.
  EXPECT_EQ(tools::_maybe_build_note_line(0, "abc", 3, nullptr, false), std::nullopt);
  EXPECT_EQ(tools::_maybe_build_note_line(0, "abc", 4, nullptr, false), "Returning chars 0 to 2 from 4 total available");
  EXPECT_EQ(tools::_maybe_build_note_line(5, "", 4, nullptr, false), "Returning chars 5 to 5 from 4 total available");
  EXPECT_EQ(tools::_maybe_build_note_line("x", "ab", 9, nullptr, false), "Returning chars 0 to 1 from 9 total available");
  EXPECT_EQ(tools::_maybe_build_note_line(0, "abc", 3, 3, true), std::nullopt);
  EXPECT_EQ(tools::_maybe_build_note_line(0, "abc", 3, 50, false), "Returning chars 0 to 2 from 50 total available");
  EXPECT_EQ(tools::_maybe_build_note_line(0, "abc", 3, "nope", true), std::nullopt);
  EXPECT_EQ(tools::_maybe_build_note_line(-3, "abc", 3, nullptr, true),
            "Returning chars 0 to 2 from unknown total available; more data may exist");
  EXPECT_EQ(tools::_format_output("u", "t", "c", ""), "URL: u\nTitle: t\n\nc");
  EXPECT_EQ(tools::_error_output("u", "", "m"), "URL: u\nTitle: \n\nERROR: m");
  // Slices by characters: "héllo" from 1 for 3 is "éll", and a start past the end gives "".
  EXPECT_EQ(tools::_slice_content("héllo", 1, 3), "éll");
  EXPECT_EQ(tools::_slice_content("héllo", 9, 0), "");
  EXPECT_THROW(tools::_slice_content("x", Json::object({{"a", 1}}), 1), std::invalid_argument);
  // _to_int turns true into 1, trims strings, drops the fraction of a double toward zero, and
  // rejects decimal text.
  EXPECT_EQ(tools::_to_int(true), 1);
  EXPECT_EQ(tools::_to_int(" -12 "), -12);
  EXPECT_EQ(tools::_to_int(-2.7), -2);
  EXPECT_THROW(tools::_to_int("1.5"), std::invalid_argument);
}

}  // namespace
}  // namespace web_test
