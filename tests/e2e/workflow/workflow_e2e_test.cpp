// The workflow commands as a new user meets them, with the real binary in tmux: "/quit" and
// "/exit now" give the terminal back; in a fresh git project "/init" sets it up and indexes it,
// "/reindex" then finds nothing to do, "/help" shows the reference and a command's entry from
// the readme the stand-in serves, and "/clear" empties the log.
#include "e2e/goal/support.hpp"
#include "support/e2e_deployment.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace workflow_e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::join;
using test_support::quote;
using test_support::read_file;

// ---- quitting, signed out, on closed ports ------------------------------------------------

class QuitE2E : public ::testing::Test {
 protected:
  // Without tmux the test is skipped before dir_ is set, which is why TearDown checks dir_ for
  // empty. Each run gets its own home, an empty project and the closed-port deployment, which
  // start() passes as HOME and ZELPAR_DEPLOYMENT.
  void SetUp() override {
    if (!test_support::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    dir_ = test_support::make_temp_dir("zelpar-workflow-e2e");
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "project");
    std::ofstream(dir_ / "deployment.json") << test_support::CLOSED_PORT_DEPLOYMENT;
  }
  // The pane object is released before its folder is removed; an empty dir_ means SetUp skipped
  // and there is nothing to delete.
  void TearDown() override {
    tmux_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs zelpar in a new pane: the terminal settings before and after, then its exit status.
  void start() {
    // Files from the previous loop run are removed so the wait in the test cannot read stale
    // settings; the error_code keeps a missing file on the first run from throwing.
    std::error_code ec;
    for (const char* f : {"before.txt", "after.txt"}) fs::remove(dir_ / f, ec);
    // env -i clears the environment, so zelpar sees only PATH, TERM, HOME and ZELPAR_DEPLOYMENT.
    // The stty output goes one level up into dir_, and the final sleep keeps the pane open so the
    // screen can still be read after the exit.
    std::ofstream(dir_ / "run.sh") << "cd " << quote((dir_ / "project").string()) << "\n"
                                   << "stty -a | tail -n +2 > ../before.txt\n"
                                   << "env -i PATH=/usr/bin:/bin TERM=\"$TERM\" HOME="
                                   << quote((dir_ / "home").string())
                                   << " ZELPAR_DEPLOYMENT=" << quote((dir_ / "deployment.json").string()) << " "
                                   << quote(ZELPAR_EXE) << "\n"
                                   << "echo zelpar-exit=$?\n"
                                   << "stty -a | tail -n +2 > ../after.txt\n"
                                   << "sleep 60\n";
    // Each start() makes a new pane, replacing the one from the previous loop run.
    tmux_ = std::make_unique<test_support::Tmux>("workflow");
    tmux_->start("sh " + (dir_ / "run.sh").string(), 120, 40);
  }

  fs::path dir_;
  std::unique_ptr<test_support::Tmux> tmux_;
};

TEST_F(QuitE2E, QuitAndExitNowEndTheProcessGivingTheTerminalBack) {
  for (const std::string line : {"/quit", "/exit now"}) {
    SCOPED_TRACE(line);
    start();
    std::vector<std::string> rows;
    ASSERT_TRUE(tmux_->wait_for_text("launch a goal in the chat.", 15, &rows)) << join(rows);
    tmux_->text(line);
    // Waiting for the typed line to appear before sending Enter keeps the key from arriving before
    // the editor holds the text.
    ASSERT_TRUE(tmux_->wait_for_text(line, 5, &rows)) << join(rows);
    // The clock starts just before Enter. The wait allows 6 s but the check below demands under 5
    // s, so a slow exit is reported as slow rather than as missing.
    const auto sent = std::chrono::steady_clock::now();
    tmux_->keys("Enter");
    ASSERT_TRUE(tmux_->wait_for_text("zelpar-exit=0", 6, &rows)) << join(rows);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count(), 5.0);
    // "0 1" means the alternate screen is off and the cursor is shown again.
    EXPECT_EQ(tmux_->display("#{alternate_on} #{cursor_flag}"), "0 1");
    std::string before, after;
    // Polls at most 100 times, 50 ms apart (about 5 s), because after.txt is written only after
    // the exit line is echoed.
    for (int i = 0; i < 100 && (before.empty() || after.empty()); ++i) {
      before = read_file(dir_ / "before.txt");
      after = read_file(dir_ / "after.txt");
      if (after.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(after, before);  // raw mode undone
  }
}

// ---- a new project, signed in against the stand-in ----------------------------------------

constexpr const char* kReadme =
    "# Zelpar\n\n## Command Reference\n\n### /goal\nSets a **goal** that Zelpar works on until it is done.\n\n"
    "### /init\nSets the project up.\n";

class WorkflowE2E : public goal_e2e::GoalE2E {
 protected:
  // The replies, and the readme as a text document of the same script file.
  test_support::E2EOptions with_script_and_readme(const std::vector<Json>& replies) {
    const fs::path path = dir_ / "script.json";
    std::ofstream(path) << Json{{"replies", replies},
                                {"documents", {{"/docs/README.md", {{"body", kReadme}, {"type", "text/markdown"}}}}}}
                               .dump(2);
    test_support::E2EOptions o;
    o.stand_in_args = {"--script", path.string()};
    o.width = 120;
    o.height = 120;  // the whole reference stays on screen
    return o;
  }
  // Each matching request adds a bool, counting 1, so n is the number of requests to the three
  // functions endpoints.
  int model_requests() const {
    int n = 0;
    for (const Json& r : received())
      n += r.value("service", "") == "functions" &&
           (r.value("endpoint", "") == "rendolf" || r.value("endpoint", "") == "zorvil" ||
            r.value("endpoint", "") == "sarvik");
    return n;
  }
  void command(const std::string& line) {
    tmux_->text(line);
    ASSERT_TRUE(wait_for_text(line, 5)) << join(rows_);
    tmux_->keys("Enter");
  }
};

TEST_F(WorkflowE2E, InitReindexHelpAndClearInAFreshProject) {
  git_project({{"README.md", "# Greeter\n\nSays hello.\n"},
               {"src/greet.py", "def greet(name):\n    return 'Hello ' + name\n"},
               {".gitignore", "build/\n"}});
  // Replies are scripted for indexing these five paths, in this order.
  start_signed_in(with_script_and_readme(
      goal_e2e::index_replies({".gitignore", ".zelparignore", ".zelparrc", "README.md", "src/greet.py"})));
  if (HasFatalFailure()) return;

  command("/init");
  ASSERT_TRUE(wait_for_text("Added .zelpar/ to .gitignore", 30)) << join(rows_);
  ASSERT_TRUE(wait_for_text("Zelpar will now analyse your codebase, this one-off process will boost speed and "
                            "reduce costs going forwards.", 30))
      << join(rows_);
  ASSERT_TRUE(wait_for_text("files found in", 30)) << join(rows_);
  EXPECT_TRUE(screen_has("File counts by extension:")) << join(rows_);
  ASSERT_TRUE(wait_below("Do you want to proceed?", "Ctrl+R to reset (stop initialisation)")) << join(rows_);
  tmux_->keys("y");
  ASSERT_TRUE(wait_for_text("Codebase initialised successfully!", 90)) << join(rows_);
  EXPECT_TRUE(screen_has("Indexed: src/")) << join(rows_);
  ASSERT_TRUE(wait_for_prompt()) << join(rows_);
  EXPECT_NE(read_file(project_ / ".gitignore").find(".zelpar/"), std::string::npos);
  EXPECT_TRUE(fs::exists(project_ / ".zelpar" / "codebase_index.sqlite"));

  // If /reindex finds nothing to do, it sends no model requests, so the count must not change.
  const int asked = model_requests();
  EXPECT_GT(asked, 0);
  command("/reindex");
  ASSERT_TRUE(wait_for_text("Codebase index is up-to-date.", 60)) << join(rows_);
  ASSERT_TRUE(wait_for_prompt()) << join(rows_);
  EXPECT_EQ(model_requests(), asked);

  command("/help");
  const std::string base = "http://127.0.0.1:" + std::to_string(stand_in_port_);
  ASSERT_TRUE(wait_for_text("T&Cs are available at " + base + "/docs/terms", 20)) << join(rows_);
  EXPECT_TRUE(screen_has("HELP")) << join(rows_);
  EXPECT_TRUE(screen_has("Commands:")) << join(rows_);
  EXPECT_TRUE(screen_has("Detailed instructions are available at " + base + "/docs/README.md")) << join(rows_);
  EXPECT_TRUE(screen_has("/quit or Ctrl+Q to quit the app.")) << join(rows_);

  command("/help goal");
  // The readme says **goal**, so this exact text shows the markdown was rendered without its
  // markers.
  ASSERT_TRUE(wait_for_text("Sets a goal that Zelpar works on until it is done.", 20)) << join(rows_);

  command("/clear");
  // The predicate holds only when no row still shows the help, the readme entry or the start-up
  // lines.
  ASSERT_TRUE(tmux_->wait_for(
      [](const std::vector<std::string>& rows) {
        for (const auto& r : rows)
          if (r.find("HELP") != std::string::npos || r.find("Sets a goal") != std::string::npos ||
              r.find("Suggested workflows:") != std::string::npos)
            return false;
        return true;
      },
      10, &rows_))
      << join(rows_);
  // An unknown name passed to /help is reported with a leading slash added.
  command("/help nosuch");
  ASSERT_TRUE(wait_for_text("Command '/nosuch' not recognized.", 10)) << join(rows_);

  command("/quit");
  // /quit must end the process with status 0 after a full session.
  ASSERT_EQ(exit_status(10), 0) << screen_text();
}

}  // namespace
}  // namespace workflow_e2e
