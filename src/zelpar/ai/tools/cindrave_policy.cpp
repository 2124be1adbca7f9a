/*
 * Turns one command's words into a refusal text, or nothing, for the option policy.
 * command_policy_refusal chooses a judge by the command word: the environment commands are refused
 * outright; find, sed, sort, uniq, ls/dir, ps and git have judges of their own; the readers' table
 * and the runners' table feed the shared scanner rule_refusal; and any other word goes to
 * runner_refusal, which unwraps "python -m" and "bundle exec" first. SedScript parses a sed script
 * far enough to find commands and flags that run, read or write. pattern_words marks the words
 * that sed, grep and rg read as patterns. The only state is static tables and, for ps, two
 * environment variables.
 */
#include "zelpar/ai/tools/cindrave_policy.hpp"

#include "platform/unicode/unicode.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>

namespace zelpar::ai::tools {

namespace {

using Words = std::vector<std::string>;
using platform::unicode::ascii_lower;

// Every refusal text begins with "BLOCKED:", the prefix the check's answers carry; the word is
// quoted as written, "=value" included.
std::string option_refusal(std::string_view word, std::string_view command) {
  return "BLOCKED: The `" + std::string(word) + "` option is not allowed for the `" +
         std::string(command) + "` command.";
}

std::string word_refusal(std::string_view word, std::string_view command) {
  return "BLOCKED: The word `" + std::string(word) + "` is not allowed for the `" +
         std::string(command) + "` command.";
}

std::string inline_code_refusal(std::string_view option, std::string_view program) {
  return "BLOCKED: The `" + std::string(option) + "` option is not allowed for `" +
         std::string(program) + "`: it runs inline code.";
}

// "-" alone and any "--…" word are not clusters; "-5" is one.
bool is_short_cluster(std::string_view w) { return w.size() > 1 && w[0] == '-' && w[1] != '-'; }

// The name of a long option word ("--name=value" -> "name"); empty for anything else.
std::string_view long_name(std::string_view w) {
  // "--" alone and words without the two dashes give an empty name, and names() never matches an
  // empty one. "--=x" gives an empty name too, since the length is the position of "=" minus the
  // two dashes.
  if (w.size() <= 2 || !w.starts_with("--")) return {};
  return w.substr(2, w.find('=') == std::string_view::npos ? std::string_view::npos : w.find('=') - 2);
}

// `name` names the long option `full`: exactly, or as a prefix when the program's parser takes
// unambiguous prefixes (an ambiguous one fails there, so counting it costs nothing).
bool names(std::string_view name, std::string_view full, bool prefixes) {
  if (name.empty()) return false;
  // An entry ending in "*" matches every name that begins with the part before the star, whatever
  // `prefixes` says: "build-and-test" names "build-*", but "buil" does not.
  if (full.ends_with('*')) return name.starts_with(full.substr(0, full.size() - 1));
  // With prefixes, "out" names "output" but "outputs" does not; without them only "output" itself
  // matches.
  return name == full || (prefixes && full.starts_with(name));
}

// The letters of a short option cluster before the first one that takes a value (the rest of
// the word, or the next word, is that value).
std::string_view cluster_flags(std::string_view w, std::string_view valued) {
  // For ls, with "ITw" as the valued letters: "-RLw5" gives "RL", and "-wRL" gives "" because "RL"
  // is w's value.
  std::size_t k = 1;
  while (k < w.size() && valued.find(w[k]) == std::string_view::npos) ++k;
  return w.substr(1, k - 1);
}

// A table row of the generic option rule.
struct OptionRule {
  // The tables fill these fields by position: refused letters, valued letters, refused long names,
  // then prefixes, single_dash_long, stop_at_dashes, inline letters, inline long names and
  // any_case_long.
  std::string_view refused_short;             // letters refused in a short option cluster
  std::string_view valued_short;              // letters whose value ends the cluster
  std::vector<std::string_view> refused_long;  // long names; "x*" stands for every "x..."
  bool prefixes = true;                       // the parser takes prefixes of long names
  // With it set, any "-x" word is read as a long name, so the short-letter lists are never
  // consulted for that program.
  bool single_dash_long = false;              // "-name" is a long option (Go's flag package)
  bool stop_at_dashes = false;                // "--" ends the options
  std::string_view inline_short = {};         // letters that run code given on the line
  std::vector<std::string_view> inline_long = {};
  bool any_case_long = false;                 // long names match in any letter case
};

// Scans argv from `from` on and returns the first refusal found. Words that do not begin with "-",
// and the word "-" itself, are operands and are passed over. A long option is judged by its name
// before "=". The inline-code names are tried before the refused ones, so the more specific text
// wins. A short cluster is read letter by letter, and the first letter that is inline, refused or
// valued decides the word.
std::optional<std::string> rule_refusal(const OptionRule& rule, const Words& argv,
                                        std::size_t from, std::string_view command) {
  for (std::size_t i = from; i < argv.size(); ++i) {
    const std::string_view w = argv[i];
    // Without stop_at_dashes, the words after "--" are still judged.
    if (w == "--") {
      if (rule.stop_at_dashes) break;
      continue;
    }
    if (w.size() < 2 || w[0] != '-') continue;
    const bool is_long = w.starts_with("--") || rule.single_dash_long;
    if (is_long) {
      const std::string_view rest = w.substr(w.starts_with("--") ? 2 : 1);
      const std::string_view written = rest.substr(0, rest.find('='));
      // The folded copy lives in its own string so that `name` can view it for the rest of the
      // iteration.
      const std::string folded = rule.any_case_long ? ascii_lower(written) : std::string();
      const std::string_view name = rule.any_case_long ? std::string_view(folded) : written;
      // The inline refusal shows the dash form that was written and the name as it was matched
      // (lowered under any_case_long), without the value.
      const std::string_view dash = w.starts_with("--") ? "--" : "-";
      for (std::string_view full : rule.inline_long)
        if (names(name, full, rule.prefixes))
          return inline_code_refusal(std::string(dash) + std::string(name), command);
      for (std::string_view full : rule.refused_long)
        if (names(name, full, rule.prefixes)) return option_refusal(w, command);
      continue;
    }
    for (std::size_t k = 1; k < w.size(); ++k) {
      const char c = w[k];
      if (rule.inline_short.find(c) != std::string_view::npos)
        return inline_code_refusal(w.substr(0, k + 1), command);
      if (rule.refused_short.find(c) != std::string_view::npos) return option_refusal(w, command);
      if (rule.valued_short.find(c) != std::string_view::npos) {
        // Skipping the value word keeps its text from being read as options. For pytest, "-k -p"
        // is allowed ("-p" is k's value), while "-kp" is allowed too ("p" is in the value) and
        // "-pk" is refused.
        if (k + 1 == w.size()) ++i;  // the next word is the value
        break;
      }
    }
  }
  return std::nullopt;
}

// ---- readers ---------------------------------------------------------------------------------

std::optional<std::string> find_refusal(const Words& argv) {
  // Writers and prompts, link-following, and a list of names to read from a file.
  static constexpr std::string_view REFUSED[] = {"-delete", "-ok",  "-okdir",  "-fprint", "-fprint0",
                                                 "-fprintf", "-fls", "-L",      "-H",      "-follow",
                                                 "-files0-from"};
  // Only exact words match, and every word after the command is compared, wherever it stands in
  // find's expression.
  for (std::size_t i = 1; i < argv.size(); ++i)
    for (std::string_view option : REFUSED)
      if (argv[i] == option) return option_refusal(option, "find");
  return std::nullopt;
}

// Refused only when both a dereferencing and a recursive option occur; either one alone passes.
// The refusal names the word that asked for dereferencing and uses the command word as written, so
// "dir" shows as dir.
std::optional<std::string> ls_refusal(const Words& argv) {
  // A recursive listing that follows links walks out of the project through any link in it.
  bool deref = false, recursive = false;
  std::string_view deref_word, recursive_word;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view w = argv[i];
    if (w == "--") break;
    if (const std::string_view name = long_name(w); !name.empty()) {
      if (names(name, "dereference", true)) deref = true, deref_word = w;
      if (names(name, "recursive", true)) recursive = true, recursive_word = w;
    } else if (is_short_cluster(w)) {
      // Letters after I, T or w are that option's value, so "-wLR" turns on neither flag.
      const std::string_view flags = cluster_flags(w, "ITw");
      if (flags.find('L') != std::string_view::npos) deref = true, deref_word = w;
      if (flags.find('R') != std::string_view::npos) recursive = true, recursive_word = w;
    }
  }
  if (deref && recursive) return option_refusal(deref_word, argv.front());
  return std::nullopt;
}

std::optional<std::string> sort_refusal(const Words& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view w = argv[i];
    if (w == "--") break;
    // long_name gives "" for words that are not long options, and names() rejects "", so short
    // words fall through to the cluster check.
    const std::string_view name = long_name(w);
    if (names(name, "output", true) || names(name, "compress-program", true) ||
        names(name, "files0-from", true))
      return option_refusal(w, "sort");
    if (!is_short_cluster(w)) continue;
    for (std::size_t k = 1; k < w.size(); ++k) {
      // An "o" refuses the word only when it comes before k, t, S or T, whose value takes the rest
      // of the cluster: "-ro" is refused, while "-to" is t with the value "o".
      if (w[k] == 'o') return option_refusal(w, "sort");
      if (w[k] == 'k' || w[k] == 't' || w[k] == 'S' || w[k] == 'T') break;
    }
  }
  return std::nullopt;
}

