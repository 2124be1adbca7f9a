#include "platform/ignore/ignore.hpp"

#include "support/files.hpp"
#include "support/tmux.hpp"

#include <gtest/gtest.h>

#include <set>

using platform::ignore::PatternError;
using platform::ignore::PatternSet;
namespace fs = std::filesystem;

namespace {

struct Case {
  std::string path;  // a trailing "/" marks a directory
  bool ignored;
};

struct Group {
  std::string name;
  std::vector<std::string> lines;
  std::vector<Case> cases;
};

// Each rule of the format, with git's own answers (checked below through git check-ignore).
const std::vector<Group>& git_table() {
  static const std::vector<Group> groups = {
      {"blank_and_comment", {"\n", "# x.txt\n", "  \n", "\\#hash\n"},
       {{"x.txt", false}, {"# x.txt", false}, {"#hash", true}}},
      {"trailing_blanks", {"a.txt   \n", "b\\ \n", "c\\  \n"},
       {{"a.txt", true}, {"b ", true}, {"b", false}, {"c ", true}}},
      {"negation_last_wins", {"*.log\n", "!keep.log\n", "x/*.log\n"},
       {{"a.log", true}, {"keep.log", false}, {"d/keep.log", false}, {"x/keep.log", true}}},
      {"negation_then_again", {"tmp\n", "!tmp\n", "tmp\n"}, {{"tmp", true}, {"s/tmp", true}}},
      {"unanchored_name", {"node_modules\n", "foo.c\n"},
       {{"node_modules/", true}, {"a/b/node_modules/", true}, {"a/node_modules/x.js", true},
        {"foo.c", true}, {"src/foo.c", true}, {"foo.cc", false}, {"node_modules_x", false}}},
      {"anchored", {"/root.txt\n", "doc/frotz\n", "/bin/\n"},
       {{"root.txt", true}, {"sub/root.txt", false}, {"doc/frotz/", true}, {"a/doc/frotz", false},
        {"doc/frotz/x", true}, {"bin/", true}, {"bin/tool", true}, {"src/bin/", false}}},
      {"directory_only", {"build/\n", "out/x/\n"},
       {{"build/", true}, {"sub/build/", true}, {"build/a.o", true}, {"out/x/", true},
        {"out/x/y", true}}},
      {"directory_only_files", {"build/\n", "out/x/\n"}, {{"build", false}, {"a/build", false}, {"out/x", false}}},
      {"star_and_question", {"*.o\n", "a?c\n", "src/*.tmp\n", "*~\n"},
       {{"x.o", true}, {"d/e/x.o", true}, {".o", true}, {"x.os", false}, {"abc", true},
        {"ac", false}, {"a/c", false}, {"src/t.tmp", true}, {"src/d/t.tmp", false}, {"f~", true}}},
      {"brackets", {"file[0-9].txt\n", "[!a]x\n", "[]]y\n", "n[[:digit:]]\n", "e[\\]]q\n"},
       {{"file3.txt", true}, {"filex.txt", false}, {"bx", true}, {"ax", false}, {"]y", true},
        {"n5", true}, {"nn", false}, {"e]q", true}}},
      {"double_star_leading", {"**/logs\n", "**/cache/x\n"},
       {{"logs/", true}, {"a/b/logs/", true}, {"logs/f", true}, {"cache/x", true},
        {"a/cache/x", true}, {"a/cache/y", false}}},
      {"double_star_trailing", {"abc/**\n"},
       {{"abc/", false}, {"abc/f", true}, {"abc/d/e/f", true}, {"x/abc/f", false}}},
      {"double_star_middle", {"a/**/b\n"},
       {{"a/b", true}, {"a/x/b", true}, {"a/x/y/b", true}, {"a/xb", false}, {"c/a/b", false}}},
      {"double_star_alone", {"**\n", "!keep\n"}, {{"x", true}, {"d/e", true}, {"keep", false}}},
      {"star_in_name_is_single", {"a**b\n"}, {{"axxb", true}, {"a/b", false}, {"ab", true}}},
      // Names, "*.ext" and anchored paths are looked up in tables, the rest matched as globs:
      // whichever kind comes later in the file decides, in both directions.
      {"negation_of_a_looked_up_pattern", {"*.tmp\n", "cache\n", "/gen/out.c\n", "!keep?.tmp\n", "!gen/*.c\n",
                                           "!**/cache\n", "d/cache\n"},
       {{"a.tmp", true}, {"keep1.tmp", false}, {"d/keep1.tmp", false}, {"gen/out.c", false},
        {"cache", false}, {"e/cache", false}, {"d/cache", true}}},
      {"looked_up_negation_of_a_glob", {"*.l?g\n", "!debug.log\n", "src/*/gen/\n", "!src/a/gen/\n",
                                        "/docs/**/*.tmp\n", "!/docs/x/a.tmp\n", "*.o\n", "!obj/*.o\n", "obj/\n"},
       {{"x.log", true}, {"debug.log", false}, {"d/debug.log", false}, {"src/b/gen/", true},
        {"src/a/gen/", false}, {"docs/x/a.tmp", false}, {"docs/x/b.tmp", true}, {"docs/y/a.tmp", true},
        {"obj/", true}, {"x.o", true}}},
      // A later "!dir/x" does not match the folder itself, so the folder stays out and the walk
      // never reaches what lies below it.
      {"folder_stays_out", {"dir/\n", "!dir/x\n", "/out/\n", "!out/x/y\n"},
       {{"dir/", true}, {"sub/dir/", true}, {"dir/y", true}, {"out/", true}, {"out/x/", true}}},
  };
  return groups;
}

TEST(IgnorePatterns, TableMatchesExpectations) {
  for (const Group& g : git_table()) {
    const PatternSet set = PatternSet::compile(g.lines);
    for (const Case& c : g.cases) EXPECT_EQ(set.matches(c.path), c.ignored) << g.name << ": " << c.path;
  }
}

// The table's expectations are git's: each group runs through git check-ignore in a fresh
// repository with nothing committed and no global excludes.
TEST(IgnorePatterns, TableAgreesWithGit) {
  if (test_support::shell("command -v git").empty()) GTEST_SKIP() << "git is not installed";
  test_support::TempDir tmp("ignore-git");
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home);
  const std::string env = "env -u XDG_CONFIG_HOME -u GIT_DIR -u GIT_WORK_TREE HOME=" +
                          test_support::quote(home.string()) + " GIT_CONFIG_NOSYSTEM=1 ";
  for (const Group& g : git_table()) {
    const fs::path repo = tmp.path() / g.name;
    fs::create_directories(repo);
    test_support::shell(env + "git -C " + test_support::quote(repo.string()) + " init -q");
    std::string gitignore;
    for (const std::string& l : g.lines) gitignore += l;
    test_support::write_file(repo / ".gitignore", gitignore);
    std::string input;
    for (const Case& c : g.cases) {
      if (c.path.back() == '/') fs::create_directories(repo / c.path);
      else test_support::write_file(repo / c.path, "x");
      input += (c.path.back() == '/' ? c.path.substr(0, c.path.size() - 1) : c.path) + '\0';
    }
    test_support::write_file(tmp.path() / "input", input);
    const std::string out = test_support::shell(
        "cd " + test_support::quote(repo.string()) + " && " + env + "git check-ignore -z --stdin < " +
        test_support::quote((tmp.path() / "input").string()));
    std::set<std::string> ignored;
    for (std::size_t start = 0; start < out.size();) {
      const std::size_t end = out.find('\0', start);
      ignored.insert(out.substr(start, end - start));
      start = end == std::string::npos ? out.size() : end + 1;
    }
    for (const Case& c : g.cases) {
      const std::string name = c.path.back() == '/' ? c.path.substr(0, c.path.size() - 1) : c.path;
      EXPECT_EQ(ignored.count(name) == 1, c.ignored) << g.name << ": git on " << c.path;
    }
  }
}

