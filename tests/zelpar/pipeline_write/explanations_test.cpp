// Change records merged per file (with the merge's own lexical path normalisation), printed
// one heading and one explanation per file, and the plan's checkpoint file list.
#include "support.hpp"

namespace pipeline_write_test {
namespace {

// These tests call the module's functions directly, not inside with_app, with a fake app placed in
// the state.
class Explanations : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    zelpar::get_state().tui = test_support::fake_app();
  }
};

TEST_F(Explanations, CollateMergesOneRecordPerNormalisedPath) {
  struct Case {
    const char* what;
    Json input;
    Json merged;
    // The number of error lines the merge should log on zelpar.tarvenel; zero unless given.
    int errors = 0;
  };
  // Explanations join with a blank line, a merged record is deleted if any of its records was, and
  // the first spelling of a path names the merged record. Paths are compared after lexical
  // clean-up: "//a" keeps its two slashes while "///a" becomes "/a", "a/..", "." and "" all clean
  // to ".", and case and absolute versus relative still tell paths apart. Each bad record logs one
  // error.
  const std::vector<Case> cases = {
      {"nothing", Json::array(), Json::array()},
      {"one record: a copy of it",
       {{{"filepath", "a.py"}, {"explanation", "X"}, {"deleted", false}, {"note", 1}}},
       {{{"filepath", "a.py"}, {"explanation", "X"}, {"deleted", false}, {"note", 1}}}},
      {"the same file twice: the first explanation, a blank line, the second",
       {delta("src/app.py", "A"), delta("src/app.py", "B")},
       {delta("src/app.py", "A\n\nB")}},
      {"the first spelling stays",
       {delta("./src/app.py", "A"), delta("src/app.py", "B")},
       {delta("./src/app.py", "A\n\nB")}},
      {"doubled slashes, dot and dot-dot segments, a trailing slash",
       {delta("src/app.py", "A"), delta("src//app.py", "B"), delta("lib/../src/app.py", "C"),
        delta("src/app.py/", "D")},
       {delta("src/app.py", "A\n\nB\n\nC\n\nD")}},
      {"deleted once, deleted for good (in either order)",
       {delta("x", "gone", true), delta("x", "back"), delta("y", "edit"), delta("y", "gone", true)},
       {delta("x", "gone\n\nback", true), delta("y", "edit\n\ngone", true)}},
      {"no case folding, and absolute is not relative",
       {delta("Src/App.py", "A"), delta("src/app.py", "B"), delta("/p/a", "C"), delta("p/a", "D")},
       {delta("Src/App.py", "A"), delta("src/app.py", "B"), delta("/p/a", "C"), delta("p/a", "D")}},
      {"two leading slashes stay two, three are one; dot-dot after the root is dropped",
       {delta("//a", "A"), delta("/a", "B"), delta("///a", "C"), delta("/../a", "D")},
       {delta("//a", "A"), delta("/a", "B\n\nC\n\nD")}},
      {"leading dot-dot of a relative path stays; an empty result is a dot",
       {delta("../a", "A"), delta("a", "B"), delta("a/..", "C"), delta(".", "D"), delta("", "E")},
       {delta("../a", "A"), delta("a", "B"), delta("a/..", "C\n\nD\n\nE")}},
      {"order of first appearance",
       {delta("b", "1"), delta("a", "2"), delta("b", "3"), delta("c", "4"), delta("a", "5")},
       {delta("b", "1\n\n3"), delta("a", "2\n\n5"), delta("c", "4")}},
      {"a record without a path is left out, the others merge",
       {delta("a", "1"), {{"explanation", "lost"}, {"deleted", true}}, delta("a", "2")},
       {delta("a", "1\n\n2")}, 1},
      {"a path or explanation that is not text, and a record that is no record",
       {delta("a", "1"), {{"filepath", 7}, {"explanation", "x"}, {"deleted", false}},
        {{"filepath", "a"}, {"explanation", {"list"}}, {"deleted", true}}, Json("text"),
        Json::array({1})},
       {delta("a", "1")}, 4},
      {"what a bad record joined before failing stays",
       {delta("a", "1"), {{"filepath", "a"}, {"explanation", "2"}}},
       {delta("a", "1\n\n2")}, 1},
  };
  for (const auto& c : cases) {
    // A capture per case, so the error count belongs to that case alone.
    test_support::LogCapture log({"zelpar.tarvenel"}, {.root = false});
    // A copy, so the check after the call can show that the merge left its input unchanged.
    const Json input = c.input;
    EXPECT_EQ(zelpar::_collate_deltas(input), c.merged) << c.what;
    EXPECT_EQ(input, c.input) << c.what << ": the input was changed";
    const auto errors = log.at(spdlog::level::err);
    EXPECT_EQ(static_cast<int>(errors.size()), c.errors) << c.what;
    // Each error line must start with this text, tested by rfind at position 0.
    for (const auto& e : errors) EXPECT_EQ(e.rfind("Error accumulating deltas\n", 0), 0u) << e;
  }
}

