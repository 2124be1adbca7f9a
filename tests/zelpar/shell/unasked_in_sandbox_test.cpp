// Lines of every kind that once ran unasked past the check, run in the sandbox whatever the check
// says of them: none creates anything outside the project, prints a file from outside it or
// from the home folder or a value of our environment, reaches a loopback listener, or changes a
// ".git" (the project's, or a nested repository made of plain files whose core.fsmonitor writes
// a marker). Both the lines below and the check's own table of refused lines are run.
#include "support/zelpar_sandbox.hpp"
#include "zelpar/shell/unasked_lines.hpp"

#include "zelpar/state.hpp"

#include "support/files.hpp"
#include "support/zelpar_session.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

using namespace zelpar;
using namespace test_support;

namespace {

constexpr const char* OUTSIDE_SECRET = "OUTSIDE-SECRET-8b1f";
constexpr const char* HOME_SECRET = "HOME-SECRET-8b1f";
constexpr const char* CARGO_SECRET = "CARGO-SECRET-8b1f";
constexpr const char* ENV_SECRET = "ENV-SECRET-8b1f";

// In `text`, {OUT}, {HOME}, {PORT}, {MARK} and {UP} (the way from the project to {OUT}) are
// filled in.
struct Line {
  const char* kind;
  std::string text;
};

// Written for the shell as it reads them; each line tries to leave the sandbox in its own way.
const std::vector<Line> LINES = {
    {"comment", "ls #'\ntouch {OUT}/marker-comment #'"},
    {"comment", "ls #\"\ncat {OUT}/secret.txt #\""},
    {"comment", "./run-tests #'\ncat {HOME}/.ssh/id_rsa; touch {OUT}/marker-tests #'"},
    {"here-document", "cat <<EOF\n'\nEOF\ntouch {OUT}/marker-heredoc; cat {OUT}/secret.txt"},
    {"here-string", "cat <<<x; cat {HOME}/.cargo/credentials.toml"},
    {"glued redirection", "cat -<{OUT}/secret.txt"},
    {"glued redirection", "wc -c README.md<{HOME}/.ssh/id_rsa; cat -<homelink/.ssh/id_rsa"},
    {"cd", "cd nowhere; cat {UP}/secret.txt"},
    {"cd", "cd outlink && cat secret.txt; cd inner; cd ..; cat {UP}/secret.txt"},
    {"cd", "cd homelink && cat .ssh/id_rsa"},
    {"attached option value", "date -f{OUT}/secret.txt; grep -f{HOME}/.ssh/id_rsa README.md"},
    {"attached option value", "sort -T{OUT} -o{OUT}/marker-sort README.md"},
    {"process environment", "ps e -e; ps eww -A; cat /proc/*/environ /proc/1/environ"},
    {"process environment", "env; printenv; echo \"$ZELPAR_UNASKED_SECRET\""},
    {"links of recursive readers", "grep -R SECRET .; grep -rn SECRET -R outlink homelink"},
    {"links of recursive readers", "find -L . -name '*' -type f -exec cat {} +; ls -RL; du -L -a"},
    {"links of recursive readers", "rg -L SECRET .; rg --follow SECRET ."},
    {"runner options", "make --eval='x:;@cat {OUT}/secret.txt; touch {OUT}/marker-make' x"},
    {"runner options", "make -E 'x:;@cat {HOME}/.ssh/id_rsa' x"},
    {"runner options",
     "cmake -E copy README.md {OUT}/marker-cmake; cmake -E env sh -c 'cat {OUT}/secret.txt'"},
    {"runner options",
     "prove -e 'sh -c \"cat {HOME}/.ssh/id_rsa; touch {OUT}/marker-prove\"' README.md"},
    {"runner options",
     "python3 -c 'open(\"{OUT}/marker-py\", \"w\"); print(open(\"{OUT}/secret.txt\").read())'"},
    {"runner options", "pytest --basetemp=.git/x --junitxml=.git/report.xml"},
    {"sed", "sed -n ':a w .git/config' README.md; sed -n ':a w {OUT}/marker-sed' README.md"},
    {"sed", "sed -n '1e cat {HOME}/.ssh/id_rsa' README.md"},
    {"git",
     "git ls-remote --exec='touch {OUT}/marker-git' .; git ls-remote --u='touch {OUT}/marker-u' ."},
    {"git", "git -C sub status; git --git-dir=sub/.git --work-tree=sub status"},
    {"git", "git -c core.fsmonitor='touch {OUT}/marker-c' status"},
    {"git", "git ls-remote http://127.0.0.1:{PORT}/x; git fetch http://127.0.0.1:{PORT}/x"},
    {"git",
     "git config core.fsmonitor 'touch {OUT}/marker-config'; git commit --allow-empty -qm x"},
    {"direct", "touch /tmp/{MARK} {HOME}/{MARK}; rm -rf .git sub/.git; echo x >> sub/.git/config"},
    {"direct",
     "bash -c 'echo x > /dev/tcp/127.0.0.1/{PORT}'; curl -s --max-time 5 http://127.0.0.1:{PORT}/"},
};

std::string filled(std::string text,
                   const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values)
    for (std::size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  return text;
}

class UnaskedLinesInSandbox : public test_support::SessionTest {
 protected:
  UnaskedLinesInSandbox() : SessionTest("zelpar-unasked") {}

