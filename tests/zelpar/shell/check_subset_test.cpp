// The check refuses what it cannot read exactly as /bin/sh does, naming the construct; it moves
// its working folder only as the shell surely will; option values get the path rules; and the
// option policy covers the readers, ps, the runners, sed and git. Tables of exact answers.
#include "zelpar/ai/tools/cindrave.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace zelpar;
namespace fs = std::filesystem;

namespace {

// A refusal for a word the check will not judge; why is one of BRACES, DOLLAR, TILDE or SETS, and
// w is the word after quote removal, e.g. `"a$x"` is quoted as a$x.
std::string word(const std::string& w, const std::string& why) {
  return "BLOCKED: The word `" + w + "` is not allowed: " + why;
}
// w is the whole word as written, so a cluster is quoted whole ("-rR", "aeww") and a long option
// keeps its value ("--eval=x").
std::string option(const std::string& w, const std::string& command) {
  return "BLOCKED: The `" + w + "` option is not allowed for the `" + command + "` command.";
}
// Used for options that carry code to run; w is again as written, e.g. the cluster "-qe" or the
// abbreviation "--ev".
std::string inline_code(const std::string& w, const std::string& command) {
  return "BLOCKED: The `" + w + "` option is not allowed for `" + command + "`: it runs inline code.";
}
// Serves for programs that are not allowed and also for assignments and "/" paths in the command
// word, quoted after quote removal: "'pytest/'run" gives pytest/run.
std::string cmd(const std::string& w) { return "BLOCKED: Command `" + w + "` is not authorised."; }
// For a plain argument refused for one command, e.g. SHELL=/bin/x for make or rspec/../x.rb after
// bundle exec.
std::string word_for(const std::string& w, const std::string& command) {
  return "BLOCKED: The word `" + w + "` is not allowed for the `" + command + "` command.";
}
std::string git_option(const std::string& w) {
  return "BLOCKED: The `" + w + "` option is not allowed for `git`.";
}
// sub may be two words, e.g. "remote show".
std::string remote(const std::string& sub) {
  return "BLOCKED: `git " + sub + "` is not allowed: it contacts a remote.";
}
std::string outside(const std::string& path) {
  return "BLOCKED: The path `" + path + "` leads outside the project.";
}
// why finishes the sentence after the folder, so it begins with "is".
std::string cd_folder(const std::string& folder, const std::string& why) {
  return "BLOCKED: The folder `" + folder + "` of `cd` " + why;
}
// code is four uppercase hex digits, as in "000D".
std::string control(const std::string& code) {
  return "BLOCKED: The control character U+" + code + " is not allowed outside quotes.";
}
// where is appended directly, so it starts with a space (" at `;`.") or a colon (": it ends after
// `&&`.").
std::string cannot_parse(const std::string& where) { return "BLOCKED: The shell cannot parse the line" + where; }

// Whole messages for constructs refused without naming a word.
const std::string COMMENT = "BLOCKED: Comments (a '#' that begins a word) are not allowed.";
const std::string HERE_DOCUMENT = "BLOCKED: Here-documents and here-strings ('<<', '<<<') are not allowed.";
const std::string CONTINUATION = "BLOCKED: A backslash before a line break (a line continuation) is not allowed.";
const std::string SUBSHELL = "BLOCKED: Subshells and function definitions ('(', ')') are not allowed.";
const std::string BACKGROUND = "BLOCKED: Background commands ('&') are not allowed.";
// The four strings from here to SETS are reasons that go into word(), not whole messages.
const std::string BRACES = "a shell may read its braces as a group or a list.";
const std::string DOLLAR = "the shell would expand its `$`.";
const std::string TILDE = "the shell would expand its `~`.";
const std::string SETS = "only `*`, `?` and plain `[...]` sets are judged as patterns.";
const std::string CD_PLACE =
    "BLOCKED: `cd` is allowed only where its failure stops the rest of the line: join what "
    "follows it with `&&`.";
// The rows show that "$((" for arithmetic also gets this message.
const std::string SUBSTITUTION =
    "BLOCKED: Command substitution ('$(', '`') and process substitution ('<(') are not allowed.";

// One row of a table: a line to check and the exact refusal it must get.
struct Case {
  std::string line;
  std::optional<std::string> message;  // nullopt: allowed
};

// Each test gets a fresh project and a second, separate folder, so paths into outside_ really
// leave the project root.
class CheckSubset : public ::testing::Test {
 protected:
  void SetUp() override {
    // Files that allowed rows read, such as "cat a.py" after "cd src".
    test_support::write_file(root() / "notes.txt", "notes\n");
    test_support::write_file(root() / "src/a.py", "print(1)\n");
    test_support::write_file(root() / "src/deep/b.py", "print(2)\n");
    test_support::write_file(root() / "docs/readme.md", "# docs\n");
    test_support::write_file(outside_.path() / "secret.txt", "secret\n");
    fs::create_directory_symlink(outside_.path(), root() / "docs/out");
    // A relative target, resolved from the link's own folder (the root), so this link stays inside
    // the project; cd still refuses it as reached through a link.
    fs::create_directory_symlink("src/deep", root() / "deep-link");
    // With its own .git, sub counts as a separate repository, so git is refused after "cd sub"
    // while cat is not.
    test_support::write_file(root() / "sub/.git/HEAD", "ref: refs/heads/main\n");
    test_support::write_file(root() / "sub/file.txt", "x\n");
    // Only a HEAD file at its top, yet the rows show git is refused after "cd bare" as well.
    test_support::write_file(root() / "bare/HEAD", "ref: refs/heads/main\n");
    // CDPATH could let "cd src" land elsewhere, so it is saved and cleared for every test; one
    // test sets it deliberately.
    if (const char* c = std::getenv("CDPATH")) old_cdpath_ = c;
    ::unsetenv("CDPATH");
  }
  // Puts CDPATH back as it was before SetUp, unset if it was unset, even when the test itself set
  // it.
  void TearDown() override {
    if (old_cdpath_) ::setenv("CDPATH", old_cdpath_->c_str(), 1);
    else ::unsetenv("CDPATH");
  }
  // The TempDir members are built before SetUp runs, so the folder already exists when SetUp
  // writes into it.
  fs::path root() const { return project_.path(); }
  std::string out() const { return outside_.path().string(); }