// Patterns with many "**" against deep paths: trying every split again for each "**" would
// take C(n, k) steps (hours at 80 folders and 8 segments), while matching stays linear in the
// path. The answers follow from the rules alone.
TEST(IgnorePatterns, ManyDoubleStarsAgainstDeepPaths) {
  auto chain = [](std::size_t n, const std::string& last) {
    std::string p;
    for (std::size_t i = 0; i < n; ++i) p += "a/";
    return p + last;
  };
  auto pattern = [](std::size_t segments, const std::string& last) {
    std::string p;
    for (std::size_t i = 0; i < segments; ++i) p += "a/**/";
    return p + last + "\n";
  };
  struct Deep {
    std::string line;
    std::string path;
    bool ignored;
  };
  const std::vector<Deep> cases = {
      {pattern(8, "b"), chain(40, "c"), false},
      {pattern(8, "b"), chain(80, "c"), false},
      {pattern(8, "b"), chain(80, "b"), true},
      {pattern(8, "b"), chain(80, "b/inside"), true},
      {pattern(8, "b"), chain(7, "b"), false},  // one "a" short
      {pattern(8, "b"), chain(8, "b"), true},
      {pattern(8, "b/"), chain(80, "b"), false},  // directory-only: the file is not
      {pattern(8, "b/"), chain(80, "b/"), true},
      {"**/" + pattern(6, "b"), chain(80, "x"), false},
      {"**/" + pattern(6, "**"), chain(80, "x"), true},
      {pattern(6, "*b*"), chain(80, "abc"), true},
      {"!" + pattern(6, "b"), chain(80, "b"), false},
  };
  for (const Deep& c : cases)
    EXPECT_EQ(PatternSet::compile({c.line}).matches(c.path), c.ignored) << c.line << " on " << c.path.size() << " bytes";
  // Unanchored, and among other patterns of the same set.
  const PatternSet set = PatternSet::compile({"*.o\n", "**/a/**/a/**/a/**/a/**/a/**/a/**/z\n", "keep/\n"});
  EXPECT_FALSE(set.matches(chain(80, "q")));
  EXPECT_TRUE(set.matches("x/" + chain(80, "z")));
}

