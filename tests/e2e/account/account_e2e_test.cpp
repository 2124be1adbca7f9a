// The account, billing and release commands of the real binary in tmux against the stand-in
// program: a saved login, a card on file, a fake pipx whose listing lacks the package, the
// fake browser recording the pages it is asked to open, and the stand-in's lifecycle and
// package-index documents.
#include "support/zelpar_e2e.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
using test_support::join;

// Only the message's first sentence is matched, and count_on_screen searches each row on its own,
// so this part must fit on one row.
constexpr char kEolStart[] = "This version of Zelpar has reached end-of-life and has been deactivated.";

// Each test gets a bin directory placed first on PATH holding a fake pipx, plus a saved login and
// options that record every page the browser is asked to open.
class AccountE2E : public test_support::ZelparE2E {
 protected:
  void SetUp() override {
    ZelparE2E::SetUp();
    // If the base fixture skipped the test, the helpers below are not needed.
    if (IsSkipped()) return;
    // "pipx list" without the package: no installer of the machine is ever asked.
    bin_ = dir_ / "bin";
    std::filesystem::create_directories(bin_);
    const auto pipx = bin_ / "pipx";
    // The listing exits 0 but never contains "zelpar", so the pipx check answers false. That gives
    // "Please upgrade." and the /upgrade refusal the tests expect.
    std::ofstream(pipx) << "#!/bin/sh\necho 'venvs are in /nowhere'\necho 'package other 1.0'\nexit 0\n";
    ::chmod(pipx.c_str(), 0755);
    write_saved_login();
  }
  test_support::E2EOptions options(std::vector<std::string> stand_in_args = {}) {
    test_support::E2EOptions o;
    // Starting at $2.50, the later "/add-funds 10" is expected to leave $12.50.
    o.balance_musd = 2500000;  // $2.50
    o.stand_in_args = std::move(stand_in_args);
    o.stand_in_args.push_back("--card");
    // The token exchange held back, so the sign-in's spinner is on screen long enough to be
    // seen before it goes: until it goes the editor ignores keys.
    o.stand_in_args.insert(o.stand_in_args.end(), {"--token-delay-ms", "1500"});
    // PATH is narrowed to the fake bin and the system directories, so the fake pipx is the one
    // found.
    o.path = bin_.string() + ":/usr/bin:/bin";
    o.env = {{"ZELPAR_FAKE_BROWSER_MODE", "record"}, {"ZELPAR_FAKE_BROWSER_LOG", browser_log().string()}};
    return o;
  }
  std::filesystem::path browser_log() const { return dir_ / "browser.log"; }
  // The prompt is back once the automatic sign-in's spinner has come and gone.
  bool signed_in() {
    // Either start-up text shows the prompt; the second gets only one second as a fallback after
    // the first's 15.
    if (!wait_for_text("Suggested workflows:", 15) && !wait_for_text("launch a goal", 1)) return false;
    if (!wait_for_text("Logging you in", 30)) return false;
    // Succeeds only when no row still shows the spinner's text.
    return tmux_->wait_for(
        [](const std::vector<std::string>& rows) {
          for (const auto& r : rows)
            if (r.find("Logging you in") != std::string::npos) return false;
          return true;
        },
        20, &rows_);
  }
  // Returns false on timeout instead of asserting, so callers attach the screen to their own
  // expectation.
  bool command(const std::string& line, const std::string& expect, double seconds = 10) {
    tmux_->text(line);
    tmux_->keys("Enter");
    return wait_for_text(expect, seconds);
  }
  // Counting before and after an action shows whether a new copy appeared while older copies are
  // still on screen.
  int count_on_screen(const std::string& needle) {
    int n = 0;
    for (const auto& r : tmux_->screen())
      for (auto at = r.find(needle); at != std::string::npos; at = r.find(needle, at + 1)) ++n;
    return n;
  }
  void quit() {
    tmux_->keys("C-q");
    // A failed ASSERT in a helper ends only the helper, not the calling test.
    ASSERT_TRUE(exit_status(10).has_value()) << screen_text();
  }
  // A stand-in script with the two release documents.
  std::string release_script(const std::string& end_of_life, const std::string& index_version) {
    // Both thresholds get the same version, so passing the build's version makes it at or below
    // end-of-life.
    const Json script = {
        {"documents",
         {{"/lifecycle/version_lifecycle.json",
           {{"json", {{"deprecated", {{"version", end_of_life}}}, {"end-of-life", {{"version", end_of_life}}}}}}},
          {"/pypi/zelpar/json", {{"json", {{"info", {{"version", index_version}}}}}}}}}};
    const auto path = dir_ / "script.json";
    std::ofstream(path) << script.dump();
    return path.string();
  }

  std::filesystem::path bin_;
};

