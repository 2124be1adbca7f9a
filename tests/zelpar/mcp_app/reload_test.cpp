// The application's MCP configuration: the reload report and diagnostics lines, the change
// sets, and start-up load, reload, lazy discovery and session hand-out with real stdio servers
// (the scriptable server of the MCP client's tests).
#include "zelpar/mcp_app/support.hpp"

#include "platform/mcp/mcp.hpp"
#include "zelpar/ai/dravitch.hpp"

#include <gmock/gmock.h>

namespace zelpar::app_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Names = std::set<std::string>;
using Lines = std::vector<std::string>;

// ---- exact-text tables -------------------------------------------------------------------

TEST(McpReloadReport, ExactLines) {
  // Each row gives the added, removed and changed name sets, the diagnostics and the close
  // failures passed in, and the exact report lines expected for them.
  struct Case {
    const char* what;
    Names added, removed, changed;
    Lines diagnostics, failures, expected;
  };
  const std::vector<Case> cases = {
      {"nothing at all", {}, {}, {}, {}, {},
       {"MCP configuration reloaded.", "Added: none", "Removed: none", "Changed: none"}},
      {"names sorted by code point, hint after additions", {"a", "B", "\u00e9", "Z1"}, {}, {}, {},
       {},
       {"MCP configuration reloaded.", "Added: B, Z1, a, \u00e9", "Removed: none",
        "Changed: none", "New and changed servers will connect when MCP tools are next needed."}},
      {"only removals: no hint", {}, {"old", "gone"}, {}, {}, {},
       {"MCP configuration reloaded.", "Added: none", "Removed: gone, old", "Changed: none"}},
      {"a change alone gives the hint", {}, {}, {"srv"}, {}, {},
       {"MCP configuration reloaded.", "Added: none", "Removed: none", "Changed: srv",
        "New and changed servers will connect when MCP tools are next needed."}},
      {"close failures in list order, then diagnostics",
       {"n"},
       {"r1", "r2"},
       {"c"},
       {"MCP server 'x' is invalid: 'command' must be a non-empty string.",
        "Ignoring unsupported MCP configuration field(s): extra.",
        "MCP servers are odd.",
        "MCP server",
        "Unable to load .zelpar/mcp.json due to an unexpected error."},
       {"r2", "c"},
       {"MCP configuration reloaded.",
        "Added: n",
        "Removed: r1, r2",
        "Changed: c",
        "Failure: Unable to close MCP server r2.",
        "Failure: Unable to close MCP server c.",
        "Failure: MCP server 'x' is invalid: 'command' must be a non-empty string.",
        "Configuration warning: Ignoring unsupported MCP configuration field(s): extra.",
        "Configuration warning: MCP servers are odd.",
        "Configuration warning: MCP server",
        "Configuration warning: Unable to load .zelpar/mcp.json due to an unexpected error.",
        "New and changed servers will connect when MCP tools are next needed."}},
  };
  // SCOPED_TRACE puts the row's description on any failure, so a broken row can be found without
  // counting entries.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Quimbrel::_mcp_reload_report(c.added, c.removed, c.changed, c.diagnostics, c.failures),
              c.expected);
  }
}

// A list counts as fatal as soon as any one line begins, case-sensitively, with one of the four
// read or parse messages. The fifth row puts a harmless line before a fatal one. "Unable to load
// ... unexpected error" is not fatal, and neither is a line that only contains a fatal message
// further in.
TEST(McpReloadReport, FatalDiagnostics) {
  const std::vector<std::pair<Lines, bool>> cases = {
      {{"Unable to read .zelpar/mcp.json. Check file permissions and encoding."}, true},
      {{".zelpar/mcp.json contains malformed JSON."}, true},
      {{".zelpar/mcp.json must contain a JSON object."}, true},
      {{"The 'mcpServers' value in .zelpar/mcp.json must be an object."}, true},
      {{"Ignoring unsupported MCP configuration field(s): a.",
        ".zelpar/mcp.json contains malformed JSON."},
       true},
      {{"Unable to load .zelpar/mcp.json due to an unexpected error."}, false},
      {{"Note: .zelpar/mcp.json contains malformed JSON."}, false},  // contains, not begins
      {{"unable to read .zelpar/mcp.json."}, false},                 // case matters
      {{"MCP server 'a' is invalid: the definition must be an object."}, false},
      {{}, false},
  };
  for (const auto& [diagnostics, fatal] : cases) {
    // back() on an empty vector is undefined, so the empty row is traced as "(none)".
    SCOPED_TRACE(diagnostics.empty() ? "(none)" : diagnostics.back());
    EXPECT_EQ(Quimbrel::_has_fatal_mcp_diagnostic(diagnostics), fatal);
  }
}

