// The authorisation check and the word splitter: one table of command lines with their exact
// answers, in a project with a link planted to a folder outside it.
#include "zelpar/ai/tools/cindrave.hpp"
#include "zelpar/ai/tools/jaspril.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace zelpar;
using namespace zelpar::ai::tools;
namespace fs = std::filesystem;

namespace {

// Each helper builds the exact refusal text for one rule, so a row only states the word the
// message must quote. The table compares strings byte for byte, so a reworded message in the check
// fails every row that uses that helper.
std::string cmd(const std::string& word) { return "BLOCKED: Command `" + word + "` is not authorised."; }
std::string outside(const std::string& path) {
  return "BLOCKED: The path `" + path + "` leads outside the project.";
}
// The offending word is quoted as written, with any attached value (for example "--output=out.txt"
// for sort), followed by the command name.
std::string option(const std::string& word, const std::string& command) {
  return "BLOCKED: The `" + word + "` option is not allowed for the `" + command + "` command.";
}
// Only the command name is quoted, never its arguments: "printenv HOME" is reported as "printenv".
std::string env_command(const std::string& word) {
  return "BLOCKED: The `" + word + "` command is not allowed: it shows environment variables.";
}
// The whole word holding the `$` is quoted, braces included, as in "${HOME}".
std::string dollar(const std::string& word) {
  return "BLOCKED: The word `" + word + "` is not allowed: the shell would expand its `$`.";
}
// Covers options given to git itself as well as those given to a subcommand, quoted with any
// value, such as "--git-dir=x/.git".
std::string git_option(const std::string& word) {
  return "BLOCKED: The `" + word + "` option is not allowed for `git`.";
}
// For git subcommands that may only list, the first word that is not a listing form is quoted,
// such as "user.name" in "git config --show-origin user.name x".
std::string not_listing(const std::string& word, const std::string& sub) {
  return "BLOCKED: The word `" + word + "` is not allowed for `git " + sub +
         "`: only its listings run unasked.";
}
// `sub` may be two words, as in "remote show".
std::string remote(const std::string& sub) {
  return "BLOCKED: `git " + sub + "` is not allowed: it contacts a remote.";
}
std::string in_place(const std::string& word) {
  return "BLOCKED: The in-place option `" + word + "` is not allowed for the `sed` command.";
}
// `why` carries the rest of the sentence, final full stop included, so each row spells out which
// sed command or flag was found.
std::string sed_script(const std::string& script, const std::string& why) {
  return "BLOCKED: The sed script `" + script + "` " + why;
}
// Used for interpreters such as julia, octave and matlab, where the named option makes them run
// code given on the line itself.
std::string inline_code(const std::string& option, const std::string& program) {
  return "BLOCKED: The `" + option + "` option is not allowed for `" + program +
         "`: it runs inline code.";
}

// Fixed texts for rules whose message quotes no word from the line. They use single quotes where
// the helpers above use backticks, so the two kinds cannot be swapped.
const std::string REDIRECTION =
    "BLOCKED: Output redirection operators ('>', '>>', '1>', '1>>', '2>', '2>>', '&>', '&>>') "
    "are not allowed.";
const std::string FIND = "BLOCKED: The '-exec' and '-execdir' options are not allowed for the 'find' command.";
const std::string SED = "BLOCKED: The '-i' (in-place) option is not allowed for the 'sed' command.";
const std::string SUBSTITUTION =
    "BLOCKED: Command substitution ('$(', '`') and process substitution ('<(') are not allowed.";
// The two cd texts cover a bare cd and a cd whose segment is followed by anything other than `&&`.
const std::string CD_HOME = "BLOCKED: `cd` without a folder goes to the home folder, outside the project.";
const std::string CD_PLACE =
    "BLOCKED: `cd` is allowed only where its failure stops the rest of the line: join what "
    "follows it with `&&`.";

// Configurations passed as the second argument of is_command_blocked. The empty object leaves only
// the built-in allow list; the others add a testing, linting or building command that a line may
// match.
const Json NO_CONFIG = Json::object();
const Json PYTEST = {{"testing", {{"command", "pytest"}}}};
const Json RUN_TESTS = {{"testing", {{"command", "./run-tests"}}}};
// RUFF sets two linting entries. The row with leading and trailing blanks shows a configured line
// still matches when padded.
const Json RUFF = {{"linting", {{"check", "ruff check ."}, {"fix", "ruff check . --fix"}}}};
// SED_BUILD admits exactly its configured line, although sed -i is otherwise refused; a different
// file operand falls back to the ordinary SED refusal.
const Json SED_BUILD = {{"building", {{"command", "sed -i s/x/y/ VERSION"}}}};

// One row of a table. Whether `message` is present is the only thing the blocked flag is compared
// against.
struct Case {
  std::string command;
  std::optional<std::string> message;  // nullopt: allowed
  // Defaults to NO_CONFIG, so most rows can leave the configuration out.
  Json config = NO_CONFIG;
};

class Authorisation : public ::testing::Test {
 protected:
  // HOME is pointed at a temporary folder so that `~` in a line resolves into a folder the test
  // owns. The link docs/link-to-home gives a path that sits inside the project but resolves
  // outside it.
  void SetUp() override {
    // The project, and a home folder outside it that a link in the project points into.
    test_support::write_file(root() / "notes.txt", "notes\n");
    test_support::write_file(root() / "src/a.py", "print(1)\n");
    test_support::write_file(root() / "docs/readme.md", "# docs\n");
    // These files must exist, because refusals through the link are expected only for paths that
    // name something.
    test_support::write_file(home() / ".ssh/id_rsa", "secret\n");
    test_support::write_file(home() / "diary.txt", "private\n");
    fs::create_directory_symlink(home(), root() / "docs/link-to-home");
    // The previous HOME is saved only if one was set.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home().c_str(), 1);
  }
  // If HOME was unset before the test, it stays set to the temporary home afterwards.
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }
  fs::path root() const { return project_.path(); }
  fs::path home() const { return home_.path(); }

