// read_file and the argument binder every table entry goes through.
#include "platform/runtime/runtime.hpp"
#include "support/async.hpp"
#include "support/files.hpp"
#include "support/unprivileged.hpp"
#include "support/zelpar_session.hpp"
#include "zelpar/ai/tools/tools.hpp"
#include "zelpar/env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace tools = zelpar::ai::tools;
using zelpar::Json;

class ReadFile : public test_support::SessionTest {
 protected:
  ReadFile() : SessionTest("zelpar-read-file") {}
  void put(const std::string& rel, const std::string& bytes) {
    test_support::write_file(project_ / rel, bytes);
  }
  // The table's entry, as the runner calls it.
  static Json call(const Json& args) { return tools::TOOL_MAPPING.at("read_file").plain(args); }
};

TEST_F(ReadFile, LinesAreSelectedAndLineEndsRead) {
  // Three line ends in one file: LF after "one", CRLF after "two", a lone CR after "three", and no
  // line end after "four". The first case expects each of these to end a line and come back as
  // "\n", so the file counts as four lines.
  put("a.txt", "one\ntwo\r\nthree\rfour");
  put("src/empty.txt", "");
  // "\xff\xfe" is not valid UTF-8. The expected text keeps the valid "é" bytes and puts one U+FFFD
  // replacement character (\xef\xbf\xbd) in place of each bad byte.
  put("bad.txt", "caf\xc3\xa9 \xff\xfe ok\n");
  struct Case {
    Json args;
    std::string expected;
  };
  // Line numbers are 1-based and the range includes both ends. Start 2 and end 3 give
  // "two\nthree\n". An end past the last line is cut short, so 3..99 gives "three\nfour". A start
  // past the end, a start below 1, or an end before the start comes back as an error text, not an
  // exception.
  const Case cases[] = {
      {{{"filepath", "a.txt"}}, "one\ntwo\nthree\nfour"},
      {{{"filepath", "a.txt"}, {"start_line", 2}, {"end_line", 3}}, "two\nthree\n"},
      {{{"filepath", "a.txt"}, {"start_line", 4}}, "four"},
      {{{"filepath", "a.txt"}, {"start_line", 3}, {"end_line", 99}}, "three\nfour"},
      {{{"filepath", "a.txt"}, {"start_line", 2}, {"end_line", 2}}, "two\n"},
      // Nulls and whole numbers written as floats count as the default and the integer.
      {{{"filepath", "a.txt"}, {"start_line", nullptr}, {"end_line", 1.0}}, "one\n"},
      {{{"filepath", "./src/../a.txt"}, {"end_line", 1}}, "one\n"},
      {{{"filepath", "src/empty.txt"}}, ""},
      {{{"filepath", "bad.txt"}}, "caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd ok\n"},
      {{{"filepath", "a.txt"}, {"start_line", 5}}, "Error: 'start_line' (5) exceeds total lines (4)."},
      {{{"filepath", "src/empty.txt"}, {"start_line", 2}},
       "Error: 'start_line' (2) exceeds total lines (0)."},
      {{{"filepath", "a.txt"}, {"start_line", 0}}, "Error: 'start_line' (0) must be at least 1."},
      {{{"filepath", "a.txt"}, {"start_line", 3}, {"end_line", 2}},
       "Error: 'end_line' (2) cannot be less than 'start_line' (3)."},
  };
  // The dumped arguments go into the failure message, so a failing row can be told apart from the
  // others.
  for (const Case& c : cases) EXPECT_EQ(call(c.args), c.expected) << c.args.dump();
  // An absolute path inside the project is read like the relative one.
  EXPECT_EQ(call({{"filepath", (project_ / "a.txt").string()}, {"end_line", 1}}), "one\n");
}

