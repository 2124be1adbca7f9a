// The settings commands of the real binary in tmux: lines on the screen, the files on disk, and
// the stored values after a restart.
#include "support/zelpar_e2e.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace {

using Json = nlohmann::ordered_json;

class SettingsE2E : public test_support::ZelparE2E {
 protected:
  // Types one command line and waits for `expect` on the screen.
  bool command(const std::string& line, const std::string& expect, double seconds = 10) {
    tmux_->text(line);
    tmux_->keys("Enter");
    return wait_for_text(expect, seconds);
  }
  bool started() { return wait_for_text("Suggested workflows:", 15); }
};

TEST_F(SettingsE2E, ProjectAndUserSettingsAreSavedAndReadBack) {
  test_support::write_file(project_ / ".zelparrc", R"({"ignore_files": [".gitignore"], "custom": {"k": 1}})");
  start();
  ASSERT_TRUE(started()) << screen_text();
  EXPECT_TRUE(command("/testing set npm run test", "Saved testing command: npm run test")) << screen_text();
  EXPECT_TRUE(command("/linting set \"make lint\" \"make lint-fix\"", "Fix  : `make lint-fix`")) << screen_text();
  EXPECT_TRUE(command("/auto-commit on", "Auto-commit setting updated to ON")) << screen_text();
  EXPECT_TRUE(command("/dev-rate 62.456", "Developer rate set to $62.46/h.")) << screen_text();
  EXPECT_TRUE(command("/dev-rate", "Developer rate: $62.46/h")) << screen_text();
  EXPECT_TRUE(command("/logging on", "Tool call logging enabled.")) << screen_text();

  const std::string rc_text = test_support::read_file(project_ / ".zelparrc");
  const Json rc = Json::parse(rc_text);
  EXPECT_EQ(rc["testing"], Json({{"enabled", true}, {"command", "npm run test"}}));
  EXPECT_EQ(rc["linting"], Json({{"enabled", true}, {"check", "make lint"}, {"fix", "make lint-fix"}}));
  EXPECT_EQ(rc["auto_commit"], true);
  EXPECT_EQ(rc["dev_rate"], 62.456);
  EXPECT_EQ(rc["custom"], Json({{"k", 1}}));
  EXPECT_EQ(rc["ignore_files"], Json::array({".gitignore"}));
  EXPECT_NE(rc_text.find("\n  \"ignore_files\": ["), std::string::npos) << rc_text;  // indent 2
  const Json user = Json::parse(test_support::read_file(home_ / ".zelpar.json"));
  EXPECT_EQ(user["logging"], true);
  EXPECT_TRUE(user["balance"].is_object());
  struct stat st {};
  ASSERT_EQ(::stat((home_ / ".zelpar.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  tmux_->keys("C-q");
  ASSERT_TRUE(exit_status(6)) << screen_text();
  start();
  ASSERT_TRUE(started()) << screen_text();
  EXPECT_TRUE(command("/testing status", "command: npm run test")) << screen_text();
  EXPECT_TRUE(command("/linting", "check  : make lint")) << screen_text();
  EXPECT_TRUE(command("/auto-commit status", "Auto-commit is currently ON")) << screen_text();
  EXPECT_TRUE(command("/logging status", "Tool call logging is currently enabled.")) << screen_text();
  EXPECT_TRUE(command("/dev-rate", "Developer rate: $62.46/h")) << screen_text();
}

TEST_F(SettingsE2E, AMalformedRcIsRefusedAndKept) {
  const std::string broken = R"({"testing": {"enabled": tr)";
  test_support::write_file(project_ / ".zelparrc", broken);
  start();
  ASSERT_TRUE(started()) << screen_text();
  EXPECT_TRUE(command("/testing on", "Settings not saved: .zelparrc could not be read.")) << screen_text();
  EXPECT_EQ(test_support::read_file(project_ / ".zelparrc"), broken);
}

// Settings of the wrong type are named once at start-up, not again by each command that loads
// the unchanged file; a text is no way to switch the commits on.
TEST_F(SettingsE2E, SettingsOfTheWrongTypeAreNamedOnceAtStartUp) {
  test_support::write_file(project_ / ".zelparrc", R"({"auto_commit": "false", "dev_rate": "lots"})");
  test_support::E2EOptions o;
  o.width = 250;   // the line on one row
  o.height = 80;   // and still on screen after the commands
  start(o);
  ASSERT_TRUE(started()) << screen_text();
  const std::string line = "has settings of the wrong type, using their defaults";
  EXPECT_NE(screen_text().find(line), std::string::npos) << screen_text();
  EXPECT_TRUE(command("/auto-commit", "Auto-commit is currently OFF")) << screen_text();
  EXPECT_TRUE(command("/dev-rate", "Developer rate: $50/h")) << screen_text();
  EXPECT_TRUE(command("/testing", "Testing status:")) << screen_text();
  const std::string text = screen_text();
  EXPECT_EQ(text.find(line), text.rfind(line)) << text;
}

TEST_F(SettingsE2E, AutoChargeWithTheSavedLogin) {
  write_saved_login();
  start();
  ASSERT_TRUE(started()) << screen_text();
  // The editor stays disabled while the sign-in finishes and ignores keys: type until it takes.
  bool done = false;
  for (int attempt = 0; attempt < 8 && !done; ++attempt) {
    tmux_->text("/auto-charge off 20 5");
    tmux_->keys("Enter");
    done = wait_for_text("Auto-charge settings updated successfully:", 1.5);
    if (!done && wait_for_text("log in", 0.2)) break;
  }
  ASSERT_TRUE(done) << "the saved login did not sign in\n" << screen_text();
  EXPECT_TRUE(wait_for_text("Charge Amount  : $20.00")) << screen_text();
  const Json user = Json::parse(test_support::read_file(home_ / ".zelpar.json"));
  EXPECT_EQ(user["balance"]["auto_charge"], false);
  EXPECT_EQ(user["balance"]["charge_amount"], 20.0);
  EXPECT_EQ(user["balance"]["trigger_balance"], 5.0);
}

}  // namespace
