// The real binary in tmux asks before it starts a project's MCP servers: "N" leaves them off
// (and the next start asks again), "Y" starts them and records the trust, which an edit of the
// configuration undoes. Environment values named in the configuration never show.
#include "support/e2e_deployment.hpp"
#include "support/files.hpp"
#include "support/tmux.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::join;
using test_support::quote;
using test_support::read_file;

constexpr char QUESTION[] = "Trust these MCP servers and start them?";
// The value reaches the program only as E2E_SECRET; the configuration names it as ${E2E_SECRET},
// and the test checks that it appears neither on screen nor in any file under HOME.
constexpr char SECRET[] = "e2e-secret-value-91";

class McpTrustE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    dir_ = test_support::make_temp_dir("zelpar-trust-e2e");
    home_ = dir_ / "home";
    project_ = dir_ / "project";
    marker_ = dir_ / "marker";
    fs::create_directories(home_);
    // The .zelpar folder must exist before write_config, which writes mcp.json inside it.
    fs::create_directories(project_ / ".zelpar");
    std::ofstream(dir_ / "deployment.json") << test_support::CLOSED_PORT_DEPLOYMENT;
    write_config("first");
  }
  void TearDown() override {
    tmux_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A server whose start leaves the marker file (and then ends: it is no real server).
  void write_config(const std::string& arg) {
    // With sh -c, the marker path becomes $0, so "echo started > \"$0\"" creates the marker; the
    // trailing `arg` only changes the configuration's text, which is what makes "edited" count as
    // a new configuration.
    std::ofstream(project_ / ".zelpar" / "mcp.json")
        << R"({"mcpServers": {"marking": {"command": "/bin/sh", "args": ["-c", "echo started > \"$0\"", )"
        << "\"" << marker_.string() << "\", \"" << arg << R"("], "env": {"TOKEN": "${E2E_SECRET}"}}}})";
  }

  void start() {
    // Each start builds a new Tmux; the assignment destroys the previous session, while HOME, and
    // so any recorded trust, carries over between runs.
    tmux_ = std::make_unique<test_support::Tmux>();
    std::ofstream(dir_ / "run.sh") << "cd " << quote(project_.string()) << "\n"
                                   << "env -i PATH=/usr/bin:/bin TERM=\"$TERM\" HOME="
                                   << quote(home_.string()) << " E2E_SECRET=" << SECRET
                                   << " ZELPAR_DEPLOYMENT="
                                   << quote((dir_ / "deployment.json").string()) << " "
                                   << quote(ZELPAR_EXE) << "\n"
                                   << "echo zelpar-exit=$?\n"
                                   << "sleep 60\n";
    tmux_->start("sh " + (dir_ / "run.sh").string(), 160, 50);
  }

  void quit() {
    tmux_->keys("C-q");
    std::vector<std::string> rows;
    // An ASSERT inside a void helper returns only from quit, so the calling test carries on after
    // a failed quit.
    ASSERT_TRUE(tmux_->wait_for_text("zelpar-exit=0", 8, &rows)) << join(rows);
  }

  // Polls every 50 ms until `seconds` pass; the final check still answers when the deadline has
  // already passed.
  bool marker_appears(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (fs::exists(marker_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fs::exists(marker_);
  }

  // Every file under HOME (settings, logs), for the secret check.
  std::string home_contents() {
    // Concatenates every regular file under HOME, at any depth.
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(home_))
      if (entry.is_regular_file()) all += read_file(entry.path());
    return all;
  }

  fs::path dir_, home_, project_, marker_;
  std::unique_ptr<test_support::Tmux> tmux_;
};

TEST_F(McpTrustE2E, AsksBeforeStartingAndRemembersOnlyWhatWasTrusted) {
  std::vector<std::string> rows;
  start();
  ASSERT_TRUE(tmux_->wait_for_text(QUESTION, 15, &rows)) << join(rows);
  EXPECT_TRUE(tmux_->wait_for_text("Suggested workflows:", 1, &rows)) << join(rows);
  EXPECT_TRUE(tmux_->wait_for_text("marking: /bin/sh -c echo started > \"$0\" " + marker_.string() +
                                       " first",
                                   1, &rows))
      << join(rows);
  EXPECT_FALSE(fs::exists(marker_));
  // A lowercase "n" is sent as the "N" answer.
  tmux_->keys("n");
  // No marker within a full second is taken to mean the server was not started.
  EXPECT_FALSE(marker_appears(1.0));
  const std::string screen_after_no = join(tmux_->screen());
  EXPECT_EQ(screen_after_no.find(SECRET), std::string::npos);
  quit();

  start();  // "N" was for that run only
  ASSERT_TRUE(tmux_->wait_for_text(QUESTION, 15, &rows)) << join(rows);
  EXPECT_FALSE(fs::exists(marker_));
  tmux_->keys("y");
  EXPECT_TRUE(marker_appears(10.0));
  quit();
  const std::string settings = read_file(home_ / ".zelpar.json");
  // Trust is recorded as an "mcp_trust" entry in the user settings, and the file must stay
  // readable and writable by its owner alone.
  EXPECT_NE(settings.find("\"mcp_trust\""), std::string::npos) << settings;
  struct stat st {};
  ASSERT_EQ(::stat((home_ / ".zelpar.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  fs::remove(marker_);
  start();  // trusted: no question, the server starts at once
  EXPECT_TRUE(marker_appears(10.0));
  ASSERT_TRUE(tmux_->wait_for_text("Suggested workflows:", 5, &rows)) << join(rows);
  // No question on screen once the welcome has shown.
  EXPECT_EQ(join(tmux_->screen()).find(QUESTION), std::string::npos);
  quit();

  fs::remove(marker_);
  // Only the trailing argument changes, so the command shown and run differ just by that word.
  write_config("edited");
  start();  // an edited configuration asks again
  ASSERT_TRUE(tmux_->wait_for_text(QUESTION, 15, &rows)) << join(rows);
  EXPECT_FALSE(fs::exists(marker_));
  EXPECT_EQ(join(rows).find(SECRET), std::string::npos);
  quit();
  // This check runs after quit, once the settings and logs are written.
  EXPECT_EQ(home_contents().find(SECRET), std::string::npos);
}

}  // namespace
