// The directory-listing tool: entry order, ignore filtering, paging, headers, summaries and
// the error texts, on real folders and a real index database.
#include "platform/runtime/runtime.hpp"
#include "support/files.hpp"
#include "support/unprivileged.hpp"
#include "support/zelpar_session.hpp"
#include "zelpar/ai/tools/kestrum.hpp"
#include "zelpar/ai/tools/tools.hpp"
#include "zelpar/db.hpp"
#include "zelpar/env.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

// g++ 12 pairs Asio's coroutine-frame operator new/delete wrongly once it inlines a long
// coroutine body and warns; the frames are allocated and freed by Asio's own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace fs = std::filesystem;
namespace tools = zelpar::ai::tools;
using platform::Async;
using zelpar::Json;

// The fixture works on project_ from SessionTest. SetUp makes .zelparignore and .gitignore the
// ignore files, and the ignore tests below replace or clear that setting.
class Listing : public test_support::SessionTest {
 protected:
  Listing() : SessionTest("zelpar-kestrum") {}

  void SetUp() override {
    SessionTest::SetUp();
    ignore_files(Json::array({".zelparignore", ".gitignore"}));
  }

  // The content defaults to "x" because the listing depends only on names and types.
  void put(const std::string& rel, const std::string& bytes = "x") {
    test_support::write_file(project_ / rel, bytes);
  }
  void dir(const std::string& rel) { fs::create_directories(project_ / rel); }
  void ignore_files(Json names) {
    zelpar::get_project_state().project_config = Json{{"ignore_files", std::move(names)}};
  }

  // The table's entry, as the runner calls it.
  static std::string call(Json args) {
    // The call goes through the table's async entry and runs to completion on the runtime, so
    // argument checks and result handling are the ones the runner sees. The result must be a JSON
    // string.
    auto call = tools::TOOL_MAPPING.at("kestrum").async(std::move(args));
    return platform::runtime::run(std::move(call)).get<std::string>();
  }
  static std::string list(const std::string& folder, int start = 1, int end = 500) {
    return call(Json{{"folder_path", folder}, {"start", start}, {"end", end}});
  }
  // This calls _get_sorted_entries directly with the current ignore_files value and keeps each
  // entry's rel_path; folders carry a trailing slash.
  std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> out;
    for (const Json& e : tools::_get_sorted_entries(project_ / folder, project_,
                                                    zelpar::get_project_state()
                                                        .project_config["ignore_files"])) {
      out.push_back(e["rel_path"].get<std::string>());
    }
    return out;
  }

  // Rows in a real index database under the project.
  void summaries(const std::vector<std::pair<std::string, std::string>>& files,
                 const std::vector<std::pair<std::string, std::string>>& folders) {
    // Each insert is awaited, then flush_and_close runs, so every row is on disk before the
    // listing reads the database. data_json is filled with "{}" only to supply the column.
    platform::runtime::run([&]() -> Async<void> {
      fs::create_directories(project_ / ".zelpar");
      zelpar::DB db((project_ / zelpar::SUMMARIES_DB).string());
      co_await db.open();
      co_await db.start_writer();
      for (const auto& [path, text] : files) {
        std::vector<Json> params = {path, text, "{}"};
        co_await db.enqueue_and_wait(
            "INSERT INTO file_summaries (rel_path, short_summary, data_json) VALUES (?, ?, ?)",
            params);
      }
      for (const auto& [path, text] : folders) {
        std::vector<Json> params = {path, text};
        co_await db.enqueue_and_wait(
            "INSERT INTO folder_summaries (rel_path, summary) VALUES (?, ?)", params);
      }
      co_await db.flush_and_close();
    }());
  }
};

