// Trust of a project's MCP servers before any of them starts: what the question shows, what
// "Y" and "N" do at start-up and at a reload, what is recorded in "~/.zelpar.json" (and read
// from earlier versions' records), and what "/mcp" says of servers left off.
#include "zelpar/mcp_app/support.hpp"

#include "platform/json/json.hpp"
#include "zelpar/command_handlers/wombrel.hpp"
#include "zelpar/config/fintrow.hpp"

#include <gmock/gmock.h>

#include <algorithm>

namespace zelpar::app_testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Lines = std::vector<std::string>;

// These texts are matched exactly against logged lines, and last_notice searches for kQuestion.
constexpr char kQuestion[] =
    "Trust these MCP servers and start them? Press 'Y' to trust or 'N' to leave them off.";
constexpr char kLeftOff[] = "These MCP servers stay off for this run; /mcp reload asks again.";
constexpr char kNotTrustedHere[] =
    "This project's .zelpar/mcp.json names MCP servers that have not been trusted here:";
constexpr char kNewOrChanged[] =
    "This project's .zelpar/mcp.json names MCP servers that are new or changed since it was "
    "trusted here:";

// A project configuration nobody has trusted yet: a server whose start leaves a marker file,
// with a secret in its environment and a ${...} reference in its arguments.
class McpTrust : public McpApp {
 protected:
  // The secret's value is later checked to appear neither in the log nor in the settings, which
  // proves only its reference is ever shown.
  void SetUp() override {
    McpApp::SetUp();
    ::setenv("MCP_TRUST_SECRET", "s3cret-value", 1);
    marker_ = project_ / "marker";
  }
  void TearDown() override {
    ::unsetenv("MCP_TRUST_SECRET");
    McpApp::TearDown();
  }
  // The shell writes the marker ($0) and then execs the scriptable server ($1), so the marker
  // exists exactly when this server was started. The default extra argument is a literal "${...}"
  // that the notice must show unexpanded.
  Json marking_server(const std::string& extra_arg = "${NOT_EXPANDED}") {
    return {{"command", "/bin/sh"},
            {"args", {"-c", "echo started > \"$0\"; exec \"$1\"", marker_.string(), MCP_FAKE_SERVER,
                      extra_arg}},
            {"env", {{"TOKEN", "${MCP_TRUST_SECRET}"}}}};
  }
  // Unlike McpApp::write_config, this leaves the file untrusted, so loading it raises the trust
  // question.
  void write_untrusted(const Json& servers) {
    write_file(project_ / ".zelpar" / "mcp.json", Json({{"mcpServers", servers}}).dump(2));
  }
  // Waits for the trust question, then answers it.
  static Async<void> answer(tui::Pilot& pilot, std::string key) {
    // Polls every 0.01 for up to 500 rounds, about five seconds, until the picker is shown.
    for (int i = 0; i < 500 && get_workflow_state().input_mode != InputMode::PICKER; ++i)
      co_await rt::sleep(0.01);
    // EXPECT rather than assert, so the key is still pressed and the command can finish.
    EXPECT_EQ(get_workflow_state().input_mode, InputMode::PICKER);
    co_await pilot.press(key);
  }
  // Runs "/mcp <word>" as the router does, answering a trust question on the way with `key`.
  Async<void> mcp(tui::Pilot& pilot, std::string word, std::string key = "") {
    // The command runs as a task so the trust question can be answered while the task waits for
    // it.
    Task task = rt::start_task(command_handlers::wombrel(Lines{std::move(word)}), "mcp");
    if (!key.empty()) co_await answer(pilot, key);
    EXPECT_TRUE(co_await finished(task, 10.0));
  }
  // The lines of the last notice: from its heading up to the question.
  Lines last_notice() {
    // Searches backwards so that an earlier notice in the log is not picked up.
    const Lines lines = log_lines();
    // Returns empty when no question was ever asked.
    const auto question = std::find(lines.rbegin(), lines.rend(), kQuestion);
    if (question == lines.rend()) return {};
    auto start = question;
    while (start != lines.rend() && !start->starts_with("This project's .zelpar/mcp.json")) ++start;
    // Returns empty when no heading precedes the question.
    if (start == lines.rend()) return {};
    // From the heading to the line before the question's blank line.
    return Lines(start.base() - 1, question.base() - 2);
  }
  // Parsed strictly, so a malformed settings file fails the test instead of being read loosely.
  Json settings() { return platform::json::parse_strict(read_file(home_ / ".zelpar.json")); }
  std::string trust_key() { return config::fintrow_trust_key(project_); }
  fs::path marker_;
};