// Counts operands: the second one is the file uniq writes its output to, so it is refused.
std::optional<std::string> uniq_refusal(const Words& argv) {
  std::size_t operands = 0;
  bool options_done = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view w = argv[i];
    if (!options_done && w == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && w.starts_with("--")) {
      const std::string_view name = long_name(w);
      // Only a name of five or more letters counts as one of the valued options; with a shorter
      // prefix the next word is counted as an operand.
      if (w.find('=') == std::string_view::npos && name.size() >= 5 &&
          (names(name, "skip-fields", true) || names(name, "skip-chars", true) ||
           names(name, "check-chars", true)))
        ++i;
      continue;
    }
    if (!options_done && is_short_cluster(w)) {
      for (std::size_t k = 1; k < w.size(); ++k) {
        if (w[k] == 'f' || w[k] == 's' || w[k] == 'w') {
          if (k + 1 == w.size()) ++i;
          break;
        }
      }
      continue;
    }
    // "uniq in.txt out.txt" is refused at "out.txt". "-" and, after "--", any word at all count as
    // operands.
    if (++operands == 2)
      return "BLOCKED: The output operand `" + std::string(w) +
             "` is not allowed for the `uniq` command.";
  }
  return std::nullopt;
}

// ps shows every process's environment with the BSD "e". When its first reading of the words
// fails, ps reads them all again as BSD options, and then "-e" or "-aux e" mean "e" too; so
// no word outside a long option may hold an "e", except as the value of an option that takes
// one in both readings.
// "-e" selects every process, but where any word fails ps's System V reading, or the
// personality variables ask for it, ps reads all the words again BSD-style, and there "e" prints
// the environment: "-e" stays only among words that cannot fail.
bool unix_e_is_safe(const Words& argv) {
  // Either variable being set, whatever its value, takes away the exception for "-e".
  if (std::getenv("PS_PERSONALITY") || std::getenv("CMD_ENV")) return false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view w = argv[i];
    // Every word must be a dash followed only by letters from "AFacdefjlw". So "ps -ef" keeps its
    // "e", while "ps -ef x" or "ps -e -o pid" lose the exception and are refused.
    if (w.size() < 2 || w[0] != '-' || w.find_first_not_of("AFacdefjlw", 1) != std::string_view::npos)
      return false;
  }
  return true;
}

