// MCP tool discovery against scripted tool listings: paging, entries, full and one-server
// refreshes, and the bridge's readiness without an application.
#include "zelpar/ai/dravitch.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace zelpar;
using namespace zelpar::ai;
namespace rt = platform::runtime;

namespace {

// A server's tool listing: the page for each cursor ("" for the first request), or the error
// a request raises; records every cursor asked for.
struct Listing {
  // Keyed by cursor, with "" standing for the first request's absent cursor; a cursor with no
  // scripted page makes at() throw std::out_of_range, which failure_of does not catch.
  std::map<std::string, Json> pages;
  std::optional<std::string> error;  // every request fails with this
  // Each cursor asked for, in call order, with nullopt for the first request; tests compare it to
  // check how many pages were fetched and with which cursors.
  std::vector<std::optional<std::string>> requests;
};

// The cursor is recorded before suspending, so a request still counts when the scripted error is
// then thrown; a nullopt cursor reads the "" page through value_or.
Async<Json> scripted_page(std::shared_ptr<Listing> listing, std::optional<std::string> cursor) {
  listing->requests.push_back(cursor);
  co_await rt::yield();  // a real request suspends
  if (listing->error) throw std::runtime_error(*listing->error);
  co_return listing->pages.at(cursor.value_or(""));
}

// The returned callable captures the shared_ptr, so the listing stays alive while discovery runs
// and the test can inspect requests afterwards.
ToolPages pages_of(std::shared_ptr<Listing> listing) {
  return [listing](std::optional<std::string> cursor) {
    return scripted_page(listing, std::move(cursor));
  };
}

// The single page carries no cursor field, so a listing built on it ends after one request.
std::shared_ptr<Listing> one_page(Json tools) {
  auto l = std::make_shared<Listing>();
  l->pages[""] = {{"tools", std::move(tools)}};
  return l;
}

// Each key of extra is copied over the base record, so an extra "name" would replace the given
// one.
Json tool(const std::string& name, Json extra = Json::object()) {
  Json t = {{"name", name}};
  for (auto& [k, v] : extra.items()) t[k] = v;
  return t;
}

// The message of a std::runtime_error is returned, and "(no failure)" when the listing completes,
// so a mismatch shows in EXPECT_EQ either way; other exception types propagate out.
std::string failure_of(Async<std::vector<Json>> listing) {
  try {
    rt::run(std::move(listing));
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no failure)";
}

// Loaders over a table of listings; a name without a listing cannot be opened.
struct Servers {
  // Server name to its listing; a name missing here makes open_scripted throw "cannot start
  // <name>".
  std::map<std::string, std::shared_ptr<Listing>> listings;
  // Names in the order the loader was asked to open them, recorded before any failure.
  std::vector<std::string> opened;
  // When set, every open yields and then throws Cancelled before the name is looked up.
  bool cancel_on_open = false;
};

// Steps run in this order: record the name, suspend, check cancel_on_open, then look up the
// listing.
Async<ToolPages> open_scripted(std::shared_ptr<Servers> servers, std::string name) {
  servers->opened.push_back(name);
  co_await rt::yield();
  if (servers->cancel_on_open) throw Cancelled{"reset"};
  auto it = servers->listings.find(name);
  if (it == servers->listings.end()) throw std::runtime_error("cannot start " + name);
  co_return pages_of(it->second);
}

ToolPagesLoader loader_of(std::shared_ptr<Servers> servers) {
  return [servers](std::string name) { return open_scripted(servers, std::move(name)); };
}

// Keys come out in the Json's own iteration order, which tests compare against an expected order.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : map.items()) keys.push_back(k);
  return keys;
}

class Discovery : public ::testing::Test {
 protected:
  // Resetting on both sides keeps global state, such as the load task set by the readiness tests,
  // from leaking between tests.
  void SetUp() override { reset_state(); }
  void TearDown() override { reset_state(); }
};

// The first page names "c1" as next cursor, so a second request is made with "c1"; that page has
// no cursor, ending the listing with three tools.
TEST_F(Discovery, ListingFollowsCursorsAcrossPages) {
  auto l = std::make_shared<Listing>();
  l->pages[""] = {{"tools", {tool("one"), tool("two")}}, {"nextCursor", "c1"}};
  l->pages["c1"] = {{"tools", {tool("three")}}};
  auto tools = rt::run(_all_server_tools(pages_of(l), "srv"));
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]["name"], "one");
  EXPECT_EQ(tools[2]["name"], "three");
  EXPECT_EQ(l->requests, (std::vector<std::optional<std::string>>{std::nullopt, "c1"}));
}

