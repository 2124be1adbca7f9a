// The stand-in's text documents, fetched through the HTTPS client over loopback: set through
// the library, through a script, and through the program's --script file.
#include "platform/http/http.hpp"
#include "platform/runtime/runtime.hpp"
#include "stand_in.hpp"
#include "support/async.hpp"
#include "support/files.hpp"
#include "support/stand_in_program.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace documents_test {
namespace {

namespace rt = platform::runtime;
namespace http = platform::http;
using stand_in::Json;
using stand_in::TextDocument;

// Loopback requests must not go through a proxy of the machine.
void unset_proxies() {
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) ::unsetenv(v);
}

// Sends one request and waits for its result on the runtime; redirects are followed only when
// asked, and the timeout is in seconds.
http::Response get(const std::string& url, bool follow = false, double timeout = 10) {
  http::Request r;
  r.url = url;
  r.follow_redirects = follow;
  r.timeout = timeout;
  return rt::run(http::send(std::move(r)));
}

class StandInDocuments : public ::testing::Test {
 protected:
  void SetUp() override {
    unset_proxies();
    stand.start();
  }
  std::string url(const std::string& path) const { return stand.base_url() + path; }

  stand_in::OperatorStandIn stand;
};

TEST_F(StandInDocuments, BodyTypeAndStatus) {
  // Members not named in the initializer keep the TextDocument defaults.
  stand.set_document("/docs/README.md", {.body = "# Zelpar\n\nText.\n", .content_type = "text/markdown"});
  stand.set_document("/lifecycle/version_lifecycle.json", {.body = "busy", .status = 503});

  // The query string is not part of the lookup, so the document set for the bare path answers.
  auto r = get(url("/docs/README.md?ref=main"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "# Zelpar\n\nText.\n");
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/markdown");

  r = get(url("/lifecycle/version_lifecycle.json"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "busy");

  // None set: 404, for the documents' own paths as for any other.
  EXPECT_EQ(get(url("/pypi/zelpar/json")).status, 404);
  // After removal the path answers 404 like one never set.
  stand.remove_document("/docs/README.md");
  EXPECT_EQ(get(url("/docs/README.md")).status, 404);

  // Every fetch is recorded, with the path it asked for.
  auto got = stand.requests();
  // Four fetches: the readme, the lifecycle file, the unset package index and the removed readme;
  // the endpoint is recorded without the query.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].service, "documents");
  EXPECT_EQ(got[0].endpoint, "/docs/README.md");
  EXPECT_EQ(got[0].status, 200);
  EXPECT_EQ(got[3].status, 404);
  // A document answers GET only; other methods stay unknown.
  stand_in::HttpRequest post{"POST", "/lifecycle/version_lifecycle.json", {}, "{}"};
  // A POST to a document path is not routed to documents at all, so it falls to the
  // unknown-service 404.
  EXPECT_EQ(stand.handle(post).status, 404);
}

TEST_F(StandInDocuments, DelayAndRedirect) {
  // A 1500 ms delay; the later 0.3 s client timeout gives up before the reply.
  stand.set_document("/slow", {.body = "late", .delay_ms = 1500});
  // A redirect without a status answers 302 with the relative Location as given.
  stand.set_document("/old/README.md", {.redirect = "/docs/README.md"});
  stand.set_document("/moved", {.status = 301, .redirect = url("/docs/README.md")});
  stand.set_document("/docs/README.md", {.body = "here"});

  auto t0 = std::chrono::steady_clock::now();
  auto r = get(url("/slow"));
  // The bound sits a little below 1.5 s to allow for timer granularity.
  EXPECT_GE(test_support::seconds_since(t0), 1.4);
  EXPECT_EQ(r.body, "late");
  EXPECT_THROW(get(url("/slow"), false, 0.3), http::TimeoutError);

  r = get(url("/old/README.md"));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location").value_or(""), "/docs/README.md");
  // Following resolves the relative Location against the request's address.
  r = get(url("/old/README.md"), true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "here");
  r = get(url("/moved"), true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "here");
}

TEST_F(StandInDocuments, ScriptForm) {
  test_support::TempDir dir("stand-in-documents");
  test_support::write_file(dir.path() / "readme.md", "## Commands\n");
  test_support::write_file(dir.path() / "script.json", R"({
    "documents": {
      "/docs/README.md": {"body_file": "readme.md", "type": "text/markdown"},
      "/pypi/zelpar/json": {"json": {"info": {"version": "2.0"}}},
      "/lifecycle/version_lifecycle.json": {"status": 500, "delay_ms": 10},
      "/docs/guide": {"redirect": "/docs/README.md"},
      "/docs/terms": {"body": "terms"}
    },
    "replies": [{"reply": {"payload": {}}}]
  })");
  // body_file names resolve against the script file's directory, where readme.md was written.
  stand.load_script_file(dir.path() / "script.json");
  // The single reply is counted; documents are not answers.
  EXPECT_EQ(stand.replies_left(), 1u);

  auto r = get(url("/docs/README.md"));
  EXPECT_EQ(r.body, "## Commands\n");
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/markdown");
  r = get(url("/pypi/zelpar/json"));
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(r.json(), Json::parse(R"({"info": {"version": "2.0"}})"));
  r = get(url("/lifecycle/version_lifecycle.json"));
  EXPECT_EQ(r.status, 500);
  // A document with only a status and delay has an empty body.
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(get(url("/docs/guide"), true).body, "## Commands\n");

  // A later script replaces one and removes another (null); the rest stay.
  stand.load_script(Json::parse(R"({"documents": {"/docs/README.md": {"body": "v2"}, "/docs/terms": null}})"));
  // The second script replaced the readme and removed the terms.
  EXPECT_EQ(get(url("/docs/README.md")).body, "v2");
  EXPECT_EQ(get(url("/docs/terms")).status, 404);
  EXPECT_EQ(get(url("/pypi/zelpar/json")).status, 200);

  // A faulty document is refused with the whole script, naming the path.
  for (const char* bad : {R"({"documents": {"docs/x": {"body": "a"}}})",
                          R"({"documents": {"/x": {"body": "a", "json": 1}}})",
                          R"({"documents": {"/x": {"bodyy": "a"}}})",
                          R"({"documents": {"/x": {"status": "200"}}})",
                          R"({"documents": {"/x": {"body_file": "no-such-file"}}})",
                          R"({"documents": ["/x"]})"}) {
    // Names the failing script in any failure message.
    SCOPED_TRACE(bad);
    // Refused for, in order: a path without "/", two body sources, an unknown member, status as
    // text, a missing body file, and "documents" as an array.
    EXPECT_ANY_THROW(stand.load_script(Json::parse(bad)));
  }
  // A valid reply next to a fractional delay_ms refuses the whole script.
  EXPECT_ANY_THROW(stand.load_script(Json::parse(
      R"({"replies": [{"reply": {}}], "documents": {"/docs/README.md": {"body": "v3", "delay_ms": 1.5}}})")));
  // Neither the reply nor the readme of the refused script was taken.
  EXPECT_EQ(stand.replies_left(), 1u);
  EXPECT_EQ(get(url("/docs/README.md")).body, "v2");
  EXPECT_EQ(get(url("/x")).status, 404);

  // The same form through PUT /_stand_in/script.
  stand_in::HttpRequest put{"PUT", "/_stand_in/script", {}, R"({"documents": {"/x": {"body": "put"}}})"};
  // The admin endpoint takes the same script form, resolving relative files against the current
  // directory.
  EXPECT_EQ(stand.handle(put).status, 200);
  EXPECT_EQ(get(url("/x")).body, "put");
}

TEST(StandInProgramDocuments, ScriptFileOfTheProgram) {
  unset_proxies();
  test_support::TempDir dir("stand-in-program");
  test_support::write_file(dir.path() / "readme.md", "# Readme\n");
  test_support::write_file(dir.path() / "script.json", R"({
    "documents": {
      "/docs/README.md": {"body_file": "readme.md", "type": "text/markdown"},
      "/slow": {"body": "late", "delay_ms": 800},
      "/old": {"redirect": "/docs/README.md"},
      "/gone": {"status": 410, "body": "gone"}
    }})");
  test_support::StandInProgram program(
      ZELPAR_STAND_IN_EXE,
      {"--deployment", (dir.path() / "deployment.json").string(), "--script", (dir.path() / "script.json").string()},
      dir.path() / "stand-in.log");

  auto r = get(program.base_url() + "/docs/README.md");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "# Readme\n");
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/markdown");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(get(program.base_url() + "/slow").body, "late");
  // The bound sits below the 800 ms delay to allow for timer granularity.
  EXPECT_GE(test_support::seconds_since(t0), 0.7);
  EXPECT_EQ(get(program.base_url() + "/old", true).body, "# Readme\n");
  EXPECT_EQ(get(program.base_url() + "/gone").status, 410);
  EXPECT_EQ(get(program.base_url() + "/none").status, 404);

  // The deployment it writes names the readme there.
  auto deployment = Json::parse(test_support::read_file(dir.path() / "deployment.json"));
  // The deployment file the program wrote sends readme_url to the same served document.
  EXPECT_EQ(get(deployment["readme_url"].get<std::string>()).body, "# Readme\n");
}

}  // namespace
}  // namespace documents_test