std::optional<std::string> ps_refusal(const Words& argv) {
  const bool unix_e_stays = unix_e_is_safe(argv);
  static constexpr std::string_view VALUED_LONG[] = {
      "format", "sort", "pid", "ppid", "sid", "tty", "user", "User", "group", "Group", "cols",
      "columns", "width", "rows", "lines", "date-format", "quick-pid", "help"};
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view w = argv[i];
    if (w.starts_with("--")) {
      // A long option's name ends at "=" or ":". A valued name written without either has its
      // value in the next word, which is skipped; "--user alice" thus never has its "e" scanned.
      const std::size_t end = w.find_first_of("=:");
      const std::string_view name = w.substr(2, end == std::string_view::npos ? end : end - 2);
      if (end == std::string_view::npos)
        for (std::string_view v : VALUED_LONG)
          if (name == v) ++i;
      continue;
    }
    // A word without a dash is scanned from its first letter, as BSD option letters.
    for (std::size_t k = w.starts_with('-') ? 1 : 0; k < w.size(); ++k) {
      const char c = w[k];
      if (c == 'e' && !(w.starts_with('-') && unix_e_stays)) return option_refusal(w, "ps");
      // These letters and digits end the word: the rest of it is their value. Only a letter that
      // ends the word takes the next word as its value, so "-o user" skips "user", and "-p123"
      // keeps its value inside the word.
      if (std::string_view("oOpqtUk").find(c) != std::string_view::npos ||
          std::isdigit(static_cast<unsigned char>(c))) {
        if (k + 1 == w.size() && !std::isdigit(static_cast<unsigned char>(c))) ++i;
        break;
      }
    }
  }
  return std::nullopt;
}

// ---- sed -------------------------------------------------------------------------------------

class SedScript {
 public:
  // Holds a view only, so the script text must outlive the parser; the parser reads it once, from
  // left to right.
  explicit SedScript(std::string_view s) : s_(s) {}

  // Reads one command per turn of the loop. It returns nullopt when the whole script parses and
  // nothing in it runs, reads or writes. Otherwise it returns the offending command letter,
  // "s///e" or "s///w" for a substitution flag, or "?" for text it cannot parse.
  std::optional<std::string> problem() {
    for (;;) {
      int ch;
      // Semicolons and white space between commands are skipped.
      while ((ch = in()) == ';' || space(ch)) {
      }
      if (ch == END) return std::nullopt;
      // An address is optional. When address() rejects a character it consumes nothing, so that
      // character is read as the command: a "/" without its closing delimiter reaches the default
      // case and gives "?".
      if (address(ch)) {
        ch = nonblank();
        if (ch == ',') {
          if (!address(nonblank())) return "?";
          ch = nonblank();
        }
      }
      // A single "!" negates the address; "!!" is refused as "?".
      if (ch == '!') {
        ch = nonblank();
        if (ch == '!') return "?";
      }
      switch (ch) {
        case '#':
          while (ch != END && ch != '\n') ch = in();
          continue;
        case 'v':
        case ':':
        case 'b':
        case 't':
        case 'T':
          label();  // ends at a blank, ";", "}", "#" or a line break; the next command follows
          continue;
        // "{" opens a block and needs no terminator. The "}" that closes it is read as a command
        // that must end like the plain ones below.
        case '{':
          continue;
        case '}':
        case '=':
        case 'd':
        case 'D':
        case 'F':
        case 'g':
        case 'G':
        case 'h':
        case 'H':
        case 'n':
        case 'N':
        case 'p':
        case 'P':
        case 'z':
        case 'x':
          if (!end_of_command()) return "?";
          continue;
        // These commands take an optional number; the character after the digits is pushed back
        // for end_of_command.
        case 'q':
        case 'Q':
        case 'l':
        case 'L':
          ch = nonblank();
          if (std::isdigit(ch)) {
            while (std::isdigit(ch)) ch = in();
          }
          back(ch);
          if (!end_of_command()) return "?";
          continue;
        // The text follows either at once ("a foo", read from "f" with ch set to a line break) or
        // after a backslash. In "a\" followed by a line break the text is the next line; in
        // "a\text" the text is read after the "t".
        case 'a':
        case 'i':
        case 'c':
          ch = nonblank();
          if (ch == END) return "?";
          if (ch == '\\') {
            ch = in();
          } else {
            back(ch);
            ch = '\n';
          }
          if (ch != END) text();
          continue;
        // The parse stops at once; sed_refusal turns the letter into the refusal's reason.
        case 'e':
        case 'r':
        case 'R':
        case 'w':
        case 'W':
          return std::string(1, static_cast<char>(ch));
        // The next character is the delimiter. The pattern half honours bracket expressions and
        // the replacement half does not; the flags follow.
        case 's': {
          const int slash = in();
          if (!delimited(slash, true) || !delimited(slash, false)) return "?";
          if (auto flag = substitution_flags()) return flag;
          continue;
        }
        // Both halves of y are plain text, so a "[" does not open a bracket expression in them.
        case 'y': {
          const int slash = in();
          if (!delimited(slash, false) || !delimited(slash, false)) return "?";
          if (!end_of_command()) return "?";
          continue;
        }
        default:
          return "?";
      }
    }
  }

