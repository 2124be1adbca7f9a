// The resource helpers, the resource read and the resource search against the scriptable
// stdio server (scripted listings and reads) and the reference "everything" server, with the
// servers put straight into the session record.
#include "zelpar/mcp_search/support.hpp"

#include "zelpar/ai/tools/goravine.hpp"
#include "zelpar/ai/tools/tools.hpp"
#include "zelpar/ai/tools/xandrel.hpp"
#include "zelpar/ai/tools/yorbick.hpp"

#include <gmock/gmock.h>

namespace mcp_search_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace tools = zelpar::ai::tools;
namespace gm = tools::goravine_module;

// Each helper below writes into the global state or runs a tool on the loop. A test sets the
// server map with `servers`, scripts the model with `answer`, and then reads the reply and the
// cache. The cache lives in the same state, so a test sees what earlier searches in that test
// stored.
class Resources : public SearchTest {
 protected:
  // A scriptable server whose listing is `pages` (cursor -> result) and whose reads are
  // `reads` (URI -> result), plus `more` flags.
  Json scripted(const std::string& name, Json pages, Json reads = nullptr,
                std::vector<std::string> more = {}) {
    // The flags collected for the scriptable server. Each JSON script goes to a file under
    // project_ named after the server, so two scripted servers in one test keep separate files.
    std::vector<std::string> args;
    // A null `pages` adds no --resources flag; ReadAnswers does this for its server that is only
    // scripted for reads.
    if (!pages.is_null()) {
      const fs::path file = project_ / (name + "-pages.json");
      test_support::write_file(file, pages.dump());
      args.insert(args.end(), {"--resources", file.string()});
    }
    if (!reads.is_null()) {
      const fs::path file = project_ / (name + "-reads.json");
      test_support::write_file(file, reads.dump());
      args.insert(args.end(), {"--reads", file.string()});
    }
    // Extra flags come after the script files, e.g. {"--resource-delay", "2"} for the slow server.
    args.insert(args.end(), more.begin(), more.end());
    return fake_server(args);
  }
  // Replaces the whole map instead of merging, so a second call drops every server named only in
  // the first.
  void servers(Json map) { zelpar::get_state().mcp_servers = std::move(map); }

  // The listing of a configured server, or the error's text.
  std::string listing(const std::string& server) {
    // The name is taken by value, so the coroutine frame owns its copy across the co_awaits.
    // Failures become strings, so one EXPECT_EQ covers listings and errors alike. The unconfigured
    // error is caught first and gets a fixed marker instead of its message.
    return run([](std::string name) -> Async<std::string> {
      try {
        auto session = co_await tools::configured_mcp_session(Json(name));
        auto all = co_await tools::all_server_resources(session);
        // A success is the dump of the resources gathered over every page, compared verbatim in
        // the case table.
        co_return Json(all).dump();
      } catch (const tools::UnconfiguredMCPServerError&) {
        co_return std::string("(unconfigured)");
      } catch (const std::exception& e) {
        co_return std::string(e.what());
      }
    }(server));
  }
  // Server and URI stay raw Json, so cases can pass numbers and padded strings.
  std::string read(Json server, Json uri) { return run(tools::xandrel(std::move(server), std::move(uri))); }
  std::string search(const std::string& query) { return run(tools::goravine(Json(query))); }
  // A reference into the global state, so a test can both inspect the cache and plant records in
  // it.
  Json& cache() { return zelpar::get_state().mcp_resource_cache; }
};

