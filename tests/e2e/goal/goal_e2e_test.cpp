// "/goal" end to end: the real binary in tmux against the stand-in program, in a small git
// project. One goal from the key press to the written files in a project never initialised (the
// set-up with its review and first index, one round of questions, the proposal, two subtasks
// written by a scripted tool loop with a shell command and an MCP action the developer grants),
// "@" completion at the goal prompt, Ctrl+R during the code writing (the files it had changed
// named and left as they are), and the balance stop.
#include "support.hpp"

namespace goal_e2e {
namespace {

const char* const kAskShell = "Zelpar needs your permission to run the following shell command:";
const char* const kAskMcp = "MCP action approval required:";
const char* const kTrust = "Trust these MCP servers and start them?";
const char* const kDone = "Task completed! Zel on! 🤘";
const char* const kReset = "Zelpar has been reset, enter a command to continue.";

const char* const kClarified =
    "Add a farewell function to src/greet.py that says Goodbye, and mention it in README.md.";
const char* const kPlan = "1. Add `farewell` in src/farewell.py.\n2. Mention it in README.md.";

Json subtask(const std::string& id, const std::string& desc, const std::string& file) {
  return {{"task_id", id},           {"short_desc", desc},
          {"instructions", desc + "."}, {"dev_time", 10},
          {"modify_files", {file}},  {"context_files", Json::array()},
          {"abrunks", Json::array()}};
}
Json delta(const std::string& path, const std::string& explanation) {
  return {{"filepath", path}, {"explanation", explanation}, {"deleted", false}};
}

TEST_F(GoalE2E, AGoalFromTheKeyPressToTheWrittenFiles) {
  git_project({{"README.md", "# Greeter\n\nSays hello.\n"},
               {"src/greet.py", "def greet(name):\n    return 'Hello ' + name\n"},
               {".gitignore", "build/\n"}});
  // The MCP action of the tool loop needs Node and the reference servers.
  const std::string node = test_support::find_node();
  const std::string server =
      std::string(MCP_SERVERS_DIR) + "/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";
  const bool mcp = !node.empty() && fs::exists(server);
  const fs::path note = project_ / "token-note.txt";
  if (mcp) {
    write_file(project_ / ".zelpar" / "mcp.json",
               Json{{"mcpServers", {{"files", {{"command", node}, {"args", {server, project_.string()}}}}}}}.dump(2));
  }

  std::vector<Json> script = index_replies({".gitignore", ".zelparignore", ".zelparrc", "README.md", "src/greet.py"});
  const Json proposal = {{"text", kPlan},
                         {"dev_time", 20},
                         {"modify_files", {"src/farewell.py", "README.md"}},
                         {"context_files", {"src/greet.py"}},
                         {"abrunks", Json::array()}};
  const Json tasks = Json::array({subtask("ST-1", "Add the farewell function", "src/farewell.py"),
                                  subtask("ST-2", "Check the change", "README.md")});
  for (Json entry : {matching(openai_marquelin({{"files", {"src/greet.py", "README.md"}}}), kObrantis, 2),
                     answer({{"questions", {"Which word should the farewell use?"}}}, kTembrosk),
                     answer({{"questions", Json::array()}}, kTembrosk),
                     answer({{"clarified_goal", kClarified}}, kIlvestra),
                     answer(proposal, kDolvrim),
                     answer({{"tasks", tasks}}, kNistrel),
                     // Subtask 1: a new file and an exact edit.
                     call("c1", "write_file",
                          {{"filepath", "src/farewell.py"}, {"contents", "def farewell(name):\n    return 'Goodbye ' + name\n"}},
                          kPendrall),
                     call("c2", "ravostel",
                          {{"filepath", "README.md"}, {"old_string", "Says hello."}, {"new_string", "Says hello and goodbye."}},
                          kPendrall),
                     answer({{"deltas", {delta("src/farewell.py", "Added the farewell function."),
                                         delta("README.md", "Mentioned the farewell.")}}},
                            kPendrall),
                     // Subtask 2: a command that needs the developer's permission.
                     call("c3", "uvlarn", {{"command", "touch checked.txt"}, {"reason", "Mark the change as checked"}},
                          kPendrall)})
    script.push_back(entry);
  if (mcp) {
    // ... and an MCP action, loaded through the loader tool, whose arguments hold a secret.
    script.push_back(call("c4", "ulbrisca", {{"server_name", "files"}, {"tool_name", "write_file"}}, kPendrall));
    script.push_back(call("c5", mcp_alias("files", "write_file"),
                          {{"rationale", "Keep the token note"},
                           {"arguments", {{"path", note.string()}, {"content", "Authorization: Bearer abc123\n"}}}},
                          kPendrall));
  }
  script.push_back(answer({{"deltas", {delta("README.md", "Checked the change.")}}}, kPendrall));

  test_support::E2EOptions o = with_script(script);
  o.stand_in_args.insert(o.stand_in_args.end(), {"--token-delay-ms", "2000"});  // see start_signed_in
  o.width = 200;
  o.height = 200;  // every line of a stage stays on screen until the next prompt
  start_signed_in(o);
  if (mcp) {
    // Asked once the sign-in has finished; answered, the trust is recorded.
    ASSERT_TRUE(wait_for_text(kTrust, 20)) << join(rows_);
    tmux_->keys("y");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (read_file(home_ / ".zelpar.json").find("\"mcp_trust\"") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(read_file(home_ / ".zelpar.json").find("\"mcp_trust\""), std::string::npos) << join(tmux_->screen());
  }

  enter_goal({"Add a farewell function to src/greet.py", "and mention it in README.md"});
  if (HasFatalFailure()) return;
  // The set-up of a project never initialised: the review, then the first index.
  ASSERT_TRUE(wait_for_text("Zelpar has not been initialised for this codebase.", 30)) << join(rows_);
  ASSERT_TRUE(wait_below("Do you want to proceed?", "Ctrl+R to reset (stop initialisation)")) << join(rows_);
  tmux_->keys("y");
  ASSERT_TRUE(wait_for_text("Codebase initialised successfully!", 90)) << join(rows_);
  EXPECT_TRUE(screen_has("Indexed: src/")) << join(rows_);
  ASSERT_TRUE(wait_for_text("Working on the following goal:", 30)) << join(rows_);
  // Both typed lines reached the pipeline.
  EXPECT_TRUE(wait_below("Working on the following goal:", "and mention it in README.md", 5)) << join(rows_);

  // One round of questions: an answer typed, the catch-all left blank.
  ASSERT_TRUE(wait_for_text("Q1: Which word should the farewell use?", 60)) << join(rows_);
  ASSERT_TRUE(wait_for_text("Enter your answer (Ctrl+S/Ctrl+Enter to submit)")) << join(rows_);
  tmux_->text("Goodbye");
  ASSERT_TRUE(wait_for_text("Goodbye")) << join(rows_);
  tmux_->keys("C-s");
  ASSERT_TRUE(wait_for_text("Q2: Is there anything else you'd like to add?", 30)) << join(rows_);
  ASSERT_TRUE(wait_for_text("Enter your answer (Ctrl+S/Ctrl+Enter to submit)")) << join(rows_);
  tmux_->keys("C-s");
  ASSERT_TRUE(wait_for_text("A2: No", 30)) << join(rows_);
  EXPECT_TRUE(screen_has("A1: Goodbye")) << join(rows_);

  // The proposal, accepted.
  ASSERT_TRUE(wait_below("Here's the proposed implementation:", "Ctrl+R to reset.", 90)) << join(rows_);
  EXPECT_TRUE(screen_has("The goal has been updated based on your clarifications:")) << join(rows_);
  EXPECT_TRUE(screen_has("No further clarification needed.")) << join(rows_);
  EXPECT_TRUE(wait_below("Here's the proposed implementation:", "Mention it in README.md.", 5)) << join(rows_);
  EXPECT_TRUE(screen_has("Do you accept the proposal?")) << join(rows_);
  tmux_->keys("y");

  // The code: subtask 1 runs through, subtask 2 asks before its command runs.
  ASSERT_TRUE(wait_below(kAskShell, "(R) Deny, and provide a reason.", 90)) << join(rows_);
  EXPECT_TRUE(screen_has("Add the farewell function: COMPLETED")) << join(rows_);
  EXPECT_TRUE(screen_has("touch checked.txt")) << join(rows_);
  EXPECT_FALSE(fs::exists(project_ / "checked.txt"));
  tmux_->keys("g");
  if (mcp) {
    ASSERT_TRUE(wait_below(kAskMcp, "(R) Deny, and provide a reason.", 60)) << join(rows_);
    EXPECT_TRUE(fs::exists(project_ / "checked.txt"));
    EXPECT_TRUE(screen_has("Authorization: [REDACTED] [REDACTED]")) << join(rows_);
    EXPECT_FALSE(screen_has("abc123")) << join(rows_);
    EXPECT_FALSE(fs::exists(note));
    tmux_->keys("g");
  }
  ASSERT_TRUE(wait_for_text(kDone, 90)) << join(rows_);
  ASSERT_TRUE(wait_for_text("PS: You saved ~20h of developer time, saving you ~$1,000 [$50/h]")) << join(rows_);
  ASSERT_TRUE(wait_for_prompt()) << join(rows_);
  EXPECT_TRUE(screen_has("Check the change: COMPLETED")) << join(rows_);
  EXPECT_TRUE(screen_has("Explanation of code changes:")) << join(rows_);
  EXPECT_TRUE(screen_has("Added the farewell function.")) << join(rows_);
  EXPECT_TRUE(screen_has("Checked the change.")) << join(rows_);
  EXPECT_TRUE(screen_has("Saved goal context to .zelpar/prev_goal_context.md")) << join(rows_);
  EXPECT_FALSE(screen_has("Failed to complete goal.")) << join(rows_);
  EXPECT_FALSE(screen_has("abc123")) << join(rows_);

  auto success = wait_for_event("zc_goal_success");
  ASSERT_TRUE(success) << stand_in_requests();
  EXPECT_EQ(count_event("zc_goal_fail"), 0);

  // On disk: the written files, the command's file, the MCP server's file as sent.
  EXPECT_EQ(read_file(project_ / "src/farewell.py"), "def farewell(name):\n    return 'Goodbye ' + name\n");
  EXPECT_EQ(read_file(project_ / "README.md"), "# Greeter\n\nSays hello and goodbye.\n");
  EXPECT_TRUE(fs::exists(project_ / "checked.txt"));
  if (mcp) {
    EXPECT_EQ(read_file(note), "Authorization: Bearer abc123\n");
  }
  // The goal as the clarification rewrote it, the proposal shown last, the set-up's files.
  EXPECT_EQ(read_file(project_ / ".zelpar" / "last_goal.md"), kClarified);
  EXPECT_EQ(read_file(project_ / ".zelpar" / "last_proposal.md"), kPlan);
  EXPECT_NE(read_file(project_ / ".zelpar" / "prev_goal_context.md").find("Added the farewell function."),
            std::string::npos);
  EXPECT_TRUE(fs::exists(project_ / ".zelparrc"));
  EXPECT_EQ(read_file(project_ / ".gitignore"), "build/\n.zelpar/\n");
  const fs::path db = project_ / ".zelpar" / "codebase_index.sqlite";
  std::vector<std::string> files, folders;
  for (const auto& row : query(db, "SELECT rel_path FROM file_summaries ORDER BY rel_path")) files.push_back(row[0]);
  for (const auto& row : query(db, "SELECT rel_path FROM folder_summaries ORDER BY rel_path")) folders.push_back(row[0]);
  EXPECT_THAT(files, ::testing::IsSupersetOf({"README.md", "src/greet.py"})) << ::testing::PrintToString(files);
  EXPECT_THAT(folders, ::testing::Contains("src/")) << ::testing::PrintToString(folders);

  quit();
  EXPECT_EQ(exit_status(), 0);
  EXPECT_EQ(home_contents().find("abc123"), std::string::npos);
  EXPECT_EQ(stderr_text().find("abc123"), std::string::npos);
}

TEST_F(GoalE2E, AtCompletionAtTheGoalPromptOffersOnlyTheProjectsOwnPaths) {
  git_project({{".gitignore", "wip-build/\n"},
               {"src/wire.py", "x = 1\n"},
               {"src/main.py", "print(1)\n"},
               {"widgets/knob.py", "knob = 1\n"},
               {"wip-build/with.o", "o"}});
  fs::create_directories(dir_ / "outside");
  write_file(dir_ / "outside" / "wisdom.txt", "far\n");
  fs::create_symlink(dir_ / "outside", project_ / "wild-link");
  start_signed_in({});
  open_goal_prompt();
  if (HasFatalFailure()) return;

  auto editor_reads = [&](const std::string& text) {
    return tmux_->wait_for(
        [&](const std::vector<std::string>& rows) {
          for (const auto& r : rows) {
            const auto first = r.find_first_not_of(' ');
            if (first != std::string::npos && r.substr(first) == text) return true;
          }
          return false;
        },
        10, &rows_);
  };
  tmux_->text("Fix @wi");
  ASSERT_TRUE(editor_reads("Fix @wi")) << join(rows_);
  // The files holding "wi", then the folders, each sorted; then round again.
  for (const char* shown : {"Fix @src/wire.py", "Fix @widgets/knob.py", "Fix @widgets/", "Fix @src/wire.py"}) {
    tmux_->keys("Tab");
    ASSERT_TRUE(editor_reads(shown)) << join(rows_);
  }
  EXPECT_FALSE(screen_has("wip-build")) << join(rows_);
  EXPECT_FALSE(screen_has("wild-link")) << join(rows_);
  EXPECT_FALSE(screen_has("wisdom")) << join(rows_);

  tmux_->keys("C-r");
  ASSERT_TRUE(wait_for_text(kReset)) << join(rows_);
  ASSERT_TRUE(wait_for_prompt()) << join(rows_);
  quit();
}

TEST_F(GoalE2E, CtrlRDuringTheCodeWritingThenTheNextGoalRuns) {
  git_project({{"README.md", "# Greeter\n"}, {"src/greet.py", "def greet():\n    return 'Hello'\n"}});
  write_file(project_ / ".zelparrc", R"({"ignore_files": [".gitignore"]})");
  const Json proposal = {{"text", "1. Add the file."},
                         {"dev_time", 1},
                         {"modify_files", {"src/second.py"}},
                         {"context_files", Json::array()},
                         {"abrunks", Json::array()}};
  Json held = answer({{"deltas", Json::array()}}, kPendrall);
  held["delay_ms"] = 120000;  // the first goal's model after its first edit: answered only after Ctrl+R
  const std::vector<Json> script = {
      matching(openai_marquelin({{"files", {"src/greet.py"}}}), kObrantis, 2),
      matching(openai_marquelin(proposal), kDolvrim, 2),
      call("c0", "write_file", {{"filepath", "src/second.py"}, {"contents", "HALF = 1\n"}}, kPendrall),
      held,
      call("c1", "write_file", {{"filepath", "src/second.py"}, {"contents", "SECOND = 2\n"}}, kPendrall),
      answer({{"deltas", {delta("src/second.py", "Added the second file.")}}}, kPendrall)};
  test_support::E2EOptions o = with_script(script);
  o.zelpar_args = "--no-index";
  o.width = 200;
  o.height = 100;
  start_signed_in(o);

  enter_goal({"Add a second file #no-clarify"});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_for_text("#no-clarify directive detected. Skipping clarification step.", 30)) << join(rows_);
  ASSERT_TRUE(wait_below("Do you accept the proposal?", "Ctrl+R to reset.", 60)) << join(rows_);
  tmux_->keys("y");
  // Ctrl+R once the model, having written a file, waits for its next answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto after_the_edit = [&] {
    int n = 0;
    for (const auto& r : received())
      n += r.value("endpoint", "") == "rendolf" && r["payload"].dump().find(kPendrall) != std::string::npos;
    return n >= 2;
  };
  while (!after_the_edit() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(after_the_edit()) << stand_in_requests();
  tmux_->keys("C-r");
  ASSERT_TRUE(wait_for_text(kReset, 20)) << join(rows_);
  // Nothing is reverted, and the screen says which files the stopped goal had changed.
  ASSERT_TRUE(wait_below(kReset, "The stopped goal had already changed these files, which are left as they are: "
                                 "src/second.py", 20))
      << join(rows_);
  ASSERT_TRUE(wait_for_prompt()) << join(rows_);
  EXPECT_FALSE(screen_has(kDone)) << join(rows_);
  EXPECT_FALSE(screen_has("Failed to complete goal.")) << join(rows_);
  EXPECT_EQ(read_file(project_ / "src/second.py"), "HALF = 1\n");

  // The next "/goal" runs to its end.
  enter_goal({"Add a second file again #no-clarify"});
  ASSERT_TRUE(wait_below("Add a second file again", "Ctrl+R to reset.", 60)) << join(rows_);
  ASSERT_TRUE(wait_below("Add a second file again", "Do you accept the proposal?", 5)) << join(rows_);
  tmux_->keys("y");
  ASSERT_TRUE(wait_for_text(kDone, 60)) << join(rows_);
  ASSERT_TRUE(wait_for_prompt()) << join(rows_);
  EXPECT_EQ(read_file(project_ / "src/second.py"), "SECOND = 2\n");
  EXPECT_TRUE(screen_has("Added the second file.")) << join(rows_);
  // An estimate of one hour at the default rate.
  EXPECT_TRUE(screen_has("PS: You saved ~1h of developer time, saving you ~$50 [$50/h]")) << join(rows_);
  EXPECT_TRUE(wait_for_event("zc_goal_success"));
  EXPECT_EQ(count_event("zc_goal_success"), 1);
  EXPECT_EQ(count_event("zc_goal_fail"), 0);
  quit();
  EXPECT_EQ(exit_status(), 0);
}

TEST_F(GoalE2E, ABalanceBelowTheMinimumStopsTheGoal) {
  git_project({{"README.md", "# Greeter\n"}});
  // The saved login, and no automatic top-up.
  std::ofstream(home_ / ".zelpar.json") << Json{{"login", {{"auto", true}, {"token", SAVED_LOGIN_TOKEN}}},
                                               {"balance", {{"auto_charge", false}}}}
                                               .dump(2);
  fs::permissions(home_ / ".zelpar.json", fs::perms::owner_read | fs::perms::owner_write);
  test_support::E2EOptions o;
  o.balance_musd = 100000;  // $0.10
  o.width = 200;
  start_signed_in(o);
  enter_goal({"Add a farewell"});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_for_text("Insufficient balance, unable to continue.", 30)) << join(rows_);
  EXPECT_TRUE(screen_has("Your balance ($0.10) is below the minimum threshold ($0.20). Auto-charge is disabled. "
                         "Use /add-funds to add credit."))
      << join(rows_);
  ASSERT_TRUE(wait_for_prompt()) << join(rows_);
  // Nothing was prepared or asked; the typed goal was kept.
  EXPECT_FALSE(screen_has("Zelpar has not been initialised")) << join(rows_);
  EXPECT_FALSE(fs::exists(project_ / ".zelparrc"));
  EXPECT_EQ(read_file(project_ / ".zelpar" / "last_goal.md"), "Add a farewell");
  EXPECT_TRUE(wait_for_event("zc_low_balance"));
  for (const auto& r : received()) EXPECT_NE(r.value("endpoint", ""), "rendolf");

  // The prompt takes commands again.
  tmux_->text("/goal");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for([](const std::vector<std::string>& rows) {
    int n = 0;
    for (const auto& r : rows) n += r.find("Please enter your goal.") != std::string::npos;
    return n == 2;
  }, 20, &rows_)) << join(rows_);
  quit();
}

}  // namespace
}  // namespace goal_e2e