// Servers are compared by their JSON values, keyed by name. Object key order must not count as a
// change, while array order and any value must.
TEST(McpReloadReport, ServerChanges) {
  const Json base = {{"type", "stdio"},
                     {"command", "run"},
                     {"args", {"a", "b"}},
                     {"env", {{"K", "1"}, {"L", "2"}}}};
  // The same keys and values as base, written in another order and with env also reordered; these
  // are expected to compare equal.
  Json reordered = {{"env", {{"L", "2"}, {"K", "1"}}},
                    {"args", {"a", "b"}},
                    {"command", "run"},
                    {"type", "stdio"}};
  // Only the order of the two arguments differs from base, which must count as a change.
  Json args_swapped = base;
  args_swapped["args"] = {"b", "a"};
  Json env_changed = base;
  env_changed["env"]["K"] = "one";

  // A server under the same name whose definition differs only in key order is neither added,
  // removed nor changed.
  auto changes = Quimbrel::_mcp_server_changes({{"s", base}}, {{"s", reordered}});
  EXPECT_TRUE(changes.added.empty() && changes.removed.empty() && changes.changed.empty());

  // A rename is not detected: "old-name" becomes one removal and "new-name" one addition, each
  // with an identical definition.
  changes = Quimbrel::_mcp_server_changes(
      {{"same", base}, {"args", base}, {"env", base}, {"old-name", base}, {"gone", base}},
      {{"same", base}, {"args", args_swapped}, {"env", env_changed}, {"new-name", base}});
  EXPECT_EQ(changes.added, Names({"new-name"}));
  EXPECT_EQ(changes.removed, Names({"gone", "old-name"}));
  EXPECT_EQ(changes.changed, Names({"args", "env"}));

  // Numbers by value; an extra key is a change.
  changes = Quimbrel::_mcp_server_changes({{"n", {{"v", 1}}}, {"k", {{"a", 1}}}},
                                          {{"n", {{"v", 1.0}}}, {"k", {{"a", 1}, {"b", 2}}}});
  // 1 and 1.0 compare equal, so "n" is unchanged, while "k" gained key "b" and is changed.
  EXPECT_EQ(changes.changed, Names({"k"}));
}

// ---- with real servers -------------------------------------------------------------------

const Json PENDING = {{"connection", "pending"}, {"discovery", "pending"}};

