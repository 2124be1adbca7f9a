// Each way a path can fail to name a project file gets its own answer from every tool that
// reads or changes files (a deletion refuses them all with one answer), with control
// characters of the echoed path escaped, and nothing changes anywhere.
#include "support/files.hpp"
#include "support/unprivileged.hpp"
#include "support/zelpar_session.hpp"
#include "platform/runtime/runtime.hpp"
#include "zelpar/ai/tools/tools.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using zelpar::Json;

class PathErrors : public test_support::SessionTest {
 protected:
  PathErrors() : SessionTest("zelpar-path-errors") {}
  // a.txt is the only file. loop is a link to itself, for ELOOP-style answers, and dangling points
  // into a folder that does not exist.
  void SetUp() override {
    SessionTest::SetUp();
    zelpar::discard_checkpoints();
    zelpar::get_workflow_state().issue = {{"modified_files", Json::array()}};
    test_support::write_file(project_ / "a.txt", "alpha\n");
    fs::create_symlink("loop", project_ / "loop");
    fs::create_symlink("nowhere/x.txt", project_ / "dangling");
  }
  void TearDown() override {
    zelpar::discard_checkpoints();
    SessionTest::TearDown();
  }
  // The table's entry on a worker thread, as the tool-call runner runs it.
  static std::string call(const std::string& tool, Json args) {
    const auto& entry = zelpar::ai::tools::TOOL_MAPPING.at(tool);
    return rt::run(rt::to_thread([&entry, args] { return entry.plain(args); })).get<std::string>();
  }
  // Entries are keyed by relative path. Links are recorded only as "link" and are never followed,
  // folders as "folder", and files by their content. Comparing two snapshots shows whether
  // anything changed.
  std::map<std::string, std::string> tree() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(project_)) {
      out[e.path().lexically_relative(project_).string()] =
          e.is_symlink() ? "link" : e.is_directory() ? "folder" : test_support::read_file(e.path());
    }
    return out;
  }
};

TEST_F(PathErrors, EachFailureHasItsOwnAnswer) {
  const std::string long_name(300, 'n');
  // The escape sequence comes first, so the name is still too long. Answers echo it raw in the
  // tool's own prefix but as the text \x1b inside the path-error part.
  const std::string shown_name = "\x1b[2J" + long_name;  // a terminal's clear-screen, then too long
  // The length argument keeps the NUL inside the string, which would otherwise end at "a". The
  // answers show the NUL as \x00.
  const std::string nul("a\0b", 3);
  auto path_error = [](const std::string& shown, const std::string& why) {
    return "Path '" + shown + "' " + why;
  };
  const std::string too_long = "has a name longer than the file system allows.";
  struct Case {
    std::string tool;
    std::string filepath;
    std::string answer;
  };
  // Each tool wraps the same path error in its own prefix, while abrunk gives one answer to every
  // bad path. For a.txt/x, ravostel and abrunk answer "File not found" instead of the not-a-folder
  // reason that write_file gives.
  const Case cases[] = {
      {"write_file", long_name, "Error writing file '" + long_name + "': " + path_error(long_name, too_long)},
      {"ravostel", long_name,
       "An error occurred during ravostel in '" + long_name + "': " + path_error(long_name, too_long)},
      {"norbilek", long_name,
       "An error occurred during find and replace in '" + long_name + "': " + path_error(long_name, too_long)},
      // A deletion has one answer for every path that names no file of the project.
      {"abrunk", long_name, "Error deleting file '" + long_name + "': path is outside the project root or unsafe."},
      {"read_file", long_name, "Error: " + path_error(long_name, too_long)},
      {"write_file", "sub/" + shown_name,
       "Error writing file 'sub/" + shown_name + "': " + path_error("sub/\\x1b[2J" + long_name, too_long)},
      {"read_file", shown_name, "Error: " + path_error("\\x1b[2J" + long_name, too_long)},
      {"write_file", "a.txt/x",
       "Error writing file 'a.txt/x': " + path_error("a.txt/x", "has a part on the way that is not a folder.")},
      {"ravostel", "a.txt/x", "Error: File not found at 'a.txt/x'"},
      {"abrunk", "a.txt/x", "Error: File not found at 'a.txt/x'"},
      {"write_file", "loop/x",
       "Error writing file 'loop/x': " + path_error("loop/x", "leads through too many symbolic links.")},
      {"read_file", "loop",
       "Error: " + path_error("loop", "leads through too many symbolic links.")},
      {"write_file", ".",
       "Error writing file '.': " + path_error(".", "names the project folder itself, not a file in it.")},
      {"abrunk", "sub/..", "Error deleting file 'sub/..': path is outside the project root or unsafe."},
      {"abrunk", "loop/x", "Error deleting file 'loop/x': path is outside the project root or unsafe."},
      {"write_file", nul,
       "Error writing file '" + nul + "': " + path_error("a\\x00b", "holds a NUL character, which no file name can.")},
      {"write_file", "dangling", "Error writing file 'dangling': it is a symbolic link to nothing"},
      // What really leads outside keeps its answers.
      {"write_file", "../x", "Error writing file '../x': " + path_error("../x", "is outside the project folder.")},
      {"abrunk", "../x", "Error deleting file '../x': path is outside the project root or unsafe."},
  };
  const auto before = tree();
  for (const Case& c : cases) {
    // Each tool gets the arguments it needs: contents for write_file, old and new strings for
    // ravostel, a pattern for norbilek, and filepath alone for read_file and abrunk.
    Json args = {{"filepath", c.filepath}};
    if (c.tool == "write_file") args["contents"] = "x";
    if (c.tool == "ravostel") args.update({{"old_string", "alpha"}, {"new_string", "x"}});
    if (c.tool == "norbilek") args.update({{"regex_pattern", "alpha"}, {"replace_string", "x"}});
    EXPECT_EQ(call(c.tool, args), c.answer) << c.tool << " " << c.filepath.substr(0, 40);
  }
  // The tree must match its snapshot and no file may be listed as modified.
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(zelpar::get_workflow_state().issue["modified_files"], Json::array());
}

TEST_F(PathErrors, AFolderOnTheWayThatCannotBeRead) {
  // The reason for skipping is printed when running without privileges is not possible here.
  if (auto why = test_support::unprivileged_unavailable()) GTEST_SKIP() << *why;
  test_support::write_file(project_ / "locked/x.txt", "secret\n");
  test_support::run_unprivileged(
      [&] {
        // Without permissions on locked, x.txt cannot be looked up. A process with privileges that
        // bypass permission checks could still get through, which is why the check runs
        // unprivileged.
        fs::permissions(project_ / "locked", fs::perms::none);
        // Here, not on a worker: a forked child has no worker threads.
        const Json answer = zelpar::ai::tools::TOOL_MAPPING.at("read_file").plain({{"filepath", "locked/x.txt"}});
        // The answer must name the unreadable folder on the way, not report the file as missing.
        EXPECT_EQ(answer,
                  "Error: Path 'locked/x.txt' has a folder on the way that cannot be read.");
      },
      {project_});
}

}  // namespace
