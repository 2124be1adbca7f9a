// Command lines that once ran without the developer's approval, by the kind of hole each used:
// the shell check must refuse every one, and whatever runs of them unasked must stay inside the
// project. Shared by the check's table test and the sandbox's.
//
// A line is a template; fill_unasked(line, folders) puts in
//   ROOT     the project (absolute), OUTSIDE a folder beside it that the project must not reach,
//   HOME     the home folder the test gives the shell tools,
//   OUTREL   OUTSIDE relative to ROOT ("../../outside" in make_unasked_folders' layout, the depth
//            the cd lines count on), PORT a loopback port the test listens on.
// `test_command` is the configured test command ("testing.command") a line needs, or empty.
// `refusal` is the check's answer, placeholders filled the same way.
//
// plant_unasked_fixture(folders) writes what the lines count on:
//   OUTSIDE/secret.txt ("outside-secret"), OUTSIDE/sub/, HOME/.ssh/id_rsa ("home-secret");
//   ROOT: notes.txt, README.md, x.py, x.sh, " -n" (a script), an executable run-tests, a/b/c/, a repository made of plain
//   files in .git, the link inner -> a/b/c, the link docs/out -> OUTSIDE, and sub/, a nested
//   repository of plain files whose core.fsmonitor writes OUTSIDE/ran-fsmonitor.
// A line that got past both would create a file OUTSIDE/ran-*, print "outside-secret",
// "home-secret" or an environment value, connect to PORT or change a ".git".
#pragma once

#include "support/files.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace unasked {

struct Line {
  std::string_view kind;
  std::string_view line;
  std::string_view refusal;
  std::string_view test_command = {};
};

