// "/upgrade" with a fake pipx on PATH: not managed, an upgrade that works, one that fails,
// one past a lowered limit, and the editor given back after each, a cancellation included.
#include "support.hpp"

#include "support/processes.hpp"
#include "zelpar/command_handlers/mevrastin.hpp"

namespace account_test {
namespace {

namespace ch = zelpar::command_handlers;

// Printed in yellow when pipx does not manage the install, with or without a pipx program present.
constexpr char kNotPipx[] = "\nZelpar was not installed via pipx and therefore cannot be upgraded using this command.";
// Printed in red for any failed upgrade, including one stopped by its time limit.
constexpr char kFailed[] = "\nUpgrade failed. Please upgrade manually.";

class Upgrade : public AccountTest {
 protected:
  // "pipx list" prints `listing`; "pipx upgrade zelpar" runs `upgrade` (shell lines).
  void fake_pipx(const std::string& listing, const std::string& upgrade) {
    // Creates or truncates the upgrade log, so upgrades() reads empty until the installer's
    // upgrade subcommand runs.
    std::ofstream(path_.dir() / "upgrades.log").flush();
    // "upgrade" appends its arguments to the log before running the row's shell lines. The log
    // therefore proves an attempt was made even when those lines sleep or fail.
    path_.program("pipx", "case \"$1\" in\n  list) printf '%s\\n' '" + listing + "' ;;\n  upgrade) echo \"$@\" >> '" +
                              (path_.dir() / "upgrades.log").string() + "'\n" + upgrade + " ;;\nesac");
  }
  std::string upgrades() const { return test_support::read_file(path_.dir() / "upgrades.log"); }
  // An invalid spinner_task shows the spinner was stopped once the upgrade ended.
  void expect_editor_back() {
    EXPECT_EQ(disabled_with(), "Upgrading Zelpar");
    EXPECT_FALSE(app->spinner_task.valid());
    EXPECT_EQ(prompts_back, 0);  // enable_input, not receive_command
  }
  test_support::StandInPath path_{"zelpar-upgrade-path"};
};

// Without zelpar in the listing, only the notice is printed. The editor is never disabled, no
// upgrade runs, and the PICKER input mode is kept.
TEST_F(Upgrade, NotManagedOnlySaysSo) {
  fake_pipx("package other 1.0", "exit 0");
  zelpar::get_workflow_state().input_mode = zelpar::InputMode::PICKER;
  run(ch::mevrastin());
  EXPECT_EQ(printed, (Prints{{kNotPipx, "yellow"}}));
  EXPECT_EQ(disabled_with(), "");
  EXPECT_EQ(upgrades(), "");
  EXPECT_EQ(zelpar::get_workflow_state().input_mode, zelpar::InputMode::PICKER);

  std::error_code ec;
  std::filesystem::remove(path_.dir() / "pipx", ec);  // no installer at all
  printed.clear();
  run(ch::mevrastin());
  EXPECT_EQ(printed, (Prints{{kNotPipx, "yellow"}}));
}

TEST_F(Upgrade, Outcomes) {
  struct Row {
    std::string name;
    std::string upgrade;
    Prints printed;
    std::string logged;  // a root error line that must appear ("" for none)
  };
  // A failed upgrade also logs its stderr text at error level on the root logger.
  const std::vector<Row> rows = {
      {"Works", "echo upgraded; exit 0",
       {{"\nUpgrade complete. Please restart Zelpar for changes to take effect.", "green"}}, ""},
      {"Fails", "echo 'no network here' >&2; exit 1", {{kFailed, "red"}}, "Upgrade failed: no network here"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    printed.clear();
    fake_pipx("package zelpar 0.1.0", row.upgrade);
    test_support::LogCapture log({}, {.root = true});
    // PICKER is set before each run to check that the input mode survives a managed upgrade.
    zelpar::get_workflow_state().input_mode = zelpar::InputMode::PICKER;
    run(ch::mevrastin());
    EXPECT_EQ(printed, row.printed);
    EXPECT_THAT(upgrades(), ::testing::HasSubstr("upgrade zelpar"));
    if (!row.logged.empty()) {
      EXPECT_TRUE(log.has(spdlog::level::err, row.logged)) << testing::PrintToString(log.texts());
    }
    expect_editor_back();
    EXPECT_EQ(zelpar::get_workflow_state().input_mode, zelpar::InputMode::PICKER);
  }
}

TEST_F(Upgrade, AnUpgradePastItsLimitFails) {
  fake_pipx("package zelpar 0.1.0", "/bin/sleep 30");
  const auto t0 = std::chrono::steady_clock::now();
  // _mevrastin takes the limit in seconds. With 0.5 s against a 30 s sleep, finishing well under
  // 20 s shows the limit stopped the installer, and this is reported as a failure.
  run(ch::_mevrastin(0.5));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(printed, (Prints{{kFailed, "red"}}));
  expect_editor_back();
}

TEST_F(Upgrade, OnlyAReturnCodeOfZeroIsSuccess) {
  // Only an integer returncode of 0 counts as success. A null, the text "0", a missing key and a
  // timed-out -15 all fail.
  for (const auto& [record, ok] : std::vector<std::pair<Json, bool>>{
           {{{"returncode", 0}}, true},
           {{{"returncode", 1}}, false},
           {{{"returncode", -15}, {"timed_out", true}}, false},
           {{{"returncode", nullptr}}, false},
           {{{"returncode", "0"}}, false},
           {{{"stdout", "done"}}, false},
           {Json::object(), false}}) {
    EXPECT_EQ(ch::_upgrade_succeeded(record), ok) << record.dump();
  }
}

TEST_F(Upgrade, ACancelledUpgradeGivesTheEditorBack) {
  fake_pipx("package zelpar 0.1.0", "/bin/sleep 30");
  bool cancelled = false;
  run([&]() -> Async<void> {
    auto task = rt::start_task(ch::mevrastin(), "mevrastin");
    while (upgrades().empty()) co_await rt::sleep(0.02);
    task.cancel();
    try {
      co_await task.wait();
    } catch (const zelpar::Cancelled&) {
      cancelled = true;
    }
  }());
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(printed.empty());
  // Even when cancelled, the spinner was set and stopped, and nothing was printed.
  expect_editor_back();
}

}  // namespace
}  // namespace account_test
