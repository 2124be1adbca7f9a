// The command line as /bin/sh (dash) will read it, for the shell check of cindrave.hpp.
//
// lex_shell_line(line) reads a line in the subset of POSIX sh whose reading it knows exactly:
// simple commands of words joined by ";", line breaks, "&&", "||" and "|"; words of plain
// characters, single quotes, double quotes and backslash escapes; "*", "?" and plain "[...]"
// sets; and input redirections "<" that begin a word. Everything else the shell would read in
// its own way raises UnjudgeableLine, whose what() is the refusal ("BLOCKED: ..."), naming the
// construct: comments, here-documents, line continuations, control characters outside quotes,
// "<" inside a word, "&", "(", ")", braces (but a word "{}" of its own), "~" after "=" or ":",
// "$" outside single quotes, other patterns, reserved words at the start of a command, and
// lines the shell could not parse. A word that the shell reads as an assignment (a name and
// "=", none of it quoted or escaped) is marked: at the start of a command the shell sets a
// variable and runs the next word, so the caller refuses a command that begins with one. A "~"
// that begins a word is marked for the caller, which knows the home folder. A line of
// separators only has no command (the shell runs nothing).
// The caller has refused ">", "$(", "`" and "<(" before, and lines the plain splitter rejects.
// The lexer reads the clock of the check's budget as it goes and raises CheckOverrun past it.
//
// CheckBudget: a deadline and a number of glob matches left for one check, shared by its
// steps. check_time() and count_match() raise CheckOverrun (what() is the refusal) once either
// is spent, so a check stops inside the step that spends it.
//
// Plain and safe from any thread: it reads its arguments only.
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelpar::ai::tools {

struct UnjudgeableLine : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct CheckOverrun : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct CheckBudget {
  std::chrono::steady_clock::time_point deadline;
  std::size_t matches_left = 0;
  double seconds = 0;  // the time allowed, for the refusal's text
  std::size_t matches = 0;

  CheckBudget(double seconds_allowed, std::size_t matches_allowed);
  void check_time() const;
  void count_match();
};

struct ShellWord {
  std::string text;     // the word after quote removal
  std::string pattern;  // the word as a pattern: every quoted character after a "\"
  bool glob = false;    // holds an unquoted "*", "?" or "[...]" the shell expands
  bool quoted = false;  // some part was quoted or escaped
  bool input = false;   // the target of a "<" redirection, not an argument
  bool tilde = false;   // begins with an unquoted "~": the shell puts a home folder there
  bool assignment = false;  // "NAME=...", name and "=" unquoted: a variable before a command
  std::size_t start = 0;  // byte offset of its first character in the line
};

// How a command is joined to the one before it.
enum class Joint { First, Sequence, And, Or, Pipe };

struct ShellCommand {
  Joint joint = Joint::First;
  std::size_t joint_at = 0;       // byte offset of the operator before it
  std::vector<ShellWord> words;   // in line order: arguments and redirection targets
};

std::vector<ShellCommand> lex_shell_line(std::string_view line, const CheckBudget& budget);

}  // namespace zelpar::ai::tools
