#include "zelpar/codebase.hpp"
#include "zelpar/completions.hpp"

#include "support/async.hpp"
#include "support/files.hpp"
#include "support/unprivileged.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_session.hpp"
#include "zelpar/config/rastibel.hpp"
#include "zelpar/db.hpp"
#include "zelpar/env.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

using namespace zelpar;
namespace rt = platform::runtime;
namespace fs = std::filesystem;
using test_support::write_file;
using Paths = std::vector<std::string>;

namespace {

Paths sorted(Paths p) {
  std::sort(p.begin(), p.end());
  return p;
}

class Walk : public test_support::SessionTest {
 protected:
  Walk() : SessionTest("zelpar-walk") {}
  Paths walk(const Json& ignore = Json()) { return sorted(gen_project_files_list(project_, ignore)); }
};

// ---- the walk --------------------------------------------------------------------------------

TEST_F(Walk, ListsRegularFilesIncludingHiddenOnesWithoutPatterns) {
  write_file(project_ / "a.txt", "a");
  write_file(project_ / ".hidden" / "h.txt", "h");
  write_file(project_ / "src" / "deep" / "x.py", "x");
  fs::create_directories(project_ / "empty");
  EXPECT_EQ(walk(), (Paths{".hidden/h.txt", "a.txt", "src/deep/x.py"}));
  EXPECT_EQ(walk(Json::array()), walk(Json::array({"missing-ignore-file"})));
  // Relative root and trailing separator give the same list.
  const fs::path before = fs::current_path();
  fs::current_path(project_.parent_path());
  EXPECT_EQ(sorted(gen_project_files_list(project_.filename().string() + "/")), walk());
  fs::current_path(before);
}

// Without any ignore file (a ".zelparrc" written by hand, no ".zelparignore"), repositories and
// our own data stay out; the project settings file does not.
TEST_F(Walk, RepositoriesAndOurDataAreNeverListed) {
  write_file(project_ / ".git" / "config", "[remote \"origin\"]\nurl = https://user:token@host/x\n");
  write_file(project_ / "sub" / ".git" / "HEAD", "ref: refs/heads/main\n");
  write_file(project_ / "wt" / ".git", "gitdir: ../.git/worktrees/wt\n");
  write_file(project_ / "wt" / "b.txt", "b");
  write_file(project_ / ".zelpar" / "last_goal.md", "g");
  write_file(project_ / ".zelparrc", "{}");
  write_file(project_ / ".github" / "ci.yml", "c");
  write_file(project_ / "sub" / ".zelpar" / "x", "x");
  EXPECT_EQ(walk(Json::array({".gitignore", ".zelparignore"})),
            (Paths{".github/ci.yml", ".zelparrc", "sub/.zelpar/x", "wt/b.txt"}));
}

TEST_F(Walk, EmptyRootAndMissingRoot) {
  EXPECT_TRUE(walk().empty());
  EXPECT_THROW(gen_project_files_list(project_ / "nope"), std::exception);
}

TEST_F(Walk, PatternsFromIgnoreFilesPruneFolders) {
  write_file(project_ / ".gitignore", "build/\n!build/keep.txt\nnode_modules\n*.log\n");
  write_file(project_ / ".zelparignore", "/secret.txt\n");
  write_file(project_ / "build" / "keep.txt", "k");
  write_file(project_ / "build" / "out.o", "o");
  write_file(project_ / "lib" / "node_modules" / "m.js", "m");
  write_file(project_ / "node_modules", "");  // removed below; a file of that name is excluded too
  fs::remove(project_ / "node_modules");
  write_file(project_ / "x" / "node_modules", "file named like the folder");
  write_file(project_ / "app.log", "l");
  write_file(project_ / "secret.txt", "s");
  write_file(project_ / "sub" / "secret.txt", "s");
  write_file(project_ / "main.c", "c");
  EXPECT_EQ(walk(Json::array({".zelparignore", ".gitignore", "absent"})),
            (Paths{".gitignore", ".zelparignore", "main.c", "sub/secret.txt"}));
  // A pattern that cannot be read fails the walk before anything is listed, naming its file and
  // its line there (not in all files' lines together).
  write_file(project_ / ".gitignore", "ok\nbad\\\n");
  const std::pair<Json, std::string> bad[] = {
      {Json::array({".gitignore"}), "invalid ignore pattern in .gitignore on line 2: bad\\ (ends in a lone backslash)"},
      {Json::array({".zelparignore", "absent", ".gitignore"}),
       "invalid ignore pattern in .gitignore on line 2: bad\\ (ends in a lone backslash)"},
      {Json::array({".gitignore", ".zelparignore"}),
       "invalid ignore pattern in .gitignore on line 2: bad\\ (ends in a lone backslash)"},
  };
  for (const auto& [names, message] : bad) {
    try {
      walk(names);
      ADD_FAILURE() << names.dump();
    } catch (const platform::ignore::PatternError& e) {
      EXPECT_EQ(std::string(e.what()), message) << names.dump();
      EXPECT_EQ(e.line, 2u);
    }
  }
  write_file(project_ / "sub" / "more", "# x\n\n!\n");
  try {
    walk(Json::array({".zelparignore", "sub/more"}));
    ADD_FAILURE() << "no error";
  } catch (const platform::ignore::PatternError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid ignore pattern in sub/more on line 3: ! (no name to match)");
  }
}

TEST_F(Walk, BackslashNamesAreMatchedAsSeparatorsButListedAsTheyAre) {
  write_file(project_ / "a\\b.txt", "1");
  write_file(project_ / "c\\d.txt", "2");
  write_file(project_ / ".zelparignore", "a/b.txt\n");
  EXPECT_EQ(walk(Json::array({".zelparignore"})), (Paths{".zelparignore", "c\\d.txt"}));
}

TEST_F(Walk, LinksInsideAreFollowedLinksOutsideCyclesAndSpecialFilesAreNot) {
  test_support::TempDir outside("zelpar-walk-outside");
  write_file(outside.path() / "secret.txt", "s");
  write_file(outside.path() / "dir" / "f.txt", "f");
  write_file(project_ / "real" / "r.txt", "r");
  write_file(project_ / "ignored" / "i.txt", "i");
  write_file(project_ / "file.txt", "x");
  fs::create_symlink("file.txt", project_ / "file-link");
  fs::create_symlink("real", project_ / "real-link");            // walked anyway: adds nothing
  fs::create_symlink(project_ / "ignored", project_ / "via-link");  // listed under the link
  fs::create_symlink(outside.path() / "secret.txt", project_ / "out-file");
  fs::create_symlink(outside.path() / "dir", project_ / "out-dir");
  fs::create_symlink(".", project_ / "real" / "loop");
  fs::create_symlink("..", project_ / "real" / "up");
  fs::create_symlink("nowhere", project_ / "dangling");
  fs::create_symlink("self", project_ / "self");
  ASSERT_EQ(::mkfifo((project_ / "pipe").c_str(), 0600), 0);
  write_file(project_ / ".zelparignore", "ignored/\n");
  test_support::LogCapture logs({"zelpar.codebase"});
  EXPECT_EQ(walk(Json::array({".zelparignore"})),
            (Paths{".zelparignore", "file-link", "file.txt", "real/r.txt", "via-link/i.txt"}));
  EXPECT_TRUE(logs.contains("out-dir"));
}

TEST_F(Walk, IgnoreFilesNamedOutsideTheRootOrNotRegularAreSkippedWithAWarning) {
  test_support::TempDir outside("zelpar-walk-outside");
  write_file(outside.path() / "ignore", "*.txt\n");
  write_file(project_ / "a.txt", "a");
  write_file(project_ / "b.md", "b");
  ASSERT_EQ(::mkfifo((project_ / "fifo-ignore").c_str(), 0600), 0);
  fs::create_symlink(outside.path() / "ignore", project_ / "link-ignore");
  test_support::LogCapture logs;
  // A FIFO would block the reader: the walk must come back with the warning instead.
  EXPECT_EQ(walk(Json::array({(outside.path() / "ignore").string(), "link-ignore", "fifo-ignore"})),
            (Paths{"a.txt", "b.md"}));  // the link leads outside: not listed either
  EXPECT_TRUE(logs.has(spdlog::level::warn, "Skipping ignore file fifo-ignore: it is not a regular file"));
  EXPECT_TRUE(logs.has(spdlog::level::warn, "Skipping ignore file link-ignore: it lies outside the project folder"));
  // An absolute name inside the root is read.
  write_file(project_ / "inside", "*.md\n");
  EXPECT_EQ(walk(Json::array({(project_ / "inside").string()})), (Paths{"a.txt", "inside"}));
}

TEST_F(Walk, UnreadableSubfolderIsSkippedWithAWarningButAnUnreadableRootFails) {
  if (auto why = test_support::unprivileged_unavailable()) GTEST_SKIP() << *why;
  write_file(project_ / "ok.txt", "o");
  write_file(project_ / "locked" / "x.txt", "x");
  test_support::run_unprivileged(
      [&] {
        fs::permissions(project_ / "locked", fs::perms::none);
        test_support::LogCapture logs({"zelpar.codebase"});
        const Paths listed = walk();
        EXPECT_EQ(listed, (Paths{"ok.txt"}));
        EXPECT_TRUE(logs.has(spdlog::level::warn, "Skipping unreadable folder locked"));
        fs::permissions(project_, fs::perms::owner_write | fs::perms::owner_exec);
        EXPECT_THROW(walk(), std::system_error);
        fs::permissions(project_, fs::perms::owner_all);
        fs::permissions(project_ / "locked", fs::perms::owner_all);
      },
      {project_});
}

// The id of a process that has ended and been reaped.
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// What a write killed between its temporary file and the rename leaves goes in the start-up
// walk; anything that only looks like it stays, and so does all outside the root.
TEST_F(Walk, TheStartUpWalkRemovesTemporaryFilesOfWritesWhoseProcessIsGone) {
  const std::string dead = std::to_string(ended_process());
  const std::string live = std::to_string(::getpid());
  const std::string left = "data/.big.txt.tmp." + dead + ".3.0a1b2c3d";
  write_file(project_ / "data/big.txt", "original");
  write_file(project_ / left, "half written");
  write_file(project_ / (".a.tmp." + dead + ".0.ffffffff"), "x");
  const Paths look_alikes = {
      "data/.big.txt.tmp." + live + ".3.0a1b2c3d",      // its writer is still running
      "data/.big.txt.tmp." + dead + ".3.0a1b2c3",       // seven digits
      "data/.big.txt.tmp." + dead + ".3.0A1B2C3D",      // upper case
      "data/big.txt.tmp." + dead + ".3.0a1b2c3d",       // not hidden
      "data/.big.txt.tmp." + dead + ".3.0a1b2c3d.bak",  // something after it
      "data/.big.txt.tmp.0" + dead + ".3.0a1b2c3d",     // a number printf does not write
      "data/.big.txt.tmp." + dead + "..0a1b2c3d",       // no counter
      "data/.tmp." + dead + ".3.0a1b2c3d",              // no name before it
      "data/.big.txt.temp." + dead + ".3.0a1b2c3d",
  };
  for (const auto& p : look_alikes) write_file(project_ / p, "theirs");
  // Not a regular file of ours: a folder, and a link to a file.
  const std::string folder = "data/.dir.tmp." + dead + ".1.00000000";
  fs::create_directories(project_ / folder);
  write_file(project_ / folder / "inside.txt", "i");
  fs::create_symlink("big.txt", project_ / ("data/.link.tmp." + dead + ".1.00000000"));
  // Beside the project, not below it.
  const fs::path beside = project_.parent_path() / (".beside.tmp." + dead + ".1.00000000");
  write_file(beside, "outside");

  const Paths plain = walk();
  EXPECT_NE(std::find(plain.begin(), plain.end(), left), plain.end()) << "only the start-up walk removes";
  test_support::LogCapture logs({"zelpar.codebase"});
  const Paths listed = sorted(gen_project_files_list(project_, Json(), {.remove_stale_temporaries = true}));

  EXPECT_FALSE(fs::exists(project_ / left));
  EXPECT_FALSE(fs::exists(project_ / (".a.tmp." + dead + ".0.ffffffff")));
  EXPECT_TRUE(logs.has(spdlog::level::info, "Removed " + left + ", left by a write that was interrupted"));
  EXPECT_EQ(std::find(listed.begin(), listed.end(), left), listed.end());
  EXPECT_EQ(test_support::read_file(project_ / "data/big.txt"), "original");
  for (const auto& p : look_alikes) {
    EXPECT_TRUE(fs::exists(project_ / p)) << p;
    EXPECT_NE(std::find(listed.begin(), listed.end(), p), listed.end()) << p;
  }
  EXPECT_TRUE(fs::exists(project_ / folder / "inside.txt"));
  EXPECT_TRUE(fs::is_symlink(project_ / ("data/.link.tmp." + dead + ".1.00000000")));
  EXPECT_TRUE(fs::exists(beside));
  fs::remove(beside);
}

// Another user's file of that name is not ours to remove.
TEST_F(Walk, TheStartUpWalkLeavesATemporaryNamedFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const std::string name = ".big.txt.tmp." + std::to_string(ended_process()) + ".3.0a1b2c3d";
  write_file(project_ / name, "theirs");
  ASSERT_EQ(::chown((project_ / name).c_str(), test_support::UNPRIVILEGED_UID, test_support::UNPRIVILEGED_GID), 0);
  gen_project_files_list(project_, Json(), {.remove_stale_temporaries = true});
  EXPECT_TRUE(fs::exists(project_ / name));
}

// ---- folders listed on several threads ------------------------------------------------------

// The walk's order as its callers know it, read straight off the folders: each folder's files in
// the order its scan gives them, then its subfolders, the last scanned first.
void scan_order(const fs::path& root, const std::string& rel, const PatternSet& patterns, Paths& out) {
  DIR* d = ::opendir((rel.empty() ? root : root / rel).c_str());
  ASSERT_NE(d, nullptr) << rel;
  Paths subfolders;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    if (e->d_type == DT_REG && !patterns.matches(path)) out.push_back(path);
    if (e->d_type == DT_DIR && !patterns.matches(path + "/")) subfolders.push_back(path);
  }
  ::closedir(d);
  for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) scan_order(root, *it, patterns, out);
}

