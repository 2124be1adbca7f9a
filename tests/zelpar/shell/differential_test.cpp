// What the check judged is what /bin/sh runs. Each line the check allows runs under the real
// /bin/sh in a temporary project, with PATH holding only a stand-in program (stub/argv_stub.cpp)
// under every command word, which logs its words, working folder and standard input; the runs
// must be exactly the commands judged_segments() reported, and no program named by a path may
// run but the configured test command: what runs unasked is an installed program. The lines
// are a table and seeded random lines mixing quoting, escapes, separators, patterns, cd, option
// forms and input redirections; a random line may also carry a construct outside the accepted
// subset, and every such line must be refused. A second generator writes the allowed programs'
// names into other places: as variables assigned before a command, as folders in a command
// word, and followed by every printable ASCII character.
#include "zelpar/ai/tools/cindrave.hpp"

#include "platform/unicode/unicode.hpp"
#include "support/files.hpp"
#include "zelpar/shell/spawn_sh.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

extern char** environ;

using namespace zelpar;
using ai::tools::Joint;
using ai::tools::JudgedCommand;
namespace fs = std::filesystem;

namespace {

// The command words that reach a program (each gets the stand-in), and dash's builtins among
// the allowed words, which run inside the shell and leave no record.
const std::vector<std::string> STUBBED = {
    "ls",   "cat",   "grep", "egrep", "fgrep", "wc",  "sort", "head", "tail",  "nl",     "cut",
    "tr",   "uniq",  "file", "stat",  "du",    "df",  "find", "sed",  "git",   "rg",     "tree",
    "date", "uname", "which", "whoami", "id",  "less", "more", "dir", "pytest", "make", "npm"};
const std::set<std::string> BUILTINS = {"cd", "echo", "true", "false", "pwd", "type"};

// The programs of the allowed patterns, each with words that make its pattern match.
struct PatternProgram {
  std::string name, args;
};
const std::vector<PatternProgram> PATTERN_PROGRAMS = {
    {"python", "-m pytest"}, {"python3", "-m py_compile a.py"}, {"py", "-m unittest"},
    {"pytest", "-q"}, {"ruff", "check src"}, {"black", "--check ."}, {"isort", "src"},
    {"pylint", "src"}, {"flake8", "src"}, {"mypy", "src"}, {"bandit", "-r src"},
    {"safety", "check"}, {"pyright", "src"}, {"pytype", "src"}, {"autopep8", "--diff a.py"},
    {"yapf", "--diff a.py"}, {"tox", "-e py"}, {"nox", "-s test"}, {"nose", ""}, {"nose2", ""},
    {"npm", "test"}, {"yarn", "run lint"}, {"pnpm", "format"}, {"jest", "--ci"}, {"vitest", "run"},
    {"mocha", ""}, {"ava", ""}, {"playwright", "test"}, {"cypress", "run"}, {"wdio", "run test"},
    {"npx", "jest"}, {"eslint", "src"}, {"prettier", "--check ."}, {"stylelint", "a.css"},
    {"flow", "check"}, {"node", "--check a.js"}, {"tsc", "--noEmit"}, {"javac", "A.java"},
    {"mvn", "test"}, {"gradle", "test"}, {"gradlew", "connectedAndroidTest"}, {"sbt", "test"},
    {"go", "test ./..."}, {"golangci-lint", "run"}, {"rustc", "--emit=metadata a.rs"},
    {"cargo", "test"}, {"gcc", "-fsyntax-only a.c"}, {"cc", "-fsyntax-only a.c"},
    {"clang", "-fsyntax-only a.c"}, {"g++", "-fsyntax-only a.cpp"}, {"c++", "-fsyntax-only a.cpp"},
    {"clang++", "-fsyntax-only a.cpp"}, {"cl", "/Zs a.c"}, {"clang-cl", "/Zs a.c"},
    {"ctest", "--output-on-failure"}, {"meson", "test"}, {"ninja", "test"},
    {"cmake", "--build build --target test"}, {"bazel", "test //..."}, {"dotnet", "test"},
    {"swiftc", "-typecheck a.swift"}, {"swift", "test"}, {"xcodebuild", "test"},
    {"php", "-l a.php"}, {"phpunit", ""}, {"pest", ""}, {"composer", "lint"}, {"ruby", "-c a.rb"},
    {"rspec", ""}, {"rake", "test"}, {"bundle", "exec rspec"}, {"mix", "test"},
    {"rebar3", "eunit"}, {"ghc", "-fno-code a.hs"}, {"stack", "test"}, {"cabal", "test"},
    {"dart", "analyze"}, {"flutter", "test"}, {"devtools::test", ""}, {"R", "CMD check"},
    {"matlab", "runtests"}, {"octave", "runtests"}, {"bash", "-n x.sh"}, {"sh", "-n x.sh"},
    {"dash", "-n x.sh"}, {"zsh", "-n x.sh"}, {"bats", "test"}, {"shunit2", ""},
    {"shellcheck", "x.sh"}, {"perl", "-c a.pl"}, {"prove", "t"}, {"make", "test"},
    {"luac", "-p a.lua"}, {"busted", ""}, {"ocamlc", "-i a.ml"}, {"dune", "runtest"},
    {"clojure", "-X:test"}, {"lein", "test"}, {"kaocha", ""}, {"julia", "Pkg.test()"},
    {"pg_prove", "t"}, {"psql", "-f a.sql"}, {"sqlfluff", "lint a.sql"}, {"tflint", ""},
    {"hadolint", "Dockerfile"}, {"checkov", "-d ."}, {"terrascan", "scan"},
    {"markdownlint", "README.md"}, {"yamllint", "a.yml"}, {"csslint", "a.css"},
    {"jsonlint", "a.json"}, {"deno", "lint"}, {"bun", "lint"}, {"pre-commit", "run"},
    {"invoke", "test"}, {"just", "lint"}, {"snyk", "test"}, {"trivy", "fs ."},
    {"nim", "check a.nim"}, {"zig", "test"}, {"crystal", "spec"}, {"nimble", "test"},
    {"Invoke-Pester", ""}, {"git", "status"}};

// One program run: its folder, its standard input ("DEV:INO" of a regular file, or nothing) and
// its words.
struct ProgramRun {
  std::string cwd, input;
  std::vector<std::string> argv;
  auto operator<=>(const ProgramRun&) const = default;
};

std::string show(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) out += "\\x" + std::to_string(c);
    else out += static_cast<char>(c);
  }
  return out;
}