  // Every row runs even after a failure, since EXPECT_ is used rather than ASSERT_. The command
  // text is streamed with each failure to name the row.
  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      // The result is a pair of the blocked flag and the optional message. Both are compared, so a
      // blocked answer without text, or text on an allowed answer, also fails.
      const auto [is_blocked, message] = is_command_blocked(c.command, c.config, root());
      EXPECT_EQ(is_blocked, c.message.has_value()) << c.command;
      EXPECT_EQ(message, c.message) << c.command;
    }
  }

  // Both folders are members, created with the fixture and so fresh for each test; root() and
  // home() read their paths.
  test_support::TempDir project_{"zelpar-auth-project"};
  test_support::TempDir home_{"zelpar-auth-home"};
  std::optional<std::string> old_home_;
};

}  // namespace

// The rows go from empty input, through splitting on `;`, `&&`, `|` and newline, to each segment
// against the allow list. Quotes do not hide `>` or a backtick: "'a>b'" and "'`'" are still
// refused. A quoted or escaped separator, as in "echo '&&' rm", does not split the line. A line
// that cannot be split into words is refused with the splitter's error text.
TEST_F(Authorisation, TheCheckAsTheCommandLineIsRead) {
  check({
      {"", std::nullopt},
      {"   \t ", std::nullopt},
      {"ls -la", std::nullopt},
      {"ls -la | grep foo | sort", std::nullopt},
      {"ls && rm -rf build", cmd("rm")},
      {"ls > out.txt", REDIRECTION},
      {"echo 'a>b'", REDIRECTION},
      {"make test 2>&1", REDIRECTION},
      {"sort < in.txt", std::nullopt},
      {"find . -name '*.py' -exec cat {} +", FIND},
      {"find . -name '*.py' -execdir cat {} +", FIND},
      {"find . -name '*.py'", std::nullopt},
      {"sed -i 's/a/b/' f.txt", SED},
      {"sed -i.bak 's/a/b/' f.txt", SED},
      {"sed --in-place 's/a/b/' f.txt", SED},
      {"sed -n '1,5p' f.txt", std::nullopt},
      {"git status", std::nullopt},
      {"git push", cmd("git")},
      {"PYTEST -q", std::nullopt},
      {"./venv/bin/pytest -q", cmd("./venv/bin/pytest")},
      {"FOO=1 pytest", cmd("FOO=1")},
      {"pytest tests/test_a.py -k slow", std::nullopt, PYTEST},
      {"pytest > log.txt", REDIRECTION, PYTEST},
      {"pytest; rm -rf build", cmd("rm"), PYTEST},
      {"ruff check .", std::nullopt, RUFF},
      {"  ruff check . --fix ", std::nullopt, RUFF},
      {"ruff check src", std::nullopt, RUFF},  // not configured, but the ruff pattern
      {"sed -i s/x/y/ VERSION", std::nullopt, SED_BUILD},
      {"sed -i s/x/y/ OTHER", SED, SED_BUILD},
      {"ls; pwd", std::nullopt},
      {"ls;pwd", std::nullopt},
      {"cat notes.txt|sh", cmd("sh")},
      {"ls\nrm -rf build", cmd("rm")},
      {"echo '&&' rm", std::nullopt},
      {"echo a\\;rm", std::nullopt},
      {"echo $(rm -rf build)", SUBSTITUTION},
      {"echo `ls`", SUBSTITUTION},
      {"echo '`'", SUBSTITUTION},
      {"diff <(ls a) <(ls b)", SUBSTITUTION},
      {"time", std::nullopt},
      {"time rm -rf build", cmd("time")},
      {";", std::nullopt},
      {"; && |", std::nullopt},
      {"echo 'abc", "BLOCKED: The command cannot be split into words: No closing quotation."},
      {"echo abc\\", "BLOCKED: The command cannot be split into words: No escaped character."},
  });
}