// Folders come before files, and each group is sorted by code point: uppercase sorts before
// lowercase, and "a10" sorts before "a2" because '1' < '2', so numbers are not sorted by value.
TEST_F(Listing, FoldersFirstThenFilesInCodePointOrder) {
  for (const char* d : {"top/zeta", "top/Alpha"}) dir(d);
  for (const char* f : {"top/b.txt", "top/B.txt", "top/a2.txt", "top/a10.txt"}) put(f);
  EXPECT_EQ(names("top"), (std::vector<std::string>{"top/Alpha/", "top/zeta/", "top/B.txt",
                                                    "top/a10.txt", "top/a2.txt", "top/b.txt"}));
  // Links: to a folder is a folder, a broken one is a file; hidden names are listed.
  dir("src/real");
  // A link to a folder is sorted with the folders, while a broken link is sorted as a file.
  fs::create_directory_symlink(project_ / "src/real", project_ / "src/linked");
  fs::create_symlink(project_ / "src/gone", project_ / "src/broken");
  put("src/.env");
  // A backslash in a file name appears as "/" in rel_path, but the tool's text prints the name as
  // written, "a\\b".
  put("src/a\\b");
  EXPECT_EQ(names("src"), (std::vector<std::string>{"src/linked/", "src/real/", "src/.env",
                                                    "src/a/b", "src/broken"}));
  EXPECT_EQ(list("src"),
            "Listing of src/: \n- linked/\n- real/\n- .env\n- a\\b\n- broken");
}

// A link whose type cannot be told (its target lies behind a folder that may not be searched)
// fails the listing rather than showing a folder as a file; a broken link is still a file.
TEST_F(Listing, ALinkThatCannotBeExaminedFailsTheListing) {
  // The test is skipped where an unprivileged run cannot be set up; otherwise the body runs
  // through run_unprivileged with project_ passed to it.
  if (auto why = test_support::unprivileged_unavailable()) GTEST_SKIP() << *why;
  dir("locked/inner");
  dir("src");
  fs::create_directory_symlink(project_ / "locked/inner", project_ / "src/linked");
  fs::create_symlink(project_ / "src/gone", project_ / "src/broken");
  test_support::run_unprivileged(
      [&] {
        EXPECT_EQ(names("src"), (std::vector<std::string>{"src/linked/", "src/broken"}));
        // With every permission on locked removed, the link's target cannot be examined. The
        // listing then throws permission_denied naming the link, instead of guessing the link's
        // type.
        fs::permissions(project_ / "locked", fs::perms::none);
        try {
          names("src");
          ADD_FAILURE() << "listed";
        } catch (const fs::filesystem_error& e) {
          EXPECT_EQ(e.code(), std::errc::permission_denied);
          EXPECT_EQ(e.path1(), project_ / "src/linked");
        }
        // Once that link is removed, the same folder lists again, which shows that only the
        // unexaminable link caused the failure.
        fs::remove(project_ / "src/linked");
        EXPECT_EQ(names("src"), (std::vector<std::string>{"src/broken"}));
      },
      {project_});
}

TEST_F(Listing, IgnoreFilesFilterEveryEntryRelativeToTheRoot) {
  put("build/out.o");
  put("src/build");
  dir("src/docs");
  dir("docs");
  put("x.log");
  put("keep.log");
  put("src/y.log");
  // "build/" matches the build folder but not the file src/build, and "/docs" matches only at the
  // root, so src/docs stays. The trailing "# not a comment" is part of its pattern, so that line
  // hides nothing. The carriage returns are stripped, and "!keep.log" brings keep.log back.
  put(".gitignore", "build/\n/docs\n*.log # not a comment\n");
  put(".zelparignore", "*.log\r\n!keep.log\r\n");
  EXPECT_EQ(names(""),
            (std::vector<std::string>{"src/", ".gitignore", ".zelparignore", "keep.log"}));
  EXPECT_EQ(names("src"), (std::vector<std::string>{"src/docs/", "src/build"}));
  // Entries beneath a matched folder are filtered too, so build lists as empty.
  EXPECT_EQ(names("build"), std::vector<std::string>{});  // beneath a matched folder

  // No configuration, or none of its files: nothing is ignored. A missing file is skipped.
  ignore_files(Json::array({"missing", ".zelparignore", ".zelparignore"}));
  // The root holds build/, docs/, src/, .gitignore, .zelparignore, keep.log and x.log.
  // .zelparignore alone hides x.log, which leaves 6, and naming it twice changes nothing.
  EXPECT_EQ(names("").size(), 6u);
  zelpar::get_project_state().project_config = nullptr;
  EXPECT_EQ(names("").size(), 7u);
  // Only regular files are read: a folder named as an ignore file adds nothing.
  dir("ignore-dir");
  ignore_files(Json::array({"ignore-dir"}));
  // The root now also holds ignore-dir/, giving 7 + 1 = 8, with nothing hidden.
  EXPECT_EQ(names("").size(), 8u);
}