// The config holds five servers: a server listing its tools over two pages, one that repeats its
// cursor, one that exits at once with status 1, one with a blank command, and a plain one. There
// is also an unknown top-level key. Start-up must record an outcome for each server without one
// failure stopping the others.
TEST_F(McpApp, StartupDiscoversEveryServerAndRecordsEachOutcome) {
  write_config({{"paged", fake_server({"--tool-pages", "2"})},
                {"broken", fake_server({"--repeat-cursor"})},
                {"gone", fake_server({"--exit", "1"})},
                {"bad", {{"command", " "}}},
                {"after", fake_server()}},
               {{"comment", "not a server"}});
  // The capture is read after drive returns, to check which lines reached the log at warning
  // level.
  LogCapture log({"zelpar.quimbrel"});
  drive([&](tui::Pilot&) -> Async<void> {
    auto& state = get_state();
    // Start-up has already begun the load as a task before any readiness check; CO_ASSERT ends the
    // coroutine if not.
    CO_ASSERT_TRUE(state.tasks.current_fintrow_task.valid());
    // Waits for that start-up load instead of starting a second one.
    co_await app().ensure_dravitch_ready();

    std::vector<std::string> names;
    for (const auto& [name, definition] : state.mcp_servers.items()) names.push_back(name);
    // "bad" is left out of the effective servers, and the others stay in the order the file lists
    // them.
    EXPECT_THAT(names, ElementsAre("paged", "broken", "gone", "after"));
    const Lines diagnostics = {
        "Ignoring unsupported MCP configuration field(s): comment.",
        "MCP server 'bad' is invalid: 'command' must be a non-empty string."};
    // The diagnostics keep their order: the unknown top-level field, then the invalid server.
    EXPECT_EQ(state.mcp_diagnostics, diagnostics);
    EXPECT_TRUE(state.fintrow_loaded);

    // Both pages were read, so "paged" counts as discovered with tool1 and tool2.
    EXPECT_EQ(status_of("paged"), status("connected", "discovered", ""));
    // A repeated cursor fails discovery, but the connection itself stays up.
    EXPECT_EQ(status_of("broken"),
              status("connected", "failed", "Unable to discover tools from this server."));
    EXPECT_EQ(status_of("after"), status("connected", "discovered", ""));
    // The manager's error text stays in the record.
    Json gone = status_of("gone");
    EXPECT_EQ(gone["connection"], "disconnected");
    EXPECT_EQ(gone["discovery"], "failed");
    EXPECT_THAT(gone["error"].get<std::string>(), HasSubstr("gone"));
    EXPECT_NE(gone["error"], "Unable to connect to this server.");
    // Four records: the invalid "bad" gets none, and every configured server gets one.
    EXPECT_EQ(state.mcp_server_status.size(), 4u);

    // The registry holds paged's two tools, then after's one; "broken" and "gone" contribute
    // nothing.
    auto expected = aliases_of("paged", {"tool1", "tool2"});
    auto after = aliases_of("after", {"tool1"});
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(registry_keys(), expected);
    // Each registry entry maps an alias back to server and tool; the scriptable server gives no
    // description, so it is empty.
    EXPECT_EQ(state.mcp_tool_registry[expected[1]],
              Json({{"server_name", "paged"}, {"tool_name", "tool2"}, {"description", ""}}));

    // A session stays recorded also when listing failed.
    std::vector<std::string> sessions;
    // The session map iterates in name order. "gone" is absent because it never connected, while
    // "broken" is present although its listing failed.
    for (const auto& [name, session] : app()._mcp_server_sessions) sessions.push_back(name);
    EXPECT_THAT(sessions, ElementsAre("after", "broken", "paged"));
  });
  // Only the two configuration diagnostics are warned on this logger; the server failures add no
  // warning lines here.
  Lines warnings;
  for (const auto& line : log.lines()) {
    if (line.level == spdlog::level::warn) warnings.push_back(line.text);
  }
  EXPECT_EQ(warnings, (Lines{"Ignoring unsupported MCP configuration field(s): comment.",
                             "MCP server 'bad' is invalid: 'command' must be a non-empty string."}));
}