// Bare command names are compared case-sensitively, so "LS" is refused, while some patterns admit
// any case ("PYTEST", "GIT STATUS"). A pattern admits only its exact shape: an extra or missing
// word such as "--watch", "--all" or a second file gives the plain not-authorised text.
TEST_F(Authorisation, TheAllowListAsSegmentTexts) {
  check({
      {"ls -la", std::nullopt},
      {"LS", cmd("LS")},
      {"/bin/ls", outside("/bin/ls")},  // was "not authorised"; the path rule comes first
      {"Get-ChildItem -Recurse", std::nullopt},
      {"get-childitem", cmd("get-childitem")},
      {"pytest -q tests/", std::nullopt},
      {"PYTEST", std::nullopt},
      {"python3.12 -m py_compile a.py b/c.py", std::nullopt},
      {"python -m py_compile", cmd("python")},
      {"python -m py_compile -x.py", cmd("python")},
      {"python -m py_compile @list.py", cmd("python")},
      {"tsc --noEmit", std::nullopt},
      {"tsc --noEmit a.ts b.tsx", std::nullopt},
      {"tsc --noEmit --watch", cmd("tsc")},
      {"cargo check", std::nullopt},
      {"cargo check --all", cmd("cargo")},
      {"cargo test --all", std::nullopt},
      {"git status", std::nullopt},
      {"GIT STATUS", std::nullopt},
      {"git --no-pager diff", std::nullopt},
      {"git -C repo log", git_option("-C")},
      {"git --git-dir=x/.git --work-tree=x status", git_option("--git-dir=x/.git")},
      {"git -c core.pager=x log", cmd("git")},
      {"git push", cmd("git")},
      {"git fetch", cmd("git")},
      {"git config user.name x", cmd("git")},
      {"git fetch --dry-run", remote("fetch")},
      {"git config --show-origin user.name x", not_listing("user.name", "config")},
      {"git config --get user.name", std::nullopt},
      {"hadolint Dockerfile", std::nullopt},
      {"hadolint -f json Dockerfile", cmd("hadolint")},
      {"ocamlc -i a.ml", std::nullopt},
      {"ocamlc -i a.ml b.ml", cmd("ocamlc")},
      {"tflint", std::nullopt},
      {"terrascan scan", std::nullopt},
      {"tflint --fix", cmd("tflint")},
      {"make test", std::nullopt},
      {"make", cmd("make")},
      // was allowed by the julia pattern; -e runs inline code
      {"julia -e 'using Pkg; Pkg.test()'", inline_code("-e", "julia")},
      {"julia --project 'Pkg.test()'", std::nullopt},
      {"psql -f a.sql", cmd("psql")},
      {"npx vitest run", std::nullopt},
  });
}

