// The project settings commands (/linting, /testing, /building, /auto-commit) on real
// ".zelparrc" files: what each word list prints and what the file holds afterwards.
#include "support.hpp"

namespace settings_test {
namespace {

namespace ch = zelpar::command_handlers;

// One command line: the file before (none: no file), the words, what is printed, and the
// block afterwards (null: the file is not written).
struct Row {
  // Used as the instance's name suffix, so each must be unique.
  std::string name;
  // nullopt means no .zelparrc exists before the calls.
  std::optional<std::string> rc_before;
  std::vector<Words> calls;  // run in order; the prints of all are compared
  Prints printed;
  // The expected "linting" (or step) block after the calls; null means the file must stay
  // byte-identical to rc_before, or still be absent.
  Json block_after;
};

// The bold heading, three plain lines and the usage; rows pass "(none)" where a command is empty.
Prints lint_status(const std::string& enabled, const std::string& check, const std::string& fix) {
  return Prints{{"\nLinting status:", "bold"}} +
         plain({"  enabled: " + enabled, "  check  : " + check, "  fix    : " + fix}) +
         Prints{{"\nUsage: /linting <on|off|set|clear|status> [\"check command\"] [\"fix command\"]", "default"}};
}
Prints red(const std::string& t) { return {{t, "red"}}; }
// The reader's line for a block or command of the wrong type ("{rc}" stands for the file).
Prints wrong_type(const std::string& problems) {
  // The "{rc}" placeholder is filled in by with_rc once the test's path is known.
  return red("`{rc}` has settings of the wrong type, using their defaults: " + problems + ".");
}
std::string with_rc(std::string text, const fs::path& rc) {
  // Only the first occurrence is replaced; each expected line holds at most one.
  if (auto at = text.find("{rc}"); at != std::string::npos) text.replace(at, 4, rc.string());
  return text;
}
Prints green(const std::string& t) { return {{t, "green"}}; }
// What clear leaves: disabled, with both commands emptied.
const Json kOffBlock = {{"enabled", false}, {"check", ""}, {"fix", ""}};
const std::string kSetUsage = "Usage: /linting set [\"check command\"] [\"fix command\"]";

class Linting : public SettingsTest, public ::testing::WithParamInterface<Row> {};

std::vector<Row> linting_rows() {
  // The extra "ignore_files" block lets rows that start from this file check that other blocks
  // survive a write; it is the only starting file here that has one.
  const std::string full = R"({"linting": {"enabled": true, "check": "x", "fix": "y"}, "ignore_files": [".gitignore"]})";
  // Subcommands match in any case and extra words are ignored, and an unknown one is echoed in
  // lower case ('Foo' gives 'foo'). set with one phrase empties fix, and a check of only spaces is
  // refused. A block of the wrong type is reported and replaced on write, while null is replaced
  // silently; unknown keys in a block are kept. Entries of the wrong type or null fall back to
  // their defaults, a fix of only spaces shows as (none), and "  make  " is trimmed to make.
  return {
      {"NoWords", std::nullopt, {{}}, lint_status("False", "(none)", "(none)"), nullptr},
      {"Status", std::nullopt, {{"status"}}, lint_status("False", "(none)", "(none)"), nullptr},
      {"StatusAnyCase", full, {{"STATUS", "extra"}}, lint_status("True", "x", "y"), nullptr},
      {"OnWithNothingSet", std::nullopt, {{"On"}, {"status"}},
       green("\nLinting enabled.") + lint_status("True", "(none)", "(none)"),
       {{"enabled", true}, {"check", ""}, {"fix", ""}}},
      {"OffPlease", full, {{"off", "please"}}, green("\nLinting disabled."),
       {{"enabled", false}, {"check", "x"}, {"fix", "y"}}},
      {"Clear", full, {{"CLEAR"}}, green("\nCleared linting commands and disabled linting."), kOffBlock},
      {"Unknown", full, {{"Foo"}},
       red("\nError: Unknown subcommand 'foo'. Usage: /linting <on|off|set|clear|status> [\"check command\"] [\"fix command\"]"),
       nullptr},
      {"SetAlone", full, {{"set"}}, red("\nError: /linting set requires a check command. " + kSetUsage), nullptr},
      {"SetOnePhrase", R"({"linting": {"enabled": false, "check": "old", "fix": "old-fix"}})",
       {{"set", "npm run lint"}},
       green("\nSaved linting commands and enabled linting.") + plain({"\n  Check: `npm run lint`"}),
       {{"enabled", true}, {"check", "npm run lint"}, {"fix", ""}}},
      {"SetTwoPhrases", std::nullopt, {{"set", "make lint", "make lint-fix"}},
       green("\nSaved linting commands and enabled linting.") +
           plain({"\n  Check: `make lint`", "  Fix  : `make lint-fix`"}),
       {{"enabled", true}, {"check", "make lint"}, {"fix", "make lint-fix"}}},
      {"SetThreeWords", full, {{"set", "a", "b", "c"}}, red("\nError: Too many parameters. " + kSetUsage), nullptr},
      {"SetEmptyCheck", full, {{"set", "  ", "fix"}}, red("\nError: The check command cannot be empty."), nullptr},
      {"TextBlockRepaired", R"({"linting": "yes"})", {{"on"}},
       wrong_type(R"("linting" is a text, not a map)") + green("\nLinting enabled."),
       {{"enabled", true}, {"check", ""}, {"fix", ""}}},
      {"NullBlockRepaired", R"({"linting": null})", {{"on"}}, green("\nLinting enabled."),
       {{"enabled", true}, {"check", ""}, {"fix", ""}}},
      {"NumberBlockRepaired", R"({"linting": 3})", {{"on"}},
       wrong_type(R"("linting" is a number, not a map)") + green("\nLinting enabled."),
       {{"enabled", true}, {"check", ""}, {"fix", ""}}},
      {"ListBlockRepaired", R"({"linting": [1]})", {{"on"}},
       wrong_type(R"("linting" is a list, not a map)") + green("\nLinting enabled."),
       {{"enabled", true}, {"check", ""}, {"fix", ""}}},
      {"MissingKeysAddedExtraKept", R"({"linting": {"check": "c", "extra": 1}})", {{"on"}},
       green("\nLinting enabled."), {{"check", "c"}, {"extra", 1}, {"enabled", true}, {"fix", ""}}},
      {"EnabledAndCheckOfTheWrongTypeDropped",
       R"({"linting": {"enabled": "yes", "check": 5, "fix": "  "}})", {{}},
       wrong_type(R"("linting" "enabled" is a text, not true or false; "linting" "check" is a number, not a text)") +
           lint_status("False", "(none)", "(none)"),
       nullptr},
      {"NullEnabledAndTrimmedCommand", R"({"linting": {"enabled": null, "check": "  make  ", "fix": null}})",
       {{}}, lint_status("False", "make", "(none)"), nullptr},
      // Loaded again unchanged, the file's wrong types are not told again.
      {"TheWrongTypeLineOnce", R"({"linting": {"enabled": 1}})", {{}, {"status"}},
       wrong_type(R"("linting" "enabled" is a number, not true or false)") +
           lint_status("False", "(none)", "(none)") + lint_status("False", "(none)", "(none)"),
       nullptr},
  };
}

TEST_P(Linting, Row) {
  const Row& row = GetParam();
  if (row.rc_before) write_rc(*row.rc_before);
  Prints got;
  for (const auto& words : row.calls) got = got + run(ch::pirvallon, words);
  Prints expected;
  // Each expected text gets the real file path in place of "{rc}" and keeps its style.
  for (const auto& [text, style] : row.printed) expected.emplace_back(with_rc(text, rc()), style);
  EXPECT_EQ(got, expected);
  if (row.block_after.is_null()) {
    // Nothing is written: the file is compared byte for byte, so even a rewrite with the same
    // values would fail.
    if (row.rc_before) EXPECT_EQ(test_support::read_file(rc()), *row.rc_before);
    else EXPECT_FALSE(fs::exists(rc()));
  } else {
    const Json file = read_rc();
    EXPECT_EQ(file["linting"], row.block_after);
    // ignore_files is only checked when the starting file had it.
    if (row.rc_before && row.rc_before->find("ignore_files") != std::string::npos) {
      EXPECT_EQ(file["ignore_files"], Json::array({".gitignore"}));  // other blocks kept
    }
    EXPECT_EQ(file["testing"], Json({{"enabled", false}, {"command", ""}}));  // defaults filled in
  }
}

// Instance names come from Row::name, which gtest requires to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Linting, ::testing::ValuesIn(linting_rows()),
                         [](const auto& info) { return info.param.name; });

// ---- /testing and /building: one table, two text columns ---------------------------------

std::string for_building(std::string s) {
  // Replacements run in this order and case-sensitively, so "Testing" needs its own pair. Each
  // pair replaces every occurrence, and since no replacement contains its search text, the inner
  // loop ends. Example: "Usage: /testing <on|off|set|clear|status> [\"test command\"]" becomes
  // "Usage: /building <on|off|set|clear|status> [\"build command\"]", while a value such as "make
  // test" is left as it is.
  for (auto [from, to] : {std::pair<std::string, std::string>{"testing", "building"},
                          {"Testing", "Building"}, {"test command", "build command"}}) {
    for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
  }
  return s;
}

// Written in /testing words; the building column converts it with for_building.
Prints step_status(const std::string& enabled, const std::string& command) {
  return Prints{{"\nTesting status:", "bold"}} + plain({"  enabled: " + enabled, "  command: " + command}) +
         Prints{{"\nUsage: /testing <on|off|set|clear|status> [\"test command\"]", "default"}};
}

std::vector<Row> step_rows() {
  const std::string set = R"({"testing": {"enabled": true, "command": "make test"}})";
  // Words after set are joined with single spaces and keep their case, while the subcommand
  // matches in any case. " " and "" join to a blank command, which is refused. An existing block
  // gains enabled and keeps unknown keys such as "x".
  return {
      {"NoWords", std::nullopt, {{}}, step_status("False", "(none)"), nullptr},
      {"StatusAnyCase", set, {{"STATUS"}}, step_status("True", "make test"), nullptr},
      {"OnNow", std::nullopt, {{"On", "now"}, {"status"}},
       green("\nTesting enabled.") + step_status("True", "(none)"), {{"enabled", true}, {"command", ""}}},
      {"Off", set, {{"off"}}, green("\nTesting disabled."), {{"enabled", false}, {"command", "make test"}}},
      {"SetWords", R"({"testing": {"enabled": false, "command": ""}})", {{"set", "npm", "run", "test"}},
       green("\nSaved testing command: npm run test"), {{"enabled", true}, {"command", "npm run test"}}},
      {"SetKeepsCase", std::nullopt, {{"SET", "Make", "Check"}}, green("\nSaved testing command: Make Check"),
       {{"enabled", true}, {"command", "Make Check"}}},
      {"Unknown", set, {{"Foo"}},
       red("\nError: Unknown subcommand 'foo'. Usage: /testing <on|off|set|clear|status> [\"test command\"]"), nullptr},
      {"SetAlone", set, {{"set"}},
       red("\nError: /testing set requires a command. Usage: /testing set [\"test command\"]"), nullptr},
      {"SetBlank", set, {{"set", " ", ""}}, red("\nError: The testing command cannot be empty."), nullptr},
      {"Clear", set, {{"clear"}}, green("\nCleared testing command and disabled testing."),
       {{"enabled", false}, {"command", ""}}},
      {"OnlyCommandGainsEnabled", R"({"testing": {"command": "t", "x": []}})", {{"on"}},
       green("\nTesting enabled."), {{"command", "t"}, {"x", Json::array()}, {"enabled", true}}},
      {"ListBlockRepaired", R"({"testing": []})", {{"on"}},
       wrong_type(R"("testing" is a list, not a map)") + green("\nTesting enabled."),
       {{"enabled", true}, {"command", ""}}},
      {"EnabledAndCommandOfTheWrongTypeDropped",
       R"({"testing": {"enabled": "no", "command": {"a": 1}}})", {{}},
       wrong_type(R"("testing" "enabled" is a text, not true or false; "testing" "command" is a map, not a text)") +
           step_status("False", "(none)"),
       nullptr},
  };
}

// Each row runs twice, with the bool choosing /building (true) or /testing (false).
class Steps : public SettingsTest, public ::testing::WithParamInterface<std::tuple<Row, bool>> {};

TEST_P(Steps, Row) {
  const auto& [base, building] = GetParam();
  // conv rewrites texts into /building words only for the building column; the testing column uses
  // the row as written.
  auto conv = [&](const std::string& s) { return building ? for_building(s) : s; };
  const std::string key = building ? "building" : "testing";
  const std::string other = building ? "testing" : "building";
  if (base.rc_before) write_rc(conv(*base.rc_before));
  Prints expected;
  for (const auto& [text, style] : base.printed) expected.emplace_back(with_rc(conv(text), rc()), style);
  // zumbrolt handles /building and yavrelin handles /testing in this table.
  const Handler handler = building ? Handler(ch::zumbrolt) : Handler(ch::yavrelin);
  Prints got;
  for (const auto& words : base.calls) got = got + run(handler, words);
  EXPECT_EQ(got, expected);
  if (base.block_after.is_null()) {
    // The starting file was written converted, so it is compared converted.
    if (base.rc_before) EXPECT_EQ(test_support::read_file(rc()), conv(*base.rc_before));
    else EXPECT_FALSE(fs::exists(rc()));
  } else {
    const Json file = read_rc();
    EXPECT_EQ(file[key], base.block_after);
    EXPECT_EQ(file[other], Json({{"enabled", false}, {"command", ""}}));  // never touched
  }
}

// Combine pairs each row with both bool values; the suffix keeps the two instance names apart.
INSTANTIATE_TEST_SUITE_P(Table, Steps, ::testing::Combine(::testing::ValuesIn(step_rows()), ::testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + (std::get<1>(info.param) ? "_building" : "_testing");
                         });

// ---- /auto-commit ---------------------------------------------------------------------------

TEST_F(SettingsTest, AutoCommitTable) {
  const std::string usage = "Usage: /auto-commit <on|off|status>";
  // No words and no word list both print the status with the usage; "status" alone prints it
  // without.
  EXPECT_EQ(run(ch::dornavik, Words{}), plain({"\nAuto-commit is currently OFF", usage}));
  EXPECT_EQ(run(ch::dornavik, std::nullopt), plain({"\nAuto-commit is currently OFF", usage}));
  EXPECT_EQ(run(ch::dornavik, Words{"status"}), plain({"\nAuto-commit is currently OFF"}));
  // Status never creates the file.
  EXPECT_FALSE(fs::exists(rc()));
  // Case is ignored and extra words after on are dropped; each call writes true.
  for (const Words& on : {Words{"ON"}, Words{"on", "please"}}) {
    EXPECT_EQ(run(ch::dornavik, on), green("\nAuto-commit setting updated to ON"));
    EXPECT_EQ(read_rc()["auto_commit"], true);
  }
  EXPECT_EQ(run(ch::dornavik, Words{"STATUS"}), plain({"\nAuto-commit is currently ON"}));
  EXPECT_EQ(run(ch::dornavik, Words{"off"}), green("\nAuto-commit setting updated to OFF"));
  EXPECT_EQ(read_rc()["auto_commit"], false);
  const std::string before = test_support::read_file(rc());
  // An invalid word is echoed in lower case, and the file is left byte-identical.
  EXPECT_EQ(run(ch::dornavik, Words{"Yes"}), red("\nError: Invalid subcommand 'yes'. " + usage));
  EXPECT_EQ(test_support::read_file(rc()), before);
  // Written with an indent of 2, the other blocks kept.
  EXPECT_NE(before.find("\n  \"auto_commit\": false"), std::string::npos) << before;
  // Only true is on: a text or a number is the default, off, with the reader's line once.
  write_rc(R"({"auto_commit": "yes", "ignore_files": ["a"]})");
  // The wrong-type line names the file path in backquotes; the second status below, on the
  // unchanged file, prints no such line.
  EXPECT_EQ(run(ch::dornavik, Words{"status"}),
            red("`" + rc().string() + "` has settings of the wrong type, using their defaults: \"auto_commit\" is a "
                "text, not true or false.") + plain({"\nAuto-commit is currently OFF"}));
  EXPECT_EQ(run(ch::dornavik, Words{"status"}), plain({"\nAuto-commit is currently OFF"}));
  // A number is also not true or false, and the newly written file brings the line back.
  write_rc(R"({"auto_commit": 1})");
  EXPECT_EQ(run(ch::dornavik, Words{"status"}),
            red("`" + rc().string() + "` has settings of the wrong type, using their defaults: \"auto_commit\" is a "
                "number, not true or false.") + plain({"\nAuto-commit is currently OFF"}));
}

}  // namespace
}  // namespace settings_test
