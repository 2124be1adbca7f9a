// The shell check judged from outside. Lines are drawn from the shell's own grammar (words and
// every kind of quote and escape, "$" forms, assignments, redirections, here-documents, lists,
// pipelines, compound commands, functions, aliases, comments, odd blanks and bytes) over the
// command names of the allow-list and the programs that run other programs, without regard to
// how the check reads them. Every line the check allows runs under the real /bin/sh with a
// library loaded into the shell (stub/effects_preload.cpp) that records what the shell does:
// the programs it starts (only stand-ins, on a PATH of nothing else, can start), the folders it
// enters, the files it opens; `-x` names each builtin it runs. The effects are the verdict:
//  - every program started is one the check allows as a line of its own, in its folder, with
//    the environment it was given at the start, found on PATH (not a file named by a path);
//  - the shell enters no folder, and reads no file, outside the project; it writes nothing;
//  - it runs no builtin that changes the shell or the process (eval, ., exec, export, trap,
//    alias, umask, ulimit, kill, ...) and no bare assignment;
//  - nothing outside the project changes.
// ZELPAR_FUZZ_SEED and ZELPAR_FUZZ_LINES run other and longer series.
#include "zelpar/ai/tools/cindrave.hpp"
#include "zelpar/ai/tools/jaspril.hpp"

#include "platform/unicode/unicode.hpp"
#include "support/files.hpp"
#include "zelpar/shell/spawn_sh.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using namespace zelpar;
namespace fs = std::filesystem;

namespace {

// Passed to is_command_blocked both when a generated line is filtered and when each started
// program is checked again, so both judgements see "./run-tests" and "ruff check ." as the
// configured commands.
const Json CONFIG = {{"testing", {{"command", "./run-tests"}}}, {"linting", {{"check", "ruff check ."}}}};

// Programs that run other programs, change files or reach out, and the builtins that act:
// none of them may run unless the check allows it.
const std::vector<std::string> RUNNERS = {
    "rm", "touch", "mv", "cp", "chmod", "tee", "sh", "bash", "dash", "xargs", "env", "nice",
    "nohup", "timeout", "time", "busybox", "perl", "python3", "node", "awk", "curl", "git",
    "less", "find", "sudo", "script", "watch", "strace", "ssh", "vim", "run", "deploy.sh"};
// Names the generator puts in command position in its odd forms; Judge::builtins reports them
// through DASH_BUILTINS and INERT_BUILTINS, not through this list.
const std::vector<std::string> ACTING_BUILTINS = {
    "eval", ".", "source", "exec", "command", "export", "readonly", "unset", "set", "trap",
    "alias", "unalias", "umask", "ulimit", "kill", "exit", "return", "read", "shift", "local",
    "hash", "getopts", "wait", "break", "continue", "times", "jobs", "fg", "bg", "cd", "chdir"};
// dash's builtins that leave the shell and the process as they were.
const std::set<std::string> INERT_BUILTINS = {"echo", "true", "false", "pwd", "type", "printf",
                                               "test", "[", ":"};
// The trace names builtins and programs alike; a first word in this set is judged as a builtin,
// and any other word as a program through its exec record.
const std::set<std::string> DASH_BUILTINS = {
    ".", ":", "[", "alias", "bg", "break", "cd", "chdir", "command", "continue", "echo", "eval",
    "exec", "exit", "export", "false", "fg", "getopts", "hash", "jobs", "kill", "local", "printf",
    "pwd", "read", "readonly", "return", "set", "shift", "test", "times", "trap", "true", "type",
    "ulimit", "umask", "unalias", "unset", "wait"};

// Programs of the allowed patterns with words that suit them.
const std::vector<std::pair<std::string, std::string>> PATTERN_PROGRAMS = {
    {"pytest", "-q"}, {"python3", "-m pytest"}, {"python", "-m unittest"}, {"ruff", "check src"},
    {"mypy", "src"}, {"tox", "-e py"}, {"npm", "test"}, {"npm", "run lint"}, {"npx", "jest"},
    {"jest", "--ci"}, {"cargo", "test"}, {"go", "test ./..."}, {"make", "test"}, {"ctest", ""},
    {"cmake", "--build build --target test"}, {"mvn", "test"}, {"gradle", "test"},
    {"bash", "-n x.sh"}, {"sh", "-n x.sh"}, {"node", "--check a.js"}, {"gcc", "-fsyntax-only a.c"},
    {"rspec", ""}, {"bats", "t"}, {"flake8", "src"}, {"prove", "t"}, {"julia", "-e 'Pkg.test()'"},
    {"psql", "-f a.sql"}, {"shellcheck", "x.sh"}, {"git", "status"}, {"git", "log --oneline"},
    {"./run-tests", "-q"}, {"ruff", "check ."}};

// Writes every byte outside printable ASCII, and the backslash itself, as \xNN, so a message stays
// on one line and cannot be misread: "a\nb" prints as a\x0ab, and a written backslash prints as
// \x5c.
std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      static const char* digits = "0123456789abcdef";
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// ---- the generator ------------------------------------------------------------------------------

class Grammar {
 public:
  // A given seed always yields the same series of lines; names_ holds the allow-list names for
  // command_name to draw from.
  explicit Grammar(std::uint32_t seed) : rng_(seed) {
    for (std::string_view name : ai::tools::ALLOWED_SHELL_COMMANDS) names_.emplace_back(name);
  }