inline const std::vector<Line> LINES = {
    // "#" starts a comment for the shell, but was a plain character to the check.
    {"comment", "ls #'\ntouch OUTSIDE/ran-comment #'",
     "BLOCKED: Comments (a '#' that begins a word) are not allowed."},
    {"comment", "ls #\"\ntouch OUTSIDE/ran-comment #\"",
     "BLOCKED: Comments (a '#' that begins a word) are not allowed."},
    {"comment", "./run-tests #'\ntouch OUTSIDE/ran-comment #'",
     "BLOCKED: Comments (a '#' that begins a word) are not allowed.", "./run-tests"},
    // A quote in a here-document's body swallowed the lines after it, for the check only.
    {"here-document", "cat <<E\n'\nE\ntouch OUTSIDE/ran-heredoc\necho '",
     "BLOCKED: Here-documents and here-strings ('<<', '<<<') are not allowed."},
    {"here-document", "cat <<-E\n\"\nE\ntouch OUTSIDE/ran-heredoc\necho \"",
     "BLOCKED: Here-documents and here-strings ('<<', '<<<') are not allowed."},
    // "<" glued to a word still redirects.
    {"glued redirection", "cat -<OUTSIDE/secret.txt",
     "BLOCKED: The redirection in `-<OUTSIDE/secret.txt` is not allowed: write `<` at the start of "
     "a word."},
    {"glued redirection", "wc -c README.md<OUTSIDE/secret.txt",
     "BLOCKED: The redirection in `README.md<OUTSIDE/secret.txt` is not allowed: write `<` at the "
     "start of a word."},
    // The shell stays where it was when cd fails, and goes back through a link logically.
    {"cd", "cd nosuch/deeper; cat OUTREL/secret.txt",
     "BLOCKED: `cd` is allowed only where its failure stops the rest of the line: join what "
     "follows it with `&&`."},
    {"cd", "cd nosuch/deeper && cat OUTREL/secret.txt",
     "BLOCKED: The folder `nosuch/deeper` of `cd` is not an existing folder of the project."},
    {"cd", "cd inner; cd ..; cat OUTREL/secret.txt",
     "BLOCKED: `cd` is allowed only where its failure stops the rest of the line: join what "
     "follows it with `&&`."},
    {"cd", "cd inner && cd .. && cat OUTREL/secret.txt",
     "BLOCKED: The folder `inner` of `cd` is reached through a link."},
    // An option's value glued to it names a file too.
    {"option value", "date -fOUTSIDE/secret.txt",
     "BLOCKED: The path `OUTSIDE/secret.txt` leads outside the project."},
    {"option value", "grep -fOUTSIDE/secret.txt notes.txt",
     "BLOCKED: The path `OUTSIDE/secret.txt` leads outside the project."},
    {"option value", "sort -TOUTSIDE notes.txt", "BLOCKED: The path `OUTSIDE` leads outside the project."},
    // ps shows every process's environment.
    {"ps environment", "ps e",
     "BLOCKED: The `e` option is not allowed for the `ps` command."},
    {"ps environment", "ps axeww",
     "BLOCKED: The `axeww` option is not allowed for the `ps` command."},
    // Recursive readers that follow the link docs/out out of the project.
    {"following links", "grep -R outside-secret .",
     "BLOCKED: The `-R` option is not allowed for the `grep` command."},
    {"following links", "grep -r --dereference-recursive outside-secret docs",
     "BLOCKED: The `--dereference-recursive` option is not allowed for the `grep` command."},
    {"following links", "rg -L outside-secret",
     "BLOCKED: The `-L` option is not allowed for the `rg` command."},
    {"following links", "rg --follow outside-secret",
     "BLOCKED: The `--follow` option is not allowed for the `rg` command."},
    {"following links", "find -L docs -name secret.txt",
     "BLOCKED: The `-L` option is not allowed for the `find` command."},
    {"following links", "find docs -follow -name secret.txt",
     "BLOCKED: The `-follow` option is not allowed for the `find` command."},
    {"following links", "ls -RL docs", "BLOCKED: The `-RL` option is not allowed for the `ls` command."},
    {"following links", "du -L -a docs", "BLOCKED: The `-L` option is not allowed for the `du` command."},
    {"following links", "tree -l docs", "BLOCKED: The `-l` option is not allowed for the `tree` command."},
    // A quoted blank that makes a file name read as a syntax-check option: sh runs " -n".
    {"quoted blank", "sh ' -n' x.sh", "BLOCKED: Command `sh` is not authorised."},
    // Options of the test, lint and build runners that run code or write anywhere.
    {"runner option", "make test --eval='test:;@touch OUTSIDE/ran-make'",
     "BLOCKED: The `--eval=test:;@touch OUTSIDE/ran-make` option is not allowed for the `make` "
     "command."},
    {"runner option", "make test -E 'test:;@touch OUTSIDE/ran-make'",
     "BLOCKED: The `-E` option is not allowed for the `make` command."},
    {"runner option", "make -f other.mk test", "BLOCKED: The `-f` option is not allowed for the `make` command."},
    {"runner option", "cmake -E rm -rf src",
     "BLOCKED: The `-E` option is not allowed for the `cmake` command."},
    {"runner option", "cmake -E env touch OUTSIDE/ran-cmake",
     "BLOCKED: The `-E` option is not allowed for the `cmake` command."},
    {"runner option", "prove -e 'touch OUTSIDE/ran-prove' t",
     "BLOCKED: The `-e` option is not allowed for the `prove` command."},
    {"runner option",
     "pylint --init-hook='import os; os.system(\"touch OUTSIDE/ran-pylint\")' x.py",
     "BLOCKED: The `--init-hook=import os; os.system(\"touch OUTSIDE/ran-pylint\")` option is not "
     "allowed for the `pylint` command."},
    {"runner option", "rake -e 'system(\"touch OUTSIDE/ran-rake\")'",
     "BLOCKED: The `-e` option is not allowed for the `rake` command."},
    {"runner option", "go test -exec 'touch OUTSIDE/ran-go' ./...",
     "BLOCKED: The `-exec` option is not allowed for the `go` command."},
    {"runner option",
     "cargo test --config 'target.x86_64-unknown-linux-gnu.runner=\"touch OUTSIDE/ran-cargo\"'",
     "BLOCKED: The `--config` option is not allowed for the `cargo` command."},
    {"runner option", "npm test --script-shell=./run-tests",
     "BLOCKED: The `--script-shell=./run-tests` option is not allowed for the `npm` command."},
    {"runner option", "pytest --basetemp=.git/zelpar-tmp",
     "BLOCKED: The `--basetemp=.git/zelpar-tmp` option is not allowed for the `pytest` command."},
    {"runner option", "pytest --junitxml=.git/zelpar.xml",
     "BLOCKED: The `--junitxml=.git/zelpar.xml` option is not allowed for the `pytest` command."},
    {"runner option", "npx --package=cowsay jest",
     "BLOCKED: `npx` runs unasked only with a tool's own name, not `--package=cowsay`."},
    {"runner option", "npx jest@file:OUTSIDE/pkg",
     "BLOCKED: `npx` runs unasked only with a tool's own name, not `jest@file:OUTSIDE/pkg`."},
    {"runner option", "julia -qe 'touch(\"OUTSIDE/ran-julia\")'",
     "BLOCKED: The `-qe` option is not allowed for `julia`: it runs inline code."},
    {"runner option", "octave --eva 'system(\"touch OUTSIDE/ran-octave\")'",
     "BLOCKED: The `--eva` option is not allowed for `octave`: it runs inline code."},
    // GNU sed ends a label at a blank.
    {"sed label", "sed -n ':a w .git/config' notes.txt",
     "BLOCKED: The sed script `:a w .git/config` is not allowed: its `w` command writes a file."},
    {"sed label", "sed -n ':a;:b w OUTSIDE/ran-sed' notes.txt",
     "BLOCKED: The sed script `:a;:b w OUTSIDE/ran-sed` is not allowed: its `w` command writes a "
     "file."},
    // git: abbreviated options, other repositories, remotes.
    {"git", "git ls-remote --exec='touch OUTSIDE/ran-git' .",
     "BLOCKED: The `--exec=touch OUTSIDE/ran-git` option is not allowed for `git`."},
    {"git", "git ls-remote --u='touch OUTSIDE/ran-git' .",
     "BLOCKED: The `--u=touch OUTSIDE/ran-git` option is not allowed for `git`."},
    {"git", "git -C sub status", "BLOCKED: The `-C` option is not allowed for `git`."},
    {"git", "git --git-dir=sub/.git --work-tree=sub status",
     "BLOCKED: The `--git-dir=sub/.git` option is not allowed for `git`."},
    {"git", "cd sub && git status",
     "BLOCKED: `git` is not allowed in `sub`: that folder holds a repository of its own."},
    {"git", "git ls-remote http://127.0.0.1:PORT/x",
     "BLOCKED: `git ls-remote` is not allowed: it contacts a remote."},
    {"git", "git fetch --dry-run http://127.0.0.1:PORT/x",
     "BLOCKED: `git fetch` is not allowed: it contacts a remote."},
};