 private:
  // No byte can be confused with END: in() returns bytes as values from 0 to 255.
  static constexpr int END = -1;
  static bool blank(int c) { return c == ' ' || c == '\t'; }
  static bool space(int c) { return blank(c) || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

  int in() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : END; }
  // END was never consumed, so it is never pushed back; this lets callers push back whatever they
  // last read.
  void back(int c) {
    if (c != END) --i_;
  }
  int nonblank() {
    int c;
    do c = in();
    while (blank(c));
    return c;
  }
  // "}" and "#" end a command but are left to be read again, as the close of a block or a comment:
  // in "p}" both are parsed.
  bool end_of_command() {
    const int c = nonblank();
    if (c == '}' || c == '#') {
      back(c);
      return true;
    }
    return c == END || c == '\n' || c == ';';
  }
  // "b end;p" reads "end" and leaves ";" for the main loop to skip.
  void label() {
    int c = nonblank();
    while (c != END && c != '\n' && !blank(c) && c != ';' && c != '}' && c != '#') c = in();
    back(c);
  }
  // The text of a, i and c: to the end of the line; a backslash carries the next character,
  // a line break too.
  void text() {
    // A lone backslash at the very end stops the text without an error.
    int c = in();
    while (c != END && c != '\n') {
      if (c == '\\') c = in();
      if (c == END) return;
      c = in();
    }
  }
  bool address(int c) {
    if (c == '/' || c == '\\') {
      if (c == '\\') c = in();
      if (!delimited(c, true)) return false;
      for (;;) {
        c = nonblank();
        if (c != 'I' && c != 'M') {
          back(c);
          return true;
        }
      }
    }
    // "10~3p" is read as "1", "0", "~" and "3", and "p" is pushed back for the command.
    if (std::isdigit(c)) {
      while (std::isdigit(c)) c = in();
      back(c);
      c = nonblank();
      if (c == '~') {
        c = nonblank();
        while (std::isdigit(c)) c = in();
      }
      back(c);
      return true;
    }
    if (c == '+' || c == '~') {
      c = nonblank();
      while (std::isdigit(c)) c = in();
      back(c);
      return true;
    }
    return c == '$';
  }
  // A bracket expression of a regular expression, past its "[": the character that ended it.
  int bracket() {
    int c = in();
    // A leading "^" and a "]" right after it are members of the set, so "[]a]" ends at the second
    // "]".
    if (c == '^') c = in();
    if (c == ']') c = in();
    int state = 0, delim = 0;
    for (;; c = in()) {
      bool keep = false;
      switch (c) {
        case END:
        case '\n':
          return c;
        case '.':
        case ':':
        case '=':
          if (state == 1) {
            delim = c;
            state = 2;
            keep = true;
          } else if (state == 2 && c == delim) {
            state = 3;
            keep = true;
          }
          break;
        case '[':
          if (state == 0) state = 1;
          keep = true;
          break;
        case ']':
          if (state == 0 || state == 1) return c;
          if (state == 3) state = 0;
          break;
        default:
          break;
      }
      // A character that does not move the state on clears its low bit: state 1 goes back to 0,
      // and state 3 goes back to 2, as when ":" is not followed by "]".
      if (!keep) state &= ~1;
    }
  }
  // Up to the closing `slash` of an address, a regular expression or a replacement.
  bool delimited(int slash, bool regex) {
    // A missing delimiter, a line break or a byte of 0x80 and above is rejected, so the script
    // must be ASCII for the check to pass.
    if (slash == END || slash == '\n' || slash >= 0x80) return false;
    int c;
    while ((c = in()) != END && c != '\n') {
      if (c == slash) return true;
      if (c == '\\') {
        // A backslash carries the next character, the delimiter or a line break included.
        if (in() == END) return false;
      } else if (c == '[' && regex) {
        if (bracket() != ']') return false;
      }
    }
    // Reaching the end of the line or of the script before the closing delimiter makes the whole
    // script "?".
    return false;
  }
  std::optional<std::string> substitution_flags() {
    for (;;) {
      const int c = nonblank();
      switch (c) {
        // Digits (the occurrence number) and these flags change nothing the policy cares about.
        case 'i': case 'I': case 'm': case 'M': case 'p': case 'g':
          break;
        case 'e':
          return "s///e";
        case 'w':
          return "s///w";
        case '}':
        case '#':
          back(c);
          return std::nullopt;
        case END:
        case '\n':
        case ';':
          return std::nullopt;
        case '\r':
          // "\r\n" ends the command; a lone "\r" gives "?".
          if (in() == '\n') return std::nullopt;
          return "?";
        default:
          if (!std::isdigit(c)) return "?";
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Gathers every -e and --expression script, or else takes the first operand as the script. It
// refuses -i/--in-place, -f/--file and --posix outright, then judges the script with
// sed_script_problem.
std::optional<std::string> sed_refusal(const Words& argv) {
  // Every -e script, joined by line breaks as sed joins them; else the first operand.
  std::string scripts;
  std::vector<std::string_view> each;
  bool have_script = false;
  std::optional<std::string_view> first_operand;
  bool options_done = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view w = argv[i];
    // "-", the words after "--" and any word without a dash are operands; only the first of them
    // is kept.
    if (options_done || w == "-" || !w.starts_with('-')) {
      if (!first_operand) first_operand = w;
      continue;
    }
    if (w == "--") {
      options_done = true;
      continue;
    }
    const auto add = [&](std::string_view script) {
      if (have_script) scripts += '\n';
      scripts.append(script);
      each.push_back(script);
      have_script = true;
    };
    if (const std::string_view name = long_name(w); !name.empty()) {
      if (names(name, "in-place", true))
        return "BLOCKED: The in-place option `" + std::string(w) + "` is not allowed for the `sed` command.";
      if (names(name, "file", true))
        return "BLOCKED: The `" + std::string(w) +
               "` option is not allowed for the `sed` command: a script file cannot be checked.";
      if (names(name, "posix", true)) return option_refusal(w, "sed");
      const bool has_value = w.find('=') != std::string_view::npos;
      if (names(name, "expression", true)) {
        if (has_value) add(w.substr(w.find('=') + 1));
        else if (i + 1 < argv.size()) add(argv[++i]);
      } else if (names(name, "line-length", true) && !has_value) {
        ++i;
      }
      continue;
    }
    for (std::size_t k = 1; k < w.size(); ++k) {
      const char c = w[k];
      if (c == 'i')
        return "BLOCKED: The in-place option `" + std::string(w) + "` is not allowed for the `sed` command.";
      if (c == 'f')
        return "BLOCKED: The `" + std::string(w) +
               "` option is not allowed for the `sed` command: a script file cannot be checked.";
      // The value of e or l is the rest of the word or else the next word. "-e" as the last word
      // adds an empty script, which parses with no problem; "-l5" is skipped.
      if (c == 'e' || c == 'l') {
        std::string_view value = w.substr(k + 1);
        if (value.empty() && i + 1 < argv.size()) value = argv[++i];
        if (c == 'e') add(value);
        break;
      }
    }
  }
  if (!have_script && first_operand) scripts = *first_operand, have_script = true;
  if (!have_script) return std::nullopt;
  // The joined text is judged first, since one command can run across -e pieces, as with "a\" in
  // one piece and its text in the next.
  auto problem = sed_script_problem(scripts);
  if (!problem) return std::nullopt;
  // Name the one -e script at fault where one is, as the developer wrote it.
  std::string_view shown = scripts;
  // The first piece with a definite problem of its own is the one shown. For "-e p -e 'w out'",
  // the joined text gives "w" and the piece shown is "w out". When no piece has one, the whole
  // joined text is shown.
  for (std::string_view script : each)
    if (auto own = sed_script_problem(script); own && *own != "?") {
      shown = script;
      problem = own;
      break;
    }
  const std::string quoted = "BLOCKED: The sed script `" + std::string(shown) + "` ";
  if (*problem == "?") return quoted + "cannot be checked.";
  if (*problem == "e") return quoted + "is not allowed: its `e` command runs a shell command.";
  if (*problem == "s///e")
    return quoted + "is not allowed: the `e` flag of its `s` command runs a shell command.";
  if (*problem == "s///w") return quoted + "is not allowed: the `w` flag of its `s` command writes a file.";
  // r and R read a file; the letters that remain here, w and W, write one.
  if (*problem == "r" || *problem == "R")
    return quoted + "is not allowed: its `" + *problem + "` command reads a file.";
  return quoted + "is not allowed: its `" + *problem + "` command writes a file.";
}

// ---- git -------------------------------------------------------------------------------------

std::string git_option(std::string_view w) {
  return "BLOCKED: The `" + std::string(w) + "` option is not allowed for `git`.";
}

std::string remote_refusal(std::string_view sub) {
  return "BLOCKED: `git " + std::string(sub) + "` is not allowed: it contacts a remote.";
}

// git only in its read-only forms on this repository: no option that points it at another
// repository or work tree, writes a file, runs a program or reaches a remote; branch, tag,
// remote, reflog and config only as listings.
std::optional<std::string> git_refusal(const Words& argv) {
  // Skips the admitted global options and refuses -C, --git-dir… and --work-tree…; the first other
  // word is taken as the subcommand.
  std::size_t i = 1;
  while (i < argv.size()) {  // the global options the patterns admit
    const std::string_view w = argv[i];
    if (w == "-C" || w.starts_with("--git-dir") || w.starts_with("--work-tree")) return git_option(w);
    if (w == "--no-pager" || w == "--paginate" || w == "--verbose" || w == "--progress" ||
        w == "-p" || w == "-v" || w == "-q")
      ++i;
    else
      break;
  }
  // A line of global options only has no subcommand to judge.
  if (i >= argv.size()) return std::nullopt;
  const std::string sub = ascii_lower(argv[i]);
  // Judges the options up to "--". "--ex" and "--e" name exec; "--ou" names output, and
  // "--output-directory" is caught by its beginning, while "--o" alone is not refused by that
  // clause; "--no-ext-diff" is not a prefix of ext-diff and passes.
  for (std::size_t k = i + 1; k < argv.size(); ++k) {
    const std::string_view w = argv[k];
    if (w == "--") break;
    const std::string_view name = long_name(w);
    // git takes any unambiguous prefix of a long option, and knows --exec as --upload-pack.
    if (names(name, "upload-pack", true) || names(name, "receive-pack", true) ||
        names(name, "exec", true) || w.starts_with("--output") ||
        (names(name, "output", true) && name.size() >= 2) ||
        (names(name, "ext-diff", true) && name.size() >= 3) ||
        (names(name, "open-files-in-pager", true) && name.size() >= 2) || w.starts_with("-O") ||
        (sub == "grep" && is_short_cluster(w) && w.find('O') != std::string_view::npos) ||
        (sub == "fsck" && names(name, "lost-found", true)))
      return git_option(w);
  }
  // Only exact words after the subcommand count.
  const auto has = [&](std::string_view word) {
    return std::find(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end(), word) != argv.end();
  };
  if (sub == "ls-remote") return remote_refusal(sub);
  if (sub == "help")  // a browser or the info reader, started for the developer's screen
    for (std::size_t k = i + 1; k < argv.size(); ++k) {
      const std::string_view w = argv[k];
      const std::string_view name = long_name(w);
      if ((is_short_cluster(w) && w.find_first_of("wi") != std::string_view::npos) ||
          names(name, "web", true) || names(name, "info", true))
        return git_option(w);
    }
  // fetch with "--dry-run" is refused here as contact with a remote.
  if (sub == "fetch" && has("--dry-run")) return remote_refusal("fetch");
  const auto not_listing = [&](std::string_view w) {
    return "BLOCKED: The word `" + std::string(w) + "` is not allowed for `git " + sub +
           "`: only its listings run unasked.";
  };
  // A name given without a listing option would create a branch or tag, so it is refused. "git
  // branch -a" and "git branch --list 'f*'" pass; "git branch feature" is refused; in "git branch
  // --contains abc", "abc" passes because --contains sets list mode.
  if (sub == "branch" || sub == "tag") {
    const bool branch = sub == "branch";
    static constexpr std::string_view LIST_MODE[] = {"--contains", "--no-contains", "--merged",
                                                     "--no-merged", "--points-at"};
    static constexpr std::string_view FLAGS[] = {
        "--all", "--remotes", "--verbose", "--no-color", "--no-column", "--show-current",
        "--no-abbrev", "--ignore-case", "--omit-empty", "--color", "--column", "--abbrev",
        "--sort", "--format", "--list"};
    bool list_mode = false;
    std::optional<std::string_view> positional;
    for (std::size_t k = i + 1; k < argv.size(); ++k) {
      const std::string_view w = argv[k];
      const std::string_view name = w.substr(0, w.find('='));
      bool known = false;
      for (auto m : LIST_MODE)
        if (name == m) known = list_mode = true;
      if (name == "--list") known = list_mode = true;
      for (auto f : FLAGS)
        if (name == f) known = true;
      if (known) {
        if ((name == "--sort" || name == "--format" || name == "--points-at") &&
            w.find('=') == std::string_view::npos)
          ++k;  // the value is the next word
        continue;
      }
      if (is_short_cluster(w)) {
        const std::string_view letters = branch ? "arvli" : "li";
        // "-n" with digits only is tag's count of annotation lines shown, which is a listing.
        if (!branch && w.starts_with("-n") &&
            w.find_first_not_of("0123456789", 2) == std::string_view::npos) {
          list_mode = true;
          continue;
        }
        if (w.find_first_not_of(letters, 1) != std::string_view::npos) return not_listing(w);
        if (w.find('l') != std::string_view::npos) list_mode = true;
        continue;
      }
      if (w.starts_with('-')) return not_listing(w);
      if (!positional) positional = w;
    }
    if (positional && !list_mode) return not_listing(*positional);
  } else if (sub == "remote") {
    // With no action after the -v words, the bare listing passes.
    std::size_t k = i + 1;
    while (k < argv.size() && (argv[k] == "-v" || argv[k] == "--verbose")) ++k;
    if (k < argv.size()) {
      const std::string_view action = argv[k];
      if (action == "update" || action == "prune" || action == "set-head")
        return remote_refusal("remote " + std::string(action));
      // "-n" is looked for anywhere after the subcommand.
      if (action == "show") {
        // Without -n, show asks the remote for its branches.
        if (!has("-n")) return remote_refusal("remote show");
      } else if (action != "get-url") {
        return not_listing(action);
      }
    }
  } else if (sub == "reflog") {
    // Only the first word that is not an option is judged; any other word, such as show or a ref,
    // ends the scan.
    for (std::size_t k = i + 1; k < argv.size(); ++k) {
      const std::string_view w = argv[k];
      if (w.starts_with('-')) continue;
      if (w == "expire" || w == "delete" || w == "drop") return not_listing(w);
      break;
    }
  } else if (sub == "config") {
    // --show-origin is no action of its own: without a reading one, a name and a value set it.
    static constexpr std::string_view READS[] = {"--list", "-l", "--get", "--get-all",
                                                 "--get-regexp", "--get-urlmatch"};
    // With a reading option anywhere, this function refuses nothing. Without one, only a
    // --show-origin line is refused here, naming its first non-option word, or else --show-origin
    // itself.
    bool reads = false;
    for (std::string_view r : READS) reads = reads || has(r);
    if (!reads && has("--show-origin")) {
      for (std::size_t k = i + 1; k < argv.size(); ++k)
        if (!argv[k].starts_with('-')) return not_listing(argv[k]);
      return not_listing("--show-origin");
    }
  }
  return std::nullopt;
}

// ---- test, lint and build runners ------------------------------------------------------------

std::optional<std::string> make_refusal(const Words& argv, std::size_t from, std::string_view command) {
  static const OptionRule RULE{"EfCI", "jlOoW", {"eval", "file", "makefile", "directory", "include-dir"}};
  if (auto r = rule_refusal(RULE, argv, from, command)) return r;
  // A variable on the command line overrides the makefile's, SHELL and the recipes' tools too.
  for (std::size_t i = from; i < argv.size(); ++i)
    if (!argv[i].starts_with('-') && argv[i].find('=') != std::string::npos)
      return word_refusal(argv[i], command);
  return std::nullopt;
}

// cmake runs unasked only as a build of a build folder: its other modes run commands and
// scripts, and the words after "--" go to the build tool.
std::optional<std::string> cmake_refusal(const Words& argv, std::string_view command) {
  // A bare "cmake" passes; otherwise the second word must be "--build", and any other word is
  // refused.
  if (argv.size() < 2) return std::nullopt;
  if (argv[1] != "--build")
    return argv[1].starts_with('-') ? option_refusal(argv[1], command) : word_refusal(argv[1], command);
  static constexpr std::string_view ALLOWED[] = {"--target", "-t", "--config", "-j", "--parallel",
                                                 "-v", "--verbose", "--clean-first"};
  // Non-option words (the build folder, targets, values) pass. Options must match the list
  // exactly, so "--target=x" is refused. "--" itself is refused too, so nothing reaches the build
  // tool through it.
  for (std::size_t i = 2; i < argv.size(); ++i) {
    const std::string_view w = argv[i];
    if (!w.starts_with('-')) continue;
    if (std::find(std::begin(ALLOWED), std::end(ALLOWED), w) != std::end(ALLOWED)) continue;
    if (w.size() > 2 && w.starts_with("-j") &&
        w.find_first_not_of("0123456789", 2) == std::string_view::npos)
      continue;
    return option_refusal(w, command);
  }
  return std::nullopt;
}

// npm's own options (it reads any --name=value as its configuration: a shell for scripts,
// options for node, files to load) stop at "--"; what follows goes to the script.
std::optional<std::string> package_manager_refusal(const Words& argv, std::size_t from,
                                                   std::string_view command) {
  static constexpr std::string_view ALLOWED[] = {"-s", "--silent", "-q", "--quiet", "--if-present",
                                                 "--workspaces", "--ws", "--include-workspace-root",
                                                 "-w", "--workspace", "--color", "--no-color"};
  for (std::size_t i = from; i < argv.size(); ++i) {
    const std::string_view w = argv[i];
    // The words after "--" go to the script and are not judged. An option is compared without its
    // "=value", so "--color=always" and "--loglevel=x" pass.
    if (w == "--") break;
    if (!w.starts_with('-')) continue;
    const std::string_view bare = w.substr(0, w.find('='));
    if (std::find(std::begin(ALLOWED), std::end(ALLOWED), bare) != std::end(ALLOWED)) continue;
    if (bare == "--loglevel" || bare == "--workspace") continue;
    return option_refusal(w, command);
  }
  return std::nullopt;
}

// npx runs a package of the registry by name; only the tools' own names run unasked.
std::optional<std::string> npx_refusal(const Words& argv) {
  static constexpr std::string_view TOOLS[] = {"eslint", "prettier", "stylelint", "flow", "mocha", "ava",
                                               "playwright", "cypress", "wdio", "jest", "vitest"};
  // The word right after npx must be a listed tool: "npx --yes eslint" is refused, and so is a
  // bare "npx", whose tool shows as an empty name.
  const std::string_view tool = argv.size() > 1 ? std::string_view(argv[1]) : std::string_view();
  if (std::find(std::begin(TOOLS), std::end(TOOLS), tool) != std::end(TOOLS)) return std::nullopt;
  return "BLOCKED: `" + argv.front() + "` runs unasked only with a tool's own name, not `" +
         std::string(tool) + "`.";
}

std::optional<std::string> clojure_refusal(const Words& argv, std::string_view command) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view w = argv[i];
    // Every word is judged, so any word beginning with "-e" is refused, wherever it stands.
    if (w.starts_with("-e")) return inline_code_refusal("-e", command);
    if (w == "--eval" || w.starts_with("--eval=")) return inline_code_refusal("--eval", command);
    if (w.starts_with("-J") || w.starts_with("-Sdeps") || w.starts_with("-Scp") || w == "-i" ||
        w == "--init")
      return option_refusal(w, command);
  }
  return std::nullopt;
}

std::optional<std::string> sbt_refusal(const Words& argv, std::string_view command) {
  // Every word is an sbt command; these run or evaluate code of the line.
  static constexpr std::string_view CODE[] = {"eval", "set", "console", "consoleQuick",
                                              "consoleProject", "run", "runMain", "bgRun",
                                              "bgRunMain", "shell"};
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view w = argv[i];
    // A word is judged by its text up to the first blank, so a quoted "runMain Foo" is caught. A
    // ";" anywhere is refused, since it joins several commands in one word.
    const std::string_view first = w.substr(0, w.find_first_of(" \t"));
    if (w.find(';') != std::string_view::npos ||
        std::find(std::begin(CODE), std::end(CODE), first) != std::end(CODE))
      return word_refusal(w, command);
  }
  return std::nullopt;
}