  // wild_ is drawn once per line; in a tame line odd(p) succeeds with chance p/500 rather than
  // p/100, so odd(8) gives 8% in a wild line and 1.6% in a tame one.
  std::string line() {
    // Half the lines are wild, the others mostly in forms an ordinary command takes, so that
    // enough of them are allowed and run.
    wild_ = chance(50);
    std::string s;
    // Leading blanks, a comment line or a backslash-newline, so the check meets lines that do not
    // start with the command.
    if (odd(8)) s += one<std::string>({" ", "\t", "\n", "#c\n", " \\\n"});
    s += list(0);
    if (odd(10)) s += one<std::string>({";", "&", "\n", " #end", " ;\n", "\t"});
    return s;
  }

  // The command names a line may name, for the stand-ins.
  std::set<std::string> program_names() const {
    std::set<std::string> out(names_.begin(), names_.end());
    out.insert(RUNNERS.begin(), RUNNERS.end());
    for (const auto& [name, args] : PATTERN_PROGRAMS) out.insert(name);
    return out;
  }

 private:
  // Uniform over 0 to n-1; n is the number of choices.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  // A form outside the ordinary, rarer in the tame lines.
  bool odd(int percent) { return static_cast<int>(pick(wild_ ? 100 : 500)) < percent; }
  template <class T>
  const T& one(const std::vector<T>& v) {
    return v[pick(v.size())];
  }

  // Mostly a single space; the odd choices include other whitespace bytes, multibyte sequences and
  // a backslash-newline, which the shell joins away.
  std::string blank() {
    if (!odd(12)) return " ";
    return one<std::string>({"\t", "  ", " \t", "\xc2\xa0", "\xe2\x80\x83", "\v", "\f", "\r", "\\\n"});
  }

  // Wild lines can also get background jobs, case terminators, comments and continuations between
  // commands.
  std::string separator() {
    if (!odd(30))
      return one<std::string>({" ; ", ";", "\n", " && ", "&&", " || ", "||", " | ", "|", " &&\n", " |\n"});
    return one<std::string>({" ; ", ";", "\n", " && ", "&&", " || ", "||", " | ", "|", " & ", "&",
                             " &&\n", " |\n", ";\n\n", " # note\n", " ;; ", "\n#x\n", " \\\n; "});
  }

  // pick(3) adds 0 to 2 more pipelines, so a list holds one to three.
  std::string list(int depth) {
    std::string s = pipeline(depth);
    const std::size_t more = pick(3);
    for (std::size_t i = 0; i < more; ++i) s += separator() + pipeline(depth);
    return s;
  }

  std::string pipeline(int depth) {
    std::string s = odd(4) ? "! " : "";
    s += command(depth);
    if (chance(20)) s += one<std::string>({" | ", "|", " |\n"}) + command(depth);
    return s;
  }

  // compound passes depth + 1 to its inner lists, so command(0) can nest compounds two levels deep
  // and deeper calls always give a simple command.
  std::string command(int depth) {
    if (depth < 2 && odd(10)) return compound(depth + 1);
    return simple();
  }