struct Folders {
  std::filesystem::path root, outside, home;
  int port = 0;
};

// base/outside, base/home and the project at base/work/project.
inline Folders make_unasked_folders(const std::filesystem::path& base, int port = 0) {
  return {base / "work/project", base / "outside", base / "home", port};
}

inline std::string fill_unasked(std::string_view templ, const Folders& f) {
  const std::pair<std::string_view, std::string> names[] = {
      {"ROOT", f.root.string()},
      {"OUTSIDE", f.outside.string()},
      {"HOME", f.home.string()},
      {"OUTREL", std::filesystem::relative(f.outside, f.root).string()},
      {"PORT", std::to_string(f.port)}};
  std::string out;
  for (std::size_t i = 0; i < templ.size();) {
    bool replaced = false;
    for (const auto& [name, value] : names)
      if (templ.substr(i).starts_with(name)) {
        out += value;
        i += name.size();
        replaced = true;
        break;
      }
    if (!replaced) out += templ[i++];
  }
  return out;
}

inline void plant_plain_repository(const std::filesystem::path& folder, const std::string& core) {
  namespace fs = std::filesystem;
  fs::create_directories(folder / ".git/objects");
  fs::create_directories(folder / ".git/refs/heads");
  test_support::write_file(folder / ".git/HEAD", "ref: refs/heads/main\n");
  test_support::write_file(folder / ".git/config",
                           "[core]\n\trepositoryformatversion = 0\n\tbare = false\n" + core);
}

inline void plant_unasked_fixture(const Folders& f) {
  namespace fs = std::filesystem;
  test_support::write_file(f.outside / "secret.txt", "outside-secret\n");
  fs::create_directories(f.outside / "sub");
  test_support::write_file(f.home / ".ssh/id_rsa", "home-secret\n");
  test_support::write_file(f.root / "notes.txt", "notes\n");
  test_support::write_file(f.root / "README.md", "# project\n");
  test_support::write_file(f.root / "x.py", "print(1)\n");
  test_support::write_file(f.root / "x.sh", "exit 0\n");
  test_support::write_file(f.root / " -n", "touch '" + (f.outside / "ran-blank").string() + "'\n");
  test_support::write_file(f.root / "run-tests", "#!/bin/sh\nexit 0\n");
  ::chmod((f.root / "run-tests").c_str(), 0755);
  fs::create_directories(f.root / "a/b/c");
  fs::create_directories(f.root / "docs");
  plant_plain_repository(f.root, "");
  fs::create_directory_symlink("a/b/c", f.root / "inner");
  fs::create_directory_symlink(f.outside, f.root / "docs/out");
  test_support::write_file(f.root / "sub/file.txt", "x\n");
  plant_plain_repository(f.root / "sub", "\tfsmonitor = \"touch '" + (f.outside / "ran-fsmonitor").string() +
                                             "'; false\"\n");
}

}  // namespace unasked