// The first word that is not an option must be `sub` (meson test, bazel test, lein test).
std::optional<std::string> subcommand_refusal(const Words& argv, std::string_view sub,
                                              std::string_view command) {
  // Options are skipped but their values are not, so a value word is judged as the subcommand. A
  // line of options only passes: "bazel --batch test" passes, and "bazel run" is refused.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].starts_with('-')) continue;
    if (argv[i] == sub) return std::nullopt;
    return word_refusal(argv[i], command);
  }
  return std::nullopt;
}

struct Runner {
  std::string_view name;  // lower case, without ".exe", ".cmd" or ".bat"
  OptionRule rule;
};

const std::vector<Runner>& runners() {
  // go and matlab read "-name" as a long name, so go's "-o" is refused as the name "o", and
  // matlab's "-r" as inline code. ctest, cargo, bazel, zig and matlab take no prefixes. julia
  // refuses e and E as inline code, along with --eval and --print.
  static const std::vector<Runner> table = {
      {"ctest", {"SDTMO", "RECLIjA", {"script", "script-new-process", "dashboard", "test-action",
                                        "test-model", "build-*", "test-command", "output-log",
                                        "output-junit", "extra-submit", "overwrite"}, false}},
      {"prove", {"eMPa", "Ij", {"exec", "harness", "formatter", "source", "rc", "archive", "statefile"}}},
      {"pylint", {"", "", {"init-hook", "rcfile", "load-plugins", "output"}}},
      {"rake", {"eEprg", "CfIjRDTW", {"execute", "execute-print", "execute-continue", "require",
                                        "system", "rakefile", "rakelib", "rakelibdir", "libdir"}}},
      {"rspec", {"rOo", "IeftP", {"require", "options", "out", "deprecation-out"}}},
      {"go", {"", "", {"exec", "toolexec", "vettool", "ldflags", "gcflags", "asmflags", "gccgoflags",
                       "overlay", "o", "modfile", "pkgdir", "outputdir", "coverprofile", "cpuprofile",
                       "memprofile", "blockprofile", "mutexprofile", "trace"}, false, true}},
      {"cargo", {"Z", "pjF", {"config"}, false}},
      {"julia", {"LmJ", "HCtpOg", {"load", "machine-file", "sysimage", "module"}, true, false, false,
                 "eE", {"eval", "print"}}},
      {"octave", {"", "p", {"exec-path", "info-program"}, true, false, false, "", {"eval"}}},
      {"matlab", {"", "", {"logfile"}, false, true, false, "", {"r", "batch"}}},
      {"pytest", {"pco", "kmrnW", {"basetemp", "junitxml", "junit-xml", "rootdir", "confcutdir",
                                     "override-ini", "config-file", "inifile", "result-log",
                                     "resultlog", "report-log", "log-file", "debug", "pastebin",
                                     "pdbcls", "html", "tx", "rsyncdir"}}},
      {"mypy", {"", "", {"python-executable", "junit-xml", "html-report", "linecount-report",
                         "any-exprs-report", "cobertura-xml-report", "lineprecision-report",
                         "txt-report", "xml-report", "xslt-html-report", "xslt-txt-report",
                         "cache-dir"}}},
      {"tox", {"x", "ec", {"override"}}},
      {"meson", {"", "", {"wrapper", "gdb", "gdb-path"}}},
      {"bazel", {"", "", {"run_under", "script_path", "bazelrc"}, false}},
      {"stack", {"", "", {"exec", "with-*"}}},
      {"cabal", {"", "", {"with-*", "test-wrapper"}}},
      {"zig", {"", "", {"test-cmd", "test-cmd-bin"}, false}},
      {"psql", {"coL", "dfhpPRTUvF", {"command", "output", "log-file"}}},
      {"pg_prove", {"", "", {"psql-bin"}}},
      {"phpunit", {"d", "c", {}}},
      {"pest", {"d", "c", {}}},
  };
  return table;
}