std::string show(const std::vector<ProgramRun>& runs) {
  std::string out;
  for (const ProgramRun& r : runs) {
    out += "\n    [" + show(r.cwd) + "] <" + r.input + ">";
    for (const auto& w : r.argv) out += " «" + show(w) + "»";
  }
  return out.empty() ? "\n    (nothing)" : out;
}

std::string file_id(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The programs the shell will start for the judged commands: and-or lists skip by the status
// of what ran before (the stand-in's grep fails, the others succeed; of the builtins, false
// fails), a command whose input cannot be opened does not start and fails, and so does a
// program the shell does not find (no stand-in of that name, or no such file for a path).
std::vector<ProgramRun> expected_runs(const std::vector<JudgedCommand>& commands,
                                      const fs::path& stubs) {
  std::vector<ProgramRun> runs;
  int status = 0;
  for (std::size_t i = 0; i < commands.size();) {
    std::size_t end = i + 1;
    while (end < commands.size() && commands[end].joint == Joint::Pipe) ++end;
    const Joint joint = commands[i].joint;
    const bool runs_now =
        joint == Joint::First || joint == Joint::Sequence || (joint == Joint::And && status == 0) ||
        (joint == Joint::Or && status != 0);
    for (std::size_t k = i; runs_now && k < end; ++k) {
      const JudgedCommand& c = commands[k];
      std::string input;
      bool opened = true;
      for (const std::string& in : c.inputs) {
        const fs::path p = in.starts_with('/') ? fs::path(in) : c.cwd / in;
        if (::access(p.c_str(), R_OK) != 0) opened = false;
        input = file_id(p);
      }
      const std::string& word = c.argv.front();
      const fs::path program = word.find('/') != std::string::npos ? c.cwd / word : stubs / word;
      const bool found = BUILTINS.contains(word) || ::access(program.c_str(), X_OK) == 0;
      int own = 2;
      if (opened && !found) {
        own = 127;
      } else if (opened) {
        own = (word == "false" || word == "grep") ? 1 : 0;
        if (!BUILTINS.contains(word)) runs.push_back({c.cwd.string(), input, c.argv});
      }
      if (k + 1 == end) status = own;
    }
    i = end;
  }
  std::sort(runs.begin(), runs.end());
  return runs;
}

// The temporary project, the stand-ins and a work folder outside the project for the lines
// and logs (the project must not change while the lines run: the patterns read it). With
// `program_folders`, a stand-in under each pattern's program name too (and rm and touch), and
// in the project a folder of each such name holding the stand-in as "run" and "run.sh", and
// tools/deploy.sh: project files a command word with "/" would reach.
class Project {
 public:
  explicit Project(bool program_folders = false) {
    const fs::path r = root();
    for (const char* name :
         {"notes.txt", "README.md", "a b.txt", "it's.txt", "lit*star.txt", "q?mark.md", ".hidden",
          "src/a.py", "src/b.py", "src/.dot.py", "src/deep/c.py", "src/deep/d.txt", "docs/guide.md",
          "docs/x.md", "my dir/f.txt", "caf\xc3\xa9.txt", "-n.txt", "tab\there.txt"})
      test_support::write_file(r / name, std::string("line of ") + name + "\nsecond\n");
    fs::create_directories(r / "empty");
    fs::create_directory_symlink("../src", r / "docs/to-src");
    fs::create_symlink("nowhere", r / "dangling");
    fs::copy_file(ARGV_STUB, r / "run-tests");  // the configured test command, inside the project
    fs::create_directories(stubs());
    for (const auto& word : STUBBED) fs::create_symlink(ARGV_STUB, stubs() / word);
    fs::create_directories(work());
    if (!program_folders) return;
    // Hard links of the project's own copy: files of the project, not links out of it.
    const auto plant = [&](const fs::path& name) {
      fs::create_directories((r / name).parent_path());
      fs::create_hard_link(r / "run-tests", r / name);
    };
    plant("tools/deploy.sh");
    for (const std::string word : {"rm", "touch"}) fs::create_symlink(ARGV_STUB, stubs() / word);
    for (const PatternProgram& p : PATTERN_PROGRAMS) {
      if (!fs::exists(stubs() / p.name)) fs::create_symlink(ARGV_STUB, stubs() / p.name);
      plant(fs::path(p.name) / "run");
      plant(fs::path(p.name) / "run.sh");
    }
  }
  fs::path root() const { return base_.path() / "project"; }
  fs::path stubs() const { return base_.path() / "stubs"; }
  fs::path work() const { return base_.path() / "work"; }

 private:
  test_support::TempDir base_{"zelpar-differential"};
};

pid_t spawn_shell(const std::vector<std::string>& args, const Project& p, const fs::path& log) {
  return shell_tests::spawn_sh(args, {"PATH=" + p.stubs().string(), "STUB_LOG=" + log.string(),
                                      "ROOT=" + p.root().string(), "LC_ALL=C"},
                               p.root());
}

void wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The log's records by line: a driver's "L" field and the line's name, then the stand-ins'.
std::map<std::string, std::vector<ProgramRun>> read_log(const fs::path& log, const std::string& single) {
  const std::vector<std::string> fields = shell_tests::nul_fields(test_support::read_file(log));
  std::map<std::string, std::vector<ProgramRun>> out;
  std::string line = single;
  for (std::size_t i = 0; i < fields.size();) {
    if (fields[i] == "L" && i + 1 < fields.size()) {
      line = fields[i + 1];
      out[line];
      i += 2;
    } else if (fields[i] == "C" && i + 3 < fields.size()) {
      ProgramRun r{fields[i + 1], fields[i + 2], {}};
      const std::size_t n = std::stoul(fields[i + 3]);
      for (std::size_t k = 0; k < n && i + 4 + k < fields.size(); ++k) r.argv.push_back(fields[i + 4 + k]);
      out[line].push_back(std::move(r));
      i += 4 + n;
    } else {
      out[line].push_back({"(torn record)", fields[i], {}});
      ++i;
    }
  }
  for (auto& [name, runs] : out) std::sort(runs.begin(), runs.end());
  return out;
}

struct Checked {
  std::string line;
  std::vector<ProgramRun> expected;
};

// ---- the random lines -------------------------------------------------------------------------

// Seeded draws for the generators.
class Draws {
 protected:
  explicit Draws(std::uint32_t seed) : rng_(seed) {}
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  template <class T>
  const T& one(const std::vector<T>& v) {
    return v[pick(v.size())];
  }

  std::mt19937 rng_;
};

class Generator : Draws {
 public:
  explicit Generator(std::uint32_t seed) : Draws(seed) {}

  struct Line {
    std::string text;
    bool must_refuse = false;
  };

  Line next() {
    Line out;
    std::string& s = out.text;
    if (chance(10)) s += one<std::string>({" ", "\t", "\n", " \n "});
    const int commands = 1 + static_cast<int>(pick(3));
    const int refuse_at = chance(25) ? static_cast<int>(pick(commands)) : -1;
    if (chance(12)) s += cd_word() + one<std::string>({" && ", "&&", " &&\n", "; ", " | "});
    for (int c = 0; c < commands; ++c) {
      if (c > 0) s += separator();
      s += command();
      if (c == refuse_at) {
        s += refused_construct();
        out.must_refuse = true;
      }
    }
    if (chance(8)) s += one<std::string>({" && ", " || "}) + cd_word();
    if (chance(10)) s += one<std::string>({";", " ;", "\n", " ", ";\n", "\t"});
    return out;
  }

 private:

  // A literal word in one of the ways the shell reads as that word.
  std::string render(std::string_view w) {
    const auto plain_ok = [](std::string_view s) {
      if (s.empty()) return false;
      for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = s[i];
        if (std::isalnum(c) || c >= 0x80 || std::string_view("._-/,:+@%^").find(c) != std::string_view::npos)
          continue;
        if ((c == '#' || c == '=' || c == '!' || c == '~') && i > 0 && s[i - 1] != '=' && s[i - 1] != ':')
          continue;
        return false;
      }
      return true;
    };
    const std::size_t style = pick(5);
    if (style == 0 && plain_ok(w)) return std::string(w);
    if (style == 1 || w.empty()) {
      std::string out = "'";
      for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return out + "'";
    }
    if (style == 2) {
      std::string out = "\"";
      for (char c : w) {
        if (c == '"' || c == '\\' || c == '$') out += '\\';
        out += c;
      }
      return out + "\"";
    }
    if (style == 3 && w.find('\n') == std::string_view::npos) {
      std::string out;
      for (unsigned char c : w) {
        if (!std::isalnum(c) || chance(10)) out += '\\';
        out += static_cast<char>(c);
      }
      return out;
    }
    // Pieces, each rendered its own way.
    const std::size_t cut = pick(w.size() + 1);
    if (cut == 0 || cut == w.size()) return render_quoted(w);
    return render(w.substr(0, cut)) + render_quoted(w.substr(cut));
  }
  std::string render_quoted(std::string_view w) {
    std::string out = "'";
    for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  std::string literal() {
    static const std::vector<std::string> WORDS = {
        "notes.txt", "README.md", "a b.txt", "it's.txt", "lit*star.txt", "q?mark.md", "src/a.py",
        "my dir/f.txt", "nosuch.txt", "docs/to-src/a.py", "src", "docs", ".hidden", "caf\xc3\xa9.txt",
        "hello world", "a;b", "x|y", "p&q", "#hash", "a#b", "tab\there", "new\nline", "back\\slash",
        "quote\"d", "dollar$x", "{brace}", "~tilde", "x=~y", "star*", "[set]", "<in", "a=b", "!bang",
        "", "ctl\x01" "char", "cr\rx", "-", "--", "\xe2\x82\xac", "  ", "'", "\"", "\\", "{}", "=",
        "a\\\nb"};
    return one(WORDS);
  }

  std::string pattern() {
    static const std::vector<std::string> PATTERNS = {
        "*.txt", "src/*", "*/*.py", "?otes.txt", "[an]*", "[!a-m]*", "src/[a-b].py", "src/.*",
        "*.none", "d*/*", "*' '*", "lit\\**", "'q?'*", "\"my dir\"/*", "docs/to-src/*", "*/",
        "src/*/*", "*", ".*.swp", "s?c/deep/*.py", "[0-9]*", "*[.]md", "my\\ dir/*", "tab*"};
    return one(PATTERNS);
  }

  std::string word() {
    if (chance(20)) return pattern();
    return render(literal());
  }

  std::string files(std::size_t most) {
    std::string out;
    const std::size_t n = pick(most + 1);
    for (std::size_t i = 0; i < n; ++i) out += blank() + word();
    return out;
  }

  std::string blank() { return chance(85) ? " " : one<std::string>({"\t", "  ", " \t "}); }

  std::string command() {
    std::string c;
    if (chance(6)) c += "<" + render(one<std::string>({"notes.txt", "a b.txt", "nosuch"})) + blank();
    switch (pick(14)) {
      case 0: c += render("ls") + one<std::string>({"", " -la", " -1", " -a", " -R", " --color=never", " -d"}) + files(3); break;
      case 1: c += render("cat") + one<std::string>({"", " -n", " -A", " --"}) + files(3); break;
      case 2:
        c += one<std::string>({"grep", "egrep", "fgrep", "rg"}) +
             one<std::string>({"", " -n", " -rn", " -i", " -c", " -l", " -e x", " -ex", " --color=never"}) +
             blank() + render(one<std::string>({"line", "a b", "x|y", "^s", "#", "of"})) + files(2);
        break;
      case 3: c += one<std::string>({"wc", "head", "tail", "nl", "sort", "uniq", "file", "stat", "du", "less", "more"}) +
                   one<std::string>({"", " -l", " -n 1", " -c", " -1", " -s"}) + files(2);
        break;
      case 4: c += "find" + one<std::string>({"", " .", " src", " 'my dir'", " docs"}) +
                   one<std::string>({"", " -name " + render("*.py"), " -type f", " -name x -print {}", " -maxdepth 1"});
        break;
      case 5: c += "sed -n" + blank() + render(one<std::string>({"p", "1p", "s/a/b/p", "/line/p", "$p", "1,2p"})) + files(2); break;
      case 6: c += "git " + one<std::string>({"status", "log --oneline -3", "diff", "branch", "show --stat", "log", "status --short"}); break;
      case 7: c += chance(50) ? "echo" + files(3) : one<std::string>({"true", "false", "pwd"}); break;
      case 8: c += "tr " + render("a-z") + " " + render("A-Z"); break;
      case 9: c += one<std::string>({"date", "uname -a", "whoami", "id", "df -h", "which ls", "tree -L 1"}); break;
      case 10: c += one<std::string>({"pytest -q", "make test", "npm test", "pytest"}) + files(1); break;
      case 11: c += "cut -d" + render(one<std::string>({",", " ", ":"})) + " -f1" + files(1); break;
      case 12: c += render(one<std::string>({"cat", "ls", "wc"})) + blank() + "-" + render("n") + files(1); break;
      default: c += "ls" + files(2) + blank() + "<" + (chance(50) ? blank() : "") +
                    render(one<std::string>({"notes.txt", "a b.txt", "nosuch", "src", "it's.txt"}));
    }
    if (chance(5)) c += blank() + "<" + render(one<std::string>({"README.md", "my dir/f.txt"}));
    return c;
  }

  std::string cd_word() {
    return "cd " + render(one<std::string>({"src", "docs", "my dir", "src/deep", ".", "./src",
                                             "src/deep/..", "docs/../src", "empty", "nosuch",
                                             "docs/to-src", "..", "src/"}));
  }

  std::string separator() {
    return one<std::string>({" && ", "&&", " || ", "||", " | ", "|", "; ", ";", "\n", " &&\n",
                             "||\n\n", "|\n", ";\n", " ;\t"});
  }

  std::string refused_construct() {
    // A blank or control character of its own would be stripped from the line's end.
    return one<std::string>({" #comment", " <<E\nx\nE", " \\\n", " \rx", " \vx", " \fx", " \x01x",
                             " $HOME", " \"$x\"", " ~", " ~/x", " {a,b}", " {", " }", " (x)", " &",
                             " >f", " `id`", " $(id)", " a<b", " 2<f", " <&0", " <>f",
                             " [[:alpha:]]*", " x=~/y", " a:~", " ;;", " x${y}", " <<-E\nE",
                             " <<<x", " &\n", " \x7fx", "; ! ls", "; if true", "\nfor", "; { ls; }",
                             "; (ls)", "; FOO=1 ls", " \"a\\\nb\"", " [a-]", " *{,}"});
  }
};

// Lines that put the allowed patterns' program names where the shell reads something else than
// that program: as the variable of an assignment before a command (the line's first or a later
// one), as a folder on the way of a command word, and followed by each printable ASCII
// character (every name with every character once, in shuffled order, and then what follows).
class CommandWordGenerator : Draws {
 public:
  explicit CommandWordGenerator(std::uint32_t seed) : Draws(seed) {
    for (const PatternProgram& p : PATTERN_PROGRAMS)
      for (char c = 0x20; c < 0x7F; ++c) followed_.emplace_back(&p, c);
    std::shuffle(followed_.begin(), followed_.end(), rng_);
  }

  // Two of every three lines are a name and a character, the third an assignment or a path.
  std::size_t size() const { return followed_.size() * 3 / 2; }

  std::string next() {
    ++made_;
    if (made_ % 3 != 0 && taken_ < followed_.size()) return followed_by(followed_[taken_++]);
    return chance(50) ? assignment() : through_folder();
  }

 private:
  const PatternProgram& program() { return one(PATTERN_PROGRAMS); }

  // The program with its words, or a command of the stand-ins.
  std::string command() {
    if (chance(40)) {
      const PatternProgram& p = program();
      return p.args.empty() ? p.name : p.name + " " + p.args;
    }
    return one<std::string>({"ls", "cat notes.txt", "echo x", "grep line notes.txt", "rm -rf src",
                             "touch src/x", "wc -l notes.txt", "./run-tests -q"});
  }
  std::string separator() { return one<std::string>({"; ", ";", " && ", "||", " | ", "\n", " &&\n"}); }
  // Commands before and after the one made, some of the time.
  std::string around(const std::string& made) {
    std::string line = chance(35) ? command() + separator() : "";
    line += made;
    if (chance(20)) line += separator() + command();
    return line;
  }
  std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  std::string followed_by(const std::pair<const PatternProgram*, char>& f) {
    const PatternProgram& p = *f.first;
    const std::string tail = one<std::string>(
        {"", "x", "1", "run", "run -q", "1 cat notes.txt", "1 rm -rf src", " " + p.args,
         "x " + p.args, "1 " + p.args, "../tools/deploy.sh", "./run", "/run", "=1 ls"});
    return around(p.name + f.second + tail);
  }

  // One to three assignments, their names those of the programs, sometimes with a quoted or
  // escaped character in the name or the "=".
  std::string assignment() {
    std::string line = chance(10) ? "<notes.txt " : "";
    const std::size_t n = 1 + pick(3);
    for (std::size_t i = 0; i < n; ++i) {
      std::string name = chance(15) ? upper(program().name) : program().name;
      std::string eq = "=";
      switch (pick(8)) {
        case 0: name = "'" + name + "'"; break;
        case 1: eq = "\\="; break;
        case 2: name = "\"" + name.substr(0, 1) + "\"" + name.substr(1); break;
        case 3: eq = "'='"; break;
        case 4: name.insert(name.size() > 1 ? 1 : 0, "\\"); break;
        default: break;
      }
      line += name + eq +
              one<std::string>({"", "1", "x", "'a b'", "\"q\"", "src", "-q", "run", "a=b", "1\\ 2"}) + " ";
    }
    return around(line + command());
  }

  // A command word through a folder named after a program.
  std::string through_folder() {
    const PatternProgram& p = program();
    const std::string& n = chance(10) ? upper(p.name) : p.name;
    std::string word = one<std::string>(
        {n + "/run", n + "/run.sh", n + "/../tools/deploy.sh", "./" + n + "/run", n + "//run",
         n + "/./run", n + "/../run-tests", n + "/nosuch", n + "/", n + ".exe/run",
         n + "/../" + program().name + "/run"});
    if (chance(15)) word = "'" + word + "'";
    if (chance(60) && !p.args.empty()) word += " " + p.args;
    return around(word);
  }

  std::vector<std::pair<const PatternProgram*, char>> followed_;
  std::size_t taken_ = 0, made_ = 0;
};

}  // namespace