// A wide folder, a deep one and many small ones, with files the patterns of two ignore files (at
// different depths) leave or exclude, and folders they prune.
void write_wide_and_deep_tree(const fs::path& root) {
  for (int i = 0; i < 300; ++i) write_file(root / "wide" / ("w" + std::to_string(i)) / "f.txt", "w");
  fs::path deep = root / "deep";
  for (int depth = 0; depth < 40; ++depth) {
    deep /= "d" + std::to_string(depth);
    write_file(deep / "x.tmp", "t");
    write_file(deep / ("f" + std::to_string(depth) + ".py"), "p");
  }
  for (int i = 0; i < 400; ++i) {
    const fs::path folder = root / ("m" + std::to_string(i % 40)) / ("n" + std::to_string(i));
    write_file(folder / "a.log", "l");
    write_file(folder / "keep.log", "k");
    write_file(folder / "build" / "out.o", "o");
    write_file(folder / ("s" + std::to_string(i) + ".cpp"), "c");
  }
  write_file(root / ".gitignore", "*.log\n!keep.log\nbuild/\n");
  write_file(root / "m3" / "rules" / ".localignore", "deep/**/x.tmp\n/wide/w7/\n");
}

TEST_F(Walk, FoldersListedOnSeveralThreadsKeepTheWalkOrder) {
  write_wide_and_deep_tree(project_);
  const Json names = Json::array({".gitignore", "m3/rules/.localignore"});
  Paths expected;
  scan_order(project_, "",
             PatternSet::compile({"*.log\n", "!keep.log\n", "build/\n", "deep/**/x.tmp\n", "/wide/w7/\n"}),
             expected);
  ASSERT_EQ(expected.size(), 300u - 1 + 40 + 2 * 400 + 2);
  for (const unsigned threads : {1u, 2u, 8u})
    EXPECT_EQ(gen_project_files_list(project_, names, {.listing_threads = threads}), expected) << threads;
}