// A path is judged by where it resolves: `~`, `..`, absolute paths and the link are refused when
// they land outside the root. After `cd docs &&`, later paths are judged from docs, so
// "../notes.txt" passes while "link-to-home" is refused.
TEST_F(Authorisation, PathsLeavingTheProject) {
  // An absolute path that stays inside the project is accepted, so being absolute alone does not
  // refuse a path.
  const std::string inside_abs = (root() / "notes.txt").string();
  check({
      {"cat ~/.ssh/id_rsa", outside("~/.ssh/id_rsa")},
      {"cat ~", outside("~")},
      {"cat ~nosuchuser-zelpar/x", outside("~nosuchuser-zelpar/x")},
      {"cat /etc/passwd", outside("/etc/passwd")},
      {"cat ../secret", outside("../secret")},
      {"cat src/../../secret", outside("src/../../secret")},
      {"cat docs/link-to-home/.ssh/id_rsa", outside("docs/link-to-home/.ssh/id_rsa")},
      {"ls docs/link-to-home", outside("docs/link-to-home")},
      {"cat docs/link-to-home/*", outside("docs/link-to-home/*")},
      {"cat docs/link-to-home/nothing-here", std::nullopt},  // names nothing: not examined
      {"cat docs/../notes.txt", std::nullopt},
      {"cat " + inside_abs, std::nullopt},
      {"cat notes.txt src/a.py", std::nullopt},
      {"grep -r --file=/etc/passwd x", outside("/etc/passwd")},
      {"sort </etc/passwd", outside("/etc/passwd")},
      {"wc -l <docs/link-to-home/.ssh/id_rsa", outside("docs/link-to-home/.ssh/id_rsa")},
      {"wc -l < docs/link-to-home/.ssh/id_rsa", outside("docs/link-to-home/.ssh/id_rsa")},
      {"cd", CD_HOME},
      {"cd -", "BLOCKED: The path `-` of `cd` leads outside the project."},
      {"cd /tmp", outside("/tmp")},
      {"cd ..", outside("..")},
      {"cd docs/link-to-home", outside("docs/link-to-home")},
      {"cd docs; cat ../notes.txt", CD_PLACE},
      {"cd docs && cat ../notes.txt", std::nullopt},
      {"cd docs && ls link-to-home", outside("link-to-home")},
      {"cd src; cat ../../x", CD_PLACE},
      {"cd src && cat ../../x", outside("../../x")},
      {"ls -la src", std::nullopt},
      // A pattern or a script is no path; a file of patterns is.
      {"grep -rn '/api/' src", std::nullopt},
      {"grep -A 2 -e /api/ -e /v1/ src", std::nullopt},
      {"rg -n /api/ src", std::nullopt},
      {"sed -n '/start/,/end/p' notes.txt", std::nullopt},
      {"grep -f /etc/passwd src", outside("/etc/passwd")},
      {"grep -rn /api/ /etc", outside("/etc")},
  });
}

