// The test, lint and build steps: which line each decision prints, when the stage runs, the
// checkpoint before lint and build, and that a failing stage is only logged.
#include "support.hpp"

#include "zelpar/tarvenel.hpp"

namespace pipeline_after_test {
namespace {

class Steps : public AfterTest {
 protected:
  void SetUp() override {
    AfterTest::SetUp();
    // No application: the steps' progress messages and the stages' model calls need none, and
    // the prints then go to the console log.
    zelpar::get_state().tui = nullptr;
    // Every case starts from a goal with no directives and then sets only the flags it needs.
    issue() = base_issue("Add the verbose flag");
  }

  // What the console printed since the capture began, as (text, style).
  Prints console() const {
    Prints out;
    for (const auto& t : console_.texts(spdlog::level::info)) {
      const auto close = t.find("] ");
      if (t.rfind("[", 0) == 0 && close != std::string::npos)
        out.emplace_back(t.substr(close + 2), t.substr(1, close - 1));
    }
    return out;
  }
  // How many checkpoints `body` opened.
  template <class T>
  std::uint64_t checkpoints_opened(Async<T> body) {
    const auto before = zelpar::create_new_checkpoint();
    run(std::move(body));
    return zelpar::create_new_checkpoint() - before - 1;
  }

  // Captures only the zelpar.console logger at info level, where console prints go while no
  // application is set.
  test_support::LogCapture console_{{"zelpar.console"}, {.root = false, .level = spdlog::level::info}};
};

// Builds a configuration section with an enabled flag and a command, in the shape the steps read.
Json section(bool enabled, Json command) {
  return {{"enabled", enabled}, {"command", std::move(command)}};
}

TEST_F(Steps, TestStepDecisionLines) {
  struct Case {
    const char* name;
    Json config;  // null: no configuration loaded
    bool test, no_test;
    const char* line;  // printed in yellow; null when the tests run
  };
  // #no-test wins over #test and over an enabled section. A missing configuration, a configuration
  // that is not a record, or a section that is not a record all count as not enabled.
  const char* const no_test = "\n#no-test directive detected; skipping testing.";
  const char* const not_enabled = "\nTesting not enabled (enable with /testing).";
  const std::vector<Case> cases = {
      {"#test with #no-test", {{"testing", section(true, "true")}}, true, true, no_test},
      {"#no-test over the configuration", {{"testing", section(true, "true")}}, false, true, no_test},
      {"not enabled, no directive", {{"testing", section(false, "true")}}, false, false, not_enabled},
      {"no configuration at all", nullptr, false, false, not_enabled},
      {"a configuration that is no record", Json::array(), false, false, not_enabled},
      {"a section that is no record", {{"testing", "yes"}}, false, false, not_enabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture keeps growing across cases, so only the lines printed after this index belong to
    // the current case.
    const std::size_t before = console().size();
    use_project(project, c.config);
    issue()["test"] = c.test;
    issue()["no_test"] = c.no_test;
    run(zelpar::run_sklodder());
    const Prints all = console();
    const Prints printed_now(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // In every case here the step skips, and it prints exactly one yellow line.
    EXPECT_EQ(printed_now, (Prints{{c.line, "yellow"}}));
  }
}

TEST_F(Steps, BuildStepDecisionLinesAndTheCheckpointBeforeTheStage) {
  struct Case {
    const char* name;
    Json config;
    bool build, no_build;
    const char* line;  // null: the project is built
  };
  const char* const no_build = "\n#no-build directive detected; skipping build.";
  const char* const directive_no_command =
      "\n#build directive detected but no build command set (set with /building); skipping build.";
  const char* const not_enabled = "\nBuilding not enabled (enable with /building).";
  const char* const not_set = "\nBuild command not set (set with /building); skipping build.";
  // #no-build wins over everything. #build runs the build even when it is not enabled, but only
  // with a command that is not blank. An enabled section with a blank or missing command gives the
  // not-set line.
  const std::vector<Case> cases = {
      {"#build with #no-build", {{"building", section(true, "true")}}, true, true, no_build},
      {"#no-build alone", {{"building", section(true, "true")}}, false, true, no_build},
      {"#build, not enabled, no command", {{"building", section(false, "")}}, true, false,
       directive_no_command},
      {"#build, blanks only", {{"building", section(true, "   ")}}, true, false, directive_no_command},
      {"#build, not enabled, a command", {{"building", section(false, "true")}}, true, false, nullptr},
      {"not enabled", {{"building", section(false, "true")}}, false, false, not_enabled},
      {"no configuration at all", nullptr, false, false, not_enabled},
      {"enabled, blanks only", {{"building", section(true, " \t ")}}, false, false, not_set},
      {"enabled, no command key", {{"building", {{"enabled", true}}}}, false, false, not_set},
      {"enabled with a command", {{"building", section(true, "true")}}, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = console().size();
    use_project(project, c.config);
    issue()["build"] = c.build;
    issue()["no_build"] = c.no_build;
    const auto opened = checkpoints_opened(zelpar::run_lorvish());
    const Prints all = console();
    const Prints printed_now(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // Every skip prints its one line and opens no checkpoint. Every build opens one checkpoint and
    // prints none of the skip lines.
    if (c.line) {
      EXPECT_EQ(printed_now, (Prints{{c.line, "yellow"}}));
      EXPECT_EQ(opened, 0u);
    } else {
      for (const auto& p : printed_now)
        for (const char* skip : {no_build, directive_no_command, not_enabled, not_set})
          EXPECT_NE(p.first, skip);
      EXPECT_EQ(opened, 1u);
    }
  }
}

TEST_F(Steps, LintStepAlwaysTakesACheckpointAndCallsTheStage) {
  // The checkpoint is taken whether the configuration is missing or linting is disabled.
  for (const Json& config : {Json(nullptr), Json{{"linting", section(false, "true")}}}) {
    use_project(project, config);
    EXPECT_EQ(checkpoints_opened(zelpar::run_velquist()), 1u);
  }
}

// The discovery prompt's opening, for the stand-in's match rules.
const char* const kDiscovery = "You are an agent that must determine the **single most likely command**";

TEST_F(Steps, TestStepRunsTheStageWithTheConfiguredOrTheDiscoveredCommand) {
  struct Case {
    const char* name;
    Json testing;
    bool test;
    std::optional<std::string> discovery;  // the model's answer, when it is asked
    Prints step_lines;
    const char* ran;  // the marker the test command wrote; null: no tests ran
  };
  // Both commands append to ran.txt in the project root, so its text shows which command ran and
  // how many times.
  const std::string marker_cmd = "echo configured >> ran.txt";
  const std::string discovered_cmd = "echo discovered >> ran.txt";
  const std::pair<std::string, std::string> discovering = {
      "\nTesting command not set (set with /testing); will attempt to discover the command.",
      "yellow"};
  const std::pair<std::string, std::string> none_found = {
      "\nUnable to find a testing command; skipping testing.", "yellow"};
  const std::pair<std::string, std::string> passed = {"\nRelated tests have passed!", "green"};
  // A configured command is trimmed and run, whether it comes from #test or from an enabled
  // section. A blank command asks the model for one. An answer holding "NONE" or spanning two
  // lines gives the none-found line, and no tests run.
  const std::vector<Case> cases = {
      {"not enabled, #test, a command", section(false, marker_cmd), true, std::nullopt, {passed},
       "configured\n"},
      {"enabled, blanks around the command", section(true, "  " + marker_cmd + " \n"), false,
       std::nullopt, {passed}, "configured\n"},
      {"#test without a command: discovered", section(false, ""), true, discovered_cmd,
       {discovering, passed}, "discovered\n"},
      {"blanks only: discovered", section(true, "   "), false, "  " + discovered_cmd + "\n",
       {discovering, passed}, "discovered\n"},
      {"discovery finds nothing", section(true, ""), false, "I found NONE.", {discovering, none_found},
       nullptr},
      {"a discovered command of two lines", section(true, ""), false,
       discovered_cmd + "\n" + discovered_cmd, {discovering, none_found}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed so that an earlier case's output is not counted.
    fs::remove(project / "ran.txt");
    const Json config = {{"testing", c.testing}};
    use_project(project, config);
    issue()["test"] = c.test;
    issue()["yolo"] = true;  // the discovered command passes the shell gate
    // The discovery answer is scripted only for cases where the model is expected to be asked.
    if (c.discovery) script(kDiscovery, {gemini_text(*c.discovery)});
    // The discovery prompts counted before the step, so only the step's own request is counted
    // afterwards.
    const std::size_t asked = prompts_with(kDiscovery);
    const std::size_t before = console().size();
    run(zelpar::run_sklodder());
    const Prints all = console();
    EXPECT_EQ(Prints(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.step_lines);
    EXPECT_EQ(prompts_with(kDiscovery), asked + (c.discovery ? 1 : 0));
    EXPECT_EQ(test_support::read_file(project / "ran.txt"), c.ran ? c.ran : "");
    // A discovered command serves this run only.
    EXPECT_EQ(zelpar::get_project_state().project_config, config);
  }
}

TEST_F(Steps, AFailedDiscoveryFailsTheStepButAFailedStageIsOnlyLogged) {
  use_project(project, {{"testing", section(true, "")}});
  // No reply for the discovery: every model fails.
  EXPECT_NE(rt::run(test_support::outcome(zelpar::run_sklodder())), "ok");

  test_support::LogCapture log({"zelpar.tarvenel"});
  const std::vector<std::pair<Json, const char*>> failing = {
      // Failing tests, and no model to read their output.
      {{{"testing", section(true, "exit 1")}}, "Test fixer encountered an error"},
      // A failing build, and no model to repair it.
      {{{"building", section(true, "exit 3")}}, "Build encountered an error"},
  };
  for (const auto& [config, logged] : failing) {
    SCOPED_TRACE(logged);
    use_project(project, config);
    // Both steps run under each configuration. The failing stage's error is logged while each
    // step's outcome stays "ok".
    EXPECT_EQ(rt::run(test_support::outcome(zelpar::run_sklodder())), "ok");
    EXPECT_EQ(rt::run(test_support::outcome(zelpar::run_lorvish())), "ok");
    EXPECT_TRUE(log.has(spdlog::level::err, logged));
  }
}

TEST_F(Steps, ACheckpointThatCannotBeTakenIsLoggedAndTheStageRunsAfterIt) {
  // A project root that is a link to itself cannot be resolved, so no checkpoint is taken.
  fs::create_symlink("loop", top / "loop");
  use_project(top / "loop", {{"linting", section(false, "true")}, {"building", section(true, "true")}});
  test_support::LogCapture log({"zelpar.tarvenel"});
  run(zelpar::run_velquist());
  run(zelpar::run_lorvish());
  std::vector<std::string> order;
  // Only the four prefixes are collected, in log order. This shows that each checkpoint error
  // comes before its stage's marker line, so the stage still runs.
  for (const auto& line : log.lines()) {
    for (const char* t : {"Error creating a checkpoint before running linting", "==VELQUIST==",
                          "Error creating a checkpoint before building", "==LORVISH=="})
      if (line.text.rfind(t, 0) == 0) order.emplace_back(t);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Error creating a checkpoint before running linting",
                                             "==VELQUIST==",
                                             "Error creating a checkpoint before building",
                                             "==LORVISH=="}));
  const Prints all = console();
  // The linting stage ran after the failed checkpoint and printed the line for its disabled
  // section.
  EXPECT_NE(std::find(all.begin(), all.end(),
                      std::pair<std::string, std::string>{"\nLinting not enabled (enable with /linting).", "yellow"}),
            all.end());
}

}  // namespace
}  // namespace pipeline_after_test