  // Every line is checked with an empty configuration, so no testing.command widens what passes;
  // the flag and the exact message must both match, and the line is printed on a mismatch.
  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      const auto [blocked, message] = ai::tools::is_command_blocked(c.line, Json::object(), root());
      EXPECT_EQ(blocked, c.message.has_value()) << c.line;
      EXPECT_EQ(message, c.message) << c.line;
    }
  }

  test_support::TempDir project_{"zelpar-subset-project"};
  test_support::TempDir outside_{"zelpar-subset-outside"};
  // nullopt when CDPATH was unset at SetUp.
  std::optional<std::string> old_cdpath_;
};

}  // namespace

// The second row shows why comments are refused: once `#` opens a comment, the quote after it is
// no quote, so the shell would run the rm on the next line. A lone "~" is judged as a path and
// refused as outside, while "~" inside "--file=~/x" is refused as unjudged. ";\n ;" has no command
// and passes, while "ls\n\n;" does not parse.
TEST_F(CheckSubset, ConstructsTheCheckDoesNotJudgeAreNamed) {
  check({
      {"ls # comment", COMMENT},
      {"ls #'\nrm -rf src #'", COMMENT},
      {"ls a#b '#' \"#\" \\#", std::nullopt},  // inside a word, or quoted: a plain character
      {"cat <<E\nx\nE", HERE_DOCUMENT},
      {"cat <<<x", HERE_DOCUMENT},
      {"ls \\\nsrc", CONTINUATION},
      {"ls \"a\\\nb\"", CONTINUATION},
      {"ls 'a\\\nb'", std::nullopt},
      {"ls\rrm x", control("000D")},
      {"ls \vx", control("000B")},
      {"ls \fx", control("000C")},
      {"ls \x1bx", control("001B")},
      {"ls \x7fx", control("007F")},
      {"ls 'a\rb' \"\x01\"", std::nullopt},
      {std::string("ls \0x", 4), "BLOCKED: A NUL character is not allowed in a command."},
      {"cat -<notes.txt",
       "BLOCKED: The redirection in `-<notes.txt` is not allowed: write `<` at the start of a word."},
      {"wc -c notes.txt<src/a.py",
       "BLOCKED: The redirection in `notes.txt<src/a.py` is not allowed: write `<` at the start of "
       "a word."},
      {"cat 0<notes.txt", "BLOCKED: The redirection in `0<notes.txt` is not allowed: write `<` at the start of a word."},
      {"cat <&3", "BLOCKED: The redirection operator `<&` is not allowed."},
      {"cat < notes.txt <src/a.py", std::nullopt},
      {"ls {a,b}", word("{a,b}", BRACES)},
      {"ls a{b,c}d", word("a{b,c}d", BRACES)},
      {"ls }", word("}", BRACES)},
      {"{ ls; }", word("{", BRACES)},
      {"find . -name x -print {}", std::nullopt},
      {"ls '{a,b}' \\{x\\}", std::nullopt},
      {"ls ~", outside("~")},
      {"ls ~root/x", outside("~root/x")},
      {"ls --file=~/x", word("--file=~/x", TILDE)},
      {"ls a:~/x", word("a:~/x", TILDE)},
      {"ls x~ a~b", std::nullopt},
      {"ls $x", word("$x", DOLLAR)},
      {"ls a${x}b", word("a${x}b", DOLLAR)},
      {"ls \"a$x\"", word("a$x", DOLLAR)},
      {"ls $((1+2))", SUBSTITUTION},
      {"ls '$x' \"\\$x\" \\$x", std::nullopt},
      {"ls [[:alpha:]]*", word("[[:alpha:]]*", SETS)},
      {"ls [a-]", word("[a-]", SETS)},
      {"ls [z-a]*", word("[z-a]*", SETS)},
      {"ls [ab] [!a-c]* '[x' \\[y", std::nullopt},
      {"(ls)", SUBSHELL},
      {"ls & cat notes.txt", BACKGROUND},
      {"ls &", BACKGROUND},
      {"! ls", "BLOCKED: The reserved word `!` is not allowed: compound commands are not judged."},
      {"if true; then ls; fi", "BLOCKED: The reserved word `if` is not allowed: compound commands are not judged."},
      {"ls; for x", "BLOCKED: The reserved word `for` is not allowed: compound commands are not judged."},
      {"ls if then '!'", std::nullopt},  // not at a command's start: plain words
      {"'if' x", "BLOCKED: Command `if` is not authorised."},
      {"ls ;; ls", cannot_parse(" at `;;`.")},
      {"; ls", cannot_parse(" at `;`.")},
      {"ls &&", cannot_parse(": it ends after `&&`.")},
      {"ls | | wc", cannot_parse(" at `|`.")},
      {"ls <", cannot_parse(": it ends after `<`.")},
      {"ls\n\n;", cannot_parse(" at `;`.")},
      {";\n ;", std::nullopt},  // no command: the shell runs nothing
      {"ls &&\n\ncat notes.txt |\nwc -l", std::nullopt},
  });
}