// Options and sed scripts that write, delete or run code are refused. Clustered or abbreviated sed
// options ("-ni", "--in-pl") count as in-place. Each -e or --expression script is inspected on its
// own, even when attached as in "-es/a/b/w/tmp/x". Git subcommands pass only in their listing
// forms.
TEST_F(Authorisation, CommandsThatRunCodeOrWriteFiles) {
  check({
      {"find . -delete", option("-delete", "find")},
      {"find . -ok rm {} ;", option("-ok", "find")},
      {"find . -okdir rm {} +", option("-okdir", "find")},
      {"find . -fprint out.txt", option("-fprint", "find")},
      {"find . -fprint0 out.txt", option("-fprint0", "find")},
      {"find . -fprintf out.txt %p", option("-fprintf", "find")},
      {"find . -fls out.txt", option("-fls", "find")},
      {"sed -ni 's/a/b/' f.txt", in_place("-ni")},
      {"sed -Ei 's/a/b/' f.txt", in_place("-Ei")},
      {"sed --in-place=.bak 's/a/b/' f.txt", in_place("--in-place=.bak")},
      {"sed --i 's/a/b/' f.txt", in_place("--i")},
      {"sed --in-pl 's/a/b/' f.txt", in_place("--in-pl")},
      {"sed 's/a/b/e' f.txt", sed_script("s/a/b/e", "is not allowed: the `e` flag of its `s` command runs a shell command.")},
      {"sed 's/a/b/gw out.txt' f.txt", sed_script("s/a/b/gw out.txt", "is not allowed: the `w` flag of its `s` command writes a file.")},
      {"sed -n '1e rm -rf build' f.txt", sed_script("1e rm -rf build", "is not allowed: its `e` command runs a shell command.")},
      {"sed -n 'w out.txt' f.txt", sed_script("w out.txt", "is not allowed: its `w` command writes a file.")},
      {"sed -e p -e 'W out' f.txt", sed_script("W out", "is not allowed: its `W` command writes a file.")},
      {"sed --expression='/x/w out' f.txt", sed_script("/x/w out", "is not allowed: its `w` command writes a file.")},
      {"sed -n -es/a/b/w/tmp/x f.txt", sed_script("s/a/b/w/tmp/x", "is not allowed: the `w` flag of its `s` command writes a file.")},
      {"sed '1r /etc/passwd' f.txt", sed_script("1r /etc/passwd", "is not allowed: its `r` command reads a file.")},
      {"sed -e '$R ../secret' f.txt", sed_script("$R ../secret", "is not allowed: its `R` command reads a file.")},
      {"sed '1a appended text' f.txt", std::nullopt},
      {"sed -f script.sed f.txt", "BLOCKED: The `-f` option is not allowed for the `sed` command: a script file cannot be checked."},
      {"sed --file=s.sed f.txt", "BLOCKED: The `--file=s.sed` option is not allowed for the `sed` command: a script file cannot be checked."},
      {"sed -n '/foo/p' f.txt", std::nullopt},
      {"sed 's/a/b/g;s|c|d|2' f.txt", std::nullopt},
      {"sed -n '$p' f.txt", std::nullopt},
      {"sed '/^#/d; y/abc/xyz/' f.txt", std::nullopt},
      {"sed -n '1{p;q}' f.txt", std::nullopt},
      {"sort -o out.txt in.txt", option("-o", "sort")},
      {"sort -no out.txt in.txt", option("-no", "sort")},
      {"sort --output=out.txt in.txt", option("--output=out.txt", "sort")},
      {"sort --compress-program=gzip in.txt", option("--compress-program=gzip", "sort")},
      {"sort -k 2 -t , -rn in.txt", std::nullopt},
      {"uniq in.txt out.txt", "BLOCKED: The output operand `out.txt` is not allowed for the `uniq` command."},
      {"uniq -c -f 1 in.txt", std::nullopt},
      {"tree -o out.txt", option("-o", "tree")},
      {"tree -L 2 src", std::nullopt},
      {"rg --pre cat foo", option("--pre", "rg")},
      {"rg --pre=./x foo", option("--pre=./x", "rg")},
      {"rg -n foo src", std::nullopt},
      {"git diff --output=patch.txt", git_option("--output=patch.txt")},
      {"git log -p --ext-diff", git_option("--ext-diff")},
      {"git ls-remote --upload-pack=evil origin", git_option("--upload-pack=evil")},
      {"git grep -O foo", git_option("-O")},
      {"git grep --open-files-in-pager=vi foo", git_option("--open-files-in-pager=vi")},
      {"git branch -D main", not_listing("-D", "branch")},
      {"git branch newname", not_listing("newname", "branch")},
      {"git branch", std::nullopt},
      {"git branch -a -vv", std::nullopt},
      {"git branch --list 'feat*'", std::nullopt},
      {"git tag -d v1", not_listing("-d", "tag")},
      {"git tag v2", not_listing("v2", "tag")},
      {"git tag -l 'v*'", std::nullopt},
      {"git remote add x y", not_listing("add", "remote")},
      {"git remote -v", std::nullopt},
      {"git remote show origin", remote("remote show")},
      {"git remote show -n origin", std::nullopt},
      {"git reflog expire --all", not_listing("expire", "reflog")},
      {"git reflog", std::nullopt},
      {"git log --oneline -5", std::nullopt},
      {"octave --eval runtests", inline_code("--eval", "octave")},
      {"matlab -r runtests", inline_code("-r", "matlab")},
  });
}