// The environment reference in "change" is expanded at load, so changing the variable between
// loads changes the server's effective definition although its written text stays the same.
TEST_F(McpApp, ReloadReportsChangesClosesWhatItMustAndDiscoversLazily) {
  ::setenv("MCP_APP_TOKEN", "one", 1);
  write_config({{"keep", fake_server({"--tool-pages", "2"})},
                {"change", fake_server({}, {{"TOKEN", "${MCP_APP_TOKEN}"}})},
                {"drop", fake_server()}});
  drive([&](tui::Pilot&) -> Async<void> {
    auto& state = get_state();
    auto& sessions = app()._mcp_server_sessions;
    co_await app().ensure_dravitch_ready();
    // The handles below are only meaningful if all three servers connected at start-up.
    CO_ASSERT_EQ(sessions.size(), 3u);
    // These handles are kept to check later whether each session was closed, kept or replaced.
    const MCPSession keep = sessions["keep"], change = sessions["change"], drop = sessions["drop"];
    const std::string keep_tool = ai::mcp_tool_alias("keep", "tool1");
    // This mark survives only if the unchanged server is not listed again during the reload.
    state.mcp_tool_registry[keep_tool]["read_only"] = true;  // as the tool search would mark it
    // The cache is seeded for a server that goes and one that stays, to show that a reload prunes
    // only the removed server's entry.
    state.mcp_resource_cache = {{"drop", Json::array({{{"uri", "fake://r1"}}})},
                                {"keep", Json::array()}};

    // "keep" is written with its keys in another order; only an environment value of
    // "change" differs; "drop" goes; "new" and an invalid "Bad" come.
    ::setenv("MCP_APP_TOKEN", "two", 1);
    // This equals fake_server({"--tool-pages","2"}) with its keys in another order, so "keep" must
    // not count as changed.
    Json keep_again = {{"env", Json::object()},
                       {"args", {"--tool-pages", "2"}},
                       {"command", MCP_FAKE_SERVER}};
    write_config({{"new", fake_server()},
                  {"keep", keep_again},
                  {"change", fake_server({}, {{"TOKEN", "${MCP_APP_TOKEN}"}})},
                  {"Bad", {{"command", ""}}}},
                 {{"zzz", 1}});
    // The report has no close failures. The unknown-field warning comes before the invalid-server
    // failure because that is the order of the diagnostics. The hint is present because there is
    // an addition and a change.
    const Lines report = co_await app().reload_mcp_configuration();
    EXPECT_EQ(report,
              (Lines{"MCP configuration reloaded.", "Added: new", "Removed: drop",
                     "Changed: change",
                     "Configuration warning: Ignoring unsupported MCP configuration field(s): zzz.",
                     "Failure: MCP server 'Bad' is invalid: 'command' must be a non-empty string.",
                     "New and changed servers will connect when MCP tools are next needed."}));

    // Removed and changed: closed and forgotten; unchanged: left alone.
    EXPECT_FALSE(drop->is_open());
    // A changed server's old session is closed rather than reused, so the new definition can take
    // effect.
    EXPECT_FALSE(change->is_open());
    EXPECT_TRUE(keep->is_open());
    // Only the unchanged server keeps its session, and it is the very same handle.
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions["keep"], keep);
    // Only keep's tools remain, and the read_only mark shows they were not re-listed.
    EXPECT_EQ(registry_keys(), aliases_of("keep", {"tool1", "tool2"}));
    EXPECT_EQ(state.mcp_tool_registry[keep_tool]["read_only"], true);
    // The removed server's cached resources are dropped; keep's empty entry stays.
    EXPECT_EQ(state.mcp_resource_cache, Json({{"keep", Json::array()}}));
    // New and changed servers are not connected by the reload; they wait here, in name order.
    EXPECT_EQ(state.mcp_pending_servers, Names({"change", "new"}));
    EXPECT_FALSE(state.mcp_server_status.contains("drop"));
    EXPECT_EQ(status_of("change"), PENDING);
    EXPECT_EQ(status_of("new"), PENDING);
    EXPECT_EQ(status_of("keep"), status("connected", "discovered", ""));
    // The stored definition holds the expanded value, not the "${...}" text.
    EXPECT_EQ(state.mcp_servers["change"]["env"]["TOKEN"], "two");

    // The next readiness check connects the pending servers, in name order.
    co_await app().ensure_dravitch_ready();
    // The readiness check drains the pending set completely.
    EXPECT_TRUE(state.mcp_pending_servers.empty());
    EXPECT_EQ(status_of("change"), status("connected", "discovered", ""));
    EXPECT_EQ(status_of("new"), status("connected", "discovered", ""));
    // Pending servers are connected in name order, so change's tool is appended before new's,
    // after keep's.
    auto expected = aliases_of("keep", {"tool1", "tool2"});
    expected.push_back(ai::mcp_tool_alias("change", "tool1"));
    expected.push_back(ai::mcp_tool_alias("new", "tool1"));
    EXPECT_EQ(registry_keys(), expected);
    // "change" now has a fresh session, not the closed one.
    EXPECT_NE(sessions["change"], change);
    EXPECT_TRUE(sessions["change"]->is_open());
  });
}