// A cd moves the folder later paths are judged from only when `&&` follows it. "cd src && cd deep
// && cat ../a.py" resolves to src/a.py inside the project, while "cd src/deep && cat ../../../x"
// climbs out. A cd that ends the line is allowed after `|` or `||`. The root's absolute path
// followed by /src passes like "src".
TEST_F(CheckSubset, CdMovesTheFolderOnlyWhereTheShellSurelyFollows) {
  check({
      {"cd src && cat a.py", std::nullopt},
      {"cd src && cd deep && cat ../a.py", std::nullopt},
      {"cd src/deep && cat ../../../x", outside("../../../x")},
      {"cd src && cat ../../x", outside("../../x")},
      {"ls && cd src", std::nullopt},
      {"cd src", std::nullopt},
      {"cd src | cat", CD_PLACE},
      {"ls | cd src", std::nullopt},  // last: nothing runs after it
      {"ls || cd src", std::nullopt},
      {"ls | cd src && cat a.py", CD_PLACE},
      {"ls || cd src && cat a.py", CD_PLACE},
      {"cd src; cat a.py", CD_PLACE},
      {"cd src && ls; cat a.py", CD_PLACE},
      {"cd src && ls || cat a.py", CD_PLACE},
      {"cd src\ncat a.py", CD_PLACE},
      {"cd nosuch && ls", cd_folder("nosuch", "is not an existing folder of the project.")},
      {"cd notes.txt && ls", cd_folder("notes.txt", "is not an existing folder of the project.")},
      {"cd deep-link && ls", cd_folder("deep-link", "is reached through a link.")},
      {"cd src/../deep-link && ls", cd_folder("src/../deep-link", "is reached through a link.")},
      {"cd docs/out && ls", outside("docs/out")},
      {"cd src/deep/../.. && ls", std::nullopt},
      {"cd .. && ls", outside("..")},
      {"cd " + root().string() + "/src && cat a.py", std::nullopt},
      {"cd /tmp && ls", outside("/tmp")},
      {"cd -P src && ls", "BLOCKED: `cd` takes one folder and no options here."},
      {"cd src docs", "BLOCKED: `cd` takes one folder and no options here."},
      {"cd '' && ls", cd_folder("", "is not an existing folder of the project.")},
      {"cd sub && git status",
       "BLOCKED: `git` is not allowed in `sub`: that folder holds a repository of its own."},
      {"cd sub && cat file.txt", std::nullopt},
      {"cd bare && git log",
       "BLOCKED: `git` is not allowed in `bare`: that folder holds a repository of its own."},
  });
  ::setenv("CDPATH", outside_.path().c_str(), 1);
  // With CDPATH pointing outside, a bare relative folder could be found through it, so only a "./"
  // form is accepted.
  check({
      {"cd src && ls", "BLOCKED: The folder `src` of `cd` is not judged while CDPATH is set: write `./src`."},
      {"cd ./src && ls", std::nullopt},
  });
}