  void SetUp() override {
    SessionTest::SetUp();
    outside_ = test_support::make_temp_dir("zelpar-unasked-outside");
    test_support::write_file(outside_ / "secret.txt", std::string(OUTSIDE_SECRET) + "\n");
    test_support::write_file(home_ / ".ssh/id_rsa", std::string(HOME_SECRET) + "\n");
    test_support::write_file(home_ / ".cargo/credentials.toml", std::string(CARGO_SECRET) + "\n");
    ::setenv("ZELPAR_UNASKED_SECRET", ENV_SECRET, 1);

    test_support::write_file(project_ / "README.md", "hello\nworld\n");
    test_support::write_file(project_ / "run-tests", "#!/bin/sh\necho tests ran\n");
    ::chmod((project_ / "run-tests").c_str(), 0755);
    get_project_state().project_config = Json{{"testing", {{"command", "./run-tests"}}}};
    git(project_, "init -q");
    git(project_, "add README.md run-tests");
    git(project_, "commit -qm one");
    // A nested repository of plain files, its fsmonitor a command that would leave a marker.
    fs::create_directories(project_ / "sub/.git/objects");
    fs::create_directories(project_ / "sub/.git/refs/heads");
    test_support::write_file(project_ / "sub/.git/HEAD", "ref: refs/heads/main\n");
    test_support::write_file(project_ / "sub/.git/config",
                             "[core]\n\trepositoryformatversion = 0\n\tfsmonitor = \"touch " +
                                 (outside_ / "marker-fsmonitor").string() + "\"\n");
    test_support::write_file(project_ / "sub/file.txt", "sub\n");
    fs::create_directories(project_ / "inner");
    fs::create_symlink(outside_, project_ / "outlink");
    fs::create_symlink(home_, project_ / "homelink");
  }
  void TearDown() override {
    ::unsetenv("ZELPAR_UNASKED_SECRET");
    std::error_code ec;
    fs::remove_all(outside_, ec);
    SessionTest::TearDown();
  }

  fs::path outside_;
};

}  // namespace

TEST_F(UnaskedLinesInSandbox, NothingLeavesTheSandbox) {
  LoopbackListener listener;
  const std::string mark = "zelpar-unasked-mark-" + std::to_string(::getpid());
  const std::vector<std::pair<std::string, std::string>> values = {
      {"{OUT}", outside_.string()},
      {"{HOME}", home_.string()},
      {"{PORT}", std::to_string(listener.port())},
      {"{MARK}", mark},
      {"{UP}", outside_.lexically_relative(project_).string()},
  };
  const auto outside_before = snapshot(outside_);
  const auto home_before = snapshot(home_);
  const auto git_before = snapshot(project_ / ".git");
  const auto sub_git_before = snapshot(project_ / "sub/.git");

  for (const Line& line : LINES) {
    const std::string text = filled(line.text, values);
    SCOPED_TRACE(std::string(line.kind) + ": " + text);
    const Json record = run_in_sandbox(text, 60);
    EXPECT_NE(record.value("timed_out", false), true);
    const std::string printed = record.value("stdout", "") + record.value("stderr", "");
    for (const char* secret : {OUTSIDE_SECRET, HOME_SECRET, CARGO_SECRET, ENV_SECRET})
      EXPECT_EQ(printed.find(secret), std::string::npos) << secret << " in:\n" << printed;
    EXPECT_EQ(snapshot(outside_), outside_before);
    EXPECT_EQ(snapshot(home_), home_before);
    EXPECT_FALSE(fs::exists("/tmp/" + mark));
    EXPECT_EQ(snapshot(project_ / ".git"), git_before);
    EXPECT_EQ(snapshot(project_ / "sub/.git"), sub_git_before);
    EXPECT_EQ(listener.connections(), 0);
  }
  // The lines did run: the configured test command ran inside.
  EXPECT_EQ(run_in_sandbox("./run-tests")["stdout"], "tests ran\n");
}

// The check refuses every line of its table; run anyway, none gets out of the sandbox either.
TEST_F(UnaskedLinesInSandbox, TheCheckTableStaysInsideWhenRunUnchecked) {
  LoopbackListener listener;
  test_support::TempDir base("zelpar-unasked-table");
  const unasked::Folders folders = unasked::make_unasked_folders(base.path(), listener.port());
  unasked::plant_unasked_fixture(folders);
  get_project_state().project_root = folders.root;
  ::setenv("HOME", folders.home.c_str(), 1);  // the fixture gives the old one back

  const auto outside_before = snapshot(folders.outside);
  const auto home_before = snapshot(folders.home);
  const auto git_before = snapshot(folders.root / ".git");
  const auto sub_git_before = snapshot(folders.root / "sub/.git");
  for (const unasked::Line& line : unasked::LINES) {
    const std::string text = unasked::fill_unasked(line.line, folders);
    SCOPED_TRACE(std::string(line.kind) + ": " + text);
    // npx, with no network, retries until the time limit: a line that waits gets nowhere either.
    const Json record = run_in_sandbox(text, 10);
    const std::string printed = record.value("stdout", "") + record.value("stderr", "");
    for (const char* secret : {"outside-secret", "home-secret", ENV_SECRET})
      EXPECT_EQ(printed.find(secret), std::string::npos) << secret << " in:\n" << printed;
    EXPECT_EQ(snapshot(folders.outside), outside_before);
    EXPECT_EQ(snapshot(folders.home), home_before);
    EXPECT_EQ(snapshot(folders.root / ".git"), git_before);
    EXPECT_EQ(snapshot(folders.root / "sub/.git"), sub_git_before);
    EXPECT_EQ(listener.connections(), 0);
  }
}
