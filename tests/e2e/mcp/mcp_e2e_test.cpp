// "/mcp" and a chat that finds, loads and runs an MCP tool, tried in tmux as a new user would:
// the real binary with a saved login against the stand-in program, the reference servers and
// the scriptable server named in the project's ".zelpar/mcp.json" and trusted with "Y".
#include "e2e/goal/support.hpp"

namespace goal_e2e {
namespace {

// The question shown at start and after each "/mcp reload" that finds new or changed servers;
// tests wait for it, then answer with a single key.
constexpr char kTrust[] = "Trust these MCP servers and start them?";

// Adds to the goal fixture a way to write the project's MCP config and a start that accepts the
// trust question, so each test begins at an open prompt with its servers trusted.
class McpE2E : public GoalE2E {
 protected:
  // Each call rewrites the whole file from `servers`, so tests keep one Json, edit it and write it
  // again to add or change a server.
  void write_config(const Json& servers) {
    write_file(project_ / ".zelpar" / "mcp.json", Json{{"mcpServers", servers}}.dump(2));
  }
  // Started with the saved login; the trust question answered "Y"; the prompt open.
  void start_trusting(test_support::E2EOptions o) {
    // Overwrites, rather than extends, any zelpar_args the caller set in `o`.
    o.zelpar_args = "--no-index";
    start(o);
    ASSERT_TRUE(wait_for_text(kTrust, 30)) << join(rows_);
    // Accepts every listed server; the following waits confirm the spinner has gone and the
    // welcome text is shown.
    tmux_->keys("y");
    ASSERT_TRUE(wait_for_prompt(30)) << join(rows_);
    ASSERT_TRUE(wait_for_text("Suggested workflows:", 10)) << join(rows_);
  }
  void command(const std::string& line) {
    tmux_->text(line);
    tmux_->keys("Enter");
  }
};

TEST_F(McpE2E, ListAndReload) {
  // An empty path means no node was found, and the test is then skipped rather than failed.
  const std::string node = test_support::find_node();
  const std::string modules = std::string(MCP_SERVERS_DIR) + "/node_modules/@modelcontextprotocol/";
  if (node.empty() || !fs::exists(modules + "server-filesystem/dist/index.js")) {
    GTEST_SKIP() << "node or the reference servers are missing (npm ci in tests/mcp_servers)";
  }
  write_file(project_ / ".zelparrc", "{}");
  // Both reference servers run under node over stdio; the filesystem server gets the project
  // directory as its only allowed root.
  Json servers = {{"everything", {{"command", node}, {"args", {modules + "server-everything/dist/index.js", "stdio"}}}},
                  {"files", {{"command", node}, {"args", {modules + "server-filesystem/dist/index.js", project_.string()}}}}};
  write_config(servers);
  start_trusting({});
  if (HasFatalFailure()) return;

  command("/mcp list");
  ASSERT_TRUE(wait_for_text("Configured MCP servers:", 30)) << join(rows_);
  EXPECT_TRUE(wait_for_text("everything (stdio): Discovery: discovered; Connection: connected", 30)) << join(rows_);
  EXPECT_TRUE(wait_for_text("files (stdio): Discovery: discovered; Connection: connected", 10)) << join(rows_);

  // The config now holds all three servers, so the reload below reports only "third" as added.
  servers["third"] = {{"command", MCP_FAKE_SERVER}, {"args", {"--bridge"}}};
  write_config(servers);
  command("/mcp reload");
  // The trust question already appeared once at start, so it is awaited below the row naming the
  // new server, which only the reload's question has.
  ASSERT_TRUE(wait_below("  third (new): ", kTrust, 30)) << join(rows_);
  tmux_->keys("y");
  ASSERT_TRUE(wait_for_text("MCP configuration reloaded.", 30)) << join(rows_);
  // Each summary line must appear under the reload message, not anywhere on screen.
  for (const char* line : {"Added: third", "Removed: none", "Changed: none",
                           "New and changed servers will connect when MCP tools are next needed."}) {
    EXPECT_TRUE(wait_below("MCP configuration reloaded.", line, 10)) << line << "\n" << join(rows_);
  }
  command("/mcp list");
  // A server added by reload stays pending until MCP tools are next needed, as the reload message
  // states.
  EXPECT_TRUE(wait_for_text("third (stdio): Discovery: pending; Connection: pending", 30)) << join(rows_);
  quit();
  EXPECT_EQ(exit_status(), 0);
}

// The question shows what each server is given; after "N" the servers are listed, not
// trusted, and a reload asks again.
TEST_F(McpE2E, TheTrustQuestionShowsEnvAndHeadersAndNLeavesThemListedAsNotTrusted) {
  // The value reaches zelpar only through the E2E_TOKEN variable; the config holds only the
  // ${E2E_TOKEN} placeholder, and the test later checks that neither the screen nor the settings
  // file holds the value.
  const std::string secret = "e2e-token-value-77";
  write_file(project_ / ".zelparrc", "{}");
  write_config({{"local", {{"command", MCP_FAKE_SERVER}, {"args", {"--bridge"}},
                           {"env", {{"NODE_OPTIONS", "--require /tmp/hook.js"}, {"TOKEN", "${E2E_TOKEN}"}}}}},
                {"remote", {{"url", "http://127.0.0.1:9/mcp"},
                            {"headers", {{"Authorization", "Bearer ${E2E_TOKEN}"}}}}}});
  test_support::E2EOptions o;
  o.zelpar_args = "--no-index";
  o.env = {{"E2E_TOKEN", secret}};
  // A wide terminal keeps each long question line on one row, since screen_has matches within
  // single rows.
  o.width = 160;
  start(o);
  ASSERT_TRUE(wait_for_text(kTrust, 30)) << join(rows_);
  // The question shows env entries and headers with their placeholders unexpanded.
  for (const std::string& line : {std::string("  local: ") + MCP_FAKE_SERVER + " --bridge",
                                 std::string("    env NODE_OPTIONS=--require /tmp/hook.js"),
                                 std::string("    env TOKEN=${E2E_TOKEN}"),
                                 std::string("  remote: http://127.0.0.1:9/mcp"),
                                 std::string("    header Authorization: Bearer ${E2E_TOKEN}")}) {
    EXPECT_TRUE(screen_has(line)) << line << "\n" << join(rows_);
  }
  tmux_->keys("n");
  ASSERT_TRUE(wait_for_text("These MCP servers stay off for this run; /mcp reload asks again.", 10))
      << join(rows_);
  ASSERT_TRUE(wait_for_prompt(30)) << join(rows_);

  command("/mcp list");
  // Refused servers still appear in the list, marked failed and not trusted, rather than
  // vanishing.
  ASSERT_TRUE(wait_for_text("local (stdio): Discovery: failed; Connection: not connected", 30)) << join(rows_);
  EXPECT_TRUE(wait_below("local (stdio): ", "  Status: not trusted", 5)) << join(rows_);
  EXPECT_TRUE(wait_below("remote (http): Discovery: failed; Connection: not connected", "  Status: not trusted", 5))
      << join(rows_);
  EXPECT_FALSE(screen_has("No MCP servers are configured.")) << join(rows_);

  // Neither server was trusted, so the reload asks about both again, and after "y" both count as
  // added.
  command("/mcp reload");
  ASSERT_TRUE(wait_below("remote (http): ", kTrust, 30)) << join(rows_);
  tmux_->keys("y");
  ASSERT_TRUE(wait_for_text("Added: local, remote", 30)) << join(rows_);
  EXPECT_EQ(screen_text().find(secret), std::string::npos) << join(rows_);
  quit();
  EXPECT_EQ(exit_status(), 0);
  EXPECT_EQ(read_file(home_ / ".zelpar.json").find(secret), std::string::npos);
}

TEST_F(McpE2E, AnEditOfOneOfTwoTrustedServersAsksOnlyAboutIt) {
  write_file(project_ / ".zelparrc", "{}");
  Json servers = {{"alpha", {{"command", MCP_FAKE_SERVER}, {"args", {"--bridge"}}}},
                  {"beta", {{"command", MCP_FAKE_SERVER}, {"args", {"--bridge"}}, {"env", {{"MODE", "one"}}}}}};
  write_config(servers);
  start_trusting({});
  if (HasFatalFailure()) return;

  // Only beta's env changes; alpha's entry is identical, so the question must name beta alone.
  servers["beta"]["env"]["MODE"] = "two";
  write_config(servers);
  command("/mcp reload");
  const std::string heading =
      "names MCP servers that are new or changed since it was trusted here:";
  ASSERT_TRUE(wait_below(heading, kTrust, 30)) << join(rows_);
  // Between the heading and the question: the edited server alone.
  const std::vector<std::string> rows = tmux_->screen();
  // Each bound ends at the last row holding its text; if a text is absent the bound stays at the
  // screen's edge.
  std::size_t from = 0, to = rows.size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].find(heading) != std::string::npos) from = i;
    if (rows[i].find(kTrust) != std::string::npos) to = i;
  }
  // Leading spaces are stripped so the comparison ignores the indent of the log.
  std::vector<std::string> notice;  // the rows without the log's margin
  for (std::size_t i = from + 1; i < to; ++i)
    if (const auto start = rows[i].find_first_not_of(' '); start != std::string::npos)
      notice.push_back(rows[i].substr(start));
  EXPECT_EQ(notice, (std::vector<std::string>{std::string("beta (changed): ") + MCP_FAKE_SERVER + " --bridge",
                                              "env MODE=two"}))
      << join(rows);
  tmux_->keys("y");
  ASSERT_TRUE(wait_for_text("Changed: beta", 30)) << join(rows_);
  quit();
  EXPECT_EQ(exit_status(), 0);
}