// Each server exercises one listing rule. "empty_page" shows that an empty page with a cursor is
// still followed. "empty_cursor" shows that a "" cursor ends the listing. On "snake", a null
// nextCursor falls back to next_cursor, and the "n" page's cursor 0 ends the listing while
// "numeric"'s 5 is rejected. "text" and "missing" lack a resources array.
TEST_F(Resources, ListingAcrossPagesAndItsErrors) {
  const Json a = {{"uri", "x:a"}}, b = {{"uri", "x:b"}};
  servers({{"pages", fake_server({"--tool-pages", "3"})},
           {"empty_page", scripted("empty_page", {{"", {{"resources", Json::array()}, {"nextCursor", "c1"}}},
                                                  {"c1", {{"resources", {a}}}}})},
           {"empty_cursor", scripted("empty_cursor", {{"", {{"resources", {a}}, {"nextCursor", ""}}}})},
           {"snake", scripted("snake", {{"", {{"resources", {a}}, {"nextCursor", nullptr}, {"next_cursor", "n"}}},
                                        {"n", {{"resources", {b}}, {"nextCursor", 0}}}})},
           {"repeat", fake_server({"--repeat-cursor"})},
           {"numeric", scripted("numeric", {{"", {{"resources", {a}}, {"nextCursor", 5}}}})},
           {"text", scripted("text", {{"", {{"resources", "x:a"}}}})},
           {"missing", scripted("missing", {{"", Json::object()}})},
           {"not_map", "stdio"}});
  struct Case {
    const char* server;
    std::string expected;
  };
  // "pages " and "" show that names are not trimmed. "not_map" is configured as a plain string and
  // still counts as unconfigured.
  const std::vector<Case> cases = {
      {"pages", R"([{"uri":"fake://r1","name":"r1"},{"uri":"fake://r2","name":"r2"},{"uri":"fake://r3","name":"r3"}])"},
      {"empty_page", R"([{"uri":"x:a"}])"},
      {"empty_cursor", R"([{"uri":"x:a"}])"},
      {"snake", R"([{"uri":"x:a"},{"uri":"x:b"}])"},
      {"repeat", "MCP resource pagination is invalid."},
      {"numeric", "MCP resource pagination is invalid."},
      {"text", "MCP resource response is malformed."},
      {"missing", "MCP resource response is malformed."},
      {"not_map", "(unconfigured)"},
      {"absent", "(unconfigured)"},
      {"pages ", "(unconfigured)"},
      {"", "(unconfigured)"},
  };
  for (const auto& c : cases) {
    // Several cases share one expected text, so the trace names the server that failed.
    SCOPED_TRACE(c.server);
    EXPECT_EQ(listing(c.server), c.expected);
  }
  // Asking for "absent" opens no connection, so the manager still reports it as not connected.
  EXPECT_EQ(zelpar::get_state().dovrelin_manager->get_server_status("absent"), "not connected");
  // A non-string name throws straight from configured_mcp_session; `listing` would otherwise turn
  // that into "(unconfigured)".
  EXPECT_THROW(run(tools::configured_mcp_session(Json(7))), tools::UnconfiguredMCPServerError);
}

// response_field returns the value of the first listed key that is present and not null. Falsy
// values still count: {"title","size"} yields "" from title rather than moving on to size.
TEST_F(Resources, FieldsAndMetadata) {
  const Json page = {{"nextCursor", nullptr}, {"next_cursor", "c2"}, {"size", 0}, {"title", ""}};
  // nextCursor is null, so the next key, next_cursor, supplies "c2".
  EXPECT_EQ(tools::response_field(page, {"nextCursor", "next_cursor"}), "c2");
  EXPECT_EQ(tools::response_field(page, {"size"}), 0);
  EXPECT_EQ(tools::response_field(page, {"title", "size"}), "");
  EXPECT_TRUE(tools::response_field(page, {"absent"}).is_null());
  // A null or array response yields null instead of throwing.
  EXPECT_TRUE(tools::response_field(Json(nullptr), {"resources"}).is_null());
  EXPECT_TRUE(tools::response_field(Json::array({1}), {"resources"}).is_null());

  // mime_type is renamed to mimeType, and keys outside the known set are dropped.
  EXPECT_EQ(tools::resource_metadata({{"mime_type", "text/x"}}), (Json{{"mimeType", "text/x"}}));
  EXPECT_EQ(tools::resource_metadata({{"other", 1}}), Json::object());
  // Null values are skipped, so mime_type fills mimeType and title disappears. A non-string
  // description (3) is kept, and the dump orders the keys name, uri, description, mimeType, size
  // whatever the input order.
  const Json full = tools::resource_metadata({{"size", 5}, {"mimeType", nullptr}, {"mime_type", "a/b"},
                                              {"description", 3}, {"uri", "x:y"}, {"name", "n"},
                                              {"title", nullptr}});
  EXPECT_EQ(full.dump(), R"({"name":"n","uri":"x:y","description":3,"mimeType":"a/b","size":5})");
}

TEST_F(Resources, ReadAnswers) {
  const Json reads = {
      {"file:///a", {{"contents", {{{"uri", "file:///a"}, {"mimeType", "text/plain"}, {"text", "héllo"}}}}}},
      {"x:none", {{"other", 1}}},
      {"x:text", {{"contents", "abc"}}},
      {"x:empty", {{"contents", Json::array()}}},
      {"x:empty-text", {{"contents", {{{"uri", "x:empty-text"}, {"text", ""}}}}}},
      {"x:mime", {{"contents", {{{"mime_type", "text/x"}}}}}},
      {"x:blob", {{"contents", {{{"uri", "x:blob"}, {"mimeType", "image/png"}, {"blob", "iVBORw0KGgo="}}}}}},
      {"x:neither", {{"contents", {{{"uri", "x:neither"}, {"blob", 12}}}}}},
      {"x:both", {{"contents", {{{"uri", "x:both"}, {"text", "t"}, {"blob", "YQ=="}}}}}},
  };
  // "slow" delays its reads by 3, which the timeout check below must cut short; "dead" exits with
  // status 1.
  servers({{"fk", scripted("fk", nullptr, reads)},
           {"slow", fake_server({"--read-delay", "3"})},
           {"dead", fake_server({"--exit", "1"})}});
  // The text that fills a "content" field when an item has neither a usable text nor a usable
  // blob.
  const std::string none = tools::XANDREL_NO_PAYLOAD;
  struct Case {
    Json server, uri;
    std::string expected;
  };
  // A blank or non-string URI is refused before any server is looked up, so even the unknown
  // "ghost" gets the URI error. Contents that are missing or not an array are invalid, but an
  // empty array passes through. A blob becomes blob_base64, text wins over blob, a numeric blob
  // counts as no payload, and mime_type is renamed.
  const std::vector<Case> cases = {
      {"ghost", "   ", "A non-empty resource URI is required."},  // no session is tried
      {"fk", 5, "A non-empty resource URI is required."},
      {"nope", "file:///a", "MCP server is not configured."},
      {"fk ", "file:///a", "MCP server is not configured."},
      {7, "file:///a", "MCP server is not configured."},
      {"dead", "file:///a", "Unable to read the requested MCP resource."},
      {"fk", "x:none", "MCP server returned an invalid resource response."},
      {"fk", "x:text", "MCP server returned an invalid resource response."},
      {"fk", "x:empty", R"({"contents": []})"},
      {"fk", "file:///a", R"({"contents": [{"uri": "file:///a", "mimeType": "text/plain", "text": "héllo"}]})"},
      {"fk", "x:empty-text", R"({"contents": [{"uri": "x:empty-text", "text": ""}]})"},
      {"fk", "x:mime", R"({"contents": [{"mimeType": "text/x", "content": ")" + none + "\"}]}"},
      {"fk", "x:blob", R"({"contents": [{"uri": "x:blob", "mimeType": "image/png", "blob_base64": "iVBORw0KGgo="}]})"},
      {"fk", "x:neither", R"({"contents": [{"uri": "x:neither", "content": ")" + none + "\"}]}"},
      {"fk", "x:both", R"({"contents": [{"uri": "x:both", "text": "t"}]})"},
      // Not trimmed for the read: the default item names the URI as it came.
      {"fk", " x:spaced ", R"({"contents": [{"uri": " x:spaced ", "text": "body of  x:spaced "}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server.dump() + " " + c.uri.dump());
    EXPECT_EQ(read(c.server, c.uri), c.expected);
  }
  // A 0.5 s timeout makes the read of "slow" fail on the timeout; an elapsed time under 2.9 s
  // shows it did not wait out the delay. TearDown restores MCP_TIMEOUT_SECONDS.
  zelpar::ai::_mcp_call_timeout_seconds() = 0.5;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read("slow", "x:late"), "Unable to read the requested MCP resource.");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 2.9);
  // Through the tool table.
  EXPECT_EQ(run(tools::TOOL_MAPPING.at("xandrel").async(Json{{"server", "fk"}, {"uri", "x:empty"}})),
            R"({"contents": []})");
}