TEST_F(AccountE2E, AddFundsPaymentDetailsUsageFeedbackUpgradeAndTheUsageFile) {
  auto o = options();
  o.zelpar_args = "--usage usage.jsonl";
  start(o);
  ASSERT_TRUE(signed_in()) << screen_text();

  EXPECT_TRUE(command("/add-funds", "Usage: /add-funds <amount>")) << screen_text();
  EXPECT_TRUE(wait_for_text("Please provide an amount.")) << screen_text();
  // A comma-grouped amount is rejected rather than read as 1000.
  EXPECT_TRUE(command("/add-funds 1,000", "Invalid amount. Please enter a positive numeric value for the funds to add."))
      << screen_text();
  // 4 is below the minimum, so no payment is made.
  EXPECT_TRUE(command("/add-funds 4", "Minimum payment allowed is $5.00.")) << screen_text();
  EXPECT_TRUE(command("/add-funds 10",
                      "Payment of $10.00 has been processed successfully! Your current balance is now: $12.50",
                      20))
      << screen_text();

  EXPECT_TRUE(command("/payment-details", "You can also use /add-funds to add funds to your account.", 20))
      << screen_text();
  EXPECT_TRUE(wait_for_text("If the Stripe page didn't automatically open, please click (or Ctrl+click) the link below:"))
      << screen_text();
  EXPECT_TRUE(wait_for_text("https://127.0.0.1:")) << screen_text();
  EXPECT_TRUE(wait_for_text("Note: By default, the app automatically takes a payment of $10")) << screen_text();
  std::string opened;
  // Polls for up to 200 × 25 ms, which is 5 s, for the fake browser to write its log.
  for (int i = 0; i < 200 && opened.empty(); ++i) {
    opened = test_support::read_file(browser_log());
    if (opened.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // rfind with position 0 is a starts-with test on the recorded address.
  EXPECT_EQ(opened.rfind("https://127.0.0.1:" + std::to_string(stand_in_port_) + "/checkout/", 0), 0u) << opened;

  EXPECT_TRUE(command("/usage", "Current Balance: $12.50", 20)) << screen_text();
  EXPECT_TRUE(wait_for_text("Session Stats:")) << screen_text();
  EXPECT_TRUE(wait_for_text("Est. Savings:")) << screen_text();

  EXPECT_TRUE(command("/feedback", "Please enter your feedback (Ctrl+S or Ctrl+Enter to submit)")) << screen_text();
  tmux_->text("First line of feedback");
  tmux_->keys("Enter");
  tmux_->text("second line");
  tmux_->keys("C-s");
  EXPECT_TRUE(wait_for_text("Thank you! Your feedback has been recorded.", 20)) << screen_text();
  const std::string requests = stand_in_requests();
  // The two typed lines must reach the server joined by a line break, which appears escaped in the
  // recorded requests text.
  EXPECT_NE(requests.find("First line of feedback\\\\nsecond line"), std::string::npos) << requests;

  // Ctrl+R at the prompt ends "/feedback" quietly and gives the prompt back.
  const int thanks = count_on_screen("Thank you! Your feedback has been recorded.");
  const int asked = count_on_screen("Please enter your feedback");
  tmux_->text("/feedback");
  tmux_->keys("Enter");
  EXPECT_TRUE(tmux_->wait_for(
      [&](const std::vector<std::string>&) { return count_on_screen("Please enter your feedback") > asked; }, 10,
      &rows_))
      << screen_text();
  tmux_->text("never sent");
  // Ctrl+R abandons the typed feedback; the /upgrade reply then proves the prompt accepts commands
  // again.
  tmux_->keys("C-r");
  EXPECT_TRUE(command("/upgrade", "Zelpar was not installed via pipx and therefore cannot be upgraded using this command."))
      << screen_text();
  // An unchanged thank-you count and no "never sent" in the requests show nothing was submitted.
  EXPECT_EQ(count_on_screen("Thank you! Your feedback has been recorded."), thanks) << screen_text();
  EXPECT_EQ(stand_in_requests().find("never sent"), std::string::npos);
  quit();

  std::ifstream in(project_ / "usage.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The session made no model calls, so it writes exactly one usage record with zero tokens.
  ASSERT_EQ(lines.size(), 1u);
  const Json record = Json::parse(lines[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "input_tokens", "output_tokens", "cost", "dev_time"}));
  EXPECT_EQ(record["input_tokens"], 0);
  EXPECT_EQ(record["output_tokens"], 0);
  // cost and dev_time are written as floating-point zeros and close the record, matching the key
  // order checked above.
  EXPECT_NE(lines[0].find("\"cost\":0.0,\"dev_time\":0.0}"), std::string::npos) << lines[0];
}

TEST_F(AccountE2E, AtEndOfLifeOnlyTheUpgradeRunsAndANewerReleaseIsAnnounced) {
  // One release above the build's: its last segment raised by one.
  std::string newer = ZELPAR_BUILD_VERSION;
  const auto dot = newer.rfind('.');
  // "1.4.7" becomes "1.4.8"; with no dot, dot + 1 wraps to 0 and the whole string is incremented.
  newer = newer.substr(0, dot + 1) + std::to_string(std::stoi(newer.substr(dot + 1)) + 1);
  start(options({"--script", release_script(ZELPAR_BUILD_VERSION, newer)}));
  ASSERT_TRUE(signed_in()) << screen_text();
  // The build version equals end-of-life, so the red deactivation notice appears, and the index's
  // newer release is announced as well.
  EXPECT_TRUE(wait_for_text(kEolStart, 15)) << screen_text();
  EXPECT_TRUE(wait_for_text("A new version of Zelpar is available: " + newer + ". Please upgrade.", 15))
      << screen_text();
  const int before = count_on_screen(kEolStart);
  tmux_->text("/usage");
  tmux_->keys("Enter");
  EXPECT_TRUE(tmux_->wait_for([&](const std::vector<std::string>&) { return count_on_screen(kEolStart) > before; },
                              10, &rows_))
      << screen_text();
  // At end of life /usage is refused: its stats never show, while the notice count grows.
  EXPECT_EQ(screen_text().find("Session Stats:"), std::string::npos) << screen_text();
  // /upgrade is the one command still run at end of life.
  EXPECT_TRUE(command("/upgrade", "Zelpar was not installed via pipx and therefore cannot be upgraded using this command."))
      << screen_text();
  quit();
}

}  // namespace
