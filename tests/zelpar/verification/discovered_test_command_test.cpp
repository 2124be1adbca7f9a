// Where the test step runs the command that discovery found: a model's text that nobody
// approved runs in the sandbox, as its probes did; one the developer approved and the
// configured command run outside.
#include "support.hpp"

#include "zelpar/frolbane.hpp"
#include "zelpar/jorvenk.hpp"
#include "zelpar/sandbox.hpp"

namespace verification_test {
namespace {

const char* const kDiscovery = "single most likely command";

class DiscoveredTestCommand : public VerificationTest {
 protected:
  void SetUp() override {
    VerificationTest::SetUp();
    value_project();
    test_support::write_file(project / "src/value.txt", "42");
    test_support::write_file(project / "src/other.txt", "ok");
    // The recipe tries to leave a file outside the project, then runs the passing tests.
    test_support::write_file(project / "Makefile",
                             "test:\n\t-touch " + (outside.path() / "escaped").string() +
                                 "\n\ttouch ran\n\tsh run_tests.sh\n");
    set_config("testing", {{"enabled", true}});
    zelpar::forget_sandbox_probe();
  }
  std::optional<std::string> discover(const char* answer) {
    script(kDiscovery, {gemini_text(answer)});
    return run(zelpar::frolbane());
  }
  bool escaped() const { return fs::exists(outside.path() / "escaped"); }

  test_support::TempDir outside{"zelpar-discovered-outside"};
};

TEST_F(DiscoveredTestCommand, OneNobodyApprovedRunsInTheSandbox) {
  ASSERT_EQ(discover("make test"), "make test");
  ASSERT_TRUE(zelpar::last_discovered_test());
  EXPECT_TRUE(zelpar::last_discovered_test()->sandboxed);
  EXPECT_EQ(run(zelpar::jorvenk("make test")), Json::array());
  EXPECT_TRUE(exists("ran"));
  EXPECT_FALSE(escaped());
}

TEST_F(DiscoveredTestCommand, OneTheDeveloperAllowedAndTheConfiguredOneRunOutside) {
  issue()["yolo"] = true;
  ASSERT_EQ(discover("make test"), "make test");
  EXPECT_FALSE(zelpar::last_discovered_test()->sandboxed);
  EXPECT_EQ(run(zelpar::jorvenk("make test")), Json::array());
  EXPECT_TRUE(escaped());

  fs::remove(outside.path() / "escaped");
  issue()["yolo"] = false;
  ASSERT_EQ(discover("make test"), "make test");
  set_config("testing", {{"enabled", true}, {"command", "make test"}});
  EXPECT_EQ(run(zelpar::jorvenk("make test")), Json::array());
  EXPECT_TRUE(escaped());

  // A discovery that finds nothing forgets the last command.
  discover("NONE");
  EXPECT_FALSE(zelpar::last_discovered_test());
}

}  // namespace
}  // namespace verification_test