// A wrong-typed "ignore_files" (the session's map as a hand-edited file left it) still lists,
// with the default ignore files applied: ".env" stays out.
TEST_F(Listing, AWrongTypedIgnoreFilesValueListsWithTheDefaultFiles) {
  put(".env", "KEY=1\n");
  put("app.py");
  put(".zelparignore", ".env\n");
  // The four values cover a string, an array with a non-string element, a number and an object.
  for (Json value : {Json("oops"), Json::array({".zelparignore", 3}), Json(7), Json::object()}) {
    SCOPED_TRACE(value.dump());
    ignore_files(value);
    EXPECT_EQ(list(""), "Listing of /: \n- .zelparignore\n- app.py");
  }
}

// An absolute path outside the root, "../ignore", and a link inside the root that points outside
// are all skipped. If any of them were read, its "*" would hide a.txt.
TEST_F(Listing, IgnoreFilesOutsideTheRootAreNotRead) {
  test_support::TempDir outside("zelpar-kestrum-outside");
  test_support::write_file(outside.path() / "ignore", "*\n");
  fs::create_symlink(outside.path() / "ignore", project_ / "linked-ignore");
  put("a.txt");
  ignore_files(Json::array({(outside.path() / "ignore").string(), "../ignore", "linked-ignore"}));
  EXPECT_EQ(names(""), (std::vector<std::string>{"a.txt", "linked-ignore"}));
}

TEST_F(Listing, PagesHeadersAndErrorTexts) {
  dir("twelve");
  for (int i = 10; i < 22; ++i) put("twelve/f" + std::to_string(i));
  dir("empty");
  dir("one");
  put("one/only");
  put("file.txt");
  fs::create_symlink(project_ / "nowhere", project_ / "dangling");
  test_support::TempDir outside("zelpar-kestrum-outside");
  fs::create_directory_symlink(outside.path(), project_ / "out");

  // The folder holds f10 to f21, so entry i is f(i+9); for example, lines(5, 8) gives f14 to f17.
  auto lines = [](int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += (i > from ? "\n- f" : "- f") + std::to_string(i + 9);
    return s;
  };
  struct Case {
    Json args;
    std::string expected;
  };
  // The header reads "Listing of" when the page covers every entry and "Listing entries S to E of"
  // otherwise. An end past the total is clipped, so start 10 gives 10 to 12. The label keeps the
  // argument as written, with trailing slashes reduced to one. Range errors come before the
  // existence check, as the "missing" case with start 3 and end 2 shows.
  const Case cases[] = {
      {{{"folder_path", "twelve"}}, "Listing of twelve/: \n" + lines(1, 12)},
      {{{"folder_path", "twelve/"}, {"start", 5}, {"end", 8}},
       "Listing entries 5 to 8 of twelve/: \n" + lines(5, 8)},
      {{{"folder_path", "twelve//"}, {"start", 10}}, "Listing entries 10 to 12 of twelve/: \n" + lines(10, 12)},
      {{{"folder_path", "twelve"}, {"end", 12}}, "Listing of twelve/: \n" + lines(1, 12)},
      {{{"folder_path", "twelve"}, {"end", 11}}, "Listing entries 1 to 11 of twelve/: \n" + lines(1, 11)},
      {{{"folder_path", "twelve"}, {"start", 12}}, "Listing entries 12 to 12 of twelve/: \n" + lines(12, 12)},
      {{{"folder_path", "./twelve/../twelve"}, {"start", 12}},
       "Listing entries 12 to 12 of ./twelve/../twelve/: \n" + lines(12, 12)},
      {{{"folder_path", "twelve"}, {"start", 13}}, "Error: 'start' (13) exceeds total entries (12)."},
      {{{"folder_path", "empty"}}, "Listing of empty/: \n"},
      {{{"folder_path", "empty"}, {"start", 2}}, "Error: 'start' (2) exceeds total entries (0)."},
      {{{"folder_path", "one"}}, "Listing of one/: \n- only"},
      {{{"folder_path", "missing"}, {"start", 3}, {"end", 2}},
       "Error: 'end' (2) cannot be less than 'start' (3)."},
      {{{"folder_path", "twelve"}, {"start", 0}}, "Error: 'start' (0) must be at least 1."},
      {{{"folder_path", "missing"}}, "Error: Directory 'missing' does not exist."},
      {{{"folder_path", "dangling"}}, "Error: Directory 'dangling' does not exist."},
      {{{"folder_path", "file.txt"}}, "Error: 'file.txt' is not a directory."},
      // Outside the project root, however it is reached.
      {{{"folder_path", "/"}}, "Error: Directory '/' does not exist."},
      {{{"folder_path", ".."}}, "Error: Directory '..' does not exist."},
      {{{"folder_path", "out"}}, "Error: Directory 'out' does not exist."},
      {{{"folder_path", outside.path().string()}},
       "Error: Directory '" + outside.path().string() + "' does not exist."},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.args), c.expected) << c.args.dump();

  // The root, under the label the argument gives.
  const std::string expected_root =
      ": \n- empty/\n- one/\n- out/\n- twelve/\n- dangling\n- file.txt";
  // The root is labelled "./" for "." and "/" for an empty argument, and an absolute project path
  // keeps its full text. out/ is listed here, yet listing it fails because it leads outside the
  // root.
  EXPECT_EQ(list("."), "Listing of ./" + expected_root);
  EXPECT_EQ(list(""), "Listing of /" + expected_root);
  EXPECT_EQ(list(project_.string() + "/"), "Listing of " + project_.string() + "/" + expected_root);
}

