// Sign-in end to end: the real binary in tmux, the operator stand-in program on loopback and
// the fake browser playing the sign-in page.
#include "support/zelpar_e2e.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test_support::join;
using test_support::mode_of;
using test_support::read_file;

class LoginE2E : public test_support::ZelparE2E {
 protected:
  bool shows(const std::string& needle) {
    for (const auto& r : tmux_->screen())
      if (r.find(needle) != std::string::npos) return true;
    return false;
  }
  // The editor is enabled again once the spinner's message is gone.
  bool wait_for_prompt(double seconds = 10) {
    return tmux_->wait_for(
        [](const std::vector<std::string>& rows) {
          for (const auto& r : rows)
            if (r.find("Logging you in") != std::string::npos) return false;
          return true;
        },
        seconds, &rows_);
  }
  bool wait_for_welcome() { return wait_for_text("launch a goal in the chat.", 15); }
  std::string settings() { return read_file(home_ / ".zelpar.json"); }
  void command(const std::string& text) {
    tmux_->text(text);
    tmux_->keys("Enter");
  }
  // "/goal" passed the sign-in gate: its prompt opens; Ctrl+R leaves it again.
  bool goal_prompt_opens() {
    command("/goal");
    if (!wait_for_text("Please enter your goal.")) return false;
    tmux_->keys("C-r");
    return wait_for_text("Zelpar has been reset, enter a command to continue.");
  }
  void quit() {
    tmux_->keys("C-q");
    ASSERT_TRUE(exit_status(6).has_value()) << join(tmux_->screen());
  }
};

TEST_F(LoginE2E, BrowserSignInThenAutomaticSignInThenLogout) {
  test_support::E2EOptions o;
  o.stand_in_args = {"--token-delay-ms", "1500"};
  start(o);
  ASSERT_TRUE(wait_for_welcome()) << join(rows_);

  // Signed out, the gate refuses "/goal".
  command("/goal");
  ASSERT_TRUE(wait_for_text("You must be logged in before you can run the /goal command. Log in "
                            "using /login"))
      << join(rows_);

  command("/login");
  ASSERT_TRUE(wait_for_text("If the login page did not automatically open, visit: http://localhost:"))
      << join(rows_);
  ASSERT_TRUE(wait_for_text("Logged in as dev@example.com.", 20)) << join(rows_);
  ASSERT_TRUE(wait_for_prompt()) << join(rows_);
  EXPECT_NE(settings().find("\"token\": \"AMf-"), std::string::npos) << settings();
  EXPECT_EQ(mode_of(home_ / ".zelpar.json"), 0600u);

  // Signed in, "/goal" passes the gate and reaches its handler.
  ASSERT_TRUE(goal_prompt_opens()) << join(rows_);
  quit();

  // A restart signs in from the saved login, with the editor held meanwhile.
  start(o);
  ASSERT_TRUE(wait_for_text("Logging you in")) << join(rows_);
  ASSERT_TRUE(wait_for_prompt()) << join(rows_);
  EXPECT_FALSE(shows("Automatic login failed")) << join(rows_);
  ASSERT_TRUE(goal_prompt_opens()) << join(rows_);

  command("/logout");
  ASSERT_TRUE(wait_for_text("Logout successful!")) << join(rows_);
  EXPECT_EQ(settings().find("\"token\""), std::string::npos) << settings();
  quit();

  // Without a saved login the prompt opens at once.
  start(o);
  ASSERT_TRUE(wait_for_welcome()) << join(rows_);
  EXPECT_FALSE(shows("Logging you in")) << join(rows_);
  quit();
  EXPECT_EQ(stderr_text().find("AMf-"), std::string::npos);
  // Every token exchange went to the stand-in: the one of the restart.
  EXPECT_NE(stand_in_requests().find("\"service\":\"token\""), std::string::npos)
      << stand_in_requests();
}

TEST_F(LoginE2E, ACallbackWithoutTheNonceIsRefusedAndTheRealOneCompletes) {
  test_support::E2EOptions o;
  const auto log = dir_ / "browser.log";
  o.env = {{"ZELPAR_FAKE_BROWSER_MODE", "nonce-later"}, {"ZELPAR_FAKE_BROWSER_LOG", log.string()}};
  start(o);
  ASSERT_TRUE(wait_for_welcome()) << join(rows_);
  command("/login");
  ASSERT_TRUE(wait_for_text("Logged in as dev@example.com.", 20)) << join(rows_);
  ASSERT_TRUE(wait_for_prompt()) << join(rows_);
  EXPECT_EQ(read_file(log), "without nonce 403\nposted 200\n");
  quit();
}

TEST_F(LoginE2E, ASavedLoginWrittenBeforeTheStartSignsIn) {
  write_saved_login();
  // The token exchange held back, so the spinner is seen before it goes: until it goes, the
  // editor ignores keys.
  test_support::E2EOptions o;
  o.stand_in_args = {"--token-delay-ms", "1500"};
  start(o);
  ASSERT_TRUE(wait_for_welcome()) << join(rows_);
  ASSERT_TRUE(wait_for_text("Logging you in")) << join(rows_);
  ASSERT_TRUE(wait_for_prompt()) << join(rows_);
  ASSERT_TRUE(goal_prompt_opens()) << join(rows_);
  EXPECT_FALSE(shows("Automatic login failed")) << join(rows_);
  quit();
  EXPECT_EQ(exit_status(), 0);
}

TEST_F(LoginE2E, ASavedLoginTheIdentityServiceRefusesIsDropped) {
  write_saved_login("AMf-a-token-the-stand-in-does-not-know");
  start();
  ASSERT_TRUE(wait_for_text("Automatic login failed. Use /login to sign in.")) << join(rows_);
  ASSERT_TRUE(wait_for_prompt()) << join(rows_);
  EXPECT_EQ(settings().find("\"token\""), std::string::npos) << settings();
  quit();
}

}  // namespace