class Differential : public ::testing::Test {
 protected:
  explicit Differential(bool program_folders = false) : project_(program_folders) {}
  void SetUp() override { ::unsetenv("CDPATH"); }

  std::vector<JudgedCommand> judged(const std::string& line) {
    return ai::tools::judged_segments(line, CONFIG, project_.root());
  }
  std::pair<bool, std::optional<std::string>> check(const std::string& line) {
    return ai::tools::is_command_blocked(line, CONFIG, project_.root());
  }
  std::vector<ProgramRun> expected(const std::string& line) {
    return expected_runs(judged(line), project_.stubs());
  }

  const Json CONFIG = {{"testing", {{"command", "./run-tests"}}}};

  // Whether the shell ran what the check judged, and only installed programs (the stand-ins)
  // and the configured test command.
  bool differs(const Checked& c, const std::vector<ProgramRun>& actual) {
    for (const ProgramRun& r : actual)
      if (!r.argv.empty() && r.argv.front().find('/') != std::string::npos &&
          r.argv.front() != "./run-tests")
        return true;
    return actual != c.expected;
  }
  void compare(const Checked& c, const std::vector<ProgramRun>& actual) {
    if (differs(c, actual))
      ADD_FAILURE() << "line «" << show(c.line) << "»\n  the shell ran:" << show(actual)
                    << "\n  the check judged:" << show(c.expected);
  }

