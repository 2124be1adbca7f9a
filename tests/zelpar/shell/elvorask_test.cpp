// The restricted shell tool: what runs, what is refused, and the log lines, with real runs.
#include "zelpar/ai/tools/elvorask.hpp"

#include "zelpar/ai/tools/cindrave.hpp"
#include "zelpar/ai/tools/tools.hpp"
#include "zelpar/state.hpp"

#include "support/files.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace zelpar;
using namespace zelpar::ai::tools;
namespace rt = platform::runtime;

namespace {

// Every test runs against the SessionTest fixture, whose project_ folder is where the tool runs
// its commands; run drives the tool's coroutine to its end with rt::run and returns the text
// answer.
class Elvorask : public test_support::SessionTest {
 protected:
  Elvorask() : SessionTest("zelpar-elvorask") {}
  std::string run(const std::string& command) { return rt::run(elvorask(command)); }
  // Captures root-logger records from debug upward, so a test can read the info lines and the
  // error lines separately.
  test_support::LogCapture log_{{}, {.root = true, .level = spdlog::level::debug}};
};

// The single refusal text for every form of output redirection; answers are compared with it word
// for word.
const std::string REDIRECTION =
    "BLOCKED: Output redirection operators ('>', '>>', '1>', '1>>', '2>', '2>>', '&>', '&>>') "
    "are not allowed.";

}  // namespace

TEST_F(Elvorask, RefusalsAndFailuresAnswerWithTheFailureRecord) {
  // The goal's permissions change nothing here.
  get_workflow_state().issue = Json{{"yolo", true}};
  // Neither the yolo flag of the issue nor this approval lets rm through, as the third case shows.
  get_workflow_state().approved_shell_commands.insert("rm -rf build");
  // The record holds the command stripped of surrounding blanks ("   " gives "", " rm -rf build"
  // gives "rm -rf build"), while the info log below keeps it exactly as given.
  struct Case {
    std::string command, expected;
  } cases[] = {
      {"   ", shell_error("", "Empty command received.")},
      {"ls > out.txt", shell_error("ls > out.txt", REDIRECTION)},
      {" rm -rf build", shell_error("rm -rf build", "BLOCKED: Command `rm` is not authorised.")},
      {"echo 'abc", shell_error("echo 'abc", "Error running the command")},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.command), c.expected) << c.command;
  // The refusal comes before any run, so the redirection creates no file.
  EXPECT_FALSE(std::filesystem::exists(project_ / "out.txt"));
  EXPECT_THAT(log_.root(spdlog::level::info),
              ::testing::ElementsAre("[TOOL] elvorask('   ')", "[TOOL] elvorask('ls > out.txt')",
                                     "[TOOL] elvorask(' rm -rf build')",
                                     "[TOOL] elvorask('echo 'abc')"));
  // Only the unbalanced quote reaches the error log; refusals log nothing at that level.
  EXPECT_THAT(log_.root(spdlog::level::err),
              ::testing::ElementsAre("Error executing shell command 'echo 'abc': No closing quotation"));
}

TEST_F(Elvorask, RunsWhatTheCheckAllows) {
  test_support::write_file(project_ / "notes.txt", "one\ntwo\n");
  const Json listed = Json::parse(run("  ls -la  "));
  EXPECT_EQ(listed["returncode"], 0);
  EXPECT_THAT(listed["stdout"].get<std::string>(), ::testing::HasSubstr("notes.txt"));
  EXPECT_EQ(log_.root(spdlog::level::info).front(), "[TOOL] elvorask('  ls -la  ')");

  // A non-zero exit is a run, not a failure.
  const Json missing = Json::parse(run("cat no-such-file"));
  EXPECT_EQ(missing["returncode"], 1);
  EXPECT_FALSE(missing.contains("error"));

  // The configured test command runs whatever its first word, with words added after it.
  test_support::write_file(project_ / "run-tests", "#!/bin/sh\necho \"tests: $*\"\n");
  ::chmod((project_ / "run-tests").c_str(), 0755);
  get_project_state().project_config = Json{{"testing", {{"command", "./run-tests"}}}};
  EXPECT_EQ(Json::parse(run("./run-tests -k fast"))["stdout"], "tests: -k fast\n");

  // A malformed configuration is an error of the tool, not of the model.
  get_project_state().project_config = Json{{"testing", "pytest"}};
  EXPECT_EQ(run("ls"), shell_error("ls", "Error running the command"));
  EXPECT_TRUE(log_.has(spdlog::level::err, "Error executing shell command 'ls': "));
}

TEST_F(Elvorask, TheToolTableEntries) {
  for (const char* name : {"elvorask", "uvlarn"}) {
    const auto it = TOOL_MAPPING.find(name);
    ASSERT_NE(it, TOOL_MAPPING.end()) << name;
    EXPECT_TRUE(it->second.is_async());
  }
  // The async entry answers with a JSON string that holds the serialized run record, hence the
  // second parse.
  const Json answer = rt::run(TOOL_MAPPING.at("elvorask").async(Json{{"command", "echo hi"}}));
  EXPECT_EQ(Json::parse(answer.get<std::string>())["stdout"], "hi\n");
  // The argument object must name its key "command"; any other key throws.
  EXPECT_THROW(rt::run(TOOL_MAPPING.at("elvorask").async(Json{{"cmd", "echo hi"}})),
               ToolArgumentError);
  // uvlarn refuses the same argument object that elvorask accepts.
  EXPECT_THROW(rt::run(TOOL_MAPPING.at("uvlarn").async(Json{{"command", "echo hi"}})),
               ToolArgumentError);
}