TEST_F(McpTrust, TheNoticeShowsWhatEachServerRunsAndIsGivenAsWritten) {
  // The environment mixes loader variables, a secret reference, a literal value, and a name and
  // value holding control characters, all of which must appear in the notice as written, with
  // control characters escaped.
  Json tool = marking_server();
  tool["env"] = {{"LD_PRELOAD", "/tmp/evil.so"},
                 {"NODE_OPTIONS", "--require /tmp/x.js"},
                 {"TOKEN", "${MCP_TRUST_SECRET}"},
                 {"WRITTEN", "literal-secret-123"},
                 {"ESC\x1b[2J", "a\x1b[31mb\nc"}};
  write_untrusted({{"tool", tool},
                   {"remote", {{"url", "http://127.0.0.1:9/mcp"},
                               {"headers", {{"Authorization", "Bearer ${MCP_TRUST_SECRET}"},
                                            {"X-Key", "k\tv"}}}}}});
  drive([&](tui::Pilot& pilot) -> Async<void> {
    // "N" leaves the servers off, so the marker is never written.
    co_await answer(pilot, "n");
    CO_ASSERT_TRUE(co_await wait_for_line(kLeftOff));
    EXPECT_EQ(last_notice(),
              (Lines{kNotTrustedHere,
                     "  tool: /bin/sh -c echo started > \"$0\"; exec \"$1\" " + marker_.string() +
                         " " MCP_FAKE_SERVER " ${NOT_EXPANDED}",
                     "    env LD_PRELOAD=/tmp/evil.so",
                     "    env NODE_OPTIONS=--require /tmp/x.js",
                     "    env TOKEN=${MCP_TRUST_SECRET}",
                     "    env WRITTEN=literal-secret-123",
                     "    env ESC\\x1b[2J=a\\x1b[31mb\\nc",
                     "  remote: http://127.0.0.1:9/mcp",
                     "    header Authorization: Bearer ${MCP_TRUST_SECRET}",
                     "    header X-Key: k\\tv"}));
    EXPECT_FALSE(fs::exists(marker_));

    // Left off, yet configured: "/mcp list" shows both as not trusted.
    co_await mcp(pilot, "list");
    const std::string shown = log_text();
    EXPECT_THAT(shown, HasSubstr("Configured MCP servers:"));
    EXPECT_THAT(shown, HasSubstr("tool (stdio): Discovery: failed; Connection: not connected\n"
                                 "  Status: not trusted"));
    EXPECT_THAT(shown, HasSubstr("remote (http): Discovery: failed; Connection: not connected\n"
                                 "  Status: not trusted"));
    EXPECT_THAT(shown, Not(HasSubstr("No MCP servers are configured.")));
  });
  EXPECT_THAT(log_text(), Not(HasSubstr("s3cret-value")));
  // Answering "N" records no trust at all.
  EXPECT_FALSE(settings().contains("mcp_trust"));
}

