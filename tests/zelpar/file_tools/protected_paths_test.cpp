// The protected-path rule that the file tools and the shell sandbox share.
#include "support/files.hpp"
#include "zelpar/protected_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// By these cases, a .git part anywhere in the key is protected in any letter case. .zelpar and
// .zelparrc are protected only at the top level, also in any case. Lookalikes such as .github,
// .gitx, a.git, git and .zelparrc.bak are not.
TEST(ProtectedPaths, KeysByTheRule) {
  struct Case {
    const char* key;
    bool is_protected;
  };
  const Case cases[] = {
      {".git", true},          {".git/config", true},       {".GIT/HEAD", true},
      {"sub/.git", true},      {"sub/.git/config", true},   {"a/b/.Git/hooks/x", true},
      {".zelpar", true},       {".zelpar/mcp.json", true},  {".ZELPAR/x", true},
      {".zelparrc", true},     {".ZelparRC", true},         {"src/.gitignore", false},
      {".github/workflows/ci.yml", false},                  {"git/config", false},
      {"sub/.zelpar/x", false}, {"sub/.zelparrc", false},   {".gitx/config", false},
      {"a.git/b", false},      {"src/main.cpp", false},     {".zelparrc.bak", false},
  };
  for (const Case& c : cases) EXPECT_EQ(zelpar::is_protected_key(c.key), c.is_protected) << c.key;
}

TEST(ProtectedPaths, FindsEveryEntryWithoutFollowingLinks) {
  test_support::TempDir dir("zelpar-protected");
  const fs::path root = dir.path();
  // A .git under node_modules is included, so that folder gets no exemption.
  for (const char* folder : {".git/objects", "sub/.git", "a/b/.GIT", "node_modules/x/.git",
                             ".zelpar", "src", ".github"})
    fs::create_directories(root / folder);
  test_support::write_file(root / ".zelparrc", "{}");
  // wt/.git is a file, not a folder, and is still expected to be reported.
  test_support::write_file(root / "wt/.git", "gitdir: ../.git/worktrees/wt\n");
  test_support::write_file(root / "src/.gitignore", "x\n");
  test_support::TempDir outside("zelpar-protected-outside");
  fs::create_directories(outside.path() / "inner/.git");
  // outside holds inner/.git, which must not appear, because the walk does not descend through
  // root/link.
  fs::create_directory_symlink(outside.path(), root / "link");  // never followed
  fs::create_directories(root / "l");
  // l/.git is a link to src. It is reported by its own name, while src/.gitignore is not.
  fs::create_directory_symlink(root / "src", root / "l/.git");

  std::vector<std::string> found;
  for (const fs::path& p : zelpar::find_protected_entries(root))
    found.push_back(p.lexically_relative(root).generic_string());
  std::sort(found.begin(), found.end());
  // Only the top entry of a protected folder is listed, so .git/objects does not appear on its
  // own.
  const std::vector<std::string> expected = {".git",    ".zelpar",  ".zelparrc", "a/b/.GIT",
                                             "l/.git",  "node_modules/x/.git", "sub/.git", "wt/.git"};
  EXPECT_EQ(found, expected);
}

}  // namespace
