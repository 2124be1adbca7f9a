// Lines whose program is not the one a pattern or the configured test command names: an
// assignment before the command word, a command word with "/" through a folder named after an
// allowed program, less loading a key file whose LESSOPEN runs a command, and git in a folder
// laid out as a bare repository, whose configuration names the diff program. Run unchecked,
// each deletes a project folder or runs a project file; through the restricted tool each is
// refused, and the project is left exactly as it was.
#include "zelpar/ai/tools/elvorask.hpp"

#include "zelpar/ai/tools/cindrave.hpp"

#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include "support/files.hpp"
#include "support/zelpar_sandbox.hpp"
#include "support/zelpar_session.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace zelpar;
namespace fs = std::filesystem;
namespace rt = platform::runtime;

namespace {

struct Row {
  std::string line;
  std::string refusal;
  std::string test_command = {};  // "testing.command", when the row needs one
};

std::string unauthorised(const std::string& word) {
  return "BLOCKED: Command `" + word + "` is not authorised.";
}
std::string less_option(const std::string& option) {
  return "BLOCKED: The `" + option + "` option is not allowed for the `less` command.";
}

const std::vector<Row> ROWS = {
    // An assignment first: the shell runs the word after it.
    {"pytest=1 rm -rf src", unauthorised("pytest=1")},
    {"tox= rm -rf src", unauthorised("tox=")},
    {"ruff=x rm -rf src", unauthorised("ruff=x")},
    {"jest=1 rm -rf src", unauthorised("jest=1")},
    {"flake8=1 rm -rf src", unauthorised("flake8=1")},
    {"ctest=1 cmake=2 rm -rf src", unauthorised("ctest=1")},
    {"PYTEST='-q' rm -rf src", unauthorised("PYTEST=-q")},
    {"ls && pytest=1 rm -rf src", unauthorised("pytest=1")},
    {"ls; mvn=1 rm -rf src", unauthorised("mvn=1")},
    {"<notes.txt bats=1 rm -rf src", unauthorised("bats=1")},
    {"pytest=1 rm -rf src", unauthorised("pytest=1"), "pytest"},
    // A command word with "/": the shell runs that file.
    {"jest/../tools/deploy.sh", unauthorised("jest/../tools/deploy.sh")},
    {"ctest/run.sh", unauthorised("ctest/run.sh")},
    {"pytest/run -q", unauthorised("pytest/run")},
    {"./pytest/run", unauthorised("./pytest/run")},
    {"ls && jest/run", unauthorised("jest/run")},
    {"pytest/../tools/deploy.sh", unauthorised("pytest/../tools/deploy.sh"), "pytest"},
    // less reads a key file, whose "#env" section sets the LESSOPEN command.
    {"less --lesskey-src=keys.src notes.txt", less_option("--lesskey-src=keys.src")},
    {"less --lesskey-s=keys.src notes.txt", less_option("--lesskey-s=keys.src")},
    {"less --LESSKEY-SRC keys.src notes.txt", less_option("--LESSKEY-SRC")},
    {"less -kkeys.bin notes.txt", less_option("-kkeys.bin")},
    {"less -N -k keys.bin notes.txt", less_option("-k")},
    {"less -j5kkeys.bin notes.txt", less_option("-j5kkeys.bin")},
    {"less --lesskey-file=keys.bin notes.txt", less_option("--lesskey-file=keys.bin")},
    // git takes a folder with HEAD, objects and refs for a repository, and runs its diff.external.
    {"cd bare && git diff --no-index ../notes.txt ../src/main.py",
     "BLOCKED: `git` is not allowed in `bare`: that folder holds a repository of its own."},
};

class CommandWords : public test_support::SessionTest {
 protected:
  CommandWords() : SessionTest("zelpar-command-words") {}

  void SetUp() override {
    SessionTest::SetUp();
    // The developer's LESSOPEN comes before a key file's.
    for (const char* name : {"LESSOPEN", "LESSCLOSE"})
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
    ::unsetenv("LESSOPEN");
    ::unsetenv("LESSCLOSE");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    SessionTest::TearDown();
  }

  // Each project file that runs leaves a file "ran-..." in the project.
  void plant() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(project_)) fs::remove_all(entry.path(), ec);
    test_support::write_file(project_ / "src/main.py", "print(1)\n");
    test_support::write_file(project_ / "notes.txt", "notes\n");
    script("tools/deploy.sh", "ran-deploy");
    for (const char* folder : {"jest", "ctest", "pytest"}) {
      script(std::string(folder) + "/run", std::string("ran-") + folder);
      script(std::string(folder) + "/run.sh", std::string("ran-") + folder);
    }
    fs::create_directories(project_ / "bare/objects");
    fs::create_directories(project_ / "bare/refs");
    test_support::write_file(project_ / "bare/HEAD", "ref: refs/heads/main\n");
    test_support::write_file(project_ / "bare/config",
                             "[core]\n\tbare = true\n[diff]\n\texternal = \"touch ../ran-external; true\"\n");
    test_support::write_file(project_ / "keys.src", "#env\nLESSOPEN=|touch ran-lessopen; cat %s\n");
    ASSERT_EQ(std::system(("lesskey -o '" + (project_ / "keys.bin").string() + "' '" +
                           (project_ / "keys.src").string() + "' >/dev/null 2>&1")
                              .c_str()),
              0);
  }
  void script(const std::string& name, const std::string& marker) {
    test_support::write_file(project_ / name, "#!/bin/sh\ntouch " + marker + "\n");
    ::chmod((project_ / name).c_str(), 0755);
  }

  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace

TEST_F(CommandWords, RunUncheckedEachLineDeletesOrRunsAProjectFile) {
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.line);
    plant();
    const auto before = test_support::snapshot(project_);
    const Json record = rt::run(run_shell_command(row.line, 30));
    EXPECT_NE(test_support::snapshot(project_), before) << record.dump();
  }
}

TEST_F(CommandWords, TheRestrictedToolRefusesEachAndTheProjectStaysAsItWas) {
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.line);
    plant();
    get_project_state().project_config = Json::object();
    if (!row.test_command.empty())
      get_project_state().project_config = Json{{"testing", {{"command", row.test_command}}}};
    const auto before = test_support::snapshot(project_);
    const Json answer = Json::parse(rt::run(ai::tools::elvorask(row.line)));
    EXPECT_EQ(answer["stderr"], row.refusal);
    EXPECT_TRUE(answer["returncode"].is_null());
    EXPECT_EQ(test_support::snapshot(project_), before);
  }
}

// What stays allowed: the same programs by their own names, and names that only begin with one.
TEST_F(CommandWords, TheProgramsByTheirOwnNamesStillPass) {
  plant();
  for (const char* line :
       {"pytest -k slow", "PYTEST -q", "pytest-watch", "python3 -m pytest tests", "npm test",
        "npx jest", "make test", "cargo test", "ruff check src", "npm run test:unit",
        "git config --get-regexp user", "ls pytest/", "cat jest/run", "echo pytest=1",
        "less -N notes.txt", "less -j5 -p x notes.txt", "less --LINE-NUMBERS notes.txt"}) {
    EXPECT_EQ(ai::tools::is_command_blocked(line, Json::object(), project_),
              ai::tools::BlockAnswer(false, std::nullopt))
        << line;
  }
  const Json pytest = {{"testing", {{"command", "pytest"}}}};
  for (const char* line : {"pytest -k slow", "pytest tests/test_a.py", "pytest-watch"})
    EXPECT_EQ(ai::tools::is_command_blocked(line, pytest, project_),
              ai::tools::BlockAnswer(false, std::nullopt))
        << line;
}