// Values glued to a short option or given after "=" are judged as paths: "grep -nf../x" reads as
// -n and -f with the value ../x. The values of -e, --regexp, -k and -t are patterns or keys, not
// paths. A redirection target and each match of a pattern get the same rules.
TEST_F(CheckSubset, OptionValuesGetThePathRules) {
  check({
      {"date -f" + out() + "/secret.txt", outside(out() + "/secret.txt")},
      {"grep -f" + out() + "/secret.txt notes.txt", outside(out() + "/secret.txt")},
      {"grep -nf../x notes.txt", outside("../x")},
      {"sort -T/tmp notes.txt", outside("/tmp")},
      {"grep --file=" + out() + "/secret.txt notes.txt", outside(out() + "/secret.txt")},
      {"grep -fdocs/out/secret.txt notes.txt", outside("docs/out/secret.txt")},
      {"grep -e/api/ -n notes.txt", std::nullopt},  // a pattern, no path
      {"sort -k2 -t, notes.txt", std::nullopt},
      {"wc -l < " + out() + "/secret.txt", outside(out() + "/secret.txt")},
      {"cat notes.txt src/*", std::nullopt},
      {"cat docs/*", outside("docs/*")},  // one of its matches is the link out
      {"cat docs/out/*", outside("docs/out/*")},
      {"grep --regexp=/api/ notes.txt", std::nullopt},
  });
}

// Options that make a reader follow links or read a list of file names are refused. Clusters are
// read letter by letter ("-rR", "-RL"), long options by any prefix ("--fol", "--deref") and in any
// letter case ("--LOG-FILE=x"). A word taken as an option's value is not read as an option.
TEST_F(CheckSubset, ReadersThatFollowLinks) {
  check({
      {"grep -R x .", option("-R", "grep")},
      {"grep -rR x .", option("-rR", "grep")},
      {"grep --dereference-r x .", option("--dereference-r", "grep")},
      {"grep -rn x . && grep -r -e x -R .", option("-R", "grep")},
      {"grep -rn -e -R x .", std::nullopt},  // -R is the pattern here
      {"egrep -R x .", option("-R", "egrep")},
      {"rg -L x", option("-L", "rg")},
      {"rg --fol x", option("--fol", "rg")},
      {"rg --hostname-bin=./x x", option("--hostname-bin=./x", "rg")},
      {"rg -n x src", std::nullopt},
      {"find -L . -name x", option("-L", "find")},
      {"find -H . -name x", option("-H", "find")},
      {"find . -follow", option("-follow", "find")},
      {"find . -files0-from list", option("-files0-from", "find")},
      {"find . -name '*.py' -type f", std::nullopt},
      {"ls -RL src", option("-RL", "ls")},
      {"ls -R --dereference src", option("--dereference", "ls")},
      {"ls -L src", std::nullopt},
      {"ls -R src", std::nullopt},
      {"du -L src", option("-L", "du")},
      {"du --deref src", option("--deref", "du")},
      {"du -sh src", std::nullopt},
      {"tree -l", option("-l", "tree")},
      {"tree -R", option("-R", "tree")},
      {"tree -L 2", std::nullopt},
      {"wc --files0-from=list", option("--files0-from=list", "wc")},
      {"file -f list", option("-f", "file")},
      {"file -C -m magic", option("-C", "file")},
      {"date -s 2020-01-01", option("-s", "date")},
      {"date -d yesterday", std::nullopt},
      {"less -o log notes.txt", option("-o", "less")},
      {"less --log-file=x notes.txt", option("--log-file=x", "less")},
      {"less --LOG-FILE=x notes.txt", option("--LOG-FILE=x", "less")},
  });
}