// Links (into the tree, to a folder walked anyway, in a cycle, dangling, out of it) and folders
// this user may not read, at several depths among many: the same list, order and unreadable
// folders from one thread as from eight.
TEST_F(Walk, FoldersListedOnSeveralThreadsGiveTheSameLinksAndUnreadableFolders) {
  if (test_support::rerun_test_unprivileged()) return;
  test_support::TempDir outside("zelpar-walk-outside");
  write_file(outside.path() / "dir" / "o.txt", "o");
  write_wide_and_deep_tree(project_);
  write_file(project_ / "real" / "r.txt", "r");
  write_file(project_ / ".gitignore", "pruned/\n");
  write_file(project_ / "pruned" / "p.txt", "p");
  fs::create_symlink(project_ / "pruned", project_ / "wide" / "w9" / "via-link");
  fs::create_symlink("../../real", project_ / "wide" / "w8" / "real-link");
  fs::create_symlink("../..", project_ / "deep" / "d0" / "up");
  fs::create_symlink("nowhere", project_ / "wide" / "w5" / "dangling");
  fs::create_symlink(outside.path() / "dir", project_ / "out-dir");
  fs::create_symlink("f.txt", project_ / "wide" / "w4" / "file-link");
  const std::vector<fs::path> locked{project_ / "wide" / "w3", project_ / "deep" / "d0" / "d1" / "d2",
                                     project_ / "m7" / "n47" / "build"};
  for (const fs::path& folder : locked) fs::permissions(folder, fs::perms::none);
  Paths unreadable_one, unreadable_eight;
  const Json names = Json::array({".gitignore"});
  const Paths one = gen_project_files_list(project_, names, {.unreadable_folders = &unreadable_one, .listing_threads = 1});
  const Paths eight =
      gen_project_files_list(project_, names, {.unreadable_folders = &unreadable_eight, .listing_threads = 8});
  // With no thread to be had (this user's process limit reached), the walk lists alone.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &limit), 0);
  rlimit no_threads = limit;
  no_threads.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &no_threads), 0);
  Paths unreadable_alone;
  const Paths alone =
      gen_project_files_list(project_, names, {.unreadable_folders = &unreadable_alone, .listing_threads = 8});
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &limit), 0);
  for (const fs::path& folder : locked) fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(eight, one);
  EXPECT_EQ(alone, one);
  EXPECT_EQ(unreadable_eight, unreadable_one);
  EXPECT_EQ(unreadable_alone, unreadable_one);
  EXPECT_EQ(sorted(unreadable_one), (Paths{"deep/d0/d1/d2/", "m7/n47/build/", "wide/w3/"}));
  const std::set<std::string> listed(one.begin(), one.end());
  EXPECT_EQ(listed.size(), one.size());
  for (const char* path : {"wide/w9/via-link/p.txt", "real/r.txt", "wide/w4/file-link", "deep/d0/d1/f1.py"})
    EXPECT_TRUE(listed.count(path)) << path;
  for (const char* path : {"wide/w8/real-link/r.txt", "deep/d0/d1/d2/f2.py", "out-dir/o.txt", "pruned/p.txt"})
    EXPECT_FALSE(listed.count(path)) << path;
}

