// A command a model hands over (the discovered test command, a test file's re-run command) that
// the shell check blocks asks the developer, in the application on the headless back end, as
// the model's own shell commands do; a denied one is not run.
#include "support.hpp"

#include "support/headless.hpp"
#include "support/zelpar_app.hpp"
#include "zelpar/frolbane.hpp"
#include "zelpar/mcp_app/co_assert.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/sklodder.hpp"

#include <chrono>
#include <memory>

namespace verification_test {
namespace {

namespace tui = platform::tui;

Async<void> discover(std::shared_ptr<std::optional<std::string>> out) {
  *out = co_await zelpar::frolbane();
}

class Asking : public VerificationTest, public test_support::AppHarness {
 protected:
  void SetUp() override {
    VerificationTest::SetUp();
    value_project();
    script_file("other.sh", "touch \"ran-$1.txt\"\n");
    set_config("testing", {{"enabled", true}, {"command", "sh run_tests.sh"}});
  }
  void TearDown() override {
    app_.reset();
    VerificationTest::TearDown();
  }
  // Waits until the Y/G/D/R choice is pending.
  Async<bool> choice_pending(double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!(zelpar::get_workflow_state().input_mode == zelpar::InputMode::PICKER &&
             app().input_future && !app().input_future->done())) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      co_await rt::sleep(0.02);
    }
    co_return true;
  }
};

TEST_F(Asking, ABlockedCommandFromAModelWaitsForTheDevelopersAnswer) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    issue() = base_issue("Make the value right");

    // Discovery: the developer grants the command, so it becomes the test command.
    script("single most likely command", {gemini_text("sh other.sh discovered")});
    auto found = std::make_shared<std::optional<std::string>>();
    zelpar::Task discovery = rt::start_task(discover(found), "frolbane");
    CO_ASSERT_TRUE(co_await choice_pending());
    EXPECT_NE(log_text().find("sh other.sh discovered"), std::string::npos);
    co_await pilot.press("g");
    CO_ASSERT_TRUE(co_await rt::wait_for(discovery, 20.0));
    EXPECT_EQ(*found, "sh other.sh discovered");
    EXPECT_FALSE(exists("ran-discovered.txt"));  // discovery itself runs nothing

    // A denial: the re-run command is not run; then the command is asked for again at MORE.
    script("Extract the list of failing test files",
           {final_answer({{"test_files", {{{"filepath", "tests/a_test.sh"}, {"why_failed", "-"}}}}})});
    script("==ZEL==SKLODDER_INSTRUCTIONS==PAR==",
           {gemini_text("sh other.sh first"), gemini_text("sh other.sh second")});
    zelpar::Task fixing = rt::start_task(zelpar::sklodder("sh run_tests.sh"), "sklodder");
    CO_ASSERT_TRUE(co_await choice_pending());
    co_await pilot.press("d");
    CO_ASSERT_TRUE(co_await choice_pending());
    co_await pilot.press("d");
    CO_ASSERT_TRUE(co_await rt::wait_for(fixing, 30.0));
    EXPECT_FALSE(exists("ran-first.txt"));
    EXPECT_FALSE(exists("ran-second.txt"));
    EXPECT_NE(log_text().find("  tests/a_test.sh: FAILED (unable to fix)"), std::string::npos);
  });
}

}  // namespace
}  // namespace verification_test