TEST_F(McpTrust, AReloadAfterNAsksAgainAndYStartsThem) {
  write_untrusted({{"marking", marking_server()}});
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await answer(pilot, "n");
    co_await app().ensure_dravitch_ready();
    auto& state = get_state();
    EXPECT_FALSE(fs::exists(marker_));
    // An untrusted server gets a status record but stays out of the effective servers and
    // registers no tools.
    EXPECT_EQ(status_of("marking"), status("disconnected", "failed", "not trusted"));
    EXPECT_TRUE(state.mcp_tool_registry.empty());
    EXPECT_TRUE(state.mcp_servers.empty());

    // Asked again; "N" again leaves it off and the report says so.
    const std::size_t before = log_lines().size();
    co_await mcp(pilot, "reload", "n");
    const Lines all = log_lines();
    const Lines after(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_THAT(after, ::testing::Contains(kQuestion));
    EXPECT_THAT(after, ::testing::Contains(kLeftOff));
    EXPECT_THAT(after, ::testing::Contains(
                           "Failure: MCP servers left off because they are not trusted: marking."));
    EXPECT_THAT(after, Not(::testing::Contains(HasSubstr("No MCP servers are configured."))));
    EXPECT_FALSE(fs::exists(marker_));
    EXPECT_EQ(status_of("marking"), status("disconnected", "failed", "not trusted"));

    // And "Y" at the next reload starts it.
    co_await mcp(pilot, "reload", "y");
    // "marking" was never in effect, so trusting it at reload makes it an addition.
    CO_ASSERT_TRUE(co_await wait_for_line("Added: marking"));
    co_await app().ensure_dravitch_ready();
    EXPECT_TRUE(fs::exists(marker_));
    EXPECT_EQ(status_of("marking"), status("connected", "discovered", ""));
    EXPECT_EQ(state.mcp_untrusted_servers, Json::object());
  });
  EXPECT_THAT(log_text(), Not(HasSubstr("s3cret-value")));
  // The trust record for this project now holds one server entry.
  EXPECT_EQ(settings()["mcp_trust"][trust_key()].size(), 1u);
}

TEST_F(McpTrust, AnEditAsksOnlyAboutWhatItChangedAndNKeepsTheRestRunning) {
  // The second name holds an escape sequence, to check that it is escaped in the notice.
  write_untrusted({{"marking", marking_server()}, {"esc\x1b[2Jape", fake_server()}});
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await answer(pilot, "y");
    co_await app().ensure_dravitch_ready();
    EXPECT_TRUE(fs::exists(marker_));
    EXPECT_EQ(status_of("marking"), status("connected", "discovered", ""));
    // The notice shows a control character escaped.
    EXPECT_THAT(log_text(), HasSubstr("  esc\\x1b[2Jape: " MCP_FAKE_SERVER));
    // Unchanged: trusted already, no question.
    fs::remove(marker_);
    // An unchanged, already trusted configuration reloads without a question.
    Lines report = co_await app().reload_mcp_configuration();
    EXPECT_EQ(report[3], "Changed: none");

    // One of the two edited, one added: only those two are named.
    write_untrusted({{"marking", marking_server("--edited")},
                     {"esc\x1b[2Jape", fake_server()},
                     {"third", fake_server()}});
    // The reload runs as a task so the question can be answered. The shared_ptr keeps the result
    // alive for as long as the task holds it.
    auto reload = std::make_shared<Lines>();
    Task task = rt::start_task(
        [](Quimbrel* q, std::shared_ptr<Lines> out) -> Async<void> {
          *out = co_await q->reload_mcp_configuration();
        }(&app(), reload),
        "reload");
    co_await answer(pilot, "n");
    CO_ASSERT_TRUE(co_await finished(task, 5.0));
    // Only the edited and the added server are shown, each labelled; the unchanged escaped-name
    // server does not appear.
    EXPECT_EQ(last_notice(),
              (Lines{kNewOrChanged,
                     "  marking (changed): /bin/sh -c echo started > \"$0\"; exec \"$1\" " +
                         marker_.string() + " " MCP_FAKE_SERVER " --edited",
                     "    env TOKEN=${MCP_TRUST_SECRET}",
                     "  third (new): " MCP_FAKE_SERVER}));
    // The edited "marking" is not trusted, so its running session counts as removed, while "third"
    // is never added. Both are named, in name order, in the Failure line.
    EXPECT_EQ(*reload, (Lines{"MCP configuration reloaded.", "Added: none", "Removed: marking",
                              "Changed: none",
                              "Failure: MCP servers left off because they are not trusted: "
                              "marking, third."}));
    co_await app().ensure_dravitch_ready();
    EXPECT_FALSE(fs::exists(marker_));
    EXPECT_EQ(status_of("marking"), status("disconnected", "failed", "not trusted"));
    EXPECT_EQ(status_of("third"), status("disconnected", "failed", "not trusted"));
    // The untouched server keeps running with its session.
    EXPECT_EQ(status_of("esc\x1b[2Jape"), status("connected", "discovered", ""));
    EXPECT_FALSE(app()._mcp_server_sessions.count("marking"));
    EXPECT_TRUE(app()._mcp_server_sessions.count("esc\x1b[2Jape"));
  });
  EXPECT_THAT(log_text(), Not(HasSubstr("s3cret-value")));
  // The record holds what was trusted, per server: the edit and the addition are not in it.
  const Json trust = settings()["mcp_trust"];
  // There is one record, keyed by the project's canonical path.
  ASSERT_EQ(trust.size(), 1u);
  EXPECT_EQ(trust.begin().key(), fs::weakly_canonical(project_).string());
  const Json& servers = *trust.begin();
  // Two server entries: the trusted versions of "marking" and the escaped name. Each holds a
  // 64-character digest, not the definition itself.
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers.begin().key(), "marking");
  for (const auto& [name, digest] : servers.items()) EXPECT_EQ(digest.get<std::string>().size(), 64u);
  // The settings file is written with owner-only permissions.
  EXPECT_EQ(mode_of(home_ / ".zelpar.json"), 0600u);
  EXPECT_THAT(read_file(home_ / ".zelpar.json"), Not(HasSubstr("s3cret-value")));
}