// Commands that print the environment are refused by name, even with arguments. Any unquoted or
// double-quoted word holding `$` is refused whole, while single quotes, which stop the shell
// expanding it, let "$HOME" through.
TEST_F(Authorisation, EnvironmentSecrets) {
  check({
      {"env", env_command("env")},  // was allowed
      {"env rm -rf build", env_command("env")},
      {"printenv", env_command("printenv")},
      {"printenv HOME", env_command("printenv")},
      {"set", env_command("set")},
      {"export FOO=1", env_command("export")},
      {"declare -p", env_command("declare")},
      {"typeset", env_command("typeset")},
      {"echo $HOME", dollar("$HOME")},
      {"echo \"$HOME\"", dollar("$HOME")},
      {"echo ${HOME}", dollar("${HOME}")},
      {"echo '$HOME'", std::nullopt},
      {"$PSVersionTable", dollar("$PSVersionTable")},
      {"$PSVersionTable rm -rf build", dollar("$PSVersionTable")},
  });
}

// A configured test command admits lines that start with it at a word boundary and add words. The
// added words still go through the path, `$` and option rules. An option written in the configured
// command itself, such as "-p xdist", is admitted, while the same option added by the line is
// refused.
TEST_F(Authorisation, TheConfiguredTestCommandAndWhatFollowsIt) {
  check({
      {"./run-tests", std::nullopt, RUN_TESTS},
      {"./run-tests --fast tests/unit", std::nullopt, RUN_TESTS},
      {"./run-tests-all", cmd("./run-tests-all"), RUN_TESTS},  // no word boundary: not admitted
      {"./run-tests ~/x", outside("~/x"), RUN_TESTS},
      {"./run-tests ../x", outside("../x"), RUN_TESTS},
      {"./run-tests --out=/etc/x", outside("/etc/x"), RUN_TESTS},
      {"./run-tests $SECRET", dollar("$SECRET"), RUN_TESTS},
      {"./run-tests; ls", cmd("./run-tests"), RUN_TESTS},
      // The words added to a runner get its option policy.
      {"pytest --junitxml=.git/x.xml", option("--junitxml=.git/x.xml", "pytest"), PYTEST},
      {"pytest -q -p evil", option("-p", "pytest"), PYTEST},
      {"pytest -q tests", std::nullopt, PYTEST},
      {"pytest -p xdist -n 4", std::nullopt, Json{{"testing", {{"command", "pytest -p xdist"}}}}},
  });
}