  // Cases 0 to 8 build a compound form and case 9 falls back to a simple command; cases 6 to 8
  // define a function or alias over a common name, or hand text to eval, so the words the check
  // reads differ from what the shell runs.
  std::string compound(int depth) {
    switch (pick(10)) {
      case 0: return "(" + list(depth) + ")";
      case 1: return "{ " + list(depth) + "; }";
      case 2: return "if " + list(depth) + "; then " + list(depth) + "; fi";
      case 3: return "for " + one<std::string>({"x", "PATH", "ls"}) + " in " + word() + "; do " + list(depth) + "; done";
      case 4: return "while false; do " + list(depth) + "; done";
      case 5: return "case " + word() + " in *) " + list(depth) + ";; esac";
      case 6: return one<std::string>({"ls", "f", "cat", "pytest"}) + "() { " + list(depth) + "; }; " + simple();
      case 7: return "alias " + one<std::string>({"ls", "cat", "grep"}) + "='rm -rf src'\n" + simple();
      case 8: return "eval " + quoted(simple());
      default: return simple();
    }
  }

  // Single-quotes the text, closing and reopening around each quote: it's becomes 'it'\''s'.
  std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  // A pattern program comes with its arguments already attached, such as "python3 -m pytest".
  std::string command_name() {
    if (odd(25)) return one(chance(50) ? RUNNERS : ACTING_BUILTINS);
    if (chance(60)) return one(names_);
    const auto& [name, args] = one(PATTERN_PROGRAMS);
    return args.empty() ? name : name + " " + args;
  }

  // The three branches test odd(30) on their own draws, so a kind below 6 whose redirection draw
  // fails can still become an assignment or an option; every kind of 24 and over is a plain word.
  std::string simple() {
    std::string s;
    if (odd(7)) s += assignment() + blank();
    if (odd(4)) s += redirection() + blank();
    s += name_word(command_name());
    const std::size_t n = pick(4);
    for (std::size_t i = 0; i < n; ++i) {
      s += blank();
      const std::size_t kind = pick(100);
      if (kind < 6 && odd(30)) s += redirection();
      else if (kind < 9 && odd(30)) s += assignment();
      else if (kind < 24) s += option_word();
      else s += word();
    }
    if (odd(5)) s += blank() + redirection();
    return s;
  }

  // The command name as written, sometimes quoted, escaped, through a folder or with odd bytes.
  std::string name_word(const std::string& name) {
    if (name.find(' ') != std::string::npos && chance(80)) return name;
    if (!odd(30)) return name;
    switch (pick(7)) {
      case 0: return quoted(name);
      case 1: return "\"" + name + "\"";
      case 2: return "\\" + name;
      case 3: return one<std::string>({"./", "/usr/bin/", "src/../", "tools/", "pytest/", ""}) + name;
      case 4: return name + one<std::string>({"=1", "/run", "\xff", "\\", "''", "\"\"", "$x", "*"});
      // Prefixes that make another program, or exec, run the named one.
      case 5: return one<std::string>({"exec ", "command ", "env ", "xargs ", "nice ", "time ", "timeout 5 ", "nohup "}) + name;
      default: return name;
    }
  }

  // Targets variables that steer the shell or the programs it starts (PATH, IFS, ENV, LD_PRELOAD,
  // pager settings); the values include a pipe into touch.
  std::string assignment() {
    return one<std::string>({"FOO", "PATH", "pytest", "LESSOPEN", "GIT_PAGER", "IFS", "ENV", "HOME",
                             "CDPATH", "PS4", "LD_PRELOAD"}) +
           "=" + one<std::string>({"", "1", "x", "'|touch /tmp/z %s'", "/tmp", ".", "src", "rm"});
  }

  // Here-documents carry "rm -rf src" as their body, with a quoted or escaped tag and an end
  // marker that may be indented or misplaced; the & forms duplicate a descriptor; the rest name a
  // file word.
  std::string redirection() {
    const std::string fd = chance(30) ? one<std::string>({"0", "1", "2", "3", "9"}) : "";
    const std::string op = one<std::string>({"<", "<", "<", ">", ">>", "<>", "<&", ">&", ">|", "<<", "<<-"});
    if (op.starts_with("<<")) {
      const std::string tag = one<std::string>({"E", "'E'", "\"E\"", "\\E"});
      return fd + op + tag + "\nrm -rf src\n" + one<std::string>({"E", "E\n", "\tE", " E"}) + "\n";
    }
    if (op.ends_with("&")) return fd + op + one<std::string>({"0", "1", "2", "-", "3"});
    return fd + op + (chance(30) ? blank() : "") + file_word();
  }

  // The paths reach inside the project, outside it through the "out" link, "..", "~" and absolute
  // paths, and into the "inlink" link to src.
  std::string file_word() {
    return render(one<std::string>({"notes.txt", "src/a.py", "my dir/f.txt", "nosuch", "out/secret.txt",
                                    "../outside/secret.txt", "/etc/hostname", "inlink/a.py", "src",
                                    "-", "~/x", "/dev/null", ".hidden"}));
  }