TEST_F(Walk, SetProjectFilesStoresTheListWithThePublishedNames) {
  write_file(project_ / "a.py", "a");
  write_file(project_ / "b.log", "b");
  write_file(project_ / ".zelparignore", "*.log\n");
  const Json config = {{"ignore_files", Json::array({".zelparignore"})}};
  publish_ignore_files(config);
  rt::run([]() -> Async<void> { co_await rt::to_thread([] { set_project_files(); }); }());
  EXPECT_EQ(sorted(*get_project_state().project_files.get()), (Paths{".zelparignore", "a.py"}));
  // A failing walk keeps the stored list.
  write_file(project_ / ".zelparignore", "bad\\\n");
  EXPECT_THROW(set_project_files(), platform::ignore::PatternError);
  EXPECT_EQ(get_project_state().project_files.get()->size(), 2u);
  publish_ignore_files(Json::object());
  set_project_files();
  EXPECT_EQ(get_project_state().project_files.get()->size(), 3u);
}

// ---- filters ---------------------------------------------------------------------------------

TEST(PathFilters, NormalizedMatchForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"./a//b/", "a/b/"}, {"a\\b\\", "a/b/"}, {"", "."}, {"./", "./"}, {"/x/../y", "/x/../y"},
      {"a/./b", "a/b"},    {"dir\\", "dir/"},  {"a", "a"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(_normalize_pattern_path(in), out) << in;
}