TEST_F(McpApp, ReloadsThatApplyNothingLeaveEverythingInForce) {
  drive([&](tui::Pilot&) -> Async<void> {
    auto& state = get_state();
    co_await app().ensure_dravitch_ready();
    Lines report;
    // No file before and after.
    report = co_await app().reload_mcp_configuration();
    EXPECT_EQ(report,
              (Lines{"MCP configuration reloaded.", "Added: none", "Removed: none", "Changed: none"}));

    write_config({{"s", fake_server()}});
    report = co_await app().reload_mcp_configuration();
    EXPECT_EQ(report,
              (Lines{"MCP configuration reloaded.", "Added: s", "Removed: none", "Changed: none",
                     "New and changed servers will connect when MCP tools are next needed."}));
    // Connects "s" so that its session, status and tools are in force for the failed reload that
    // follows.
    co_await app().ensure_dravitch_ready();
    const MCPSession session = app()._mcp_server_sessions.at("s");

    // A truncated object, which makes the file malformed JSON.
    write_file(project_ / ".zelpar" / "mcp.json", "{\"mcpServers\": {");
    report = co_await app().reload_mcp_configuration();
    // A fatal diagnostic replaces the whole report: one Failure line, then the diagnostic as
    // written, with no "Configuration warning:" prefix.
    EXPECT_EQ(report,
              (Lines{"Failure: Configuration was not applied because .zelpar/mcp.json could not "
                     "be read or parsed.",
                     ".zelpar/mcp.json contains malformed JSON."}));
    // Nothing was applied: the server, its session, its status and its tools are all untouched.
    EXPECT_TRUE(state.mcp_servers.contains("s"));
    EXPECT_TRUE(session->is_open());
    EXPECT_EQ(app()._mcp_server_sessions.at("s"), session);
    EXPECT_EQ(status_of("s"), status("connected", "discovered", ""));
    EXPECT_EQ(registry_keys(), aliases_of("s", {"tool1"}));

    // Only removals: no closing hint.
    write_config(Json::object());
    // An empty mcpServers object removes "s". With only a removal there is no hint, and the
    // session is closed.
    report = co_await app().reload_mcp_configuration();
    EXPECT_EQ(report,
              (Lines{"MCP configuration reloaded.", "Added: none", "Removed: s", "Changed: none"}));
    EXPECT_FALSE(session->is_open());
    // A removal clears the server's registry entries and its status record too.
    EXPECT_TRUE(state.mcp_tool_registry.empty());
    EXPECT_TRUE(state.mcp_server_status.empty());
  });
}

// The yield makes the exception surface while the task runs, not when it is created, as it would
// for a load that fails part-way.
Async<void> broken_load() {
  co_await rt::yield();
  throw std::runtime_error("load broke");
}

// A failed start-up load must not block later use: a reload performs a fresh load and clears the
// failed task.
TEST_F(McpApp, ReloadRecoversFromAFailedStartupLoad) {
  Quimbrel& q = make_app();
  write_config({{"s", fake_server()}});
  auto main = [&]() -> Async<void> {
    auto& state = get_state();
    // Installs the failing task as the current start-up load, in place of a real one.
    state.tasks.current_fintrow_task = rt::start_task(broken_load(), "load");
    // Both readiness and session acquisition wait on that load and rethrow its error.
    EXPECT_THROW(co_await q.ensure_dravitch_ready(), std::runtime_error);
    EXPECT_THROW(co_await q.acquire_mcp_session("s"), std::runtime_error);

    // The failed load applied nothing, so the reload reports "s" as added.
    const Lines report = co_await q.reload_mcp_configuration();
    EXPECT_EQ(report.front(), "MCP configuration reloaded.");
    EXPECT_EQ(report[1], "Added: s");
    // The reload leaves no load task behind yet marks the configuration as loaded, so readiness
    // has nothing left to wait for.
    EXPECT_FALSE(state.tasks.current_fintrow_task.valid());
    EXPECT_TRUE(state.fintrow_loaded);

    // Acquiring connects "s" on demand and discovers its tools.
    MCPSession session = co_await q.acquire_mcp_session("s");
    EXPECT_TRUE(session && session->is_open());
    EXPECT_EQ(status_of("s"), status("connected", "discovered", ""));
    EXPECT_FALSE(state.tasks.current_fintrow_task.valid());  // no second load was started
  };
  rt::run(main());
}

