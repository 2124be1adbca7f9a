// Project path candidates and their insertion form.
#include "zelpar/completions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/unicode/unicode.hpp"

using zelpar::format_path_for_insertion;
using zelpar::get_repo_path_candidates;
using Paths = std::vector<std::string>;

namespace {

// One table row: a file list, a typed prefix and the exact list expected back, with matching files
// first and then matching folders.
struct CandidateCase {
  const char* name;
  Paths files;
  std::string prefix;
  Paths expected;
  // Names the case in test listings (instead of its bytes).
  friend void PrintTo(const CandidateCase& c, std::ostream* os) { *os << c.name; }
};

class RepoPathCandidates : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(RepoPathCandidates, FilesThenFolders) {
  const CandidateCase& c = GetParam();
  EXPECT_EQ(get_repo_path_candidates(c.files, c.prefix), c.expected);
}

// "src" sits both at the top and under "lib", so a folder prefix such as "src/" must match inside
// a path as well as at its start.
const Paths kTree = {"src/app/main.py", "lib/src/util.py", "README.md", "docs/setup.md"};

// The lambda turns each case name into the test name, so names must be unique identifiers. In
// CharacterCodeOrder, prefix "a" sorts the files by byte ('-' before '.', then '/', '1', '_',
// 'b'), and the folder "a/" from the entry "a/" comes after all of them.
INSTANTIATE_TEST_SUITE_P(
    Cases, RepoPathCandidates,
    ::testing::Values(
        CandidateCase{"EmptyList", {}, "src", {}},
        CandidateCase{"EmptyPrefixListsEverything",
                      {"src/main.py", "README.md"},
                      "",
                      {"README.md", "src/main.py", "src/"}},
        CandidateCase{"CaseIgnoredAnywhereInPath", kTree, "MAIN", {"src/app/main.py"}},
        CandidateCase{"FolderPrefixMatchesInside",
                      kTree,
                      "src/",
                      {"lib/src/util.py", "src/app/main.py", "lib/src/", "src/", "src/app/"}},
        CandidateCase{"FoldersComeFromEveryFile",
                      kTree,
                      "s",
                      {"docs/setup.md", "lib/src/util.py", "src/app/main.py", "docs/", "lib/src/",
                       "src/", "src/app/"}},
        CandidateCase{"FullPathFindsLongerPaths",
                      {"a/b.py", "a/b.py.bak", "x/a/b.py"},
                      "a/b.py",
                      {"a/b.py", "a/b.py.bak", "x/a/b.py"}},
        CandidateCase{"SeparatorsAndLeadingPartsNormalised",
                      {"a\\b.py", "./a/b.py", "/a/b.py"},
                      "",
                      {"a/b.py", "a/"}},
        CandidateCase{"DotSlashUncoveredBySlashesStays", {"/./a.py"}, "", {"./a.py", "./"}},
        CandidateCase{"RepeatedDotSlashPairs", {"./././/a.py"}, "", {"a.py"}},
        CandidateCase{"EntriesThatComeToNothing", {"", "./", "/", "//"}, "", {}},
        CandidateCase{"BackslashPrefixNotConverted", {"a\\b.py"}, "a\\b", {}},
        CandidateCase{"TrailingSlashEntryIsFileAndFolder", {"docs/"}, "", {"docs/", "docs/"}},
        CandidateCase{"EmptySegmentsGiveTheirFolders", {"a//b"}, "", {"a//b", "a/", "a//"}},
        CandidateCase{"InnerPartsKept",
                      {"a/../b/./c.py"},
                      "",
                      {"a/../b/./c.py", "a/", "a/../", "a/../b/", "a/../b/./"}},
        CandidateCase{"CharacterCodeOrder",
                      {"a_", "a1", "a/", "a.", "a-", "ab"},
                      "a",
                      {"a-", "a.", "a/", "a1", "a_", "ab", "a/"}},
        CandidateCase{"DuplicatesCollapseCaseVariantsStay",
                      {"Src/A.py", "src/a.py", "src/a.py", "./src/a.py"},
                      "",
                      {"Src/A.py", "src/a.py", "Src/", "src/"}},
        CandidateCase{"UnicodeLowerCasing",
                      {"Über/Straße.txt", "uber/x"},
                      "üBER",
                      {"Über/Straße.txt", "Über/"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Any white space puts the whole path in backquotes, including the no-break and ideographic
// spaces. A backquote alone does not, and an empty path stays empty.
TEST(FormatPathForInsertion, WrapsOnlyPathsWithWhiteSpace) {
  struct {
    std::string path, expected;
  } cases[] = {
      {"src/main.py", "src/main.py"},
      {"my notes/plan.txt", "`my notes/plan.txt`"},
      {"a\tb", "`a\tb`"},
      {"my dir/", "`my dir/`"},
      {"no\u00a0break", "`no\u00a0break`"},
      {"ideo\u3000space", "`ideo\u3000space`"},
      {"tick`s", "tick`s"},
      {"tick` s", "`tick` s`"},
      {"", ""},
  };
  // Streaming the input names the failing row, because the loop runs every case in one test.
  for (const auto& c : cases) EXPECT_EQ(format_path_for_insertion(c.path), c.expected) << c.path;
}

}  // namespace

namespace {

// The rules written out plainly, to hold the fast implementation and the index against.
std::vector<std::string> reference_candidates(const Paths& files, const std::string& prefix) {
  // The prefix is lowered once here. Each candidate is lowered below, so a match is a case-blind
  // substring anywhere in the path.
  const std::string needle = platform::unicode::lower(prefix);
  // The sets drop exact duplicates only. Case variants such as "Src/A.py" and "src/a.py" both
  // survive.
  std::set<std::string> normalized, folders;
  // The path is taken by value, so the normalising edits below change a copy and not the input
  // list.
  for (std::string path : files) {
    // Backslashes turn into slashes before anything is stripped, so "a\\b.py" and "a/b.py" end up
    // as one entry.
    std::replace(path.begin(), path.end(), '\\', '/');
    while (path.starts_with("./")) path.erase(0, 2);
    // Leading slashes go after the "./" pairs. On an all-slash string find_first_not_of gives
    // npos, and std::min clamps it to the size, so the whole string is erased. Trace
    // "./././/a.py": the loop leaves "/a.py", and this line gives "a.py". Trace "/./a.py": the
    // loop finds no leading pair, and this line leaves "./a.py".
    path.erase(0, std::min(path.find_first_not_of('/'), path.size()));
    // Entries that come to nothing ("", "./", "/", "//") give neither a file nor a folder.
    if (path.empty()) continue;
    normalized.insert(path);
    // Each slash yields the folder that ends at it. "a//b" gives "a/" and "a//", and "docs/" is
    // both a file and the folder "docs/".
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      folders.insert(path.substr(0, slash + 1));
    }
  }
  // pick filters one set by the lowered needle and orders it by (lowered, original) pairs.
  auto pick = [&](const std::set<std::string>& from) {
    std::vector<std::pair<std::string, std::string>> keyed;
    for (const std::string& c : from) {
      std::string lower = platform::unicode::lower(c);
      if (lower.find(needle) != std::string::npos) keyed.emplace_back(lower, c);
    }
    // Pairs compare the lowered text first, and the original bytes break ties. "Src/A.py" and
    // "src/a.py" share a key, and 'S' sorts before 's', so "Src/A.py" comes first.
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::string> out;
    for (auto& [lower, text] : keyed) out.push_back(text);
    return out;
  };
  // All files come before all folders, and the two groups never interleave.
  std::vector<std::string> result = pick(normalized);
  for (std::string& folder : pick(folders)) result.push_back(std::move(folder));
  return result;
}

// A differential test: random trees are checked against the plain rules, both through the direct
// call and through the prebuilt index.
TEST(RepoPathCandidatesAgreesWithPlainRules, RandomTrees) {
  // Few letters, so that paths share long beginnings, differ only in case or only in length,
  // and hit every branch of the sort; NUL bytes test that a shorter key sorts first.
  const std::vector<std::string> pieces = {"a",
                                           "A",
                                           "b",
                                           "ab",
                                           "/",
                                           "/",
                                           "\\",
                                           ".",
                                           "./",
                                           "_",
                                           "-",
                                           "é",
                                           "É",
                                           "ß",
                                           " ",
                                           "1",
                                           "zz",
                                           "Zz",
                                           "longer-segment-name/",
                                           std::string(1, '\0')};
  // A fixed seed makes every round reproducible, and the failure messages name the round and the
  // prefix.
  std::mt19937 random(20240611);
  for (int round = 0; round < 40; ++round) {
    Paths files;
    // Each round has 1 to 600 files.
    const int count = 1 + static_cast<int>(random() % 600);
    for (int i = 0; i < count; ++i) {
      // About a third of the later paths start as a copy of an earlier one. With zero pieces added
      // this makes an exact duplicate; otherwise it makes a shared beginning.
      std::string path = i > 0 && random() % 3 == 0 ? files[random() % files.size()] : "";
      // A path can get 0 to 11 pieces, so an empty start with no pieces gives "", which the
      // normalising drops.
      const int parts = static_cast<int>(random() % 12);
      for (int p = 0; p < parts; ++p) path += pieces[random() % pieces.size()];
      files.push_back(path);
    }
    // The index an editor session looks up gives the same list, as positions.
    const auto index = zelpar::build_repo_path_index(files);
    // The prefixes cover empty, case variants, a non-ASCII letter, a slash, a dot, and letters
    // that may occur nowhere.
    for (const std::string prefix : {"", "a", "A/", "é", "b.", "/", "zz", "ss"}) {
      const std::vector<std::string> expected = reference_candidates(files, prefix);
      ASSERT_EQ(get_repo_path_candidates(files, prefix), expected)
          << "round " << round << ", prefix '" << prefix << "'";
      // The index is built once per round and queried per prefix. Each matched position must equal
      // the reference string at the same place.
      const zelpar::RepoPathMatches matches = zelpar::match_repo_paths(index, prefix);
      ASSERT_EQ(matches.size(), expected.size())
          << "round " << round << ", prefix '" << prefix << "'";
      for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(matches[i], expected[i]);
    }
  }
}

}  // namespace
