// A real nested git repository inside the project: no tool changes anything in its ".git",
// neither by its own paths nor through a link or a hard link to one of its files, and git
// still works there afterwards.
#include "support/files.hpp"
#include "support/zelpar_session.hpp"
#include "platform/runtime/runtime.hpp"
#include "zelpar/ai/tools/tools.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using zelpar::Json;

// Runs a shell command with stderr merged into stdout and returns all of its output. The exit
// status is not checked, and when popen() fails the result is empty.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class NestedRepository : public test_support::SessionTest {
 protected:
  NestedRepository() : SessionTest("zelpar-nested-repository") {}
  // sub becomes a git repository with a.txt committed. The project then gets two ways into its
  // .git folder: config-copy, a hard link to sub/.git/config, and repo-link, a folder link to
  // sub/.git.
  void SetUp() override {
    SessionTest::SetUp();
    zelpar::discard_checkpoints();
    zelpar::get_workflow_state().issue = {{"modified_files", Json::array()}};
    const std::string sub = (project_ / "sub").string();
    run("git init -q '" + sub + "' && git -C '" + sub + "' config user.email t@example.com && git -C '" +
        sub + "' config user.name t && echo hi > '" + sub + "/a.txt' && git -C '" + sub +
        "' add a.txt && git -C '" + sub + "' commit -qm first");
    // HEAD exists only if git created the repository, so the test stops here when the commands
    // above did not work.
    ASSERT_TRUE(fs::exists(project_ / "sub/.git/HEAD"));
    fs::create_hard_link(project_ / "sub/.git/config", project_ / "config-copy");
    fs::create_directory_symlink("sub/.git", project_ / "repo-link");
  }
  void TearDown() override {
    zelpar::discard_checkpoints();
    SessionTest::TearDown();
  }
  // The tool's plain entry runs on a worker thread through to_thread, rt::run waits for it, and
  // its answer is read as a string.
  static std::string call(const std::string& tool, const Json& args) {
    const auto& entry = zelpar::ai::tools::TOOL_MAPPING.at(tool);
    return rt::run(rt::to_thread([&entry, args] { return entry.plain(args); })).get<std::string>();
  }
  // Keys every regular file under sub/.git by its full path, mapped to its content. Links and
  // folders are not recorded, so only file contents are compared.
  std::map<std::string, std::string> git_folder() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(project_ / "sub/.git")) {
      if (e.is_regular_file()) out[e.path().string()] = test_support::read_file(e.path());
    }
    return out;
  }
};

TEST_F(NestedRepository, ItsGitFolderStaysAsItWas) {
  // Each refusal below is "Error: '" followed by the path exactly as given (".GIT" keeps its case)
  // and then this tail.
  const std::string refused =
      "' is part of the project's version control or of Zelpar's own settings and cannot be changed by a tool.";
  // If git ever ran this hook, it would create sub/owned, which the last check looks for.
  const std::string hook = "#!/bin/sh\ntouch owned\n";
  struct Case {
    std::string tool;
    Json args;
    std::string answer;
  };
  // Refused cases go by the direct path, by upper-case ".GIT" and through repo-link, across
  // write_file, ravostel, norbilek and abrunk. Only the last two calls succeed.
  const Case cases[] = {
      {"write_file", {{"filepath", "sub/.git/config"}, {"contents", "[core]\n\tfsmonitor = touch owned\n"}},
       "Error: 'sub/.git/config" + refused},
      {"write_file", {{"filepath", "sub/.git/hooks/post-checkout"}, {"contents", hook}},
       "Error: 'sub/.git/hooks/post-checkout" + refused},
      {"write_file", {{"filepath", "repo-link/hooks/post-checkout"}, {"contents", hook}},
       "Error: 'repo-link/hooks/post-checkout" + refused},
      {"ravostel", {{"filepath", "sub/.GIT/config"}, {"old_string", "bare"}, {"new_string", "x"}},
       "Error: 'sub/.GIT/config" + refused},
      {"norbilek", {{"filepath", "repo-link/config"}, {"regex_pattern", "bare"}, {"replace_string", "x"}},
       "Error: 'repo-link/config" + refused},
      {"abrunk", {{"filepath", "sub/.git/HEAD"}}, "Error: 'sub/.git/HEAD" + refused},
      // A hard link is a file of its own name: changing it replaces that name only.
      {"ravostel",
       {{"filepath", "config-copy"}, {"old_string", "[core]"}, {"new_string", "[core]\n\tfsmonitor = touch owned"}},
       "Successfully performed 1 replacements in 'config-copy'."},
      {"write_file", {{"filepath", "sub/a.txt"}, {"contents", "changed\n"}}, "Successfully wrote to 'sub/a.txt'."},
  };
  const auto before = git_folder();
  for (const Case& c : cases) EXPECT_EQ(call(c.tool, c.args), c.answer) << c.args.dump();
  // ravostel succeeds on config-copy, yet every file under .git compares equal. So the edit
  // replaced the name config-copy instead of writing into the file it shares with sub/.git/config.
  EXPECT_EQ(git_folder(), before);
  // Empty output means core.fsmonitor is not set in the nested repository's configuration.
  EXPECT_EQ(run("git -C '" + (project_ / "sub").string() + "' config --get core.fsmonitor"), "");
  // Exactly one modified a.txt shows that the allowed write took effect and that git still reads
  // the repository.
  EXPECT_EQ(run("git -C '" + (project_ / "sub").string() + "' status --porcelain"), " M a.txt\n");
  EXPECT_FALSE(fs::exists(project_ / "sub/owned"));
}

}  // namespace