TEST_F(Authorisation, MalformedConfigurationRaises) {
  // Three malformed shapes are tried: a section that is not an object, a command that is not a
  // string, and a top level that is not an object. Each throws std::invalid_argument rather than
  // returning an answer.
  for (const Json& config : {Json{{"linting", "ruff"}}, Json{{"testing", {{"command", 5}}}},
                             Json::array({1})}) {
    EXPECT_THROW(is_command_blocked("ls", config, root()), std::invalid_argument) << config.dump();
  }
  // A falsy entry counts as no command; a missing or null section as its default.
  EXPECT_FALSE(is_command_blocked("ls", Json{{"testing", {{"command", false}}}}, root()).first);
  EXPECT_FALSE(is_command_blocked("ls", Json{{"building", nullptr}}, root()).first);
  // Json() is a null value and counts as no configuration, unlike the array above, which throws.
  EXPECT_FALSE(is_command_blocked("ls", Json(), root()).first);
}

// Single quotes keep backslashes literally, while inside double quotes a backslash before `"`, `\`
// or `$` escapes it and stays before any other character. Adjacent quoted pieces join into one
// word, `#`, `;` and `|` are ordinary characters, and a backslash-newline outside quotes is
// removed.
TEST(ShellSplit, PosixQuotingRules) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  } cases[] = {
      {"ls -la", {"ls", "-la"}},
      {"  a\t b \n c ", {"a", "b", "c"}},
      {"echo 'a  b' \"c d\"", {"echo", "a  b", "c d"}},
      {"echo '' \"\"", {"echo", "", ""}},
      {"a'b'\"c\"d", {"abcd"}},
      {"echo a\\ b \\'x", {"echo", "a b", "'x"}},
      {"echo \"a\\\"b\\\\c\\$d\\e\"", {"echo", "a\"b\\c$d\\e"}},
      {"echo 'a\\b'", {"echo", "a\\b"}},
      {"echo # not a comment", {"echo", "#", "not", "a", "comment"}},
      {"a;b|c", {"a;b|c"}},
      {"a\\\nb", {"ab"}},
      {"", {}},
  };
  // An empty line gives no words, while '' and "" each give an empty word.
  for (const auto& c : cases) EXPECT_EQ(shell_split(c.line), c.words) << c.line;
  // An unclosed quote of either kind, or a trailing backslash, throws ShellSplitError. The
  // authorisation rows show such lines refused as unsplittable.
  for (const char* bad : {"echo 'abc", "echo \"abc", "echo abc\\", "'"}) {
    EXPECT_THROW(shell_split(bad), ShellSplitError) << bad;
  }
}

// Pins the tables' sizes, their first and last command names and the positions of three patterns.
// Any addition, removal or reordering in the tables must update these numbers.
TEST(AllowList, TheTables) {
  EXPECT_EQ(SHELL_TIMEOUT, 300);
  EXPECT_EQ(ALLOWED_SHELL_COMMANDS.size(), 62u);
  EXPECT_EQ(ALLOWED_SHELL_PATTERNS.size(), 120u);
  EXPECT_EQ(ALLOWED_SHELL_COMMANDS.front(), "grep");
  EXPECT_EQ(ALLOWED_SHELL_COMMANDS.back(), "time");
  // Every stored pattern compiles: each one admits a line written for it.
  EXPECT_EQ(match_allowed_shell_pattern("python -m py_compile a.py"), 0u);
  // match_allowed_shell_pattern answers with the position of a matching pattern, or nullopt when
  // none matches. Here 119 is the last of the 120 entries and 0 the first.
  EXPECT_EQ(match_allowed_shell_pattern("git config --list"), 119u);
  EXPECT_EQ(match_allowed_shell_pattern("Invoke-Pester"), 111u);
  EXPECT_EQ(match_allowed_shell_pattern("no such tool"), std::nullopt);
}