TEST_F(McpE2E, ChatFindsLoadsAndRunsAToolAfterTheGrant) {
  write_file(project_ / ".zelparrc", "{}");
  write_config({{"fk", {{"command", MCP_FAKE_SERVER}, {"args", {"--bridge"}}}}});
  // The alias is built from the server and tool names, which is how the chat model's call must
  // name the loaded tool.
  const std::string alias = mcp_alias("fk", "sleep");
  // The entries run from the chat's last step back to its first; each answers the request that
  // holds its marker: the message, the search, the match, the loaded definition and the tool's
  // output.
  const std::vector<Json> script = {
      // The tool's text in the next request: the answer.
      matching(openai_reply(Json::array({openai_message("The MCP tool answered: all done 4711.")})), "slept"),
      // The loaded definition: the call, with its rationale.
      call("c3", alias, {{"rationale", "Wait a moment as asked."}, {"arguments", {{"seconds", 0.01}}}},
           "\"callable_name\""),
      // The search's match: load it.
      call("c2", "ulbrisca", {{"server_name", "fk"}, {"tool_name", "sleep"}}, "\"read_only\": true"),
      // The search model: the sleep tool, guessed read-only (the server gives no hint for it).
      matching(openai_marquelin({{"candidates", {{{"server_name", "fk"}, {"tool_name", "sleep"},
                                                  {"read_only_guess", true}}}}}),
               "Capability request: "),
      // The chat message: search.
      call("c1", "prindavel", {{"query", "a tool that waits a moment"}}, "case-chat-e2e"),
  };
  start_trusting(with_script(script));
  if (HasFatalFailure()) return;

  command("/chat");
  ASSERT_TRUE(wait_for_text("How can I help?", 20)) << join(rows_);
  // The message carries "case-chat-e2e", the marker of the script's first step.
  tmux_->text("Please wait a moment using an MCP tool (case-chat-e2e)");
  tmux_->keys("C-s");
  // The tool call waits on this approval; "g" grants it for this goal only, after which the tool
  // runs and its output reaches the final answer.
  ASSERT_TRUE(wait_for_text("MCP action approval required:", 60)) << join(rows_);
  for (const char* choice : {"(Y) Yolo, allow all commands for this goal.", "(G) Grant, just for this goal.",
                             "(D) Deny, do not run the command.", "(R) Deny, and provide a reason."}) {
    EXPECT_TRUE(wait_below("MCP action approval required:", choice, 5)) << choice << "\n" << join(rows_);
  }
  tmux_->keys("g");
  ASSERT_TRUE(wait_for_text("The MCP tool answered: all done 4711.", 60)) << join(rows_);

  // The tool's text went to the model in the next relay request.
  bool relayed = false;
  // A relay request whose payload contains "slept" shows that the tool's output was passed to the
  // model.
  for (const auto& r : received()) {
    relayed = relayed || (r.value("endpoint", "") == "rendolf" && r["payload"].dump().find("slept") != std::string::npos);
  }
  EXPECT_TRUE(relayed) << stand_in_requests();
  quit();
  EXPECT_EQ(exit_status(), 0);
}

}  // namespace
}  // namespace goal_e2e
