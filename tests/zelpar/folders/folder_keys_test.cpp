// Folder summaries without a model: keys and paths, the folder picture, affected folders,
// change sets, the gate's reading, the prompts and the clean-up of answers.
#include "support.hpp"

#include <unistd.h>

namespace folders_test {
namespace {

using zelpar::FolderPath;

// Shows nullopt as "(none)", so an absent input and an absent key read the same in the trace and
// the comparison.
std::string opt(const std::optional<std::string>& v) { return v ? *v : "(none)"; }

TEST(FolderKeys, KeysAndDisplayForms) {
  // Empty, "." and slash-only inputs all map to no key. Other inputs lose their leading "./" or
  // "/", doubled slashes and a trailing "." and gain one trailing slash. For example,
  // "./src//app/." becomes "src/app/", while ".." and backslashes are kept as written.
  const std::pair<std::optional<std::string>, const char*> keys[] = {
      {"", "(none)"},          {".", "(none)"},          {"./", "(none)"},     {std::nullopt, "(none)"},
      {"/", "(none)"},         {"//", "(none)"},         {"././", "(none)"},   {"src", "src/"},
      {"src/", "src/"},        {"./src//app/.", "src/app/"}, {"/src/app", "src/app/"},
      {"a/../b", "a/../b/"},   {"a\\b", "a\\b/"},        {"./src/app/", "src/app/"},
  };
  for (const auto& [in, key] : keys) {
    SCOPED_TRACE(opt(in));
    // The function takes an optional string_view, so the owned string is viewed rather than
    // passed.
    auto view = in ? std::optional<std::string_view>(*in) : std::nullopt;
    EXPECT_EQ(opt(zelpar::_normalize_rel_path_for_db(view)), key);
  }
  // The empty FolderPath is the root: it has no key, but it formats as "./".
  EXPECT_EQ(zelpar::_normalize_rel_path_for_db(FolderPath{}), std::nullopt);
  EXPECT_EQ(zelpar::_normalize_rel_path_for_db(FolderPath::parse("src/app")), "src/app/");
  EXPECT_EQ(zelpar::_format_folder_path(FolderPath{}), "./");
  EXPECT_EQ(zelpar::_format_folder_path(FolderPath::parse("src")), "src/");
  EXPECT_EQ(zelpar::_format_folder_path(FolderPath::parse("./src/app")), "src/app/");
  // Parsing ignores a leading "./", doubled slashes and a trailing slash, so both spellings are
  // equal.
  EXPECT_EQ(FolderPath::parse("a//b/"), FolderPath::parse("./a/b"));
  EXPECT_EQ(FolderPath::parse("").posix(), ".");
  // A top-level folder's parent is the root, and the root's parent is the root itself.
  EXPECT_EQ(FolderPath::parse("a").parent(), FolderPath{});
  EXPECT_EQ(FolderPath{}.parent(), FolderPath{});
}

TEST(FolderKeys, SymlinkTest) {
  test_support::TempDir dir("zelpar-folder-links");
  fs::create_directories(dir.path() / "real" / "below");
  fs::create_directory_symlink("real", dir.path() / "link");
  EXPECT_FALSE(zelpar::_is_symlink_folder(dir.path(), FolderPath::parse("real")));
  EXPECT_TRUE(zelpar::_is_symlink_folder(dir.path(), FolderPath::parse("link")));
  // Only the last component is checked: "link/below" passes through a link but is not one itself.
  EXPECT_FALSE(zelpar::_is_symlink_folder(dir.path(), FolderPath::parse("link/below")));  // only the last part
  // A missing path gives false rather than an error.
  EXPECT_FALSE(zelpar::_is_symlink_folder(dir.path(), FolderPath::parse("gone")));
}

TEST(FolderPicture, FoldersFilesAndChildren) {
  // Even with no files, the folder set holds the root; the root has no files and no children
  // entry.
  auto [none, none_files] = zelpar::_collect_folder_data({});
  EXPECT_EQ(none.size(), 1u);
  EXPECT_TRUE(none.count(FolderPath{}));
  EXPECT_TRUE(none_files.empty());
  EXPECT_TRUE(zelpar::_build_folder_children(none).empty());

  // The three files give three folders: the root, src and src/app. Files are listed only under the
  // folder that holds them directly, so src gets no entry.
  auto [folders, files] = zelpar::_collect_folder_data({"README.md", "src/app/main.py", "src/app/x.py"});
  EXPECT_EQ(folders.size(), 3u);
  EXPECT_EQ(files.at(FolderPath{}), std::vector<std::string>{"README.md"});
  EXPECT_EQ(files.at(FolderPath::parse("src/app")), (std::vector<std::string>{"src/app/main.py", "src/app/x.py"}));
  EXPECT_FALSE(files.count(FolderPath::parse("src")));
  // Only folders that have subfolders get a children entry, so src/app is absent.
  auto children = zelpar::_build_folder_children(folders);
  EXPECT_EQ(children.at(FolderPath{}), std::vector<FolderPath>{FolderPath::parse("src")});
  EXPECT_EQ(children.at(FolderPath::parse("src")), std::vector<FolderPath>{FolderPath::parse("src/app")});
  EXPECT_FALSE(children.count(FolderPath::parse("src/app")));
}

// Turning the set into strings makes the comparison independent of order and easy to read in a
// failure.
std::set<std::string> posix_set(const zelpar::FolderSet& s) {
  std::set<std::string> out;
  for (const auto& f : s) out.insert(f.posix());
  return out;
}

TEST(AffectedFolders, Table) {
  // These three files give four folders: ".", "src", "src/app" and "docs".
  auto [folders, files] = zelpar::_collect_folder_data({"src/app/main.py", "docs/a.md", "README.md"});
  struct Case {
    const char* name;
    zelpar::PathList new_files, deleted_files;
    std::set<std::string> expected;
  };
  // A listed file marks its folder and every ancestor up to the root. Two nulls mean every folder,
  // but an empty list with a null one means nothing. A file in an unknown folder reaches only the
  // root, and repeats collapse in the set.
  const Case cases[] = {
      {"a changed file and its ancestors", std::vector<std::string>{"src/app/main.py"}, std::nullopt,
       {"src/app", "src", "."}},
      {"both null: every folder", std::nullopt, std::nullopt, {".", "src", "src/app", "docs"}},
      {"empty and null: nothing", std::vector<std::string>{}, std::nullopt, {}},
      {"a deleted file of a vanished folder: the root only", std::nullopt, std::vector<std::string>{"gone/x.py"}, {"."}},
      {"both lists, repeats", std::vector<std::string>{"docs/a.md", "docs/a.md"},
       std::vector<std::string>{"src/app/old.py"}, {"docs", "src/app", "src", "."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE labels any failure with the case name.
    EXPECT_EQ(posix_set(zelpar::_affected_ancestor_folders(c.new_files, c.deleted_files, folders)), c.expected);
  }
}

TEST(ChangeSets, Table) {
  zelpar::FolderChildren children;
  children[FolderPath::parse("src")] = {FolderPath::parse("src/app")};
  std::set<std::string> updated = {"src/app/"};
  // For src: "src/a.py" is a direct change, while "src/app/b.py" belongs to the child and
  // README.md lies outside src. "src/d.py" is a deleted file. "src/old/c.py" lies in a folder that
  // is not a child, so it is reported as the deleted subfolder "src/old/". "src/app/" is in
  // `updated`, so it is an updated subfolder.
  auto changes = zelpar::_stage1_folder_changes(FolderPath::parse("src"), children,
                                                {"src/a.py", "src/app/b.py", "README.md"},
                                                std::vector<std::string>{"src/old/c.py", "src/d.py"}, &updated);
  // The four lists are, in order, modified files, deleted files, updated subfolders and deleted
  // subfolders.
  EXPECT_EQ(changes, (zelpar::FolderChanges{{"src/a.py"}, {"src/d.py"}, {"src/app/"}, {"src/old/"}}));

  // A deleted file of a child that still exists is neither a deleted file nor a deleted
  // subfolder of the parent; deeper vanished folders are not reported.
  changes = zelpar::_stage1_folder_changes(FolderPath::parse("src"), children, {},
                                           std::vector<std::string>{"src/app/x.py", "src/old/sub/x.py"}, nullptr);
  EXPECT_EQ(changes, zelpar::FolderChanges{});
  // The root's own files.
  changes = zelpar::_stage1_folder_changes(FolderPath{}, children, {"README.md"}, std::vector<std::string>{"gone.md"},
                                           &updated);
  // The root has no children entry in this map, so "src/app/" in `updated` adds nothing here.
  EXPECT_EQ(changes, (zelpar::FolderChanges{{"README.md"}, {"gone.md"}, {}, {}}));
}

TEST(UpdateGate, YesTestAndTexts) {
  // The cases accept "yes" in any case, with surrounding spaces and inside a longer answer ("Not
  // yes" counts), but not a spaced-out "y e s" or an empty answer.
  for (const char* yes : {"yes", "Yes.", " YES ", "yes, the purpose changed", "Not yes"}) EXPECT_TRUE(zelpar::_update_decision_is_yes(yes)) << yes;
  for (const char* no : {"no", "No.", "", "y e s"}) EXPECT_FALSE(zelpar::_update_decision_is_yes(no)) << no;

  zelpar::FolderChanges changes{{"src/b.py", "src/a.py"}, {"src/c.py"}, {}, {}};
  zelpar::FolderSummaryMap files = {{"src/a.py", "Parser."}, {"src/b.py", std::nullopt}};
  // Each list comes out sorted (b before a becomes a, b). A file without a summary reads "No short
  // summary available.", and empty sections are left out.
  EXPECT_EQ(zelpar::_describe_changes(changes, files, {}),
            "Modified files:\n- src/a.py: Parser.\n- src/b.py: No short summary available.\nDeleted files:\n- src/c.py");
  changes = zelpar::FolderChanges{{}, {}, {"src/b/", "src/a/"}, {"src/z/"}};
  // Subfolders without a summary get "No summary available.", which is worded unlike the file
  // fallback.
  EXPECT_EQ(zelpar::_describe_changes(changes, {}, {{"src/a/", "Alpha."}}),
            "Updated subfolders:\n- src/a/: Alpha.\n- src/b/: No summary available.\nDeleted subfolders:\n- src/z/");

  const std::string prompt = zelpar::_build_regeneration_prompt("src/", "Handles parsing.", "Deleted files:\n- src/c.py");
  EXPECT_EQ(prompt.rfind("Current summary for folder 'src/':\nHandles parsing.\n\nChanges in this folder:\n"
                         "Deleted files:\n- src/c.py\n\nDetermine if",
                         0),
            0u);
  EXPECT_TRUE(prompt.ends_with("Respond with only 'yes' or 'no'."));
  // The length is 524 fixed characters plus the three inserted values, so any change to the
  // template's wording breaks this test.
  EXPECT_EQ(prompt.size(), 524 + std::string("src/Handles parsing.Deleted files:\n- src/c.py").size());
}

TEST(SummaryTexts, PromptExtractionAndSanitising) {
  const std::string prompt = zelpar::_build_summary_prompt("src/", std::string("File a: b"), 250, "final");
  EXPECT_EQ(prompt,
            "\nYou are summarizing codebase folders.\nStage: final summary request for src/.\nSummarize the overall "
            "purpose of this folder and its listed contents without listing individual files.\nFile a: b\nReturn a "
            "**single line** of text without newline characters and keep the response under 250 characters.\n");
  // The summary template has 274 fixed characters plus its four inserted values.
  EXPECT_EQ(prompt.size(), 274 + std::string("finalsrc/File a: b250").size());
  const std::string other = zelpar::_build_summary_prompt("./", std::string(), 250, "FINAL");
  // Only the exact stage "final" gives a final request; "FINAL" gives an intermediate one, and
  // "./" stays as written.
  EXPECT_NE(other.find("Stage: intermediate summary request for ./."), std::string::npos);
  EXPECT_NE(other.find("\nContext: [none provided]\n"), std::string::npos);

  // The first non-empty text among "summary", "content" and "text" wins: the empty summary is
  // skipped and content beats text.
  EXPECT_EQ(zelpar::_extract_llm_text(Json::parse(R"({"summary": "", "content": "C", "text": "T"})")), "C");
  // An object without those keys is dumped as JSON with ", " and ": " separators, keeping "ü"
  // unescaped.
  EXPECT_EQ(zelpar::_extract_llm_text(Json::parse(R"({"other": 1, "b": "ü"})")), "{\"other\": 1, \"b\": \"ü\"}");
  EXPECT_EQ(zelpar::_extract_llm_text(Json("plain")), "plain");
  // A non-string value is turned into its text.
  EXPECT_EQ(zelpar::_extract_llm_text(Json::parse(R"({"summary": 5})")), "5");

  // Runs of whitespace collapse to one space and the ends are trimmed.
  EXPECT_EQ(zelpar::_sanitize_summary("  two\n\nwords  "), "two words");
  EXPECT_EQ(zelpar::_sanitize_summary(""), "");
  // Cut at twice the limit, in code points, with the space at the cut removed.
  std::string long_line = std::string(499, 'x') + " tail";
  // With the default limit the cut falls at 500 code points: 499 x's plus the space, and the
  // trailing space is then dropped.
  EXPECT_EQ(zelpar::_sanitize_summary(long_line), std::string(499, 'x'));
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\xc3\xa9";  // é
  // 600 two-byte "é" make 1200 bytes; cutting at 500 code points keeps 1000 bytes, never splitting
  // a character.
  EXPECT_EQ(zelpar::_sanitize_summary(wide), wide.substr(0, 1000));
  // A limit of 10 cuts at 20.
  EXPECT_EQ(zelpar::_sanitize_summary(std::string(600, 'y'), 10), std::string(20, 'y'));
  EXPECT_EQ(zelpar::_clean_context_text("Parses\n  the   config.\t"), "Parses the config.");
  // A no-break space counts as whitespace.
  EXPECT_EQ(zelpar::_clean_context_text("a\xc2\xa0" "b"), "a b");  // no-break space
  EXPECT_EQ(zelpar::CONTEXT_TOKEN_LIMIT, 7000);
}

}  // namespace
}  // namespace folders_test