std::string program_name(std::string_view word) {
  // "PyTest.EXE" becomes "pytest"; a word that is only a suffix, such as ".exe", is kept.
  const std::string name = ascii_lower(word);
  for (std::string_view suffix : {".exe", ".cmd", ".bat"})
    if (name.size() > suffix.size() && name.ends_with(suffix))
      return name.substr(0, name.size() - suffix.size());
  return name;
}

bool is_python(std::string_view name) {
  // "py", "python", "python3" and "python3.12" count; "pythonw" does not.
  if (name == "py") return true;
  if (!name.starts_with("python")) return false;
  return name.find_first_not_of("0123456789.", 6) == std::string_view::npos;
}

std::optional<std::string> runner_refusal(const Words& argv) {
  std::string name = program_name(argv.front());
  std::size_t from = 1;
  std::string_view shown = argv.front();
  // "python -m tool" and "bundle exec tool" run the tool with the words after it.
  if ((is_python(name) && argv.size() > 2 && argv[1] == "-m") ||
      (name == "bundle" && argv.size() > 2 && argv[1] == "exec")) {
    // bundle exec runs a name with "/" as that file, not the installed tool.
    if (name == "bundle" && argv[2].find('/') != std::string::npos)
      return word_refusal(argv[2], shown);
    name = program_name(argv[2]);
    shown = argv[2];
    from = 3;
  }
  if (name == "make") return make_refusal(argv, from, shown);
  if (name == "cmake") return cmake_refusal(argv, shown);
  if (name == "npm" || name == "yarn" || name == "pnpm") return package_manager_refusal(argv, from, shown);
  if (name == "npx") return npx_refusal(argv);
  if (name == "clojure") return clojure_refusal(argv, shown);
  if (name == "sbt") return sbt_refusal(argv, shown);
  if (name == "lein") return subcommand_refusal(argv, "test", shown);
  if (name == "mvn") {
    // A plugin goal ("exec:exec") runs whatever that plugin runs.
    for (std::size_t i = from; i < argv.size(); ++i)
      if (!argv[i].starts_with('-') && argv[i].find(':') != std::string::npos)
        return word_refusal(argv[i], shown);
    return std::nullopt;
  }
  // meson and bazel must pass both the subcommand rule and their table row.
  if (name == "meson" || name == "bazel")
    if (auto r = subcommand_refusal(argv, "test", shown)) return r;
  // A program found in neither place gets no refusal from the policy.
  for (const Runner& runner : runners())
    if (runner.name == name) return rule_refusal(runner.rule, argv, from, shown);
  return std::nullopt;
}