// Records are filtered from the listing. A 2000-character URI is kept and a 2001-character one
// dropped, as are empty and numeric URIs, leaving 21 - 3 = 18. Size is kept only as a non-boolean
// number. A non-string name is dropped, "" descriptions stay, and descriptions are cut to 500
// characters, not bytes: 499 'd' plus "é".
TEST_F(Resources, SearchRecordsAndMatches) {
  Json listed = Json::array({
      {{"uri", std::string(2000, 'u')}, {"name", "longest"}},
      {{"uri", std::string(2001, 'v')}, {"name", "too long"}},
      {{"uri", ""}, {"name", "empty"}},
      {{"uri", 5}, {"name", "number"}},
      {{"uri", "x:bool"}, {"size", true}},
      {{"uri", "x:float"}, {"size", 12.5}},
      {{"uri", "x:int"}, {"size", 2048}, {"name", 3}},
      {{"uri", "x:text"}, {"size", "12"}, {"description", ""}},
      {{"uri", "x:long"}, {"description", std::string(499, 'd') + "é" + std::string(100, 'z')},
       {"title", "Größe ☕"}, {"mime_type", "text/plain"}},
  });
  // Twelve extra resources, so a model answer can pass the limit of 10.
  for (int i = 1; i <= 12; ++i) listed.push_back({{"uri", "x:n" + std::to_string(i)}});
  servers({{"fk", scripted("fk", {{"", {{"resources", listed}}}})}});
  // An empty candidate list from the model yields NO_MATCHES, but the listing is still cached.
  answer("case-records", Json::array());
  EXPECT_EQ(search("case-records"), gm::NO_MATCHES);
  const Json records = cache()["fk"];
  ASSERT_EQ(records.size(), 18u);
  EXPECT_EQ(records[0], (Json{{"server_name", "fk"}, {"uri", std::string(2000, 'u')}, {"name", "longest"}}));
  EXPECT_EQ(records[1], (Json{{"server_name", "fk"}, {"uri", "x:bool"}}));
  EXPECT_EQ(records[2], (Json{{"server_name", "fk"}, {"uri", "x:float"}, {"size", 12.5}}));
  EXPECT_EQ(records[3], (Json{{"server_name", "fk"}, {"uri", "x:int"}, {"size", 2048}}));
  EXPECT_EQ(records[4], (Json{{"server_name", "fk"}, {"uri", "x:text"}, {"description", ""}}));
  EXPECT_EQ(records[5], (Json{{"server_name", "fk"}, {"uri", "x:long"}, {"title", "Größe ☕"},
                              {"description", std::string(499, 'd') + "é"}, {"mimeType", "text/plain"}}));
  const auto prompts = prompts_holding("case-records");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_THAT(prompts[0], HasSubstr("Select up to 10 MCP resources relevant to the request."));
  // The prompt embeds the records as JSON with ", " and ": " separators, starting with the first
  // record's server_name.
  EXPECT_THAT(prompts[0], HasSubstr("\nResource request: case-records\nRegistered resource metadata: [{\"server_name\": \"fk\""));
  EXPECT_THAT(prompts[0], HasSubstr(R"("title": "Größe ☕")"));

  struct Case {
    const char* marker;
    Json candidates;
    std::vector<std::string> uris;
  };
  Json twelve = Json::array();
  for (int i = 1; i <= 12; ++i) twelve.push_back(resource_candidate("fk", "x:n" + std::to_string(i)));
  // case-exact keeps only candidates that match a cached record by exact server and URI. So the
  // 2001-character URI, "FK" and "x:unlisted" are dropped, and the duplicate x:long appears once,
  // in answer order. case-twelve keeps the first ten.
  const std::vector<Case> cases = {
      {"case-exact", Json::array({resource_candidate("fk", std::string(2000, 'u')),
                                  resource_candidate("fk", std::string(2001, 'v')),
                                  resource_candidate("FK", "x:int"), resource_candidate("fk", "x:unlisted"),
                                  resource_candidate("fk", "x:long"), resource_candidate("fk", "x:long")}),
       {std::string(2000, 'u'), "x:long"}},
      {"case-twelve", twelve, {"x:n1", "x:n2", "x:n3", "x:n4", "x:n5", "x:n6", "x:n7", "x:n8", "x:n9", "x:n10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    answer(c.marker, c.candidates);
    const std::string reply = search(c.marker);
    // Checked first, so an error text is shown instead of failing inside Json::parse.
    ASSERT_EQ(reply.substr(0, 1), "[") << reply;
    std::vector<std::string> uris;
    for (const auto& m : Json::parse(reply)) uris.push_back(m["uri"].get<std::string>());
    EXPECT_EQ(uris, c.uris);
  }
  // The reply is the cached record itself, with UTF-8 kept raw and the truncated description.
  answer("case-ascii", Json::array({resource_candidate("fk", "x:long")}));
  EXPECT_EQ(search("case-ascii"), R"([{"server_name": "fk", "uri": "x:long", "title": "Größe ☕", "description": ")" +
                                      std::string(499, 'd') + R"(é", "mimeType": "text/plain"}])");
}