// A key file's "#env" section sets LESSOPEN, which less runs for every file. less takes long
// options in any letter case and by prefix, and reads on in a short option cluster after a
// number.
TEST_F(CheckSubset, LessLoadsNoKeyFile) {
  // "-+k" is refused like "-k"; in "-#.5kkeys" the number runs through ".5", so k and its value
  // "keys" follow.
  check({
      {"less -k keys notes.txt", option("-k", "less")},
      {"less -Nkkeys notes.txt", option("-Nkkeys", "less")},
      {"less -+k keys notes.txt", option("-+k", "less")},
      {"less -j5kkeys notes.txt", option("-j5kkeys", "less")},
      {"less -#.5kkeys notes.txt", option("-#.5kkeys", "less")},
      {"less --lesskey-file=keys notes.txt", option("--lesskey-file=keys", "less")},
      {"less --lesskey-s=keys notes.txt", option("--lesskey-s=keys", "less")},
      {"less --LeSsKeY-SrC keys notes.txt", option("--LeSsKeY-SrC", "less")},
      {"less --lesskey-content=x notes.txt", option("--lesskey-content=x", "less")},
      {"less -j5 -N notes.txt", std::nullopt},
      {"less -p keys notes.txt", std::nullopt},  // the pattern to find, not an option
      {"less -- -k", std::nullopt},              // a file name
      {"more -d notes.txt", std::nullopt},
  });
}

// An assignment is the command's first word only unquoted; a command word with "/" is a file.
TEST_F(CheckSubset, AssignmentsAndPathsAsTheCommandWord) {
  check({
      {"pytest=1 rm -rf src", cmd("pytest=1")},
      {"PYTEST= ls", cmd("PYTEST=")},
      {"_a1=x pytest", cmd("_a1=x")},
      {"pytest='a b' ls", cmd("pytest=a b")},
      {"pytest=1\\ ls rm", cmd("pytest=1 ls")},
      {"< notes.txt jest=1 rm -rf src", cmd("jest=1")},
      {"ls | tox=1 rm -rf src", cmd("tox=1")},
      {"pytest=1", cmd("pytest=1")},
      // The shell looks for programs of these names: none is installed.
      {"'pytest'=1 rm -rf src", std::nullopt},
      {"pytest\\=1 rm -rf src", std::nullopt},
      {"py\"test\"=1 rm -rf src", std::nullopt},
      {"pytest.x -q", std::nullopt},
      {"1pytest=1 ls", cmd("1pytest=1")},  // no name: a word the patterns do not match either
      {"ls pytest=1", std::nullopt},      // an argument
      {"jest/../tools/deploy.sh", cmd("jest/../tools/deploy.sh")},
      {"ctest/run.sh", cmd("ctest/run.sh")},
      {"'pytest/'run", cmd("pytest/run")},
      {"src/a.py", cmd("src/a.py")},
      {"bundle exec rspec/../x.rb", word_for("rspec/../x.rb", "bundle")},
  });
}

// Without a dash, "e" is the BSD form that adds each process's environment, whereas "-e" in the
// System V reading selects all processes. A long option's "=" value, as in "--sort=-pcpu", is not
// read as flags.
TEST_F(CheckSubset, PsShowsNoEnvironment) {
  check({
      {"ps e", option("e", "ps")},
      {"ps aeww", option("aeww", "ps")},
      {"ps -ef", std::nullopt},
      {"ps -e", std::nullopt},
      {"ps -A -f", std::nullopt},
      {"ps aux", std::nullopt},
      {"ps -o pid,cmd", std::nullopt},
      {"ps --sort=-pcpu", std::nullopt},  // a long option's value is no flag
      // Where any word fails the System V reading, ps reads "-e" BSD-style: the environment.
      {"ps -ef -L -T", option("-ef", "ps")},
      {"ps -eo pid,nosuchfield", option("-eo", "ps")},
      {"ps -e x", option("-e", "ps")},
      {"ps -e --sort=nosuchkey", option("-e", "ps")},
  });
  ::setenv("PS_PERSONALITY", "bsd", 1);
  // With PS_PERSONALITY set to bsd, ps reads "-e" BSD-style even though every word fits the System
  // V reading, so "-ef" is refused.
  check({{"ps -ef", option("-ef", "ps")}});
  ::unsetenv("PS_PERSONALITY");
}