const std::vector<std::pair<std::string_view, OptionRule>>& readers() {
  // The grep family refuses "-R" but not "-r", and stops at "--" (the sixth field). rg refuses -L,
  // --follow, --pre and --hostname-bin; tree takes no prefixes.
  static const std::vector<std::pair<std::string_view, OptionRule>> table = {
      {"grep", {"R", "efmABCdD", {"dereference-recursive"}, true, false, true}},
      {"egrep", {"R", "efmABCdD", {"dereference-recursive"}, true, false, true}},
      {"fgrep", {"R", "efmABCdD", {"dereference-recursive"}, true, false, true}},
      {"rg", {"L", "efABCmgtTjMrEd", {"follow", "pre", "hostname-bin"}, true, false, true}},
      {"tree", {"oRl", "", {}, false}},
      {"du", {"L", "BdtX", {"dereference", "files0-from"}, true, false, true}},
      {"wc", {"", "", {"files0-from"}, true, false, true}},
      {"file", {"fC", "FmeP", {"files-from", "compile"}, true, false, true}},
      {"date", {"s", "dfIr", {"set"}, true, false, true}},
      // A key file's "#env" section sets LESSOPEN, a command less runs on every file. A number
      // glued to its letter does not end the cluster ("-j5kFILE" loads FILE).
      {"less", {"oOk", "pPtTD", {"log-file", "lesskey-file", "lesskey-src", "lesskey-content"},
                true, false, true, {}, {}, true}},
  };
  return table;
}

}  // namespace