// Sleeps far longer than the test waits, so the task can only end by being cancelled.
Async<void> endless() { co_await rt::sleep(600); }

TEST_F(McpApp, ReadinessStartsANewLoadAfterACancelledOne) {
  Quimbrel& q = make_app();
  write_config({{"s", fake_server()}});
  auto main = [&]() -> Async<void> {
    auto& state = get_state();
    Task cancelled = rt::start_task(endless(), "load");
    state.tasks.current_fintrow_task = cancelled;
    // The yield lets the task start running before it is cancelled.
    co_await rt::yield();
    cancelled.cancel();
    // Waits up to 1.0 for the cancellation to take effect before the check below.
    co_await rt::wait_for(cancelled, 1.0);
    CO_ASSERT_TRUE(cancelled.cancelled());

    // A cancelled load counts as neither loaded nor failed, so readiness starts a new load and
    // waits for it.
    co_await q.ensure_dravitch_ready();
    Task load = state.tasks.current_fintrow_task;
    EXPECT_TRUE(load.valid());
    // The new load is a different task, already finished, and it registered the server's tool.
    EXPECT_FALSE(load == cancelled);
    EXPECT_TRUE(load.done());
    EXPECT_TRUE(state.fintrow_loaded);
    EXPECT_EQ(registry_keys(), aliases_of("s", {"tool1"}));
  };
  rt::run(main());
}

TEST_F(McpApp, SessionsForTheBridge) {
  write_config({{"s", fake_server()}, {"broken", fake_server({"--repeat-cursor"})}});
  // The empty name captures the root logger alongside the application's own.
  LogCapture log({"", "zelpar.quimbrel"});
  drive([&](tui::Pilot&) -> Async<void> {
    auto& state = get_state();
    auto& sessions = app()._mcp_server_sessions;
    const std::string alias = ai::mcp_tool_alias("s", "tool1");

    // The bridge reaches the application through the session record.
    co_await ai::ensure_dravitch_ready();
    // The session context supplies the callback through which the bridge asks the application for
    // a session.
    auto context = ai::_session_context();
    CO_ASSERT_TRUE(context.load_session);
    const MCPSession first = co_await context.load_session("s");
    EXPECT_EQ(first, sessions.at("s"));

    // The same session again: no listing (a refresh would drop the search's mark).
    state.mcp_tool_registry[alias]["read_only"] = true;
    EXPECT_EQ(co_await app().acquire_mcp_session("s"), first);
    EXPECT_EQ(state.mcp_tool_registry[alias]["read_only"], true);

    // A new session: the tools are listed again.
    co_await state.dovrelin_manager->close_server("s");
    const MCPSession second = co_await app().acquire_mcp_session("s");
    EXPECT_NE(second, first);
    EXPECT_EQ(sessions.at("s"), second);
    EXPECT_FALSE(state.mcp_tool_registry[alias].contains("read_only"));
    EXPECT_EQ(status_of("s"), status("connected", "discovered", ""));

    // A listing that fails: the session all the same, no tools, and a warning.
    co_await state.dovrelin_manager->close_server("broken");
    const MCPSession broken = co_await app().acquire_mcp_session("broken");
    EXPECT_TRUE(broken && broken->is_open());
    EXPECT_FALSE(sessions.contains("broken"));
    EXPECT_EQ(status_of("broken"),
              status("connected", "failed", "Unable to discover tools from this server."));
    // The failed refresh is warned exactly once.
    EXPECT_EQ(log.count("zelpar.quimbrel", "Unable to refresh tools from MCP server 'broken'."), 1);

    // Not configured: the manager's error, the name's tools gone, no status record made.
    state.mcp_tool_registry[ai::mcp_tool_alias("ghost", "t")] = {{"server_name", "ghost"},
                                                                 {"tool_name", "t"}};
    EXPECT_THROW(co_await app().acquire_mcp_session("ghost"), MCPServerError);
    EXPECT_FALSE(state.mcp_tool_registry.contains(ai::mcp_tool_alias("ghost", "t")));
    EXPECT_FALSE(state.mcp_server_status.contains("ghost"));
  });
}