TEST_F(Resources, SearchCachesListingsAndRetriesFailedServers) {
  const Json fast_pages = {{"", {{"resources", {{{"uri", "x:fast"}}}}}}};
  const Json slow_pages = {{"", {{"resources", {{{"uri", "x:slow"}}}}}}};
  servers({{"slow", scripted("slow", slow_pages, nullptr, {"--resource-delay", "2"})},
           {"fast", scripted("fast", fast_pages)},
           {"ghost", "not a map"}});
  // A blank query is refused before any server is listed, leaving the cache empty.
  EXPECT_EQ(search("   "), "Describe the resource you want to find.");
  EXPECT_EQ(cache(), Json::object());

  // With a 0.7 s timeout, "slow" (delay 2) fails to list and is not cached. Its candidate is
  // dropped, and "ghost", configured as a string, is skipped.
  zelpar::ai::_mcp_call_timeout_seconds() = 0.7;
  answer("case-first", Json::array({resource_candidate("slow", "x:slow"), resource_candidate("fast", "x:fast")}));
  EXPECT_EQ(search("case-first"), R"([{"server_name": "fast", "uri": "x:fast"}])");
  EXPECT_EQ(cache(), (Json{{"fast", {{{"server_name", "fast"}, {"uri", "x:fast"}}}}}));

  // The cached list stands for the server: a record only the cache holds is offered, and the
  // server that timed out is listed again.
  cache()["fast"].push_back({{"server_name", "fast"}, {"uri", "x:cached-only"}});
  // The longer timeout lets "slow" list now. "fast" is not listed again, which the planted
  // x:cached-only record proves by surviving into the answer.
  zelpar::ai::_mcp_call_timeout_seconds() = 20;
  answer("case-second", Json::array({resource_candidate("fast", "x:cached-only"), resource_candidate("slow", "x:slow")}));
  EXPECT_EQ(search("case-second"),
            R"([{"server_name": "fast", "uri": "x:cached-only"}, {"server_name": "slow", "uri": "x:slow"}])");
  std::vector<std::string> cached;
  // Afterwards the cache holds exactly the two servers that listed successfully.
  for (const auto& [k, v] : cache().items()) cached.push_back(k);
  EXPECT_EQ(cached, (std::vector<std::string>{"fast", "slow"}));

  // Every model failing: the failure text, and what the search cached stays.
  servers({{"fast", scripted("fast", fast_pages)}, {"other", scripted("other", fast_pages)}});
  // Every request holding the marker gets a 500. The search returns SEARCH_FAILURE, yet "other",
  // listed before the model call, stays cached.
  fail_models("case-down");
  EXPECT_EQ(search("case-down"), gm::SEARCH_FAILURE);
  EXPECT_TRUE(cache().contains("other"));
  // A candidate without a uri makes the answer invalid, which gives the same failure text.
  answer_raw("case-invalid", {{"candidates", Json::array({{{"server_name", "fast"}}})}});
  EXPECT_EQ(search("case-invalid"), gm::SEARCH_FAILURE);
}