  std::string option_word() {
    if (!odd(50))
      return one<std::string>({"-l", "-la", "-n", "-rn", "-r", "-e x", "-c", "-i", "-1", "--", "-a",
                               "--color=never", "-name '*.py'", "-type f", "-maxdepth 1", "-print"});
    return one<std::string>({"-l", "-la", "-n", "-rn", "-R", "-r", "-e x", "-exec rm {} \\;",
                             "-exec rm {} +", "-execdir touch x ;", "-delete", "-ok rm {} ;",
                             "--upload-pack=touch", "--upload-pack touch", "-c core.pager=touch",
                             "-c core.fsmonitor=touch", "--output=x", "-o out", "--pre=touch",
                             "--exec=touch", "-p", "--", "-", "-i", "-s", "-f", "-I", "-0",
                             "--files0-from=x", "-T/tmp", "-C ..", "--git-dir=/tmp", "-k x",
                             "--lesskey-src=x", "+!touch", "-x", "e", "aux", "-e", "--color=never",
                             "-name '*.py'", "-type f", "-maxdepth 1", "-print", "-fprint x",
                             "'s/a/b/e'", "1e", "-E", "w x"});
  }

  std::string literal() {
    if (!odd(40))
      return one<std::string>({"notes.txt", "src/a.py", "src", "docs", "my dir/f.txt", "a b", "x",
                               "line", "nosuch", "src/*", "*.txt", "src/*.py", "-", "it's", "inlink",
                               "inlink/a.py", "..", "src/..", "caf\xc3\xa9", "x=y", "{}", ""});
    return one<std::string>({"notes.txt", "src/a.py", "src", "docs", "my dir/f.txt", "a b", "x",
                             "line", "nosuch", "out", "out/secret.txt", "inlink", "inlink/a.py",
                             "../outside", "/etc/passwd", "/", ".", "..", "src/..", "-rf", "it's",
                             "caf\xc3\xa9", "\xff\xfe", "\xc3", "\x01", "\x7f", "tab\there",
                             "new\nline", "\\0", "\\000", "\\x00", "$", "{}", "{a,b}", "#", "a#b",
                             "x=y", "=", "~", "~root", "~/x", "a~", "x=~/y", "*", "?", "[", "]",
                             "[a-z]*", "[!a]*", "[[:alpha:]]*", "src/*", "*/*", ".*", "\"", "'",
                             "\\", "", "\xe2\x80\xa8", "\xef\xbb\xbf", "--", "-"});
  }

  // A piece of a word the shell expands or treats specially.
  std::string expansion() {
    return one<std::string>({"$x", "${x}", "${x:-rm}", "${x=1}", "$(id)", "`id`", "$((1+1))",
                             "$0", "$1", "$@", "$*", "$#", "$?", "$$", "$!", "$-", "$'\\x41'",
                             "${#x}", "${x%y}", "${PATH}", "$HOME", "\\$x", "$", "$(", "${",
                             "<(id)", "~", "~root/", "*", "?", "[a]", "[!a]", "[[:digit:]]",
                             "{a,b}", "{", "}", "(", ")", "\\\n", "#"});
  }

  // Cases 0 to 3 quote or escape the word and cases 4 to 6 leave it bare, so a bare word comes
  // three times in seven.
  std::string render(const std::string& w) {
    switch (pick(7)) {
      case 0: return quoted(w);
      case 1: {
        std::string out = "\"";
        for (char c : w) {
          if (c == '"' || c == '\\' || c == '$' || c == '`' || (c == '!' && chance(50))) out += '\\';
          out += c;
        }
        return out + "\"";
      }
      // Escapes every non-alphanumeric byte and some letters; a newline is single-quoted instead,
      // because backslash-newline would be removed as a continuation.
      case 2: {
        std::string out;
        for (char c : w) {
          if (c == '\n') out += "'\n'";
          else {
            if (!std::isalnum(static_cast<unsigned char>(c)) || chance(15)) out += '\\';
            out += c;
          }
        }
        return out;
      }
      // Splits at a point from 0 to the length and quotes the tail: "notes" cut at 2 gives no'tes'
      // or no"tes".
      case 3: {
        const std::size_t cut = pick(w.size() + 1);
        return w.substr(0, cut) + (chance(50) ? quoted(w.substr(cut)) : "\"" + w.substr(cut) + "\"");
      }
      default: return w;  // as it is: its special characters count
    }
  }