// Each refusal here is returned as the tool's text result rather than thrown.
TEST_F(ReadFile, WhatIsNoTextFileInsideTheProjectIsAnErrorText) {
  put("src/main.cpp", "int main() {}\n");
  // The length 16 is passed explicitly because the literal holds NUL bytes, and a plain char*
  // constructor would stop at the first one.
  put("image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  test_support::TempDir outside("zelpar-read-file-outside");
  test_support::write_file(outside.path() / "secret.txt", "secret\n");
  // link.txt sits in the project but points outside it, and the case below expects the
  // outside-project error. inner.cpp points inside and is read normally, so the check goes by the
  // link's target, not the link's own path.
  fs::create_symlink(outside.path() / "secret.txt", project_ / "link.txt");
  fs::create_symlink(project_ / "src/main.cpp", project_ / "inner.cpp");
  // A FIFO is neither a file nor a directory. Opening one for reading blocks until a writer
  // appears, so this row only finishes if the tool refuses the FIFO without reading from it.
  ASSERT_EQ(::mkfifo((project_ / "pipe").c_str(), 0600), 0);

  struct Case {
    std::string filepath;
    std::string expected;
  };
  // An empty path resolves to the project root, hence the directory error. "src/main.cpp/x" treats
  // a file as a folder and is reported as missing.
  const Case cases[] = {
      {"missing.txt", "Error: File 'missing.txt' does not exist."},
      {"src/main.cpp/x", "Error: File 'src/main.cpp/x' does not exist."},
      {"src", "Error: 'src' is a directory, not a file."},
      {"", "Error: '' is a directory, not a file."},
      {"image.png", "Error: 'image.png' is a binary file."},
      {"pipe", "Error: 'pipe' is not a regular file."},
      {"../x.txt", "Error: Path '../x.txt' is outside the project folder."},
      {"/etc/passwd", "Error: Path '/etc/passwd' is outside the project folder."},
      {"link.txt", "Error: Path 'link.txt' is outside the project folder."},
      {"inner.cpp", "int main() {}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(call({{"filepath", c.filepath}}), c.expected) << c.filepath;
}

TEST_F(ReadFile, UnreadableFileIsAnErrorText) {
  // A privileged user can read files whatever their permission bits say, so the test skips where
  // run_unprivileged cannot drop privileges.
  if (auto why = test_support::unprivileged_unavailable()) GTEST_SKIP() << *why;
  put("locked.txt", "x\n");
  test_support::run_unprivileged(
      [&] {
        // The permissions are removed inside the lambda, so both the chmod and the read happen in
        // the unprivileged context.
        fs::permissions(project_ / "locked.txt", fs::perms::none);
        EXPECT_EQ(call({{"filepath", "locked.txt"}}),
                  "Error: Cannot read 'locked.txt': Permission denied.");
      },
      {project_});
}

TEST_F(ReadFile, ALongPageStopsPastTheOutputCap) {
  // 3000 lines of 200 characters: the default 2000 lines would be 400,000 characters.
  std::string line(199, 'x');
  // 199 'x' characters plus the newline make each line exactly 200 characters.
  line += '\n';
  std::string text;
  for (int i = 0; i < 3000; ++i) text += line;
  put("big.txt", text);
  const std::string page = call({{"filepath", "big.txt"}});
  // The page must be longer than the cap, because reading stops only after the cap is passed. It
  // must still stay well short of the 400,000 characters of a full default page. The exact cut
  // point is not pinned down.
  EXPECT_GT(page.size(), static_cast<std::size_t>(zelpar::TOOL_OUTPUT_CHAR_LIMIT));
  EXPECT_LT(page.size(), 4u * zelpar::TOOL_OUTPUT_CHAR_LIMIT + 400u);
  // A two-line range at the end of the file is well under the cap, so it comes back whole, with
  // each line's "\n".
  EXPECT_EQ(call({{"filepath", "big.txt"}, {"start_line", 2999}, {"end_line", 3000}}).get<std::string>(), line + line);
}

// The binder throws ToolArgumentError before the tool body runs, and its messages name both the
// tool and the argument.
TEST(ToolArguments, TheBinderRefusesWhatDoesNotFitTheParameters) {
  const tools::Tool& read = tools::TOOL_MAPPING.at("read_file");
  struct Case {
    Json args;
    std::string error;
  };
  // Strings are never turned into integers, not even "2". Booleans are refused as integers. 2.5
  // fails because it is not whole, and 1e300 is refused as well even though it is whole.
  const Case cases[] = {
      {Json::object(), "read_file() missing required argument 'filepath'"},
      {{{"start_line", 1}}, "read_file() missing required argument 'filepath'"},
      {{{"filepath", "a"}, {"depth", 1}}, "read_file() got an unexpected argument 'depth'"},
      {{{"filepath", nullptr}}, "read_file() argument 'filepath' must be a string, not null"},
      {{{"filepath", 5}}, "read_file() argument 'filepath' must be a string, not number"},
      {{{"filepath", "a"}, {"start_line", "2"}},
       "read_file() argument 'start_line' must be an integer, not string"},
      {{{"filepath", "a"}, {"end_line", 2.5}},
       "read_file() argument 'end_line' must be an integer, not number"},
      {{{"filepath", "a"}, {"end_line", true}},
       "read_file() argument 'end_line' must be an integer, not boolean"},
      {{{"filepath", "a"}, {"end_line", 1e300}},
       "read_file() argument 'end_line' must be an integer, not number"},
      {Json::array({"a"}), "read_file() takes named arguments, not array"},
  };
  for (const Case& c : cases) {
    try {
      read.plain(c.args);
      // ADD_FAILURE records the failure without stopping the test, so every row is still checked
      // after one is wrongly accepted.
      ADD_FAILURE() << "accepted " << c.args.dump();
    } catch (const tools::ToolArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(ToolArguments, AsynchronousEntriesBindBeforeTheirBodyRuns) {
  // The counter is held through a shared_ptr, so the test can still read it while the Tool holds
  // its own copies of the body.
  auto runs = std::make_shared<int>(0);
  std::function<platform::Async<Json>(tools::BoundArgs)> body =
      [runs](tools::BoundArgs a) -> platform::Async<Json> {
    ++*runs;
    co_return a.values();
  };
  // folder_path has no default and is required, while start defaults to 1. The final call shows
  // that default filled into values().
  const tools::Tool probe = tools::async_tool("probe", {{"folder_path"}, {"start", 1}}, body);
  ASSERT_TRUE(probe.is_async());
  // test_support::outcome wraps the call so that an error thrown while running it comes back as
  // its message text, which the checks below compare.
  auto run = [&](Json args) {
    auto call = probe.async(std::move(args));
    return platform::runtime::run(test_support::outcome(std::move(call)));
  };
  EXPECT_EQ(run({{"folder_path", "src"}, {"extra", 1}}),
            "probe() got an unexpected argument 'extra'");
  EXPECT_EQ(run({{"start", 2}}), "probe() missing required argument 'folder_path'");
  // Neither refused call reached the body, because binding fails before the body runs.
  EXPECT_EQ(*runs, 0);
  auto call = probe.async({{"folder_path", "src"}});
  EXPECT_EQ(platform::runtime::run(std::move(call)).dump(), R"({"folder_path":"src","start":1})");
  EXPECT_EQ(*runs, 1);
}

}  // namespace