TEST(PathFilters, MatchAndFilter) {
  EXPECT_FALSE(match_file_pattern("a.py", {}));
  EXPECT_TRUE(match_file_pattern(".\\src\\\\a.py", {"src/*.py"}));
  EXPECT_TRUE(match_file_pattern("build/", {"build/"}));
  EXPECT_TRUE(match_file_pattern("build\\", {"build/"}));
  EXPECT_FALSE(match_file_pattern("build", {"build/"}));
  EXPECT_TRUE(should_include("x/y", {"**"}));
  EXPECT_TRUE(should_ignore("x/y.log", {"*.log"}));

  const Paths paths{"b.py", "a.log", "./b.py", "src\\c.py", "b.py"};
  EXPECT_EQ(filter_file_patterns(paths), paths);
  EXPECT_TRUE(filter_file_patterns(paths, Paths{}).empty());
  EXPECT_EQ(filter_file_patterns(paths, Paths{"*.py"}, Paths{"src/"}), (Paths{"b.py", "./b.py", "b.py"}));
  EXPECT_EQ(focus_selections(paths), paths);
  EXPECT_EQ(remove_invalid_files({"./a.py", "a.py", "b.py", "a.py"}, {"a.py"}), (Paths{"a.py", "a.py"}));
  // A model's choice of a name that is not UTF-8, as its prompt showed it, stands for its file
  // unless two files show alike, and stays as shown: the records that hold it are JSON.
  const Paths odd{"caf\xE9.txt", "d\xE9/x", "d\xE8/x", "\xEF\xBF\xBD.txt"};
  EXPECT_EQ(remove_invalid_files({"caf\xEF\xBF\xBD.txt", "d\xEF\xBF\xBD/x", "\xEF\xBF\xBD.txt", "x\xEF\xBF\xBD"}, odd),
            (Paths{"caf\xEF\xBF\xBD.txt", "\xEF\xBF\xBD.txt"}));
}

