// The directive flags parser: a table of command lines and what they give or how they fail.
#include "zelpar/warplin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelpar {
namespace {

// Splits a test row into argv tokens; an empty row yields no tokens, so the first case calls
// warplin with an empty list.
std::vector<std::string> split(const std::string& line) {
  // '|' separates tokens so that tokens may hold blanks.
  std::vector<std::string> out;
  if (line.empty()) return out;
  std::stringstream in(line);
  for (std::string t; std::getline(in, t, '|');) out.push_back(t);
  return out;
}

// One accepted command line: the '|'-joined tokens and the JSON object warplin must return for
// them.
struct Parsed {
  const char* argv;
  const char* result;  // JSON
  // Lets gtest print a failing case as its quoted command line.
  friend void PrintTo(const Parsed& c, std::ostream* os) { *os << "'" << c.argv << "'"; }
};

class WarplinParses : public ::testing::TestWithParam<Parsed> {};

TEST_P(WarplinParses, ToIssueKeys) {
  const auto& c = GetParam();
  // Parsing and re-dumping the expected text evens out its spacing, so rows can be written with
  // spaces after colons.
  EXPECT_EQ(warplin(split(c.argv)).dump(), Json::parse(c.result).dump()) << c.argv;
}

// The rows show the rules: tokens not starting with '--' and unknown or miscased names are
// skipped, dashes in a name become underscores, booleans take true/false/yes/no/1/0 in any case
// after '=' and never consume the next token, choice values are upper-cased, values after '=' are
// trimmed of Unicode blanks too while a separate value token is kept verbatim, a separate token
// starting with '-' is not taken as a value, repeated patterns accumulate, and for other flags the
// last occurrence wins.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, WarplinParses,
    ::testing::Values(
        Parsed{"", "{}"},
        Parsed{"zelpar|goal.md|-x", "{}"},
        Parsed{"--|--yolo", R"({"yolo": true})"},
        Parsed{"--=true|--Thinking=more|--verbose|x", "{}"},
        Parsed{"--commit", R"({"commit": true})"},
        Parsed{"--commit=No", R"({"commit": false})"},
        Parsed{"--commit= YES ", R"({"commit": true})"},
        Parsed{"--commit|false", R"({"commit": true})"},
        Parsed{"--no-commit", R"({"no_commit": true})"},
        Parsed{"--no-commit=false", R"({"no_commit": false})"},
        Parsed{"--full-auto=1|--no-test=0", R"({"full_auto": true, "no_test": false})"},
        Parsed{"--thinking|more", R"({"thinking": "MORE"})"},
        Parsed{"--thinking=MORE", R"({"thinking": "MORE"})"},
        Parsed{"--thinking= more", R"({"thinking": "MORE"})"},
        Parsed{"--thinking=max", R"({"thinking": "MAX"})"},
        Parsed{"--thinking=more|--thinking=fast", R"({"thinking": "FAST"})"},
        Parsed{"--llm-family=OpenAI", R"({"llm_family": "OPENAI"})"},
        Parsed{"--llm-family|qwen", R"({"llm_family": "QWEN"})"},
        Parsed{"--focus|src|--focus=tests|--ignore|build",
               R"({"focus": ["src", "tests"], "ignore": ["build"]})"},
        Parsed{"--focus= src ", R"({"focus": ["src"]})"},
        Parsed{"--focus=\u3000src\u00a0", R"({"focus": ["src"]})"},
        Parsed{"--commit=\u2003yes\u3000", R"({"commit": true})"},
        Parsed{"--focus| src ", R"({"focus": [" src "]})"},
        Parsed{"--focus=-x", R"({"focus": ["-x"]})"},
        Parsed{"--yolo|--yolo=false", R"({"yolo": false})"},
        Parsed{"--no-index|--usage|out.jsonl|--test", R"({"test": true})"}));

// One refused command line and the exact invalid_argument message expected for it.
struct Refused {
  const char* argv;
  const char* message;
  friend void PrintTo(const Refused& c, std::ostream* os) { *os << "'" << c.argv << "'"; }
};

class WarplinRefuses : public ::testing::TestWithParam<Refused> {};

// warplin must throw std::invalid_argument; any other exception type escapes the catch and fails
// the test as uncaught.
TEST_P(WarplinRefuses, WithTheUsersMessage) {
  const auto& c = GetParam();
  try {
    warplin(split(c.argv));
    ADD_FAILURE() << "accepted: " << c.argv;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), c.message) << c.argv;
  }
}

// The message shared by both spellings of a pattern that holds a comma.
constexpr char COMMAS[] =
    "Invalid pattern: patterns must be supplied by repeating the flag (e.g. --focus src --focus "
    "tests). Do not pass comma-separated lists.";
constexpr char EMPTY[] = "Invalid pattern: pattern must be a non-empty string";
constexpr char FAMILY_HIGH[] =
    "Invalid --llm-family value: gpt (pass only a family name: "
    "openai|anthropic|xai|gemini|qwen|openrouter)";

// Rows show: a bad boolean message quotes the value untrimmed, an '=' value is split only at the
// first '=', a separate value token with blanks is not trimmed for choices, a whitespace-only
// pattern counts as empty, and one bad flag fails the whole line even after valid ones.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, WarplinRefuses,
    ::testing::Values(
        Refused{"--commit=2", "Invalid boolean value for --commit: 2"},
        Refused{"--commit=", "Invalid boolean value for --commit: "},
        Refused{"--yolo= maybe ", "Invalid boolean value for --yolo:  maybe "},
        Refused{"--thinking=high", "Invalid --thinking value: high (expected: more|fast|default)"},
        Refused{"--thinking=more=x", "Invalid --thinking value: more=x (expected: more|fast|default)"},
        Refused{"--thinking=2", "Invalid --thinking value: 2 (expected: more|fast|default)"},
        Refused{"--thinking| more", "Invalid --thinking value:  more (expected: more|fast|default)"},
        Refused{"--llm-family=gpt", FAMILY_HIGH},
        Refused{"--focus=a,b", COMMAS},
        Refused{"--focus|a,b", COMMAS},
        Refused{"--focus=", EMPTY},
        Refused{"--focus|   ", EMPTY},
        Refused{"--focus", "Missing value for --focus"},
        Refused{"--focus|--yolo", "Missing value for --focus"},
        Refused{"--thinking|-x", "Missing value for --thinking"},
        Refused{"--yolo|--commit|--thinking=high", "Invalid --thinking value: high (expected: more|fast|default)"}));

// A hand-made directive table: a non-empty last field replaces the derived issue key, and names
// absent from the table still map by turning dashes into underscores.
TEST(Warplin, IssueKeysAndPatternChecks) {
  const CliDirective table[] = {{"with-key", "", true, "v", false, "given"},
                                {"no-key", "", false, "", false, ""}};
  EXPECT_EQ(_flag_to_issue_key("with-key", table), "given");
  EXPECT_EQ(_flag_to_issue_key("no-key", table), "no_key");
  EXPECT_EQ(_flag_to_issue_key("not-there", table), "not_there");
  // Compared as raw text, so the key order and compact spacing of dump() are part of the check.
  EXPECT_EQ(warplin({"--no-key", "--with-key=v"}, table).dump(),
            R"({"no_key":true,"given":"v"})");
  EXPECT_NO_THROW(validate_glob_pattern("src/**/*.cpp"));
  // A pattern of only blanks and a tab is refused like an empty one.
  EXPECT_THROW(validate_glob_pattern(" \t"), std::invalid_argument);
}

}  // namespace
}  // namespace zelpar