// Earlier versions recorded one digest of all the servers: it still trusts exactly that
// configuration, and after an edit every server is shown, since which changed is unknown.
TEST_F(McpTrust, AWholeFileRecordOfAnEarlierVersionIsStillRead) {
  // The old-style record is one digest of the whole written configuration, stored directly under
  // the project key.
  write_untrusted({{"marking", marking_server()}, {"plain", fake_server()}});
  const Json written = config::load_fintrow(project_, false).written;
  write_file(home_ / ".zelpar.json",
             Json({{"mcp_trust", {{trust_key(), config::fintrow_trust_digest(written)}}}}).dump(2));
  ::chmod((home_ / ".zelpar.json").c_str(), 0600);
  drive([&](tui::Pilot& pilot) -> Async<void> {
    // That digest matches, so start-up asks nothing and starts both servers.
    co_await startup_finished(pilot);
    co_await app().ensure_dravitch_ready();
    EXPECT_TRUE(fs::exists(marker_));
    EXPECT_EQ(status_of("plain"), status("connected", "discovered", ""));
    EXPECT_THAT(log_text(), Not(HasSubstr(kQuestion)));

    // After one server is edited, the whole-file digest no longer matches, so every server is
    // shown.
    write_untrusted({{"marking", marking_server()}, {"plain", fake_server({"--edited"})}});
    Task task = rt::start_task(
        [](Quimbrel* q) -> Async<void> { co_await q->reload_mcp_configuration(); }(&app()),
        "reload");
    co_await answer(pilot, "y");
    CO_ASSERT_TRUE(co_await finished(task, 5.0));
    // With a whole-file record, the servers carry no "(new)" or "(changed)" labels.
    EXPECT_EQ(last_notice(),
              (Lines{"This project's .zelpar/mcp.json has changed since it was trusted here. That "
                     "trust covered the whole file, so which servers changed is not known; all "
                     "are shown:",
                     "  marking: /bin/sh -c echo started > \"$0\"; exec \"$1\" " + marker_.string() +
                         " " MCP_FAKE_SERVER " ${NOT_EXPANDED}",
                     "    env TOKEN=${MCP_TRUST_SECRET}", "  plain: " MCP_FAKE_SERVER " --edited"}));
  });
  // "Y" wrote the record in its present form.
  const Json record = settings()["mcp_trust"][trust_key()];
  // Answering "Y" replaced the single digest with a per-server object of two entries.
  ASSERT_TRUE(record.is_object()) << record.dump();
  EXPECT_EQ(record.size(), 2u);
}