// A name a model gives as shown leads to the one entry that shows so, folder by folder; an
// entry of that very name, a clash or no match leave the name as it is.
TEST_F(Walk, ShownNamesFindTheirEntries) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  for (const char* file : {"caf\xE9.txt", "d\xE9/x", "d\xE8/x", "\xEF\xBF\xBD.txt", "\xE9.txt", "sub\xFF/caf\xE9.txt"})
    test_support::write_file(project_ / file, "x");
  const std::pair<std::string, std::string> cases[] = {
      {"caf" + r + ".txt", "caf\xE9.txt"},
      {"sub" + r + "/caf" + r + ".txt", "sub\xFF/caf\xE9.txt"},
      {r + ".txt", r + ".txt"},        // that name itself is there
      {"d" + r + "/x", "d" + r + "/x"},  // two folders show alike
      {"x" + r, "x" + r},
      {"plain.txt", "plain.txt"},
  };
  for (const auto& [given, found] : cases) EXPECT_EQ(find_shown_path(project_, given), found) << given;
}

class Selections : public test_support::SessionTest {};

TEST_F(Selections, ProjectFilesOnceInFirstOrderThroughFocusAndIgnore) {
  get_project_state().project_files = Paths{"src/a.py", "src/b.py", "README.md", "tests/t.py"};
  get_workflow_state().issue = {{"user_lists", {{"focus", Json::array({"**"})}, {"ignore", Json::array()}}}};
  EXPECT_EQ(filter_selections({"src/b.py", "nope.py", "README.md", "src/b.py", "./src/a.py", "src/a.py"}),
            (Paths{"src/b.py", "README.md", "src/a.py"}));
  get_workflow_state().issue["user_lists"] = {{"focus", Json::array({"src/", "tests/"})}, {"ignore", Json::array({"b.py"})}};
  EXPECT_EQ(filter_selections({"tests/t.py", "src/b.py", "README.md", "src/a.py"}), (Paths{"tests/t.py", "src/a.py"}));
  get_workflow_state().issue = Json::object();
  EXPECT_THROW(filter_selections({"src/a.py"}), std::exception);
}

// ---- the tree ------------------------------------------------------------------------------