// Names, "*.ext", anchored paths and one-segment globs with a literal first or last character
// are answered from tables, other patterns by the glob matcher. Written with bracket classes at
// both ends ("[s]r[c]" for "src") the same pattern goes to the glob matcher: mixes of both
// kinds, negations among them, must answer every path alike either way.
TEST(IgnorePatterns, LookedUpPatternsAnswerAsGlobsWould) {
  const std::vector<std::string> forms = {
      "src", "build/", "*.o", "*.tar.gz", "/src", "/gen/out.c", "src/gen/", "gen/out.c/", "src/*/gen",
      "/docs/**/*.md", "**/gen", "**/out.c/", "docs/*.md", "a/**", "*.md", "out.c", "x?", "src/gen/a.o",
      "s*", "*c", "g?n/", "*.t?r.gz", "?u*.c", "*.o?", "*.tar.*", "**/gen/*", "x/**/g?n/*.c"};
  const std::vector<std::string> paths = {
      "src", "src/", "src/a.o", "src/gen/", "src/gen/a.o", "gen/out.c", "gen/out.c/", "gen/out.c/x",
      "x/gen/out.c", "docs/a.md", "docs/x/y/a.md", "a.tar.gz", "b.gz", "x/src/", "xy", "a/b",
      "a/", "out.c", "d/out.c/", "src/x/gen", "src/x/gen/q.md", "x/gen/a.c", "x/y/gen/a.c", "a.oz", "a.tar.x/"};
  auto as_glob = [](const std::string& line) {
    const char* letters = "abcdefghijklmnopqrstuvwxyz";
    const std::size_t first = line.find_first_of(letters), last = line.find_last_of(letters);
    std::string glob;
    for (std::size_t i = 0; i < line.size(); ++i)
      glob += i == first || i == last ? "[" + std::string(1, line[i]) + "]" : std::string(1, line[i]);
    return glob;
  };
  unsigned seed = 7;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16 & 0x7fff; };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> lines, globs;
    const unsigned count = 1 + next() % 8;
    for (unsigned i = 0; i < count; ++i) {
      const std::string line = (next() % 3 == 0 ? "!" : "") + forms[next() % forms.size()];
      lines.push_back(line + "\n");
      globs.push_back(as_glob(line) + "\n");
    }
    const PatternSet looked_up = PatternSet::compile(lines), matched = PatternSet::compile(globs);
    std::string shown;
    for (const std::string& l : lines) shown += l;
    // Asked in turn, and then each set on its own: entries of one folder in a row, as a walk
    // asks, share what matched their folder.
    std::vector<bool> answers;
    for (const std::string& path : paths) {
      answers.push_back(looked_up.matches(path));
      ASSERT_EQ(answers.back(), matched.matches(path)) << shown << "on " << path;
    }
    for (const PatternSet* set : {&looked_up, &matched})
      for (std::size_t i = 0; i < paths.size(); ++i)
        ASSERT_EQ(set->matches(paths[i]), answers[i]) << shown << "on " << paths[i] << " in a row";
  }
}

TEST(IgnorePatterns, EmptySetMatchesNothing) {
  EXPECT_FALSE(PatternSet().matches("a"));
  EXPECT_FALSE(PatternSet::compile({}).matches("a/"));
  EXPECT_FALSE(PatternSet::compile({"# only a comment\n", "\n"}).matches("a"));
  EXPECT_EQ(PatternSet::compile({"# c\n", "a\n", "!b\n"}).size(), 2u);
}

// Negation of a path inside an excluded folder: the last match decides for the path itself
// (the walk never enters the folder, so the file stays out there).
TEST(IgnorePatterns, NegationInsideExcludedFolderDecidesByLastMatch) {
  const PatternSet set = PatternSet::compile({"build/\n", "!build/keep.txt\n"});
  EXPECT_TRUE(set.matches("build/"));
  EXPECT_TRUE(set.matches("build/x.o"));
  EXPECT_FALSE(set.matches("build/keep.txt"));
}

TEST(IgnorePatterns, UnreadableLineFailsNamingTheLine) {
  const std::vector<std::pair<std::vector<std::string>, std::size_t>> bad = {
      {{"ok\n", "bad\\\n"}, 2}, {{"!\n"}, 1}, {{"a\n", "b\n", "/\n"}, 3}, {{"!//\n"}, 1}};
  for (const auto& [lines, line] : bad) {
    try {
      PatternSet::compile(lines);
      ADD_FAILURE() << lines.back();
    } catch (const PatternError& e) {
      EXPECT_EQ(e.line, line);
      EXPECT_NE(std::string(e.what()).find("line " + std::to_string(line)), std::string::npos) << e.what();
    }
  }
}

TEST(IgnorePatterns, NonAsciiNamesMatchByCodePoint) {
  const PatternSet set = PatternSet::compile({"caf?\n", "*\xC3\xA9t\xC3\xA9\n", "[\xC3\xA0-\xC3\xBF]x\n"});
  EXPECT_TRUE(set.matches("caf\xC3\xA9"));
  EXPECT_TRUE(set.matches("\xC3\xA9t\xC3\xA9"));
  EXPECT_TRUE(set.matches("\xC3\xA9x"));
  EXPECT_FALSE(set.matches("ex"));
}

}  // namespace