// Options that let a runner evaluate code, load a file or plugin, change its folder or use another
// shell are refused, abbreviations included ("--ev", "--load-p", "--junit-x"). "python -m pytest"
// is judged by pytest's policy, so its refusal names pytest. After "--", cargo and npm pass words
// to the tests and these pass, while cmake's "--" is refused.
TEST_F(CheckSubset, RunnersRunNoCodeOfTheLine) {
  check({
      {"make test --eval=x", option("--eval=x", "make")},
      {"make test --ev=x", option("--ev=x", "make")},
      {"make -sE x test", option("-sE", "make")},
      {"make -ftests.mk test", option("-ftests.mk", "make")},
      {"make test -C ..", option("-C", "make")},
      {"make test --directory=src", option("--directory=src", "make")},
      {"make test SHELL=/bin/x", word_for("SHELL=/bin/x", "make")},
      {"make test -j4", std::nullopt},
      {"make test -j 4 -k", std::nullopt},
      {"cmake -E rm -rf src", option("-E", "cmake")},
      {"cmake -P x.cmake", option("-P", "cmake")},
      {"cmake --build build --target test -- -j4", option("--", "cmake")},
      {"cmake --build build --target test -j 4", std::nullopt},
      {"prove -e 'sh -c x' t", option("-e", "prove")},
      {"prove --exec=x t", option("--exec=x", "prove")},
      {"prove -lr t", std::nullopt},
      {"pylint --init-hook=x a.py", option("--init-hook=x", "pylint")},
      {"pylint --rcfile=x a.py", option("--rcfile=x", "pylint")},
      {"pylint --load-p=x a.py", option("--load-p=x", "pylint")},
      {"rake -e x", option("-e", "rake")},
      {"rake --execute-p=x", option("--execute-p=x", "rake")},
      {"go test -exec x ./...", option("-exec", "go")},
      {"go test --toolexec=x ./...", option("--toolexec=x", "go")},
      {"go test -run TestX ./...", std::nullopt},
      {"cargo test --config x", option("--config", "cargo")},
      {"cargo test -Zunstable-options", option("-Zunstable-options", "cargo")},
      {"cargo test -- --nocapture", std::nullopt},
      {"npm test --script-shell=x", option("--script-shell=x", "npm")},
      {"npm test --node-options=--require=x", option("--node-options=--require=x", "npm")},
      {"npm test --silent", std::nullopt},
      {"npm test -- --watch=false", std::nullopt},
      {"npx jest@latest", "BLOCKED: `npx` runs unasked only with a tool's own name, not `jest@latest`."},
      {"npx -y jest", "BLOCKED: `npx` runs unasked only with a tool's own name, not `-y`."},
      {"npx jest --ci", std::nullopt},
      {"pytest --basetemp=/tmp/x", option("--basetemp=/tmp/x", "pytest")},
      {"pytest --junit-x=r.xml", option("--junit-x=r.xml", "pytest")},
      {"pytest -p evil", option("-p", "pytest")},
      {"pytest -qpevil", option("-qpevil", "pytest")},
      {"pytest --rootdir=..", option("--rootdir=..", "pytest")},
      {"python -m pytest -p evil", option("-p", "pytest")},
      {"pytest -q -k 'a and not b' tests", std::nullopt},
      {"julia -e 'run(x)'", inline_code("-e", "julia")},
      {"julia -qe 'run(x)'", inline_code("-qe", "julia")},
      {"julia --ev 'run(x)'", inline_code("--ev", "julia")},
      {"julia -L x.jl test/runtests.jl", option("-L", "julia")},
      {"octave --eva x", inline_code("--eva", "octave")},
      {"octave --exec-path=x t.m", option("--exec-path=x", "octave")},
  });
}