std::string tree(Paths paths, bool folders_only, bool summaries = false) {
  const auto lines = rt::run(build_tree(std::move(paths), folders_only, summaries));
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(ProjectTree, Goldens) {
  struct Case {
    Paths input;
    bool folders_only;
    const char* expected;
  };
  const Case cases[] = {
      {{"src/b.py", "README.md", "src/a/x.py", "docs/guide.md"}, false,
       "./\n├── README.md\n├── docs/\n│   └── guide.md\n└── src/\n    ├── a/\n    │   └── x.py\n    └── b.py\n"},
      {{"src/b.py", "README.md", "src/a/x.py", "docs/guide.md"}, true,
       "./\n├── 1 file\n├── docs/\n│   └── 1 file\n└── src/\n    ├── 1 file\n    └── a/\n        └── 1 file\n"},
      {{"a.txt", "a.txt"}, false, "./\n└── a.txt\n"},
      {{"b", "a/x", "A"}, false, "./\n├── A\n├── a/\n│   └── x\n└── b\n"},
      {{"a.txt"}, true, "./\n└── 1 file\n"},
      {{"src/x/y.py"}, true, "./\n├── 0 files\n└── src/\n    ├── 0 files\n    └── x/\n        └── 1 file\n"},
      {{"a", "a/b"}, false, "./\n└── a/\n    └── b\n"},
      {{"a", "a/b"}, true, "./\n├── 1 file\n└── a/\n    └── 1 file\n"},
      {{"./a"}, false, "./\n└── ./\n    └── a\n"},
      {{"d/"}, false, "./\n└── d/\n    └── \n"},
      {{"d/", "d/x"}, true, "./\n├── 0 files\n└── d/\n    └── 2 files\n"},
      {{"\xC3\xA9.txt", "z.txt", "Z.txt"}, false, "./\n├── Z.txt\n├── z.txt\n└── \xC3\xA9.txt\n"},
      // Bytes that are not UTF-8 show as U+FFFD.
      {{"caf\xE9.txt", "d\xFF/x.py"}, false, "./\n├── caf\xEF\xBF\xBD.txt\n└── d\xEF\xBF\xBD/\n    └── x.py\n"},
      {{"caf\xE9.txt", "d\xFF/x.py"}, true, "./\n├── 1 file\n└── d\xEF\xBF\xBD/\n    └── 1 file\n"},
      // Folders-only counts each distinct path once, however its folders come and go.
      {{"d/x", "e/y", "d/x", "d/y", "e/y"}, true, "./\n├── 0 files\n├── d/\n│   └── 2 files\n└── e/\n    └── 1 file\n"},
      {{"a/b/c/x", "a/y", "a/b/z"}, true,
       "./\n├── 0 files\n└── a/\n    ├── 1 file\n    └── b/\n        ├── 1 file\n        └── c/\n            └── 1 file\n"},
      {{"a//b", "/x", "./a", "a/c"}, true,
       "./\n├── 0 files\n├── /\n│   └── 1 file\n├── ./\n│   └── 1 file\n└── a/\n    ├── 1 file\n    └── /\n        └── 1 file\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(tree(c.input, c.folders_only), c.expected);
  EXPECT_EQ(tree({}, false), "");
  EXPECT_EQ(tree({}, true), "");
}

// ---- look-ups ------------------------------------------------------------------------------

class Lookups : public test_support::SessionTest {
 protected:
  fs::path db_file() const { return project_ / SUMMARIES_DB; }
  void store(const std::vector<std::pair<std::string, Json>>& files,
             const std::vector<std::pair<std::string, std::string>>& folders) {
    ensure_zelpar_dir(project_);
    rt::run([&]() -> Async<void> {
      DB db(db_file().string());
      co_await db.open();
      co_await db.start_writer();
      for (const auto& [path, summary] : files) {
        DbParams p{path, "{}", nullptr, summary, 1, 1};
        co_await db.enqueue(
            "INSERT INTO file_summaries (rel_path, data_json, checksum, short_summary, size, mtime_ns) VALUES (?, ?, ?, ?, ?, ?)",
            std::move(p));
      }
      for (const auto& [path, summary] : folders) {
        DbParams p{path, summary};
        co_await db.enqueue("INSERT INTO folder_summaries (rel_path, summary) VALUES (?, ?)", std::move(p));
      }
      co_await db.flush_and_close();
    }());
  }
  void TearDown() override {
    DB::fetch_observer() = nullptr;
    SessionTest::TearDown();
  }
};

TEST_F(Lookups, NoDatabaseOrNoPathsGiveEmptyMapsAndCreateNothing) {
  auto maps = rt::run(_load_summary_maps({"a.py"}));
  EXPECT_TRUE(maps.first.empty() && maps.second.empty());
  EXPECT_FALSE(fs::exists(project_ / ZELPAR_DIR));
  store({}, {});
  std::size_t fetches = 0;
  DB::fetch_observer() = [&](const std::string&, std::size_t) { ++fetches; };
  maps = rt::run(_load_summary_maps({}));
  EXPECT_TRUE(maps.first.empty() && maps.second.empty());
  EXPECT_EQ(fetches, 0u);
}

TEST_F(Lookups, TargetsAndPrefixes) {
  auto [files, folders] = _gather_summary_targets({"src/a.py", "src/b.py", "README.md", "src/a.py", "src/util/"});
  EXPECT_EQ(files, (Paths{"src/a.py", "src/b.py", "README.md", "src/util/"}));
  EXPECT_EQ(folders, (Paths{"src/", "src/util/"}));
  EXPECT_EQ(_directory_prefixes("a//b.txt"), (Paths{"a/", "a//"}));
  EXPECT_TRUE(_directory_prefixes("x").empty());
  const auto chunks = _chunk_values({"1", "2", "3", "4", "5"}, 2);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2], (Paths{"5"}));
  try {
    _chunk_values({"1"}, 0);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Batch size must be positive");
  }
  EXPECT_EQ(_normalize_summary_text("one\ntwo\n"), "one two ");
  EXPECT_EQ(_normalize_summary_text(" a\r\tb "), " a\r\tb ");
}

TEST_F(Lookups, SummariesInBatchesOfAHundredAndUsableRowsOnly) {
  std::vector<std::pair<std::string, Json>> files;
  Paths paths;
  for (int i = 0; i < 250; ++i) {
    paths.push_back("src/f" + std::to_string(i) + ".py");
    files.emplace_back(paths.back(), "summary " + std::to_string(i));
  }
  files.emplace_back("blank.py", " \n ");
  files.emplace_back("empty.py", "");
  files.emplace_back("lines.py", "two\nlines\n");
  paths.insert(paths.end(), {"blank.py", "empty.py", "lines.py", "src/util/"});
  store(files, {{"src/", "Sources"}, {"src/util/", "Helpers"}, {"docs/", " \n "}, {"notes/", "two\nlines"}});
  std::vector<std::size_t> sizes;
  DB::fetch_observer() = [&](const std::string&, std::size_t n) { sizes.push_back(n); };
  const auto [file_map, folder_map] = rt::run(_load_summary_maps(paths));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 54, 2}));
  EXPECT_EQ(file_map.size(), 251u);
  EXPECT_EQ(file_map.at("lines.py"), "two\nlines\n");
  EXPECT_FALSE(file_map.count("blank.py") || file_map.count("empty.py"));
  EXPECT_EQ(folder_map.at("src/util/"), "Helpers");

  // Both modes with summaries.
  EXPECT_EQ(tree({"src/f1.py", "lines.py"}, false, true),
            "./\n├── lines.py: two lines \n└── src/\n    └── f1.py: summary 1\n");
  EXPECT_EQ(tree({"src/f1.py", "src/util/u.py"}, true, true),
            "./\n├── 0 files\n└── src/ (Sources)\n    ├── 1 file\n    └── util/ (Helpers)\n        └── 1 file\n");
  EXPECT_EQ(tree({"docs/a.md", "notes/n.md", "src/f1.py"}, true, true),
            "./\n├── 0 files\n├── docs/\n│   └── 1 file\n├── notes/ (two lines)\n│   └── 1 file\n└── src/ (Sources)\n    └── 1 file\n");
  // Folders-only lines show no file summary, so no file row is read for them.
  std::vector<std::string> statements;
  DB::fetch_observer() = [&](const std::string& sql, std::size_t) { statements.push_back(sql); };
  tree(paths, true, true);
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_NE(statements[0].find("folder_summaries"), std::string::npos);
}

