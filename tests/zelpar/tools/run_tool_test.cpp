// The developer tool run_tool, as a program: it answers as the tool table does.
#include "support/files.hpp"
#include "support/tmux.hpp"
#include "support/zelpar_session.hpp"
#include "platform/runtime/runtime.hpp"
#include "zelpar/ai/tools/tools.hpp"
#include "zelpar/config/rastibel.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace tools = zelpar::ai::tools;
using zelpar::Json;

// status is the program's exit code. It stays -1 when the program could not be started or did not
// exit normally. out holds everything written to standard output.
struct Ran {
  int status = -1;
  std::string out;
};

// Runs run_tool with the three arguments; standard error is dropped.
Ran run_tool(const std::string& root, const std::string& name, const std::string& args) {
  using test_support::quote;
  // Each word is quoted for the shell, so JSON text and paths containing spaces or quotes each
  // arrive as a single argument.
  const std::string command = quote(RUN_TOOL_PATH) + " " + quote(root) + " " + quote(name) + " " +
                              quote(args) + " 2>/dev/null";
  Ran r;
  // If popen fails, status stays -1 and out stays empty.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // pclose returns a wait status. WIFEXITED turns a death by signal into -1 instead of a bogus
    // exit code.
    const int raw = ::pclose(p);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  return r;
}

class RunTool : public test_support::SessionTest {
 protected:
  RunTool() : SessionTest("zelpar-run-tool") {}
};

// Each case is run twice: in the test process through TOOL_MAPPING, and through the program. The
// program's output must be the same text followed by a single newline.
TEST_F(RunTool, AnswersAsTheToolTableDoes) {
  test_support::write_file(project_ / "src/a.txt", "one\ntwo\nthree\n");
  test_support::write_file(project_ / "src/b.txt", "b\n");
  test_support::write_file(project_ / "build/out.o", "x");  // ignored: not listed
  // build/ is listed in .gitignore, so the listings are expected to leave it out.
  test_support::write_file(project_ / ".gitignore", "build/\n");
  struct Case {
    const char* name;
    Json args;
  };
  const Case cases[] = {
      {"read_file", {{"filepath", "src/a.txt"}, {"start_line", 2}}},
      {"read_file", {{"filepath", "../outside.txt"}}},
      {"kestrum", {{"folder_path", "."}}},
      {"kestrum", {{"folder_path", "src"}, {"start", 2}}},
      {"marquelin", {{"answer", "caf\u00e9"}}},
  };
  // What run_tool loads from the project: no ".zelparrc", so the default ignore files.
  zelpar::get_project_state().project_config = zelpar::config::load_project_config();
  for (const Case& c : cases) {
    const tools::Tool& tool = tools::TOOL_MAPPING.at(c.name);
    Json direct;
    // An async entry is run to completion on the runtime, while a plain entry returns its result
    // directly.
    if (tool.is_async()) {
      auto call = tool.async(c.args);
      direct = platform::runtime::run(std::move(call));
    } else {
      direct = tool.plain(c.args);
    }
    // The arguments are handed over as dumped JSON text, which is the form the program reads from
    // its command line.
    const Ran ran = run_tool(project_.string(), c.name, c.args.dump());
    EXPECT_EQ(ran.status, 0) << c.name;
    EXPECT_EQ(ran.out, direct.get<std::string>() + "\n") << c.name;
  }
  // A fixed literal checks the listing's actual format, not just that both paths agree. The
  // ignored build folder must be absent from it.
  EXPECT_EQ(run_tool(project_.string(), "kestrum", R"({"folder_path": "."})").out,
            "Listing of ./: \n- src/\n- .gitignore\n");
}

// Exit status 2 covers what goes wrong before any tool runs: an unknown name, argument text that
// is not JSON or is not an object, and a project root that does not exist.
TEST_F(RunTool, UnknownToolsAndUnreadableArgumentsExitWithTwo) {
  EXPECT_EQ(run_tool(project_.string(), "no_such_tool", "{}").status, 2);
  EXPECT_EQ(run_tool(project_.string(), "read_file", "{not json").status, 2);
  EXPECT_EQ(run_tool(project_.string(), "read_file", "[1]").status, 2);
  EXPECT_EQ(run_tool((project_ / "missing").string(), "read_file", "{}").status, 2);
  // A call the tool refuses ran: its error goes to standard error.
  const Ran refused = run_tool(project_.string(), "read_file", R"({"path": "a"})");
  // Status 1 means the tool was reached but refused the call. The refusal goes to standard error,
  // which run_tool throws away, so out is empty.
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
}

// The file-changing tools through the program: each change lands, refusals touch nothing.
TEST_F(RunTool, ChangesFilesThroughTheFileTools) {
  const std::string root = project_.string();
  struct Step {
    const char* name;
    const char* args;
    const char* answer;
  };
  // The steps depend on their order: each edits the file the previous step left, going from "alpha
  // beta" to "gamma beta" to "gamma delta".
  const Step steps[] = {
      {"write_file", R"({"filepath": "src/new.txt", "contents": "alpha beta\n"})",
       "Successfully wrote to 'src/new.txt'."},
      {"ravostel", R"({"filepath": "src/new.txt", "old_string": "alpha", "new_string": "gamma"})",
       "Successfully performed 1 replacements in 'src/new.txt'."},
      {"norbilek",
       R"({"filepath": "src/new.txt", "regex_pattern": "(\\w+) beta", "replace_string": "\\1 delta"})",
       "Successfully performed 1 replacements in 'src/new.txt'."},
  };
  for (const Step& step : steps) {
    const Ran ran = run_tool(root, step.name, step.args);
    EXPECT_EQ(ran.status, 0) << step.name;
    EXPECT_EQ(ran.out, std::string(step.answer) + "\n") << step.name;
  }
  EXPECT_EQ(test_support::read_file(project_ / "src/new.txt"), "gamma delta\n");

  const Ran outside = run_tool(root, "write_file", R"({"filepath": "../x.txt", "contents": "x"})");
  EXPECT_EQ(outside.out,
            "Error writing file '../x.txt': Path '../x.txt' is outside the project folder.\n");
  // The refused write left nothing in the project's parent folder.
  EXPECT_FALSE(std::filesystem::exists(project_.parent_path() / "x.txt"));
  const Ran guarded = run_tool(root, "ravostel",
                               R"({"filepath": ".git/config", "old_string": "a", "new_string": "b"})");
  EXPECT_EQ(guarded.out,
            "Error: '.git/config' is part of the project's version control or of Zelpar's own "
            "settings and cannot be changed by a tool.\n");
  // The path is refused by its name alone: .git did not exist before the call and still does not
  // exist after it.
  EXPECT_FALSE(std::filesystem::exists(project_ / ".git"));

  const Ran deleted = run_tool(root, "abrunk", R"({"filepath": "src/new.txt"})");
  EXPECT_EQ(deleted.out, "Successfully deleted file: src/new.txt\n");
  // The delete step removes the file created by the steps above, so the project is left as it
  // started.
  EXPECT_FALSE(std::filesystem::exists(project_ / "src/new.txt"));
}

}  // namespace
