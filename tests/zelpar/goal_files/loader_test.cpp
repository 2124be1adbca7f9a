// The goal-file loader on real files: the marker and status-line tables line by line, sections
// and source ordinals, epic text, line breaks, the exact messages of the checks, the errors of
// unreadable files, and files written by the epic decomposition read back.
#include "support/files.hpp"
#include "support/unprivileged.hpp"
#include "zelpar/hurnolt.hpp"
#include "zelpar/tarvenel.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>

namespace goal_files_test {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;
using zelpar::GoalValidationError;
using zelpar::Json;

class Loader : public ::testing::Test {
 protected:
  // Loads `bytes` written as a goal file.
  Json load(const std::string& bytes) {
    write_file(path_, bytes);
    return zelpar::hurnolt(path_);
  }
  // The message of the GoalValidationError that loading `bytes` raises.
  std::string load_error(const std::string& bytes) {
    try {
      load(bytes);
    } catch (const GoalValidationError& e) {
      return e.what();
    }
    return "(no GoalValidationError)";
  }
  static Json goal(const std::string& text, bool complete, int ordinal) {
    return {{"text", text}, {"complete", complete}, {"_source_ordinal", ordinal}};
  }

  test_support::TempDir dir_{"zelpar-goal-loader"};
  fs::path path_ = dir_.path() / "goals.md";
};

TEST_F(Loader, MarkerLines) {
  struct Row {
    const char* line;
    const char* kind;  // "goal", "epic" or "" for no marker
  };
  const Row rows[] = {
      {"# ===GOAL===", "goal"},
      {"# ===EPIC===", "epic"},
      {"===GOAL===", "goal"},
      {"#===goal===", "goal"},
      {"=GOAL=", "goal"},
      {"# ==== EPIC ====", "epic"},
      {"  #   ==  Epic  ==  ", "epic"},
      {"\t#\t==\tEpic\t==\t", "epic"},
      {"# ===GOAL=", "goal"},
      {"## ===GOAL===", ""},
      {"# GOAL", ""},
      {"GOAL", ""},
      {"# ===GOAL", ""},
      {"GOAL===", ""},
      {"# ===GOALS===", ""},
      {"# ===MY GOAL===", ""},
      {"# ===GOAL=== later", ""},
      {"- # ===GOAL===", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    const Json set = load(std::string(row.line) + "\n- [x] **Complete**\n\nShip it\n");
    const std::string kind = row.kind;
    if (kind == "goal") {
      EXPECT_EQ(set, (Json{{"goals", {goal("Ship it", true, 0)}}}));
    } else if (kind == "epic") {
      // A status line means nothing in the epic section.
      EXPECT_EQ(set, (Json{{"goals", Json::array()}, {"epic", "- [x] **Complete**\n\nShip it"}}));
    } else {
      EXPECT_EQ(set, (Json{{"goals", Json::array()}}));
    }
  }
}

TEST_F(Loader, StatusLines) {
  struct Row {
    const char* first_line;
    int result;  // 0 open, 1 complete, 2 not a status line (goal text)
  };
  const Row rows[] = {
      {"- [ ] **Complete**", 0},
      {"- [] **Complete**", 0},
      {"- [  ] **Complete**", 0},
      {"- [\t] **Complete**", 0},
      {"- [x] **Complete**", 1},
      {"- [X] **COMPLETE**", 1},
      {" - [X] **Complete**", 1},
      {"-[x] **complete**", 1},
      {"- [  x  ] **Complete**  ", 1},
      {"* [x] **Complete**", 2},
      {"- [x] Complete", 2},
      {"- [x] **Completed**", 2},
      {"- [x]**Complete**", 2},
      {"- [x] **Complete** done", 2},
      {"- [x] ** Complete **", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.first_line);
    const Json set = load(std::string("# ===GOAL===\n\n") + row.first_line + "\nDo it\n");
    const Json expected =
        row.result == 2 ? goal(std::string(row.first_line) + "\nDo it", false, 0)
                        : goal("Do it", row.result == 1, 0);
    EXPECT_EQ(set, (Json{{"goals", {expected}}}));
  }
  // A first line of "- [", 3,000 blanks and "] **complete** x" is goal text, read at once.
  const std::string long_line = "- [" + std::string(3000, ' ') + "] **complete** x";
  EXPECT_EQ(load("# ===GOAL===\n" + long_line + "\nDo it\n"), (Json{{"goals", {goal(long_line + "\nDo it", false, 0)}}}));
  // Other marks reject the file, also when the section holds nothing else.
  const std::pair<const char*, const char*> invalid[] = {
      {"- [done] **Complete**\nDo it\n", "goal 1 has invalid completion value 'done'; expected blank or 'x'"},
      {"- [xx] **Complete**\nDo it\n", "goal 1 has invalid completion value 'xx'; expected blank or 'x'"},
      {"- [ y ] **Complete**\nDo it\n", "goal 1 has invalid completion value 'y '; expected blank or 'x'"},
      {"- [done] **Complete**\n", "goal 1 has invalid completion value 'done'; expected blank or 'x'"},
      {"- [it's] **Complete**\n", "goal 1 has invalid completion value \"it's\"; expected blank or 'x'"},
  };
  for (const auto& [section, message] : invalid) {
    SCOPED_TRACE(section);
    EXPECT_EQ(load_error(std::string("# ===GOAL===\n") + section), message);
  }
}

// Both status-line patterns line by line: whether each matches, and what its group holds (the
// loader reads the whole bracket content, the completion marks only a blank or an x). Unicode
// white space counts as blank; the first "]" ends the bracket.
TEST(StatusLinePatterns, AnswersLineByLine) {
  struct Row {
    std::string line;
    std::optional<std::string> content;  // the loader's group; none: no status line
    std::optional<std::string> mark;     // the completion marks' group; none: no match
  };
  const std::string nbsp = "\xc2\xa0", em = "\xe2\x80\x83", nel = "\xc2\x85", ideographic = "\xe3\x80\x80";
  // Long runs of blanks took cubic time once: 3,000 of them 18 s on one line.
  const std::string blanks(3000, ' ');
  const Row rows[] = {
      {"- [ ] **Complete**", "", " "},
      {"- [] **Complete**", "", std::nullopt},
      {"- [  ] **complete**", "", " "},
      {"- [ \t ] **complete**", "", " "},
      {"- [\t] **complete**", "", std::nullopt},
      {"- [" + nbsp + "] **complete**", "", std::nullopt},
      {"- [\t \t] **complete**", "", " "},
      {"- [x] **Complete**", "x", "x"},
      {"- [X] **COMPLETE**", "X", "X"},
      {"-[x] **complete**", "x", "x"},
      {"  -  [\tx\t]\t**complete**\t", "x\t", "x"},
      {"- [  x  ] **Complete**  ", "x  ", "x"},
      {"- [" + em + "x" + em + "] **complete**", "x" + em, "x"},
      {ideographic + "- [x] **complete**" + nbsp + nel, "x", "x"},
      {"- [ y ] **Complete**", "y ", std::nullopt},
      {"- [xx] **complete**", "xx", std::nullopt},
      {"- [x x] **complete**", "x x", std::nullopt},
      {"- [done] **complete**", "done", std::nullopt},
      {"- [[x] **complete**", "[x", std::nullopt},
      {"- [\xc3\xa9] **complete**", "\xc3\xa9", std::nullopt},
      {"- [x]] **complete**", std::nullopt, std::nullopt},
      {"- [x] **complete** x", std::nullopt, std::nullopt},
      {"- [x] **complete**x", std::nullopt, std::nullopt},
      {"- [x]**complete**", std::nullopt, std::nullopt},
      {"- [x] ** complete**", std::nullopt, std::nullopt},
      {"- [x] **completed**", std::nullopt, std::nullopt},
      {"- [x] *complete*", std::nullopt, std::nullopt},
      {"* [x] **complete**", std::nullopt, std::nullopt},
      {"- - [x] **complete**", std::nullopt, std::nullopt},
      {"x - [x] **complete**", std::nullopt, std::nullopt},
      {"- [x **complete**", std::nullopt, std::nullopt},
      {"- x] **complete**", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"- [", std::nullopt, std::nullopt},
      // Long runs of blanks.
      {"- [" + blanks + "] **complete**", "", " "},
      {"- [" + blanks + "x" + blanks + "] **complete**", "x" + blanks, "x"},
      {"- [" + blanks + "] **complete** x", std::nullopt, std::nullopt},
      {"- [" + blanks + "x" + blanks + "] **complete** x", std::nullopt, std::nullopt},
      {"- [" + blanks + "y" + blanks, std::nullopt, std::nullopt},
      {blanks + "-" + blanks + "[" + blanks + "]" + blanks + "**complete**" + blanks + "x", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.line.substr(0, 60) << " (" << row.line.size() << " bytes)");
    const auto content = zelpar::_COMPLETION_METADATA_PATTERN.fullmatch(row.line);
    EXPECT_EQ(content ? std::optional<std::string>(content->group(1)) : std::nullopt, row.content);
    const auto mark = zelpar::_COMPLETION_MARKER_PATTERN.fullmatch(row.line);
    EXPECT_EQ(mark ? std::optional<std::string>(mark->group(1)) : std::nullopt, row.mark);
  }
}

TEST_F(Loader, SectionsOrdinalsAndEpicText) {
  EXPECT_EQ(load(""), (Json{{"goals", Json::array()}}));
  EXPECT_EQ(load("Just some notes\nwithout markers\n"), (Json{{"goals", Json::array()}}));
  EXPECT_EQ(load("# ===EPIC===\n\n  Build accounts  \n\n"),
            (Json{{"goals", Json::array()}, {"epic", "  Build accounts  "}}));
  EXPECT_EQ(load("# ===EPIC===\n \n\t\n"), (Json{{"goals", Json::array()}}));
  // An empty section consumes ordinal 0.
  EXPECT_EQ(load("# ===GOAL===\n# ===GOAL===\nB\n"), (Json{{"goals", {goal("B", false, 1)}}}));
  // Ordinals keep the gap of an empty second section; the messages' numbers do not.
  const std::string four =
      "# ===GOAL===\nA\n# ===GOAL===\n- [x] **Complete**\n\n# ===GOAL===\nC\n# ===GOAL===\n";
  EXPECT_EQ(load(four + "D\n"),
            (Json{{"goals", {goal("A", false, 0), goal("C", false, 2), goal("D", false, 3)}}}));
  EXPECT_EQ(load_error(four + "- [maybe] **Complete**\nD\n"),
            "goal 3 has invalid completion value 'maybe'; expected blank or 'x'");
  EXPECT_EQ(load_error("# ===GOAL===\n- [x] **Complete**\nA\n# ===GOAL===\n- [maybe] **Complete**\nB\n"),
            "goal 2 has invalid completion value 'maybe'; expected blank or 'x'");
  // Two EPIC blocks: the second one's text; an earlier EPIC marker still ends a goal.
  EXPECT_EQ(load("# ===EPIC===\nOld epic\n# ===GOAL===\nA\n# ===EPIC===\nNew epic\n\n# ===GOAL===\nB\n"),
            (Json{{"goals", {goal("A", false, 0), goal("B", false, 1)}}, {"epic", "New epic"}}));
  // An EPIC block after the goals runs to the end of the file.
  EXPECT_EQ(load("Preamble\n# ===GOAL===\nA\n\n# ===EPIC===\nThe epic\n\nits second part\n"),
            (Json{{"goals", {goal("A", false, 0)}}, {"epic", "The epic\n\nits second part"}}));
  // A status line after the text is text, and the goal is open.
  EXPECT_EQ(load("# ===GOAL===\nA\n\n  indented\n- [x] **Complete**\n"),
            (Json{{"goals", {goal("A\n\n  indented\n- [x] **Complete**", false, 0)}}}));
  // Blank lines before the status line do not count.
  EXPECT_EQ(load("# ===goal===\n\n \n- [x] **complete**\nA\n"), (Json{{"goals", {goal("A", true, 0)}}}));
  // Only white space: no goal, but the ordinal is spent.
  EXPECT_EQ(load("# ===GOAL===\n- [ ] **Complete**\n \t \n# ===GOAL===\nB"),
            (Json{{"goals", {goal("B", false, 1)}}}));
}

TEST_F(Loader, LineBreaks) {
  const std::string lf = "# ===EPIC===\nE\n# ===GOAL===\n- [x] **Complete**\n\nA\n  two\n# ===GOAL===\nB\n";
  std::string crlf, cr;
  for (char c : lf) {
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    cr += c == '\n' ? '\r' : c;
  }
  const Json expected = load(lf);
  EXPECT_EQ(expected, (Json{{"goals", {goal("A\n  two", true, 0), goal("B", false, 1)}}, {"epic", "E"}}));
  EXPECT_EQ(load(crlf), expected);
  EXPECT_EQ(load(cr), expected);
  // A form feed and the Unicode separators end lines for the loader.
  EXPECT_EQ(load("# ===GOAL===\f- [x] **Complete**\fA\n"), (Json{{"goals", {goal("A", true, 0)}}}));
  EXPECT_EQ(load("A\xe2\x80\xa8# ===GOAL===\xe2\x80\xa9" "B\x0b" "C\n"),
            (Json{{"goals", {goal("B\nC", false, 0)}}}));
  // A byte-order mark stays on the first line, so its marker is not one.
  EXPECT_EQ(load("\xef\xbb\xbf# ===GOAL===\nA\n# ===GOAL===\nB\n"), (Json{{"goals", {goal("B", false, 0)}}}));
}

TEST_F(Loader, ValidateGoalSetMessages) {
  auto message = [](Json set) -> std::string {
    try {
      zelpar::validate_goal_set(set);
    } catch (const GoalValidationError& e) {
      return e.what();
    }
    return "(valid)";
  };
  // The set-level checks in their order.
  EXPECT_EQ(message(Json::array({{{"goals", Json::array()}}})), "the loaded result must be a dictionary");
  EXPECT_EQ(message(Json::object()), "the loaded result is missing a 'goals' collection");
  EXPECT_EQ(message({{"goals", Json::object()}}), "the 'goals' value must be a list");
  EXPECT_EQ(message({{"goals", {{{"text", "a"}}, {{"text", "b"}}, 7}}}), "goal 3 must be a dictionary");
  EXPECT_EQ(message({{"goals", {{{"complete", true}}}}}), "goal 1 is missing a 'text' field");
  EXPECT_EQ(message({{"goals", {{{"text", 5}}}}}), "goal 1 'text' must be a string");
  EXPECT_EQ(message({{"goals", {{{"text", "   "}}}}}), "goal 1 'text' must not be blank");
  EXPECT_EQ(message({{"goals", {{{"text", "a"}, {"complete", 1}}}}}),
            "goal 1 has invalid 'complete' value 1; expected a boolean");
  EXPECT_EQ(message({{"goals", {{{"text", "a"}, {"complete", "true"}}}}}),
            "goal 1 has invalid 'complete' value 'true'; expected a boolean");
  EXPECT_EQ(message({{"goals", {{{"text", "a"}, {"complete", nullptr}}}}}),
            "goal 1 has invalid 'complete' value None; expected a boolean");
  EXPECT_EQ(message({{"goals", {{{"text", "a"}, {"complete", "it's \"x\"\t\\\x01\xc2\x85"}}}}}),
            "goal 1 has invalid 'complete' value 'it\\'s \"x\"\\t\\\\\\x01\\x85'; expected a boolean");

  // The same record comes back; goals before a failing one have gained "complete".
  Json set = {{"goals", {{{"text", "a"}}, "b"}}, {"epic", 3}};
  try {
    zelpar::validate_goal_set(set);
    ADD_FAILURE() << "no error";
  } catch (const GoalValidationError& e) {
    EXPECT_STREQ(e.what(), "goal 2 must be a dictionary");
  }
  EXPECT_EQ(set["goals"][0], (Json{{"text", "a"}, {"complete", false}}));
  Json good = {{"goals", {{{"text", "a"}, {"_source_ordinal", "any"}}}}};
  EXPECT_EQ(&zelpar::validate_goal_set(good), &good);
  EXPECT_EQ(good["goals"][0]["complete"], false);
  // An invalid-value handler catches it too.
  EXPECT_THROW(zelpar::validate_goal_set(set), std::invalid_argument);
}

TEST_F(Loader, FilesThatCannotBeLoaded) {
  auto code_of = [](const fs::path& p) -> std::error_code {
    try {
      zelpar::hurnolt(p);
    } catch (const fs::filesystem_error& e) {
      return e.code();
    }
    return {};
  };
  EXPECT_EQ(code_of(dir_.path() / "missing.md"), std::errc::no_such_file_or_directory);
  EXPECT_EQ(code_of(dir_.path()), std::errc::is_a_directory);
  fs::create_symlink(dir_.path() / "gone.md", dir_.path() / "dangling.md");
  EXPECT_EQ(code_of(dir_.path() / "dangling.md"), std::errc::no_such_file_or_directory);
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(code_of(dir_.path() / "fifo"), std::errc::invalid_argument);

  // Not UTF-8: an invalid-value error, never a GoalValidationError.
  write_file(path_, "# ===GOAL===\nCaf\xe9\n");
  try {
    zelpar::hurnolt(path_);
    ADD_FAILURE() << "no error";
  } catch (const GoalValidationError&) {
    ADD_FAILURE() << "a decoding error is not a validation error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("UTF-8"), std::string::npos) << e.what();
  }

  // A file this user may not read.
  if (auto why = test_support::unprivileged_unavailable()) GTEST_SKIP() << *why;
  write_file(path_, "# ===GOAL===\nA\n");
  fs::permissions(path_, fs::perms::none);
  test_support::run_unprivileged(
      [&] { EXPECT_EQ(code_of(path_), std::errc::permission_denied); }, {dir_.path()});
}

TEST_F(Loader, FilesWrittenByTheEpicDecompositionReadBack) {
  const std::vector<std::string> texts = {
      "Create the table.\n\n# ===GOAL===\n\nKeep this line in the first goal.",
      "Add login.\n===EPIC===\nStill login.",
      "- [x] **Complete**\nA status-like first line stays text.",
  };
  Json goals = Json::array();
  for (const auto& t : texts) goals.push_back({{"text", t}});
  const std::string epic_text = "Accounts\n# ===GOAL===\nfor everyone";
  for (bool directives : {false, true}) {
    SCOPED_TRACE(directives);
    const std::vector<std::string> epic_directives =
        directives ? std::vector<std::string>{"#commit"} : std::vector<std::string>{};
    const std::vector<std::string> goal_directives =
        directives ? std::vector<std::string>{"#no-test", "#focus(src)"} : std::vector<std::string>{};
    const Json set = load(zelpar::_format_epic_goals({{"goals", goals}}, epic_text, epic_directives,
                                                     goal_directives, true));
    const std::string goal_tail = directives ? "\n\n#no-test\n#focus(src)" : "";
    Json expected_goals = Json::array();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      expected_goals.push_back(
          goal(zelpar::_escape_marker_lines(texts[i]) + goal_tail, false, static_cast<int>(i)));
    }
    EXPECT_EQ(set, (Json{{"goals", expected_goals},
                         {"epic", std::string("Accounts\n\\# ===GOAL===\nfor everyone") +
                                      (directives ? "\n\n#commit" : "")}}));
  }
}

}  // namespace
}  // namespace goal_files_test