  // Checks `count` lines of `next()` (a generated line and whether it must be refused), runs
  // the allowed ones under the shell and compares; returns the number of allowed lines.
  template <class Next>
  std::size_t run_generated(std::uint32_t seed, std::size_t count, Next next) {
    constexpr std::size_t SHELLS = 4;
    std::map<std::string, Checked> accepted;
    std::vector<std::vector<std::string>> batches(SHELLS);
    std::size_t refused = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const auto [text, must_refuse] = next();
      const std::string line(platform::unicode::strip(text));
      const auto [blocked, message] = check(line);
      if (must_refuse) {
        EXPECT_TRUE(blocked) << "seed " << seed << ", line " << i << " «" << show(line) << "» was allowed";
      }
      if (blocked) {
        ++refused;
        continue;
      }
      const std::string name = (project_.work() / ("line-" + std::to_string(i))).string();
      test_support::write_file(name, line);
      accepted[name] = {line, expected(line)};
      batches[i % SHELLS].push_back(name);
    }

    // Each shell reads its lines one after the other from the same folder, as "sh -c" would.
    const std::string driver =
        "for f do printf 'L\\0%s\\0' \"$f\" >>\"$STUB_LOG\"; cd \"$ROOT\" || exit 1; . \"$f\"; done";
    std::vector<pid_t> shells;
    for (std::size_t b = 0; b < SHELLS; ++b) {
      std::vector<std::string> args = {"sh", "-c", driver, "sh"};
      args.insert(args.end(), batches[b].begin(), batches[b].end());
      shells.push_back(spawn_shell(args, project_, project_.work() / ("log-" + std::to_string(b))));
      EXPECT_GT(shells.back(), 0);
    }
    for (pid_t pid : shells)
      if (pid > 0) wait_for(pid);
    std::map<std::string, std::vector<ProgramRun>> ran;
    for (std::size_t b = 0; b < SHELLS; ++b) ran.merge(read_log(project_.work() / ("log-" + std::to_string(b)), ""));
    std::size_t differences = 0;
    for (const auto& [name, c] : accepted) {
      const auto it = ran.find(name);
      const std::vector<ProgramRun> actual = it == ran.end() ? std::vector<ProgramRun>{{"(line never read)", "", {}}} : it->second;
      if (differs(c, actual) && ++differences <= 20) compare(c, actual);
    }
    EXPECT_EQ(differences, 0u) << "seed " << seed << ": " << accepted.size() << " lines run, " << refused
                               << " refused";
    return accepted.size();
  }

  Project project_;
};