// Each case patches cursor fields onto the first page; 1 request means the fields ended the
// listing, 2 means it went on to the "c2" page, and since each page holds one tool, the tool count
// equals the request count.
TEST_F(Discovery, CursorFieldsAndTheirEnds) {
  struct Case {
    const char* what;
    Json first_page_cursors;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"empty nextCursor, no next_cursor", {{"nextCursor", ""}}, 1},
      {"null nextCursor, no next_cursor", {{"nextCursor", nullptr}}, 1},
      {"zero cursor is not set", {{"nextCursor", 0}}, 1},
      {"next_cursor alone continues", {{"next_cursor", "c2"}}, 2},
      {"empty nextCursor falls back to next_cursor", {{"nextCursor", ""}, {"next_cursor", "c2"}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto l = std::make_shared<Listing>();
    l->pages[""] = {{"tools", {tool("a")}}};
    for (auto& [k, v] : c.first_page_cursors.items()) l->pages[""][k] = v;
    l->pages["c2"] = {{"tools", {tool("b")}}};
    auto tools = rt::run(_all_server_tools(pages_of(l), "srv"));
    EXPECT_EQ(l->requests.size(), c.requests);
    EXPECT_EQ(tools.size(), c.requests);
  }
}

TEST_F(Discovery, BadCursorsAndToolListsFailTheListing) {
  const std::string cursor_error = "MCP tool pagination cursor is invalid or repeated.";
  const std::string list_error = "MCP tool response has no tool list.";

  // Page "c1" names "c1" again, so after requests for "" and "c1" the repeated cursor fails the
  // listing instead of fetching again.
  auto repeated = std::make_shared<Listing>();
  repeated->pages[""] = {{"tools", Json::array()}, {"nextCursor", "c1"}};
  repeated->pages["c1"] = {{"tools", Json::array()}, {"nextCursor", "c1"}};
  EXPECT_EQ(failure_of(_all_server_tools(pages_of(repeated), "srv")), cursor_error);
  EXPECT_EQ(repeated->requests.size(), 2u);  // stopped when "c1" came the second time

  // A numeric cursor 7 fails, while the earlier case expects 0 to count as no cursor.
  auto numeric = std::make_shared<Listing>();
  numeric->pages[""] = {{"tools", Json::array()}, {"nextCursor", 7}};
  EXPECT_EQ(failure_of(_all_server_tools(pages_of(numeric), "srv")), cursor_error);

  // Missing, null, object and string tool fields, and pages that are null or an array, all fail
  // with the same message.
  for (const Json& page : {Json::object(), Json({{"tools", nullptr}}),
                           Json({{"tools", Json::object()}}), Json({{"tools", "a,b"}}),
                           Json(nullptr), Json::array()}) {
    SCOPED_TRACE(page.dump());
    auto l = std::make_shared<Listing>();
    l->pages[""] = page;
    EXPECT_EQ(failure_of(_all_server_tools(pages_of(l), "srv")), list_error);
  }
  // An empty tools array is valid and yields no tools.
  EXPECT_TRUE(rt::run(_all_server_tools(pages_of(one_page(Json::array())), "srv")).empty());
}

TEST_F(Discovery, EntriesFromToolRecords) {
  auto l = one_page({
      tool("plain"),
      tool("described", {{"description", "Reads a file."}}),
      tool("null description", {{"description", nullptr}}),
      tool("empty description", {{"description", ""}}),
      tool("hint false", {{"annotations", {{"readOnlyHint", false}}}}),
      tool("hint true", {{"annotations", {{"readOnlyHint", true}, {"title", "x"}}}}),
      tool("null hint", {{"annotations", {{"readOnlyHint", nullptr}}}}),
      tool("null annotations", {{"annotations", nullptr}}),
      tool("plain", {{"description", "listed again"}}),
  });
  Json found = rt::run(_discover_server_tools("srv", pages_of(l)));

  // The second "plain" record adds no key, so keys stay in first-seen order.
  EXPECT_EQ(keys_of(found),
            (std::vector<std::string>{
                mcp_tool_alias("srv", "plain"), mcp_tool_alias("srv", "described"),
                mcp_tool_alias("srv", "null description"),
                mcp_tool_alias("srv", "empty description"), mcp_tool_alias("srv", "hint false"),
                mcp_tool_alias("srv", "hint true"), mcp_tool_alias("srv", "null hint"),
                mcp_tool_alias("srv", "null annotations")}));
  auto entry = [&](const std::string& name) { return found.at(mcp_tool_alias("srv", name)); };
  // The later listing wins, at the first one's place.
  EXPECT_EQ(entry("plain"), Json({{"server_name", "srv"},
                                  {"tool_name", "plain"},
                                  {"description", "listed again"}}));
  EXPECT_EQ(entry("described")["description"], "Reads a file.");
  // A null description becomes "", as does an empty one.
  EXPECT_EQ(entry("null description")["description"], "");
  EXPECT_EQ(entry("empty description")["description"], "");
  EXPECT_EQ(entry("hint false")["read_only_hint"], false);
  EXPECT_EQ(entry("hint true")["read_only_hint"], true);
  // A null hint or null annotations leave read_only_hint out; no fresh entry carries read_only at
  // all.
  EXPECT_FALSE(entry("null hint").contains("read_only_hint"));
  EXPECT_FALSE(entry("null annotations").contains("read_only_hint"));
  for (const auto& [alias, e] : found.items()) EXPECT_FALSE(e.contains("read_only")) << alias;
}

// One bad record next to a good one fails the whole server with a runtime_error.
TEST_F(Discovery, ToolWithoutUsableNameFailsItsServer) {
  for (const Json& bad : {Json({{"description", "no name"}}), Json({{"name", ""}}),
                          Json({{"name", 5}}), Json({{"name", nullptr}})}) {
    SCOPED_TRACE(bad.dump());
    auto l = one_page({tool("good"), bad});
    try {
      rt::run(_discover_server_tools("srv", pages_of(l)));
      // Reached only when discovery returns without throwing.
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "MCP tool response contains an invalid name.");
    }
  }
}