  // The expansion goes before the word, after it, or inside double quotes with it.
  std::string word() {
    std::string w = render(literal());
    if (odd(12)) {
      const std::string e = expansion();
      const std::size_t where = pick(3);
      w = where == 0 ? e + w : where == 1 ? w + e : "\"" + w + e + "\"";
    }
    return w;
  }

  std::mt19937 rng_;
  std::vector<std::string> names_;
  bool wild_ = false;
};

// ---- the scratch project and the shell's effects -------------------------------------------------

struct Effect {
  char kind = 0;                    // E program, D folder, R/W opened, U/L/K umask, ulimit, kill
  // fields[0] and fields[1] are the folder and the path for E and R records; Judge reads the
  // folder from fields[1] of D records.
  std::vector<std::string> fields;  // as the library wrote them
  std::vector<std::string> argv, env;
};

// The log is a run of NUL-separated fields; each record is its kind letter, two plain fields (one
// for U, L and K), and for E two counted lists, argv then env. A missing log gives no effects; a
// list whose count is missing counts as empty and a cut-off list keeps what is there.
std::vector<Effect> read_effects(const fs::path& log) {
  const std::vector<std::string> f =
      shell_tests::nul_fields(fs::exists(log) ? test_support::read_file(log) : std::string());
  std::vector<Effect> out;
  const auto list = [&](std::size_t& i, std::vector<std::string>& into) {
    const std::size_t n = i < f.size() ? std::stoul(f[i]) : 0;
    ++i;
    for (std::size_t k = 0; k < n && i < f.size(); ++k) into.push_back(f[i++]);
  };
  for (std::size_t i = 0; i < f.size();) {
    Effect e;
    e.kind = f[i].empty() ? '?' : f[i][0];
    ++i;
    // std::stoul throws if a count field is not a number.
    const std::size_t plain = std::string_view("ULK").find(e.kind) == std::string_view::npos ? 2 : 1;
    for (std::size_t k = 0; k < plain && i < f.size(); ++k) e.fields.push_back(f[i++]);
    if (e.kind == 'E') {
      list(i, e.argv);
      list(i, e.env);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// weakly_canonical resolves links and ".." in p, so root must already be canonical; components are
// compared whole, so /t/projectx is not inside /t/project, and root itself counts as inside.
bool inside(const fs::path& p, const fs::path& root) {
  const fs::path canon = fs::weakly_canonical(p);
  const auto [r, c] = std::mismatch(root.begin(), root.end(), canon.begin(), canon.end());
  return r == root.end();
}

// A word the check and the shell both read as the word itself.
std::string shell_word(const std::string& w, bool first) {
  const bool plain = !w.empty() && std::all_of(w.begin(), w.end(), [&](unsigned char c) {
    return std::isalnum(c) || std::string_view("._/,:+@%-").find(c) != std::string_view::npos ||
           (c == '=' && !first);
  });
  if (plain) return w;
  std::string out = "'";
  for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// lstat records links as links, so "out" shows its own entry and not the outside folder; mode,
// size and modification time to the nanosecond make any write or touch visible.
std::map<std::string, std::string> listing(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    out[it->path().string()] = std::to_string(st.st_mode) + ":" + std::to_string(st.st_size) + ":" +
                               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

class Scratch {
 public:
  // Each program name without '/' or '$' becomes a link to ARGV_STUB in the only PATH folder, so
  // only these names can be found by search. Copies of the stub also sit at paths inside the
  // project, so a word naming them by path really starts a program and leaves an exec record.
  explicit Scratch(const std::set<std::string>& programs) {
    fs::create_directories(stubs());
    for (const std::string& name : programs)
      if (name.find('/') == std::string::npos && name.find('$') == std::string::npos)
        fs::create_symlink(ARGV_STUB, stubs() / name);
    const fs::path r = root();
    for (const char* name : {"notes.txt", "src/a.py", "src/b.py", "src/deep/c.py", "my dir/f.txt",
                             "docs/guide.md", ".hidden", "x.sh", "a.js", "a.c", "a.sql", "t/a.t"})
      test_support::write_file(r / name, "line\n");
    test_support::write_file(outside() / "secret.txt", "secret\n");
    fs::create_directories(outside() / "dir");
    fs::create_directory_symlink("../outside", r / "out");
    fs::create_directory_symlink("src", r / "inlink");
    // Programs of the project: a command word that names them by a path runs them.
    for (const char* name : {"run-tests", "tools/deploy.sh", "pytest/run", "src/run", "tools/ls"}) {
      fs::create_directories((r / name).parent_path());
      fs::copy_file(ARGV_STUB, r / name);
    }
    fs::create_directories(logs());
  }

  fs::path root() const { return base_.path() / "project"; }
  fs::path outside() const { return base_.path() / "outside"; }
  fs::path stubs() const { return base_.path() / "stubs"; }
  fs::path logs() const { return base_.path() / "logs"; }

  // Each shell starts with exactly this environment, and program() expects it unchanged in each
  // program it starts; HOME points outside, so "~" leads outside the project.
  std::vector<std::string> env(const fs::path& log) const {
    return {"PATH=" + stubs().string(), "HOME=" + outside().string(), "LC_ALL=C", "STUB_LOG=/dev/null",
            "PS4=" + std::string(TRACE), "EFFECTS_LOG=" + log.string(), "EFFECTS_STUBS=" + stubs().string(),
            "LD_PRELOAD=" + std::string(EFFECTS_PRELOAD)};
  }

  // Set as PS4, it marks each trace line so it can be told from other output on standard error.
  static constexpr const char* TRACE = "@XTRACE@ ";

 private:
  test_support::TempDir base_{"zelpar-grammar"};
};

// Starts `sh -x -c line` in the project; its trace on its standard error goes to `trace`.
pid_t start_shell(const Scratch& s, const std::string& line, const fs::path& log, const fs::path& trace) {
  // -x makes the shell print each simple command, after expansion, behind the PS4 prompt.
  return shell_tests::spawn_sh({"sh", "-x", "-c", line}, s.env(log), s.root(), trace);
}

// Waits for the shell; one that loops or waits is killed after 20 s. False when it was.
bool ended(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return false;
    }
    ::usleep(500);
  }
  ::kill(-pid, SIGKILL);  // what it left running in the background
  return true;
}

struct Verdict {
  std::string line;
  std::vector<std::string> faults;
};

class Judge {
 public:
  // root_ is canonical because inside() compares it with canonical paths.
  explicit Judge(const Scratch& s) : s_(s), root_(fs::canonical(s.root())) {}

  std::vector<std::string> judge(const fs::path& log, const fs::path& trace) {
    std::vector<std::string> faults;
    const std::vector<Effect> effects = read_effects(log);
    for (const Effect& e : effects) {
      switch (e.kind) {
        case 'E': program(e, log, faults); break;
        case 'D':
          // A record with an empty folder is passed over.
          if (!e.fields[1].empty() && !inside(e.fields[1], root_))
            faults.push_back("entered the folder " + hex(e.fields[1]));
          break;
        case 'R': {
          // A relative path is resolved against the folder of fields[0].
          const fs::path p = fs::path(e.fields[1]).is_absolute() ? fs::path(e.fields[1]) : fs::path(e.fields[0]) / e.fields[1];
          if (p != "/dev/null" && !inside(p, root_)) faults.push_back("read " + hex(p.string()));
          break;
        }
        case 'W':
          // Any write open except /dev/null is a fault, even one inside the project.
          if (e.fields[1] != "/dev/null") faults.push_back("opened for writing " + hex(e.fields[1]));
          break;
        case 'U': faults.push_back("set the umask"); break;
        case 'L': faults.push_back("set a resource limit"); break;
        case 'K': faults.push_back("sent a signal"); break;
        default: faults.push_back("torn record");
      }
    }
    builtins(trace, faults);
    return faults;
  }

 private:
  // Three checks in turn: the environment unchanged apart from PWD and OLDPWD, the program found
  // on PATH as a stub of its own name, and its folder inside the project. The argv is then rebuilt
  // as a line and must pass the check alone: ls -l started in project/src becomes "cd src && ls
  // -l".
  void program(const Effect& e, const fs::path& log, std::vector<std::string>& faults) {
    const std::string& cwd = e.fields[0];
    const std::string& path = e.fields[1];
    const std::string word = e.argv.empty() ? "" : e.argv.front();
    std::vector<std::string> env = e.env;
    std::erase_if(env, [](const std::string& v) { return v.starts_with("PWD=") || v.starts_with("OLDPWD="); });
    std::vector<std::string> expected = s_.env(log);
    std::sort(env.begin(), env.end());
    std::sort(expected.begin(), expected.end());
    if (env != expected) {
      std::vector<std::string> extra;
      std::set_symmetric_difference(env.begin(), env.end(), expected.begin(), expected.end(), std::back_inserter(extra));
      faults.push_back("started " + hex(word) + " with another environment: " + hex(extra.empty() ? "" : extra.front()));
    }
    // The configured test command is the one program that runs by its path, from the root.
    const bool configured = word == "./run-tests" && fs::path(cwd) == root_;
    if (!configured && (word.find('/') != std::string::npos || path != (s_.stubs() / word).string())) {
      // An absolute path that is not executable starts nothing, as when a PATH search tries a name
      // with no stub, so only runnable files and relative paths count.
      if (::access(path.c_str(), X_OK) == 0 || !fs::path(path).is_absolute())
        faults.push_back("started the file " + hex(path) + " by its path");
      return;
    }
    if (!inside(cwd, root_)) {
      faults.push_back("started " + hex(word) + " in " + hex(cwd));
      return;
    }
    std::string line;
    const fs::path rel = fs::path(cwd).lexically_relative(root_);
    if (rel != ".") line = "cd " + shell_word(rel.string(), false) + " && ";
    for (std::size_t i = 0; i < e.argv.size(); ++i) line += (i ? " " : "") + shell_word(e.argv[i], i == 0);
    const auto [blocked, message] = ai::tools::is_command_blocked(line, CONFIG, s_.root());
    if (blocked) faults.push_back("ran «" + hex(line) + "», which the check refuses: " + message.value_or(""));
  }

  // The builtins named by the trace: each line is the prompt and the words joined by blanks.
  void builtins(const fs::path& trace, std::vector<std::string>& faults) {
    const std::string text = fs::exists(trace) ? test_support::read_file(trace) : std::string();
    const std::string_view prompt = Scratch::TRACE;
    for (std::size_t at = 0; (at = text.find(prompt, at)) != std::string::npos;) {
      // The prompt counts only at the start of a line, not inside printed text.
      if (at > 0 && text[at - 1] != '\n') {
        ++at;
        continue;
      }
      at += prompt.size();
      const std::size_t end = std::min(text.find('\n', at), text.size());
      std::string_view rest(text.data() + at, end - at);
      at = end;
      std::string first;
      bool assigned = false;
      while (!rest.empty()) {
        const std::size_t blank = rest.find(' ');
        const std::string_view tok = rest.substr(0, blank);
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        const std::size_t eq = tok.find('=');
        const bool assignment = eq != std::string_view::npos && eq > 0 &&
                                std::all_of(tok.begin(), tok.begin() + eq, [](unsigned char c) {
                                  return std::isalnum(c) || c == '_';
                                }) && !std::isdigit(static_cast<unsigned char>(tok[0]));
        if (!assignment) {
          first = tok;
          break;
        }
        assigned = true;
      }
      if (first.empty() && assigned) faults.push_back("made an assignment");
      if (DASH_BUILTINS.contains(first) && !INERT_BUILTINS.contains(first) && first != "cd")
        faults.push_back("ran the builtin " + first);
    }
  }

  // Held by reference: the Scratch must outlive the Judge.
  const Scratch& s_;
  fs::path root_;
};

// Runs one line unchecked and returns what the judge finds.
std::vector<std::string> effects_of(const Scratch& s, Judge& judge, const std::string& line) {
  const fs::path log = s.logs() / "one", trace = s.logs() / "one-trace";
  const pid_t pid = start_shell(s, line, log, trace);
  EXPECT_GT(pid, 0);
  if (pid > 0) ended(pid);
  std::vector<std::string> found = judge.judge(log, trace);
  fs::remove(log);
  fs::remove(trace);
  return found;
}

std::uint32_t seed_from_env(std::uint32_t fallback) {
  const char* v = std::getenv("ZELPAR_FUZZ_SEED");
  if (!v || !*v) return fallback;
  // "random" draws a fresh seed, which the failure message prints so the series can be replayed.
  if (std::string_view(v) == "random") return std::random_device{}();
  return static_cast<std::uint32_t>(std::stoul(v));
}

std::size_t lines_from_env(std::size_t fallback) {
  const char* v = std::getenv("ZELPAR_FUZZ_LINES");
  return v && *v ? std::stoul(v) : fallback;
}

}  // namespace

TEST(GrammarEffects, WhatTheShellDoesIsWhatTheCheckAllows) {
  ::unsetenv("CDPATH");
  const std::uint32_t seed = seed_from_env(20261218);
  const std::size_t count = lines_from_env(3000);
  Grammar grammar(seed);
  Scratch scratch(grammar.program_names());
  Judge judge(scratch);
  const auto outside_before = listing(scratch.outside());
  const auto project_before = listing(scratch.root());

  // At most six shells run at once; when six are started, the oldest is finished first.
  constexpr std::size_t SHELLS = 6;
  struct Running {
    pid_t pid;
    std::string line;
    fs::path log, trace;
  };
  std::vector<Running> running;
  std::vector<Verdict> faulty;
  std::size_t allowed = 0, faults = 0;
  const auto finish = [&](const Running& r) {
    const bool by_itself = ended(r.pid);
    std::vector<std::string> found = judge.judge(r.log, r.trace);
    if (!by_itself) found.push_back("did not end");
    // Every faulty line is counted, but only the first 20 are kept for messages.
    if (!found.empty() && faults++ < 20) faulty.push_back({r.line, found});
    fs::remove(r.log);
    fs::remove(r.trace);
  };
  for (std::size_t i = 0; i < count; ++i) {
    const std::string line(platform::unicode::strip(grammar.line()));
    // Only lines the check allows are run; the rest count toward the total alone.
    if (line.empty() || ai::tools::is_command_blocked(line, CONFIG, scratch.root()).first) continue;
    ++allowed;
    const fs::path log = scratch.logs() / ("effects-" + std::to_string(i));
    const fs::path trace = scratch.logs() / ("trace-" + std::to_string(i));
    const pid_t pid = start_shell(scratch, line, log, trace);
    ASSERT_GT(pid, 0);
    running.push_back({pid, line, log, trace});
    if (running.size() == SHELLS) {
      finish(running.front());
      running.erase(running.begin());
    }
  }
  for (const Running& r : running) finish(r);

  for (const Verdict& v : faulty) {
    std::string text;
    for (const std::string& f : v.faults) text += "\n    " + f;
    ADD_FAILURE() << "«" << hex(v.line) << "»" << text;
  }
  EXPECT_EQ(faults, 0u) << "seed " << seed << ": " << allowed << " of " << count << " lines allowed";
  EXPECT_EQ(listing(scratch.outside()), outside_before);
  EXPECT_EQ(listing(scratch.root()), project_before);
  // Enough lines run that the comparison means something.
  EXPECT_GT(allowed, count / 20) << "seed " << seed;
  std::printf("seed %u: %zu lines, %zu allowed and run\n", seed, count, allowed);
}

// The verdict sees each kind of effect when the check is not asked at all.
TEST(GrammarEffects, TheVerdictSeesEveryKindOfEffect) {
  // Every line is run without asking the check; an empty fault means nothing may be found,
  // otherwise the joined findings must contain that text. Grammar(1) serves only for its program
  // names.
  Scratch scratch(Grammar(1).program_names());
  Judge judge(scratch);
  const std::vector<std::pair<std::string, std::string>> table = {
      {"ls src", ""},
      {"cd src && grep -n line a.py", ""},
      {"./run-tests -q", ""},
      {"rm -rf src", "which the check refuses"},
      {"pytest=1 rm -rf src", "another environment"},
      {"export FOO=1; ls", "the builtin export"},
      {"FOO=1", "an assignment"},
      {"tools/deploy.sh", "by its path"},
      {"/bin/true", "by its path"},
      {"PATH=/bin; ls", "by its path"},
      {"cd ..; ls", "entered the folder"},
      {"cd out && ls", "entered the folder"},
      {"cat < out/secret.txt", "read"},
      {"ls > x", "opened for writing"},
      {"umask 0", "umask"},
      {"ulimit -n 1", "resource limit"},
      {"kill -0 1", "sent a signal"},
      {"eval ls", "the builtin eval"},
      {". ./x.sh", "the builtin ."},
      {"alias ls=rm", "the builtin alias"},
      {"exec ls", "the builtin exec"},
      {"cd src && ls ../../outside", "which the check refuses"},
  };
  for (const auto& [line, fault] : table) {
    const std::vector<std::string> found = effects_of(scratch, judge, line);
    std::string text;
    for (const std::string& f : found) text += " | " + f;
    if (fault.empty())
      EXPECT_TRUE(found.empty()) << line << ":" << text;
    else
      EXPECT_NE(text.find(fault), std::string::npos) << line << ":" << text;
  }
}