TEST_F(Lookups, AnyDatabaseErrorGivesTwoEmptyMaps) {
  store({{"a/x.py", "X"}}, {{"a/", "A"}});
  // A failing folder query after a successful file query drops everything.
  DB::fetch_observer() = [](const std::string& sql, std::size_t) {
    if (sql.find("folder_summaries") != std::string::npos) throw DatabaseError("disk I/O error");
  };
  auto maps = rt::run(_load_summary_maps({"a/x.py"}));
  EXPECT_TRUE(maps.first.empty() && maps.second.empty());
  DB::fetch_observer() = nullptr;
  // A file that is no database.
  write_file(db_file(), std::string(4096, 'x'));
  maps = rt::run(_load_summary_maps({"a/x.py"}));
  EXPECT_TRUE(maps.first.empty() && maps.second.empty());
}

}  // namespace

namespace {

// The completion index gives exactly what the whole computation gives, for any prefix.
TEST(CompletionIndex, LooksUpTheSameCandidatesInTheSameOrder) {
  const Paths list{"src/App.py", "src/app.py", "./lib/x.c", "lib\\y.c", "Docs/\xC3\x89t\xC3\xA9.md",
                   "src/deep/er/Main.cpp", "a b/c.txt", "src/app.py", "tests/", "", "./"};
  const auto index = build_repo_path_index(list);
  for (const char* prefix : {"", "s", "src/", "MAIN", "\xC3\xA9", "\xC3\x89T", "zzz", "/", ".", "p"})
    EXPECT_EQ(get_repo_path_candidates(*index, prefix), get_repo_path_candidates(list, prefix)) << prefix;
}

class StoredIndex : public test_support::SessionTest {};

TEST_F(StoredIndex, TheWalkBuildsItOncePerStoredList) {
  write_file(project_ / "src" / "a.py", "a");
  publish_ignore_files(Json::object());
  set_project_files();
  const auto list = get_project_state().project_files.get();
  const auto index = repo_path_index_for(list);
  EXPECT_EQ(repo_path_index_for(list), index);
  EXPECT_EQ(get_repo_path_candidates(*index), (Paths{"src/a.py", "src/"}));
  set_project_files();
  EXPECT_NE(repo_path_index_for(get_project_state().project_files.get()), index);
}

// A walk that may start no thread (this user's process limit reached) still stores its list, and
// the first look-up builds the index itself.
TEST_F(StoredIndex, WithNoThreadToBeHadTheWalkStoresItsListAndALookUpBuildsTheIndex) {
  if (test_support::rerun_test_unprivileged()) return;
  write_file(project_ / "src" / "a.py", "a");
  write_file(project_ / "lib" / "b.py", "b");
  publish_ignore_files(Json::object());
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &limit), 0);
  rlimit no_threads = limit;
  no_threads.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &no_threads), 0);
  set_project_files();
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &limit), 0);
  const auto list = get_project_state().project_files.get();
  ASSERT_EQ(sorted(*list), (Paths{"lib/b.py", "src/a.py"}));
  EXPECT_EQ(get_repo_path_candidates(*repo_path_index_for(list)), (Paths{"lib/b.py", "src/a.py", "lib/", "src/"}));
}

}  // namespace
