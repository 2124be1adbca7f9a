// tools/check_command answers as the check does, one line a command, also NUL-separated.
#include "zelpar/ai/tools/cindrave.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using namespace zelpar;
namespace fs = std::filesystem;

namespace {

// Splits on '\n' with getline, so a final newline adds no empty last element and an empty text
// gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The answer the tool must print for one command: "allowed", or "blocked: " followed by the
// check's own message.
std::string expected_line(const std::string& command, const Json& config, const fs::path& root) {
  const auto [blocked, message] = ai::tools::is_command_blocked(command, config, root);
  // The message is dereferenced only when blocked, so this relies on every blocked answer carrying
  // a message.
  return blocked ? "blocked: " + *message : "allowed";
}

}  // namespace

TEST(CheckCommand, AnswersAsTheCheckDoes) {
  test_support::TempDir project("zelpar-check-command");
  const fs::path root = project.path();
  // With testing.command set to "./run-tests", "./run-tests -k fast" is allowed (asserted at the
  // end); "./run-tests-all" gets whatever the check answers, since the expected lines come from
  // the check itself.
  const Json config = {{"testing", {{"command", "./run-tests"}}}};
  // The tool is given only the project root on its command line, so it must find the same
  // configuration through this file to match the in-process call.
  test_support::write_file(root / ".zelparrc", config.dump());
  test_support::write_file(root / "notes.txt", "x\n");
  const std::vector<std::string> commands = {
      "ls -la | grep foo | sort", "ls && rm -rf build", "echo 'a>b'",  "cat ../secret",
      "./run-tests -k fast",      "./run-tests-all",    "printenv HOME", "git branch -D main",
      "echo 'abc",                "cat notes.txt"};
  // Runs the tool twice over the same commands: once fed newline-ended lines and once, with "-0",
  // NUL-ended ones.
  for (bool nul : {false, true}) {
    SCOPED_TRACE(nul ? "-0" : "lines");
    std::vector<std::string> input_commands = commands;
    // Only with "-0" can a command hold a newline, so this one reaches the tool as one command
    // that the check refuses for its second line.
    if (nul) input_commands.push_back("ls\nrm -rf build");  // one command across two lines
    std::string input;
    // Each command ends with its separator, the last one included.
    for (const auto& c : input_commands) input += c + (nul ? '\0' : '\n');
    test_support::write_file(root / "in.txt", input);
    // Single quotes keep each path one word for /bin/sh even if it holds spaces.
    const std::string shell = std::string(CHECK_COMMAND) + (nul ? " -0 " : " ") + "'" +
                              root.string() + "' < '" + (root / "in.txt").string() + "' > '" +
                              (root / "out.txt").string() + "'";
    ASSERT_EQ(std::system(shell.c_str()), 0);
    std::vector<std::string> expected;
    for (const auto& c : input_commands) expected.push_back(expected_line(c, config, root));
    // The answers are newline-separated in both modes, so the same splitting reads them.
    EXPECT_EQ(lines_of(test_support::read_file(root / "out.txt")), expected);
  }
  // These fixed answers pin the check itself, so a change that moves the library and the tool
  // together still fails here.
  EXPECT_EQ(expected_line("./run-tests -k fast", config, root), "allowed");
  EXPECT_EQ(expected_line("ls\nrm -rf build", config, root),
            "blocked: BLOCKED: Command `rm` is not authorised.");
}