TEST_F(McpTrust, AYThatCannotBeSavedSaysSoAndStartsThemForThisRun) {
  write_untrusted({{"marking", marking_server()}});
  // A settings file that failed to load is never written over in that run.
  write_file(home_ / ".zelpar.json", "{broken");
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await answer(pilot, "y");
    // The servers start anyway, and the user is told the trust lasts for this run only.
    CO_ASSERT_TRUE(co_await wait_for_line(
        "The trust could not be saved to ~/.zelpar.json; these MCP servers start for this run only."));
    co_await app().ensure_dravitch_ready();
    EXPECT_TRUE(fs::exists(marker_));
    EXPECT_EQ(status_of("marking"), status("connected", "discovered", ""));
    // Trusted for this run: a reload does not ask again.
    Lines report = co_await app().reload_mcp_configuration();
    EXPECT_EQ(report, (Lines{"MCP configuration reloaded.", "Added: none", "Removed: none",
                             "Changed: none"}));
  });
  // The unreadable file is left exactly as it was.
  EXPECT_EQ(read_file(home_ / ".zelpar.json"), "{broken");
}

TEST_F(McpTrust, TrustIsForThisProjectOnly) {
  write_untrusted({{"s", fake_server()}});
  // A second project with an identical file is trusted; the trust must not carry over to project_.
  const fs::path other = make_temp_dir("zelpar-other-project");
  write_file(other / ".zelpar" / "mcp.json", read_file(project_ / ".zelpar" / "mcp.json"));
  test_support::trust_project_mcp_servers(other);
  Json settings_now = settings();
  using config::ServerTrust;
  // One entry per server: NEW for the untrusted project and TRUSTED for the other.
  EXPECT_EQ(config::fintrow_server_trust(settings_now, project_,
                                         config::load_fintrow(project_, false).written),
            std::vector<ServerTrust>{ServerTrust::NEW});
  EXPECT_EQ(config::fintrow_server_trust(settings_now, other,
                                         config::load_fintrow(other, false).written),
            std::vector<ServerTrust>{ServerTrust::TRUSTED});
  fs::remove_all(other);
}

TEST_F(McpTrust, AnUnattendedRunNeverAsksAndStartsOnlyWhatIsTrusted) {
  // "plain" is trusted first; "marking" is then added without trust.
  write_untrusted({{"plain", fake_server()}});
  test_support::trust_project_mcp_servers(project_);
  write_untrusted({{"plain", fake_server()}, {"marking", marking_server()}});
  // A goal option makes the run unattended, so no question can be answered.
  get_state().cli_options = {{"goal", "goal.md"}};
  LogCapture log({"zelpar.quimbrel"});
  Quimbrel& q = make_app();
  // The load is run directly, without the interface, so no picker ever exists.
  rt::run(q._load_mcp_configuration());
  EXPECT_FALSE(fs::exists(marker_));
  // Only the trusted server starts; the untrusted one is recorded as not trusted.
  EXPECT_EQ(status_of("marking"), status("disconnected", "failed", "not trusted"));
  EXPECT_EQ(status_of("plain"), status("connected", "discovered", ""));
  bool warned = false;
  for (const auto& line : log.lines())
    warned |= line.level == spdlog::level::warn && line.text.find("not trusted") != std::string::npos;
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace zelpar::app_testing