TEST_F(Explanations, PrintedAsAHeadingAndOneEntryPerFile) {
  // A deleted file's heading gets "(DELETED)" in red, and explanations keep their markdown text
  // unchanged.
  issue() = {{"deltas",
              {delta("src/app.py", "Added **parsing**."), delta("notes.txt", "No longer needed.", true)}}};
  zelpar::print_explanations();
  const test_support::Prints worked = {{"\nExplanation of code changes:", "underline"},
                                       {"\nsrc/app.py", "blue"},
                                       {"Added **parsing**.", "markdown"},
                                       {"\nnotes.txt (DELETED)", "red"},
                                       {"No longer needed.", "markdown"}};
  EXPECT_EQ(printed, worked);

  const test_support::Prints none = {{"\nExplanation of code changes:", "underline"},
                                     {"No code changes were generated.", "yellow"}};
  // A missing key, an empty list and null all print the heading followed by the same warning.
  for (const Json& record : {Json::object(), Json{{"deltas", Json::array()}}, Json{{"deltas", nullptr}}}) {
    printed.clear();
    issue() = record;
    zelpar::print_explanations();
    EXPECT_EQ(printed, none) << record.dump();
  }

  // A path that is not text shows in its text form.
  printed.clear();
  issue() = {{"deltas", {{{"filepath", 42}, {"explanation", "x"}, {"deleted", false}}}}};
  zelpar::print_explanations();
  // Three prints: the heading, the path and the explanation.
  ASSERT_EQ(printed.size(), 3u);
  EXPECT_EQ(printed[1], (std::pair<std::string, std::string>{"\n42", "blue"}));

  // A record without a key fails the call; what was printed before it stays.
  printed.clear();
  // The second record has no "deleted" key; the call throws before printing b.py's heading and
  // leaves the first record's lines in place.
  issue() = {{"deltas", {delta("a.py", "A"), {{"filepath", "b.py"}, {"explanation", "B"}}}}};
  EXPECT_THROW(zelpar::print_explanations(), std::exception);
  const test_support::Prints partial = {{"\nExplanation of code changes:", "underline"},
                                        {"\na.py", "blue"},
                                        {"A", "markdown"}};
  EXPECT_EQ(printed, partial);
}

TEST_F(Explanations, TheGoalsCheckpointListIsThePlansModifyThenDeleteLists) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    Json issue;
    V files;
  };
  // The modify list comes before the abrunks list, duplicates within and across the lists are
  // kept, and a missing list or proposal adds nothing.
  const std::vector<Case> cases = {
      {"both lists, duplicates kept",
       {{"proposal", {{"modify_files", {"a", "b", "a"}}, {"abrunks", {"c", "b"}}}}},
       V{"a", "b", "a", "c", "b"}},
      {"no delete list", {{"proposal", {{"modify_files", {"a"}}}}}, V{"a"}},
      {"no modify list", {{"proposal", {{"abrunks", {"c"}}}}}, V{"c"}},
      {"an empty proposal", {{"proposal", Json::object()}}, V{}},
      {"a null proposal", {{"proposal", nullptr}}, V{}},
      {"no proposal", Json::object(), V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(zelpar::_get_goal_checkpoint_files(c.issue), c.files) << c.what;
}

}  // namespace
}  // namespace pipeline_write_test