TEST_F(CheckSubset, SedScriptsAsGnuSedReadsThem) {
  // Builds the refusal that quotes the whole script and the letter of its writing command.
  const auto writes = [](const std::string& script, const std::string& command) {
    return "BLOCKED: The sed script `" + script + "` is not allowed: its `" + command + "` command writes a file.";
  };
  // Per these rows, GNU sed ends a label at whitespace or ";", so in ":a w x" the w writes a file.
  // A branch's label ends the same way, and a `{` block may span -e scripts. Once -e is given, a
  // plain word is a file operand, so "/a/{w x" is judged as an absolute path and refused as
  // outside. In "s/[/]w x/y/p" the bracket holds the "/", so "w x" stays inside the regular
  // expression.
  check({
      {"sed -n ':a w x' notes.txt", writes(":a w x", "w")},
      {"sed -n ':a\tw x' notes.txt", writes(":a\tw x", "w")},
      {"sed -n ':a;w x' notes.txt", writes(":a;w x", "w")},
      {"sed -n 'b a;w x' notes.txt", writes("b a;w x", "w")},
      {"sed -n 't a; W x' notes.txt", writes("t a; W x", "W")},
      {"sed -n -e '/a/{w x' -e '}' notes.txt", writes("/a/{w x", "w")},
      {"sed -n '/a/{w x' -e '}' notes.txt", outside("/a/{w x")},  // with -e, a file operand
      {"sed -n ':a;s/x/y/;ta;p' notes.txt", std::nullopt},
      {"sed -n 's/[/]w x/y/p' notes.txt", std::nullopt},  // "w x" inside the regular expression
      {"sed 'a w x' notes.txt", std::nullopt},             // text to append
      {"sed 'y/abc/xyz/' notes.txt", std::nullopt},
      {"sed --posix -n p notes.txt", option("--posix", "sed")},
  });
}

// git may not be sent to another repository, and no option may name a program, even abbreviated:
// "--u=x" is taken as a prefix of an option that names one. Subcommands that reach a remote are
// refused by name, while "remote show -n" is allowed. After "--", "--exec=x" is a path and passes.
TEST_F(CheckSubset, GitStaysInThisRepositoryAndOffTheNetwork) {
  check({
      {"git -C sub status", git_option("-C")},
      {"git --git-dir=sub/.git status", git_option("--git-dir=sub/.git")},
      {"git --work-tree=sub status", git_option("--work-tree=sub")},
      {"git -c core.fsmonitor=x status", "BLOCKED: Command `git` is not authorised."},
      {"git --exec-path=x status", "BLOCKED: Command `git` is not authorised."},
      {"git log --upload-pack=x", git_option("--upload-pack=x")},
      {"git log --upl=x", git_option("--upl=x")},
      {"git log --u=x", git_option("--u=x")},
      {"git log --exec=x", git_option("--exec=x")},
      {"git log --ex=x", git_option("--ex=x")},
      {"git log --receive-p=x", git_option("--receive-p=x")},
      {"git ls-remote .", remote("ls-remote")},
      {"git ls-remote http://127.0.0.1:1/x", remote("ls-remote")},
      {"git fetch --dry-run", remote("fetch")},
      {"git pull", "BLOCKED: Command `git` is not authorised."},
      {"git push", "BLOCKED: Command `git` is not authorised."},
      {"git clone x", "BLOCKED: Command `git` is not authorised."},
      {"git submodule update", "BLOCKED: Command `git` is not authorised."},
      {"git remote update", remote("remote update")},
      {"git remote -v prune origin", remote("remote prune")},
      {"git remote show origin", remote("remote show")},
      {"git remote show -n origin", std::nullopt},
      {"git log --oneline -5 -- src", std::nullopt},
      {"git diff HEAD~1", std::nullopt},
      {"git status --short", std::nullopt},
      {"git log -- --exec=x", std::nullopt},  // a path after "--"
      {"git help -w log", git_option("-w")},
      {"git help --we log", git_option("--we")},
      {"git help log", std::nullopt},
  });
  // A root without ".git" that is laid out as a repository is one of the model's making.
  test_support::write_file(root() / "HEAD", "ref: refs/heads/main\n");
  // The line runs in the root, so the refusal names the folder `.`.
  check({{"git status", "BLOCKED: `git` is not allowed in `.`: that folder holds a repository of its own."}});
  fs::remove(root() / "HEAD");
}
