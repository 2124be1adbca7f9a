// The epic goal file: its text byte for byte, the file-name stem, the free name, a file that
// loads back (through the goal-file loader) as the goals written, and the goal display.
#include "support.hpp"

#include "support/zelpar_session.hpp"
#include "zelpar/tarvenel.hpp"

#include <unistd.h>

#include <climits>

namespace epic_test {
namespace {

using test_support::Prints;
using test_support::read_file;
using test_support::write_file;

// Builds a goal record. dev_time is Json so a test can pass a fraction such as 2.5.
Json goal(const std::string& text, const std::string& short_desc = "Goal", Json dev_time = 2) {
  return {{"short_desc", short_desc}, {"text", text}, {"dev_time", std::move(dev_time)}};
}

// After the epic text come the epic's directives, each goal's directives, and whether an unticked
// status line follows each goal marker. The epic text and goal texts are trimmed at their ends, so
// " Add login." loses its space. Blank lines separate sections, and the file ends in one newline.
TEST(EpicFile, TheWorkedExample) {
  const Json set = {{"slug", "accounts"},
                    {"goals", {goal("Create the user table."), goal(" Add login.")}}};
  const std::string text =
      zelpar::_format_epic_goals(set, "Add user accounts\n", {"#commit"}, {"#no-test"}, true);
  EXPECT_EQ(text,
            "# ===EPIC===\n\nAdd user accounts\n\n#commit\n\n"
            "# ===GOAL===\n- [ ] **Complete**\n\nCreate the user table.\n\n#no-test\n\n"
            "# ===GOAL===\n- [ ] **Complete**\n\nAdd login.\n\n#no-test\n");
  // The byte and newline counts pin the whole layout: 163 bytes and 19 line ends.
  EXPECT_EQ(text.size(), 163u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 19);
}

// Leading blank lines and trailing newlines are trimmed but inner indentation stays. An empty goal
// or epic text still gets its own section.
TEST(EpicFile, SectionsWithoutDirectivesMarksOrGoals) {
  const Json set = {{"goals", {goal("  \n\nFirst\n\n  inner line\n\n"), goal("")}}};
  EXPECT_EQ(zelpar::_format_epic_goals(set, "Epic"),
            "# ===EPIC===\n\nEpic\n\n# ===GOAL===\n\nFirst\n\n  inner line\n\n# ===GOAL===\n\n\n");
  EXPECT_EQ(zelpar::_format_epic_goals(set, "", {}, {}, true),
            "# ===EPIC===\n\n\n\n# ===GOAL===\n- [ ] **Complete**\n\nFirst\n\n  inner line\n\n"
            "# ===GOAL===\n- [ ] **Complete**\n\n\n");
  // With no goals only the epic section is written, and several epic directives share one block,
  // one per line.
  EXPECT_EQ(zelpar::_format_epic_goals(Json::object(), " Epic ", {"#a", "#b"}), "# ===EPIC===\n\nEpic\n\n#a\n#b\n");
  // A text that is no text is written in its text form.
  EXPECT_EQ(zelpar::_format_epic_goals({{"goals", {{{"text", 42}}}}}, "E"), "# ===EPIC===\n\nE\n\n# ===GOAL===\n\n42\n");
}

// A line that reads like a section marker gets a leading backslash, so the loader cannot take it
// for a new section. This holds even when it is in another case, indented, has other counts of '='
// or has no '#'. Carriage returns stay, and status-like lines are left alone.
TEST(EpicFile, MarkerLikeLinesAreEscapedAndStatusLikeLinesKept) {
  const std::string epic_text = "Intro\n  # ==== epic ====  \nmore";
  const Json set = {{"goals",
                     {goal("Part one\n# ===GOAL===\nPart two\r\n=goal=\r\n- [x] **Complete**"),
                      goal("===EPIC===\n#\t==Goal==\fafter")}}};
  const std::string text = zelpar::_format_epic_goals(set, epic_text, {}, {"#no-test"}, true);
  EXPECT_EQ(text,
            "# ===EPIC===\n\nIntro\n\\  # ==== epic ====  \nmore\n\n"
            "# ===GOAL===\n- [ ] **Complete**\n\nPart one\n\\# ===GOAL===\nPart two\r\n\\=goal=\r\n"
            "- [x] **Complete**\n\n#no-test\n\n"
            "# ===GOAL===\n- [ ] **Complete**\n\n\\===EPIC===\n\\#\t==Goal==\fafter\n\n#no-test\n");
  // Lines that are no markers stay as they are.
  for (const char* line : {"## ===GOAL===", "# GOAL", "# ===GOAL", "# ===GOALS===", "# ===GOAL=== later",
                           "- # ===GOAL==="}) {
    EXPECT_EQ(zelpar::_escape_marker_lines(line), line);
  }
  // A single trailing '=' is enough to count as a marker.
  EXPECT_EQ(zelpar::_escape_marker_lines("# ===GOAL="), "\\# ===GOAL=");
  EXPECT_EQ(zelpar::_escape_marker_lines(""), "");
}

// Each goal survives a write and a load as one goal with its marker-like lines still escaped. The
// loader keeps the backslashes, adds each goal's directives to its text, and returns the epic text
// with its directives.
TEST(EpicFile, ARoundTripLoadsTheGoalsAsWritten) {
  const std::vector<std::string> texts = {
      "Create the table.\n\n# ===GOAL===\n\nKeep this line in the first goal.",
      "Add login.\n===EPIC===\nStill login.",
      "- [x] **Complete**\nA status-like first line stays text.",
  };
  Json goals = Json::array();
  for (const auto& t : texts) goals.push_back(goal(t));
  const std::string epic_text = "Accounts\n# ===GOAL===\nfor everyone";
  const std::string file =
      zelpar::_format_epic_goals({{"goals", goals}}, epic_text, {"#commit"}, {"#no-test"}, true);
  const Json loaded = load_epic_file(file);
  EXPECT_EQ(loaded.value("epic", Json()), "Accounts\n\\# ===GOAL===\nfor everyone\n\n#commit");
  ASSERT_EQ(loaded["goals"].size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    // The goals load unticked because the writer wrote unticked status lines; a ticked line inside
    // the text does not count.
    EXPECT_EQ(loaded["goals"][i]["complete"], false);
    EXPECT_EQ(loaded["goals"][i]["_source_ordinal"], i);
    EXPECT_EQ(loaded["goals"][i]["text"], zelpar::_escape_marker_lines(texts[i]) + "\n\n#no-test");
  }
  // The loader itself: unescaped, the marker-like line would have split the first goal.
  EXPECT_EQ(load_epic_file("# ===GOAL===\n- [ ] **Complete**\n\nA\n# ===GOAL===\nB\n")["goals"].size(), 2u);
}

// Unkept characters become "-", runs collapse and the ends are trimmed, while letters, digits,
// dots, underscores and case are kept. Only the last path segment counts. Bytes outside ASCII are
// replaced like other characters. A stem of only dots and dashes, or an empty or null slug, falls
// back to "epic-goals"; a number is used in its text form.
TEST(EpicFile, SlugStems) {
  const std::pair<Json, const char*> cases[] = {
      {"Add user accounts!", "Add-user-accounts"},
      {"Release 2.0 notes", "Release-2.0-notes"},
      {"../../notes/plan", "plan"},
      {"notes/plan/", "plan"},
      {"notes/plan/.", "plan"},
      {"\xc3\xa9-test", "test"},
      {"caf\xc3\xa9 menu", "caf-menu"},
      {"..-.--.", "epic-goals"},
      {"..", "epic-goals"},
      {"/", "epic-goals"},
      {"", "epic-goals"},
      {nullptr, "epic-goals"},
      {"snake_Case-1", "snake_Case-1"},
      {"tab\there", "tab-here"},
      {2024, "2024"},
  };
  // dump() renders the Json slug in a failure message.
  for (const auto& [slug, stem] : cases) EXPECT_EQ(zelpar::_safe_epic_slug(slug), stem) << slug.dump();
}

// Writes into the project's .zelpar folder with epic text "Epic" and no directives. The files read
// back show that the unticked status lines are added.
class EpicWrite : public test_support::PrintingSessionTest {
 protected:
  EpicWrite() : PrintingSessionTest("zelpar-epic-write") {}
  fs::path folder() const { return project_ / ".zelpar"; }
  fs::path write(const Json& set) { return zelpar::_write_epic_goals(set, "Epic", {}, {}); }
};

// The first free name is stem.md, then the lowest free stem_N.md; an existing file is never
// replaced. The save path is printed in blue.
TEST_F(EpicWrite, TheFirstFreeNameInTheDataFolder) {
  const Json set = {{"slug", "plan"}, {"goals", {goal("One")}}};
  const fs::path first = write(set);
  EXPECT_EQ(first, folder() / "plan.md");
  EXPECT_EQ(read_file(first), "# ===EPIC===\n\nEpic\n\n# ===GOAL===\n- [ ] **Complete**\n\nOne\n");
  EXPECT_EQ(printed, (Prints{{"\nSaved epic goals to " + first.string(), "blue"}}));

  // A gap is filled first: plan.md and plan_2.md exist, plan_1.md does not.
  write_file(folder() / "plan_2.md", "theirs");
  // plan_1.md fills the gap, and the next write skips the taken plan_2.md for plan_3.md.
  EXPECT_EQ(write(set), folder() / "plan_1.md");
  EXPECT_EQ(write(set), folder() / "plan_3.md");
  EXPECT_EQ(read_file(folder() / "plan_2.md"), "theirs");

  // No slug, or an empty one.
  EXPECT_EQ(write({{"goals", Json::array()}}), folder() / "epic-goals.md");
  // epic-goals.md is now taken, so _1 is added. A path slug keeps only its last segment and stays
  // in the folder.
  EXPECT_EQ(write({{"slug", ""}}), folder() / "epic-goals_1.md");
  EXPECT_EQ(write({{"slug", "../../x"}}), folder() / "x.md");
}

// A model's slug has no length limit: it is cut so that the name fits the folder's limit with
// any "_N" the counter can reach, and the accepted epic is written all the same.
TEST_F(EpicWrite, ASlugTooLongForTheFolderIsCut) {
  fs::create_directories(folder());
  // The folder's own name-length limit, read from the file system at run time.
  const std::size_t name_max = static_cast<std::size_t>(::pathconf(folder().c_str(), _PC_NAME_MAX));
  // This is the room left for the stem after the longest suffix the counter can add. With a
  // 255-byte limit and a 20-digit ULONG_MAX, that is 255 - 24 = 231 bytes.
  const std::size_t room = name_max - std::string("_" + std::to_string(ULONG_MAX) + ".md").size();
  const Json set = {{"slug", std::string(300, 'a')}, {"goals", {goal("One")}}};
  // The 300-byte slug is cut to that room, and the second write's _1 still fits.
  EXPECT_EQ(write(set).filename(), std::string(room, 'a') + ".md");
  EXPECT_EQ(write(set).filename(), std::string(room, 'a') + "_1.md");
  EXPECT_EQ(read_file(folder() / (std::string(room, 'a') + "_1.md")),
            "# ===EPIC===\n\nEpic\n\n# ===GOAL===\n- [ ] **Complete**\n\nOne\n");
  // Cut right after a "-": the new end is trimmed as the slug's ends are.
  EXPECT_EQ(write({{"slug", std::string(room - 1, 'b') + "-" + std::string(50, 'c')}}).filename(),
            std::string(room - 1, 'b') + ".md");
  // A stem that fits is kept whole.
  EXPECT_EQ(write({{"slug", std::string(room, 'd')}}).filename(), std::string(room, 'd') + ".md");
}

// A dangling link fails fs::exists and a folder is not a file, yet both names count as taken.
// race_2.md is written, nothing is created at the link's target, and the link stays.
TEST_F(EpicWrite, ANameTakenByAnotherWriterIsNeverOverwritten) {
  fs::create_directories(folder());
  // Names that look free to a test of the target but are taken: a link to nothing (another
  // writer's file about to appear) and a folder.
  fs::create_symlink(project_ / "elsewhere.md", folder() / "race.md");
  fs::create_directory(folder() / "race_1.md");
  const fs::path written = write({{"slug", "race"}});
  EXPECT_EQ(written, folder() / "race_2.md");
  EXPECT_FALSE(fs::exists(project_ / "elsewhere.md"));
  EXPECT_TRUE(fs::is_symlink(folder() / "race.md"));
}

TEST_F(EpicWrite, AMissingDataFolderIsCreatedAndAFailedWriteRaises) {
  ASSERT_FALSE(fs::exists(folder()));
  EXPECT_EQ(write({{"slug", "new"}}), folder() / "new.md");
  EXPECT_TRUE(fs::is_directory(folder()));

  // A ".zelpar" that is a file: the error reaches the caller and nothing is printed.
  const fs::path other = project_ / "other";
  fs::create_directories(other);
  write_file(other / ".zelpar", "not a folder");
  // The writer takes the root from the project state rather than the fixture, so the next write
  // targets other/.zelpar.
  zelpar::get_project_state().project_root = other;
  printed.clear();
  EXPECT_THROW(write({{"slug", "new"}}), std::exception);
  // The save message is printed only after a successful write.
  EXPECT_TRUE(printed.empty());
}

// Goals are numbered from 1. The short_desc is printed in green, the text as markdown trimmed at
// its ends with inner indentation kept, and dev_time in blue. A goal with no fields gets an empty
// title and text and "unknown" hours.
TEST_F(EpicWrite, TheDisplay) {
  const Json set = {{"slug", "accounts"},
                    {"goals",
                     {goal("\n  Body one\n\n  second para  \n", "Users", 3),
                      Json::object(),
                      goal("x", "Half", 2.5)}}};
  zelpar::_display_epic_goals(set);
  const Prints expected = {{"\nGenerated epic goals (accounts):", "bold"},
                           {"\n1. Users", "green"},
                           {"Body one\n\n  second para", "markdown"},
                           {"Developer time estimate: 3 hours", "blue"},
                           {"\n2. ", "green"},
                           {"", "markdown"},
                           {"Developer time estimate: unknown hours", "blue"},
                           {"\n3. Half", "green"},
                           {"x", "markdown"},
                           {"Developer time estimate: 2.5 hours", "blue"}};
  EXPECT_EQ(printed, expected);

  printed.clear();
  // With no slug the header names epic-goals, but an empty slug is shown empty, unlike the file
  // name.
  zelpar::_display_epic_goals(Json::object());
  zelpar::_display_epic_goals({{"slug", ""}, {"goals", Json::array()}});
  EXPECT_EQ(printed, (Prints{{"\nGenerated epic goals (epic-goals):", "bold"},
                             {"\nGenerated epic goals ():", "bold"}}));
}

// A key that is present returns its value, even an empty array or null. A missing key, or a record
// that is not an object, gives the default, which is null unless one is passed.
TEST(EpicValue, PresentValuesWinEvenWhenEmpty) {
  const Json record = {{"goals", Json::array()}, {"slug", nullptr}};
  EXPECT_EQ(zelpar::_get_epic_value(record, "goals", "default"), Json::array());
  EXPECT_EQ(zelpar::_get_epic_value(record, "slug", "default"), Json(nullptr));
  EXPECT_EQ(zelpar::_get_epic_value(record, "text", "default"), "default");
  EXPECT_EQ(zelpar::_get_epic_value(record, "text"), Json(nullptr));
  EXPECT_EQ(zelpar::_get_epic_value(Json::array({1}), "goals", 7), 7);
  EXPECT_EQ(zelpar::_get_epic_value("text", "goals"), Json(nullptr));
}

}  // namespace
}  // namespace epic_test
