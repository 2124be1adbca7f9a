// Which runs of the shell tools and the test fixer go into the sandbox, and what they do where
// no sandbox can start: the restricted tool refuses, the gated decision counts the command as
// blocked, approved commands still run outside.
#include "support/zelpar_sandbox.hpp"

#include "zelpar/ai/tools/cindrave.hpp"
#include "zelpar/ai/tools/elvorask.hpp"
#include "zelpar/ai/tools/uvlarn.hpp"
#include "zelpar/sklodder.hpp"
#include "zelpar/state.hpp"

#include "support/files.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace zelpar;
using namespace zelpar::ai::tools;
using namespace test_support;
namespace rt = platform::runtime;

namespace {

// The configured test command, so the check lets it through whatever it does; it tells where
// it ran and passes only inside the sandbox (which has no /var).
constexpr const char* WHERE = "./where.sh";

class SandboxTools : public test_support::SessionTest {
 protected:
  SandboxTools() : SessionTest("zelpar-sandbox-tools") {}
  void SetUp() override {
    SessionTest::SetUp();
    test_support::write_file(
        project_ / "where.sh",
        "#!/bin/sh\nif [ -e /var ]; then echo host; exit 1; fi\necho sandbox\n");
    ::chmod((project_ / "where.sh").c_str(), 0755);
    get_project_state().project_config = Json{{"testing", {{"command", WHERE}}}};
    get_workflow_state().issue = Json::object();
    forget_sandbox_probe();  // each test sees its own probe and log line
  }

  static std::string ran_at(const std::string& answer) {
    const Json record = Json::parse(answer);
    return record.value("stdout", "");
  }
  // Where the gated tool's decision runs the command, or its refusal.
  static std::string decided(const std::string& command) {
    return rt::run([&]() -> platform::Async<std::string> {
      const ShellDecision decision = co_await authorise_shell_command(command, Json("why"));
      if (!decision.run) co_return "refused: " + decision.refusal;
      const Json record = co_await run_decided(decision, command);
      co_return record.value("stdout", "");
    }());
  }

  test_support::LogCapture log_{{"zelpar.sandbox"}};
};

}  // namespace

TEST_F(SandboxTools, UnaskedRunsGoInsideApprovedOnesStayOutside) {
  EXPECT_EQ(ran_at(rt::run(elvorask(WHERE))), "sandbox\n");
  EXPECT_TRUE(rt::run(check_test_file(WHERE)));

  WorkflowState& workflow = get_workflow_state();
  struct Case {
    std::string name;
    bool yolo, granted;
    std::string where;
  } cases[] = {
      {"allowed by the check", false, false, "sandbox\n"},
      {"yolo", true, false, "host\n"},
      {"granted with G", false, true, "host\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    workflow.issue = Json{{"yolo", c.yolo}};
    workflow.approved_shell_commands.clear();
    if (c.granted) workflow.approved_shell_commands.insert(canonicalize_command(WHERE));
    EXPECT_EQ(decided(WHERE), c.where);
    // The re-run of the test fixer passes only inside.
    EXPECT_EQ(rt::run(check_test_file(WHERE)), c.where == "sandbox\n");
  }
  // The restricted tool ignores the goal's permissions: still inside.
  EXPECT_EQ(ran_at(rt::run(elvorask(WHERE))), "sandbox\n");
  EXPECT_EQ(log_.count("zelpar.sandbox", "Commands that run unasked run inside the sandbox of "),
            1);
}

TEST_F(SandboxTools, WithoutASandboxNothingRunsUnasked) {
  const fs::path fake = test_support::make_temp_dir("zelpar-fake-bwrap");
  test_support::write_file(
      fake / "bwrap",
      "#!/bin/sh\necho 'bwrap: No permissions to create a new namespace' >&2\nexit 1\n");
  ::chmod((fake / "bwrap").c_str(), 0755);
  // A bwrap in the project or behind a relative PATH entry is not the machine's.
  test_support::write_file(
      project_ / "bin/bwrap",
      "#!/bin/sh\nwhile [ \"$1\" != -- ]; do shift; done\nshift\nexec \"$@\"\n");
  ::chmod((project_ / "bin/bwrap").c_str(), 0755);
  const std::string failed =
      std::string(SANDBOX_REFUSAL_PREFIX) +
      "it does not start here (bwrap: No permissions to create a new namespace).";
  struct Case {
    std::string name, path, refusal, log_prefix;
  } cases[] = {
      {"no bwrap", "/nonexistent", SANDBOX_NOT_FOUND, "No bwrap on PATH"},
      {"only the project's", (project_ / "bin").string() + ":bin", SANDBOX_NOT_FOUND,
       "No bwrap on PATH"},
      {"a bwrap that does not start", fake.string(), failed,
       "The sandbox of " + (fake / "bwrap").string() + " does not start"},
  };
  WorkflowState& workflow = get_workflow_state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::LogCapture log({"zelpar.sandbox"});
    const SandboxPath hidden(c.path);
    EXPECT_EQ(rt::run(elvorask(WHERE)), shell_error(WHERE, c.refusal));
    EXPECT_EQ(rt::run(elvorask(WHERE)), shell_error(WHERE, c.refusal));
    // Probed once, said once.
    EXPECT_EQ(log.count("zelpar.sandbox", c.log_prefix), 1);

    workflow.issue = Json{{"full_auto", true}};
    EXPECT_EQ(decided(WHERE), "refused: " + c.refusal);
    EXPECT_FALSE(rt::run(check_test_file(WHERE)));
    workflow.issue = Json::object();
    workflow.unattended = true;
    EXPECT_EQ(decided(WHERE), std::string("refused: ") + UNATTENDED_REFUSAL);
    workflow.unattended = false;
    // What the developer allowed still runs, outside.
    workflow.issue = Json{{"yolo", true}};
    EXPECT_EQ(decided(WHERE), "host\n");
    workflow.issue = Json::object();
  }
  fs::remove_all(fake);
}

TEST_F(SandboxTools, OrdinaryCommandsGiveTheirUsualOutput) {
  test_support::write_file(project_ / "src/a.txt", "needle one\ntwo\nneedle three\n");
  test_support::write_file(project_ / "src/b.txt", "b\n");
  test_support::write_file(project_ / "docs/guide.md", "# guide\n");
  test_support::write_file(project_ / "Makefile", "test:\n\t@echo tests passed\n");
  const std::string git = "git -c user.name=t -c user.email=t@example.com ";
  ASSERT_EQ(
      rt::run(run_shell_command(git + "init -q && " + git + "add . && " + git +
                                "commit -qm first && echo changed >> src/b.txt"))["returncode"],
      0);
  get_project_state().project_config = Json{{"testing", {{"command", "make test"}}}};
  const char* commands[] = {
      "ls",
      "ls -la src",
      "grep -rn needle src",
      "cat src/a.txt | wc -l",
      "git status",
      "git log --oneline",
      "git diff --stat",
      "find . -name '*.txt'",
      "ls src/*.txt docs/*",
      "true && echo yes || echo no",
      "false || echo fallback",
      "head -n 2 src/a.txt | sort | uniq -c",
      "make test",
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    const Json inside = Json::parse(rt::run(elvorask(command)));
    const Json outside = rt::run(run_shell_command(command));
    EXPECT_EQ(inside.value("error", false), false) << inside.dump(1);
    EXPECT_EQ(inside["returncode"], 0);
    EXPECT_EQ(inside["stdout"], outside["stdout"]);
    EXPECT_EQ(inside["stderr"], outside["stderr"]);
  }
}