// An MCPServerError keeps its own text as the error. Any other exception, or none at all, gets the
// generic connection text. A name with no status record gets none created.
TEST_F(McpApp, ConnectionFailureRecorderTellsServerErrorsApart) {
  Quimbrel& q = make_app();
  auto& state = get_state();
  state.mcp_server_status = {{"a", PENDING}, {"b", PENDING}, {"c", PENDING}};
  q._record_mcp_connection_failure("a", std::make_exception_ptr(MCPServerError("cannot start a")));
  q._record_mcp_connection_failure("b", std::make_exception_ptr(std::runtime_error("other")));
  q._record_mcp_connection_failure("c");
  q._record_mcp_connection_failure("unknown");
  EXPECT_EQ(status_of("a"), status("disconnected", "failed", "cannot start a"));
  EXPECT_EQ(status_of("b"), status("disconnected", "failed", "Unable to connect to this server."));
  EXPECT_EQ(status_of("c"), status("disconnected", "failed", "Unable to connect to this server."));
  EXPECT_FALSE(state.mcp_server_status.contains("unknown"));
}

// Each server presses one limit: thousands of pages, a very large tool count, and a deeply nested
// schema. The plain "after" server must still be discovered as usual.
TEST_F(McpApp, HostileServersStopAtTheLimitsOrFailAloneAndZelparGoesOn) {
  write_config({{"endless", fake_server({"--tool-pages", "1000000"})},
                {"many", fake_server({"--tools-per-page", "50000"})},
                {"deep_schema", fake_server({"--deep-schema", "100000"})},
                {"after", fake_server()}});
  // The limit warnings come from the dravitch logger, not the application's.
  LogCapture log({"zelpar.ai.dravitch"});
  drive([&](tui::Pilot&) -> Async<void> {
    co_await app().ensure_dravitch_ready();
    std::map<std::string, int> per_server;
    for (const auto& [alias, entry] : get_state().mcp_tool_registry.items())
      ++per_server[entry["server_name"].get<std::string>()];
    // The scriptable server lists one tool per page by default, so endless's tool count equals the
    // page limit.
    EXPECT_EQ(per_server["endless"], static_cast<int>(ai::MAX_TOOL_PAGES));
    EXPECT_EQ(per_server["many"], static_cast<int>(ai::MAX_SERVER_TOOLS));
    EXPECT_EQ(per_server["after"], 1);
    // The deep schema fails discovery as a whole: none of its tools are registered.
    EXPECT_EQ(per_server.count("deep_schema"), 0u);
    EXPECT_EQ(status_of("endless"), status("connected", "discovered", ""));
    EXPECT_EQ(status_of("after"), status("connected", "discovered", ""));
    EXPECT_EQ(status_of("deep_schema")["discovery"], "failed");
  });
  Lines warnings;
  for (const auto& line : log.lines())
    if (line.level == spdlog::level::warn) warnings.push_back(line.text);
  // Only the page and tool-count limits produce warnings here; the failed deep schema adds none on
  // this logger.
  EXPECT_EQ(warnings,
            (Lines{"MCP server 'endless' lists its tools in more than 100 pages; only the first 100 are used.",
                   "MCP server 'many' lists more than 10000 tools; only the first 10000 are used."}));
}

}  // namespace
}  // namespace zelpar::app_testing