std::optional<std::string> sed_script_problem(std::string_view script) {
  // Each call uses a fresh parser, so the position never carries over from one script to the next.
  return SedScript(script).problem();
}

std::optional<std::string> command_policy_refusal(const Words& argv) {
  // argv must hold at least the command word. Names here are compared exactly, except that git's
  // is lowered; runner_refusal lowers its own.
  const std::string& command = argv.front();
  static constexpr std::string_view ENVIRONMENT[] = {"env", "printenv", "set", "export", "declare", "typeset"};
  for (std::string_view name : ENVIRONMENT)
    if (command == name)
      return "BLOCKED: The `" + command + "` command is not allowed: it shows environment variables.";
  if (command == "find") return find_refusal(argv);
  if (command == "sed") return sed_refusal(argv);
  if (command == "sort") return sort_refusal(argv);
  if (command == "uniq") return uniq_refusal(argv);
  if (command == "ls" || command == "dir") return ls_refusal(argv);
  if (command == "ps") return ps_refusal(argv);
  // "GIT" and "Git" go to the same judge.
  if (ascii_lower(command) == "git") return git_refusal(argv);
  for (const auto& [name, rule] : readers())
    if (command == name) return rule_refusal(rule, argv, 1, command);
  return runner_refusal(argv);
}

// Only sed, grep, egrep, fgrep and rg get marks; for any other command every mark is false. Words
// given with -e or --expression/--regexp are marked. -f or --file makes the pattern come from a
// file, and then no operand is marked. Otherwise the first operand is the pattern.
std::vector<bool> pattern_words(const Words& argv) {
  std::vector<bool> marks(argv.size(), false);
  const std::string& command = argv.front();
  std::string_view valued;  // short options whose value may be the next word
  if (command == "sed") valued = "el";
  else if (command == "grep" || command == "egrep" || command == "fgrep") valued = "efABCmdD";
  else if (command == "rg") valued = "efABCmgtTjM";
  else return marks;
  bool explicit_pattern = false;
  std::size_t first_operand = 0;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view w = argv[i];
    if (w == "--") {
      // A word after "--" becomes the first operand only when none came before: in "grep -- -x f",
      // "-x" is marked.
      if (!first_operand && i + 1 < argv.size()) first_operand = i + 1;
      break;
    }
    if (w.starts_with("--")) {
      const std::string_view name = long_name(w);
      const bool has_value = w.find('=') != std::string_view::npos;
      if (names(name, "expression", true) || names(name, "regexp", true)) {
        explicit_pattern = true;
        if (has_value) marks[i] = true;
        else if (i + 1 < argv.size()) marks[++i] = true;
      } else if (names(name, "file", true) && name.size() >= 2) {
        explicit_pattern = true;
      }
      continue;
    }
    if (is_short_cluster(w)) {
      for (std::size_t k = 1; k < w.size(); ++k) {
        if (valued.find(w[k]) == std::string_view::npos) continue;
        if (w[k] == 'e' || w[k] == 'f') explicit_pattern = true;
        // "grep -A 3 foo" skips "3" as A's value, so "foo" is the first operand and is marked.
        if (k + 1 == w.size() && i + 1 < argv.size()) {
          ++i;
          if (w[k] == 'e') marks[i] = true;
        } else if (w[k] == 'e') {
          marks[i] = true;  // "-e/api/": the rest of the word is the pattern
        }
        break;
      }
      continue;
    }
    if (!first_operand) first_operand = i;
  }
  // Index 0 is the command word, so 0 here means that no operand was found.
  if (!explicit_pattern && first_operand) marks[first_operand] = true;
  return marks;
}

}  // namespace zelpar::ai::tools