// A opens and lists, B has no listing so it cannot open, and C opens but every page request
// throws.
TEST_F(Discovery, FullRefreshReplacesTheRegistryWithWhatSucceeded) {
  auto servers = std::make_shared<Servers>();
  servers->listings["A"] = one_page({tool("a1"), tool("a2")});
  servers->listings["C"] = std::make_shared<Listing>();
  servers->listings["C"]->error = "listing broke";
  // B cannot be opened at all; C opens but cannot list.
  Json registry = {
      {mcp_tool_alias("B", "old"), {{"server_name", "B"}, {"tool_name", "old"}}},
      {mcp_tool_alias("A", "a1"),
       {{"server_name", "A"}, {"tool_name", "a1"}, {"description", ""}, {"read_only", true}}},
  };
  Json config = {{"A", {{"type", "stdio"}}}, {"B", {{"type", "stdio"}}}, {"C", {{"type", "stdio"}}}};
  // The registry is passed by reference and rewritten in place; the server names whose refresh
  // failed are returned.
  auto failures = rt::run(_refresh_mcp_tool_registry(registry, config, loader_of(servers)));

  // Failures come back in config order, and every configured server is still tried after B fails.
  EXPECT_EQ(failures, (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(servers->opened, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(keys_of(registry),
            (std::vector<std::string>{mcp_tool_alias("A", "a1"), mcp_tool_alias("A", "a2")}));
  // Rebuilt entries lose the search's classification.
  EXPECT_FALSE(registry[mcp_tool_alias("A", "a1")].contains("read_only"));
}

// An array config supplies server names in its order; the same tool name under two servers yields
// two separate aliases.
TEST_F(Discovery, FullRefreshTakesNamesInListOrderAndMergesAliases) {
  auto servers = std::make_shared<Servers>();
  servers->listings["b"] = one_page({tool("t")});
  servers->listings["a"] = one_page({tool("t")});
  Json registry = Json::object();
  auto failures =
      rt::run(_refresh_mcp_tool_registry(registry, Json::array({"b", "a"}), loader_of(servers)));
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(servers->opened, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(keys_of(registry),
            (std::vector<std::string>{mcp_tool_alias("b", "t"), mcp_tool_alias("a", "t")}));
}

// Cancelled propagates out of the refresh instead of being counted as a failed server, and the
// registry stays as it was.
TEST_F(Discovery, CancelledFullRefreshKeepsThePreviousRegistry) {
  auto servers = std::make_shared<Servers>();
  servers->cancel_on_open = true;
  Json before = {{"mcp__x", {{"server_name", "A"}, {"tool_name", "x"}}}};
  Json registry = before;
  EXPECT_THROW(rt::run(_refresh_mcp_tool_registry(registry, Json({{"A", Json::object()}}),
                                                  loader_of(servers))),
               Cancelled);
  EXPECT_EQ(registry, before);
}

TEST_F(Discovery, OneServerRefresh) {
  const std::string other = mcp_tool_alias("other", "keep");
  auto make_registry = [&] {
    return Json{{mcp_tool_alias("srv", "old"), {{"server_name", "srv"}, {"tool_name", "old"}}},
                {other, {{"server_name", "other"}, {"tool_name", "keep"}}},
                {"no-server", {{"tool_name", "orphan"}}}};
  };

  // Entries without server_name, and those of other servers, survive; the fresh "srv" entries come
  // after them.
  Json registry = make_registry();
  EXPECT_TRUE(rt::run(_refresh_mcp_server_tools(registry, "srv", pages_of(one_page({tool("new")})))));
  EXPECT_EQ(keys_of(registry),
            (std::vector<std::string>{other, "no-server", mcp_tool_alias("srv", "new")}));

  registry = make_registry();
  auto broken = std::make_shared<Listing>();
  broken->error = "listing broke";
  // A failed listing returns false, yet the old "srv" entries are still removed.
  EXPECT_FALSE(rt::run(_refresh_mcp_server_tools(registry, "srv", pages_of(broken))));
  EXPECT_EQ(keys_of(registry), (std::vector<std::string>{other, "no-server"}));

  // No session: only the removal.
  registry = make_registry();
  // An empty MCPSession gives false and only removes that server's entries.
  EXPECT_FALSE(rt::run(refresh_mcp_server_tools(registry, "srv", MCPSession{})));
  EXPECT_EQ(keys_of(registry), (std::vector<std::string>{other, "no-server"}));
}

// Only object entries whose server_name matches are dropped; the non-object "d" stays, and an
// unknown server changes nothing.
TEST_F(Discovery, RemovingAServersToolsTouchesNothingElse) {
  Json registry = {{"a", {{"server_name", "s"}}},
                   {"b", {{"server_name", "t"}}},
                   {"c", {{"server_name", "s"}, {"read_only", true}}},
                   {"d", "not a map"}};
  _remove_server_tools(registry, "s");
  EXPECT_EQ(keys_of(registry), (std::vector<std::string>{"b", "d"}));
  _remove_server_tools(registry, "missing");
  EXPECT_EQ(registry.size(), 2u);
}

// ---- readiness without an application --------------------------------------------------

Async<void> slow_load(std::shared_ptr<bool> finished) {
  // The 0.05 second sleep makes readiness actually wait for the load to finish.
  co_await rt::sleep(0.05);
  *finished = true;
}

Async<void> failing_load() {
  co_await rt::yield();
  throw std::runtime_error("load broke");
}

TEST_F(Discovery, ReadinessWithoutApplicationWaitsForTheLoadTask) {
  // No task: nothing to wait for.
  rt::run(ensure_dravitch_ready());

  auto finished = std::make_shared<bool>(false);
  auto check = [finished]() -> Async<void> {
    // ensure_dravitch_ready is expected to await the task stored in current_fintrow_task, so
    // finished is true once it returns.
    get_state().tasks.current_fintrow_task = rt::start_task(slow_load(finished), "load");
    co_await ensure_dravitch_ready();
    EXPECT_TRUE(*finished);
  };
  rt::run(check());

  auto check_failure = []() -> Async<void> {
    get_state().tasks.current_fintrow_task = rt::start_task(failing_load(), "load");
    // The load task's exception is expected to surface through the readiness wait.
    EXPECT_THROW(co_await ensure_dravitch_ready(), std::runtime_error);
  };
  rt::run(check_failure());
}

TEST_F(Discovery, CancelledReadinessWaiterLeavesTheLoadRunning) {
  auto finished = std::make_shared<bool>(false);
  auto check = [finished]() -> Async<void> {
    auto load = rt::start_task(slow_load(finished), "load");
    get_state().tasks.current_fintrow_task = load;
    auto waiter = rt::start_task(ensure_dravitch_ready(), "waiter");
    co_await rt::sleep(0.01);
    // Cancelled after 0.01 seconds, while the load is still inside its 0.05 second sleep.
    waiter.cancel();
    // The one second bound keeps the test from hanging if cancellation never completes.
    co_await rt::wait_for(waiter, 1.0);
    EXPECT_TRUE(waiter.cancelled());
    // Cancelling the waiter must not cancel the shared load, which is then awaited to completion.
    EXPECT_FALSE(load.done());
    co_await load.wait();
    EXPECT_TRUE(*finished);
  };
  rt::run(check());
}

}  // namespace