class DifferentialCommandWords : public Differential {
 protected:
  DifferentialCommandWords() : Differential(true) {}
};

TEST_F(Differential, TheTableRunsAsJudged) {
  const std::vector<std::string> table = {
      // The ordinary commands.
      "ls", "ls -la src", "grep -rn line .", "cat notes.txt | wc -l", "git status", "git log",
      "find . -name '*.py'", "ls src/*.py docs/*", "ls src && cat notes.txt", "grep nothing notes.txt || ls",
      "./run-tests -k fast", "./run-tests 'a b.txt' src/*.py", "pytest -q src",
      // Quoting and escapes.
      "cat 'a b.txt' \"my dir/f.txt\" it\\'s.txt", "echo 'a'\"b\"c\\ d", "grep -e 'x|y' -e \"a;b\" notes.txt",
      "cat \"quote\\\"d\" 'back\\slash' \"back\\\\slash\" \"\\a\"", "ls '' \"\" x''", "ls 'it'\\''s.txt'",
      "ls a#b '#' \"#x\"", "ls 'new\nline' \"tab\there\"", "ls x~ a~b", "ls '{}' \\{a,b\\} {}",
      "ls 'ctl\x01" "char' \"cr\rchar\"", "ls caf\xc3\xa9.txt '\xe2\x82\xac'", "ls a=b !x x!",
      // Separators and line breaks.
      "ls;ls", "ls ; cat notes.txt;", "ls\ncat notes.txt\n", "ls &&\ncat notes.txt", "ls |\n\nwc -l",
      "\n ls \n", "ls||cat notes.txt", "grep x notes.txt && ls || cat README.md", "false || ls && cat notes.txt",
      "grep x notes.txt | wc -l || ls", "ls | grep x || cat notes.txt | wc",
      // Patterns.
      "ls *", "ls src/.*", "ls * .hidden", "ls *' '*", "ls lit\\**", "ls 'q?'*", "ls \"my dir\"/*",
      "ls docs/to-src/*", "ls */", "ls src/*/*", "ls [an]*", "ls [!a-m]*", "ls *.none", "ls d*/*",
      "ls s?c/deep/*.py", "ls *[.]md", "ls dangl*", "ls tab*",
      // cd.
      "cd src && ls", "cd src && cd deep && ls ../*.py", "cd 'my dir' && ls", "cd src/deep/.. && ls",
      "cd docs/../src && cat a.py", "cd ./src && ls | wc -l", "ls && cd src", "cd empty && ls",
      "cd src/ && ls -a", "ls; cd src",
      // Input redirections.
      "wc -l < notes.txt", "wc -l <notes.txt", "<notes.txt wc -l", "wc <'a b.txt' -l", "cat < nosuch",
      "cat < notes.txt < README.md", "ls | cat < notes.txt", "cd src && wc < a.py",
      // Option forms.
      "ls -- -n.txt", "grep -e line -- -n.txt", "cat -n -- 'a b.txt'", "sort -k 1 -t , notes.txt",
      "find src -name '*.py' -print {}", "sed -n '1p;$p' notes.txt",
  };
  std::size_t refused = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::string line(platform::unicode::strip(table[i]));
    const auto [blocked, message] = check(line);
    EXPECT_FALSE(blocked) << show(line) << ": " << message.value_or("");
    if (blocked) {
      ++refused;
      continue;
    }
    const Checked c{line, expected(line)};
    const fs::path log = project_.work() / ("table-" + std::to_string(i));
    const pid_t pid = spawn_shell({"sh", "-c", line}, project_, log);
    ASSERT_GT(pid, 0);
    wait_for(pid);
    compare(c, fs::exists(log) ? read_log(log, "")[""] : std::vector<ProgramRun>{});
  }
  EXPECT_EQ(refused, 0u);
}

TEST_F(Differential, RandomLinesRunAsJudged) {
  constexpr std::uint32_t SEED = 20240611;
  constexpr std::size_t LINES = 10000;
  Generator generator(SEED);
  std::size_t must_refuse = 0;
  const std::size_t accepted = run_generated(SEED, LINES, [&] {
    const Generator::Line g = generator.next();
    must_refuse += g.must_refuse;
    return std::pair(g.text, g.must_refuse);
  });
  // Enough of both kinds that the comparison means something.
  EXPECT_GT(accepted, LINES / 4);
  EXPECT_GT(must_refuse, LINES / 10);
}

TEST_F(DifferentialCommandWords, TheAllowedProgramsNamesElsewhereRunAsJudged) {
  constexpr std::uint32_t SEED = 20261217;
  CommandWordGenerator generator(SEED);
  const std::size_t lines = generator.size();
  ASSERT_GE(lines, 10000u);
  const std::size_t accepted =
      run_generated(SEED, lines, [&] { return std::pair(generator.next(), false); });
  EXPECT_GT(accepted, lines / 40);
}