// An empty listing is cached as []. Later searches trust it even after the server gains a
// resource, and model_requests stays 0 because no model is asked while there is nothing to offer.
TEST_F(Resources, ServerWithoutResourcesIsCachedEmpty) {
  servers({{"bare", scripted("bare", {{"", {{"resources", Json::array()}}}})}});
  EXPECT_EQ(search("case-bare"), "No MCP resources are currently available.");
  EXPECT_EQ(cache(), (Json{{"bare", Json::array()}}));
  servers({{"bare", scripted("bare", {{"", {{"resources", {{{"uri", "x:new"}}}}}}})}});
  EXPECT_EQ(search("case-bare again"), "No MCP resources are currently available.");  // not asked again
  EXPECT_EQ(model_requests(), 0);
}

TEST_F(Resources, EverythingServerSearchAndReads) {
  const std::string node = test_support::find_node();
  // The test needs node and the installed reference server; without them it is skipped rather than
  // failed.
  if (node.empty() || !fs::exists(kModules + "server-everything/dist/index.js")) {
    GTEST_SKIP() << "node or the reference servers are missing (npm ci in tests/mcp_servers)";
  }
  servers({{"everything", {{"type", "stdio"}, {"command", node},
                           {"args", {kModules + "server-everything/dist/index.js", "stdio"}},
                           {"env", Json::object()}}}});
  answer("case-everything", Json::array({resource_candidate("everything", "test://static/resource/57")}));
  // Runs the search through the tool table; the reply is the matched record with its name and
  // mimeType.
  EXPECT_EQ(run(tools::TOOL_MAPPING.at("goravine").async(Json{{"query", "case-everything"}})),
            R"([{"server_name": "everything", "uri": "test://static/resource/57", "name": "Resource 57", "mimeType": "text/plain"}])");
  EXPECT_EQ(cache()["everything"].size(), 100u);  // ten pages
  // A text item comes back under "text", while the next resource's blob comes back as blob_base64.
  // An unknown URI yields the generic read failure.
  EXPECT_EQ(read("everything", "test://static/resource/57"),
            R"({"contents": [{"uri": "test://static/resource/57", "mimeType": "text/plain", "text": "Resource 57: This is a plaintext resource"}]})");
  EXPECT_EQ(read("everything", "test://static/resource/58"),
            R"({"contents": [{"uri": "test://static/resource/58", "mimeType": "application/octet-stream", "blob_base64": "UmVzb3VyY2UgNTg6IFRoaXMgaXMgYSBiYXNlNjQgYmxvYg=="}]})");
  EXPECT_EQ(read("everything", "test://unknown"), "Unable to read the requested MCP resource.");
}

}  // namespace
}  // namespace mcp_search_test