// File rows come from file_summaries and folder rows from folder_summaries, appended after " - ".
// Empty or whitespace-only summaries are left out, as with util.py and empty/.
TEST_F(Listing, SummariesFromTheIndexForThePage) {
  dir("src/core");
  dir("src/empty");
  put("src/main.py");
  put("src/util.py");
  put("src/README");
  // Without a database nothing is found and nothing fails.
  EXPECT_EQ(list("src"), "Listing of src/: \n- core/\n- empty/\n- README\n- main.py\n- util.py");
  // The row for "src/" itself does not appear in the listing of src; it shows only beside the src/
  // entry in the root's listing.
  summaries({{"src/main.py", "Entry point."}, {"src/util.py", "  "}, {"src/README", "Über."}},
            {{"src/core/", "Core logic."}, {"src/empty/", ""}, {"src/", "Sources."}});
  EXPECT_EQ(list("src"),
            "Listing of src/: \n- core/ - Core logic.\n- empty/\n- README - Über.\n"
            "- main.py - Entry point.\n- util.py");
  // Summaries are looked up for the entries on the page, so a one-entry page still carries its
  // row.
  EXPECT_EQ(list("src", 4, 4), "Listing entries 4 to 4 of src/: \n- main.py - Entry point.");
  // An absolute path inside the root finds the same rows.
  EXPECT_EQ(list((project_ / "src").string(), 1, 1),
            "Listing entries 1 to 1 of " + (project_ / "src").string() +
                "/: \n- core/ - Core logic.");
  EXPECT_EQ(list(".", 2, 2), "Listing entries 2 to 2 of ./: \n- src/ - Sources.");
}

// Bad arguments throw ToolArgumentError out of the run instead of becoming an "Error:" text. The
// cases are a missing required key, an unknown key, and a string where an integer is needed.
TEST_F(Listing, ArgumentErrorsAreRaisedBeforeAnythingRuns) {
  // The helper returns "ok" when the call succeeds, so a missing throw shows up as a plain
  // mismatch.
  auto outcome = [](Json args) {
    try {
      call(std::move(args));
      return std::string("ok");
    } catch (const tools::ToolArgumentError& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(outcome(Json::object()), "kestrum() missing required argument 'folder_path'");
  EXPECT_EQ(outcome({{"folder_path", "."}, {"depth", 2}}),
            "kestrum() got an unexpected argument 'depth'");
  EXPECT_EQ(outcome({{"folder_path", "."}, {"start", "2"}}),
            "kestrum() argument 'start' must be an integer, not string");
}

}  // namespace
