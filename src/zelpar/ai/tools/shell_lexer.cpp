/*
 * Reads one command line in two passes and meters both against a CheckBudget. Lexer scans the
 * bytes into operator tokens and words. For each word it builds the unquoted text, a pattern in
 * which every quoted character is backslash-escaped, and flags for globs, quoting, a leading "~"
 * and assignments. It refuses any construct outside the accepted subset by throwing
 * UnjudgeableLine at the point where it meets it. Parser then groups the tokens into ShellCommand
 * records, each tagged with the operator that joined it to the command before, and refuses what a
 * shell could not parse.
 */
#include "zelpar/ai/tools/shell_lexer.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <optional>

namespace zelpar::ai::tools {

// The double is converted to the clock's own tick type; e.g. 2.5 sets a deadline two and a half
// seconds after construction, so the budget starts running at once.
CheckBudget::CheckBudget(double seconds_allowed, std::size_t matches_allowed)
    : deadline(std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(seconds_allowed))),
      matches_left(matches_allowed),
      seconds(seconds_allowed),
      matches(matches_allowed) {}

void CheckBudget::check_time() const {
  if (std::chrono::steady_clock::now() > deadline)
    throw CheckOverrun(fmt::format("BLOCKED: Checking the command took longer than {:g} seconds.",
                                   seconds));
}

// Allows exactly `matches` calls, and the next one throws. E.g. with 2: the first call leaves 1,
// the second leaves 0 and reads the clock, and the third raises CheckOverrun.
void CheckBudget::count_match() {
  if (matches_left == 0)
    throw CheckOverrun(fmt::format("BLOCKED: The command's patterns match more than {} paths.",
                                   matches));
  --matches_left;
  // A clock read per name would cost more than the match; every 64th is soon enough.
  if (matches_left % 64 == 0) check_time();
}

namespace {

// Less is the only redirection token; every other "<" or ">" form is refused by the lexer before a
// token is made.
enum class Kind { Word, Newline, Semi, SemiSemi, Amp, AndIf, OrIf, Pipe, Less };

struct Token {
  Kind kind;
  std::size_t at;
  ShellWord word;  // Kind::Word only
};

[[noreturn]] void refuse(const std::string& text) { throw UnjudgeableLine(text); }

// Tab and newline are blanks or separators to the shell. Every other C0 byte, and DEL, counts as a
// control character.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F; }

// The word as it stands in the line, for a refusal's text: up to the next blank or operator
// outside quotes.
std::string raw_word(std::string_view s, std::size_t start) {
  // Follows the word scanner loosely: inside double quotes a backslash skips the next byte, while
  // inside single quotes nothing is escaped. An unmatched quote runs the text to the end of the
  // line.
  std::size_t i = start;
  char quote = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
      else if (c == '\\' && quote == '"' && i + 1 < s.size()) ++i;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\' && i + 1 < s.size()) {
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' ||
               c == '(' || c == ')' || c == '<' || c == '>') {
      break;
    }
    ++i;
  }
  return std::string(s.substr(start, i - start));
}

std::string control_text(unsigned char c) {
  return fmt::format("BLOCKED: The control character U+{:04X} is not allowed outside quotes.", c);
}

const std::string CONTINUATION =
    "BLOCKED: A backslash before a line break (a line continuation) is not allowed.";

bool set_member(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_'; }

// Ranges must stay within digits, lowercase letters or uppercase letters.
bool same_class(char a, char b) {
  const auto ua = static_cast<unsigned char>(a), ub = static_cast<unsigned char>(b);
  return (std::isdigit(ua) && std::isdigit(ub)) || (std::islower(ua) && std::islower(ub)) ||
         (std::isupper(ua) && std::isupper(ub));
}

// A "[...]" set of letters, digits, "." and "_" and ranges between two letters or digits of one
// kind, optionally negated with "!": the sets dash, bash and every other shell read alike. The
// end of the set, or nullopt for anything else.
std::optional<std::size_t> plain_set_end(std::string_view s, std::size_t open) {
  // E.g. "[a-z]" and "[!0-9_]" pass, while "[]", "[z-a]", "[a-Z]", "[a-]" and "[.-_]" give
  // nullopt.
  std::size_t i = open + 1;
  if (i < s.size() && s[i] == '!') ++i;
  bool any = false;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ']') return any ? std::optional<std::size_t>(i) : std::nullopt;
    if (!set_member(c)) return std::nullopt;
    if (i + 2 < s.size() && s[i + 1] == '-' && s[i + 2] != ']') {
      const char hi = s[i + 2];
      if (!set_member(hi) || c == '.' || c == '_' || hi == '.' || hi == '_' || !same_class(c, hi) ||
          hi < c)
        return std::nullopt;
      i += 3;
    } else {
      if (i + 1 < s.size() && s[i + 1] == '-') return std::nullopt;  // a "-" before "]"
      ++i;
    }
    any = true;
  }
  return std::nullopt;
}

// A name the shell can assign to: a letter or "_", then letters, digits and "_" (ASCII only,
// as dash reads names).
bool is_name(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (const char c : s)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return false;
  return true;
}

class Lexer {
 public:
  Lexer(std::string_view s, const CheckBudget& budget) : s_(s), budget_(budget) {}

  // '#', '(', ')' and '>' reach this switch only at the start of a word. word() stops at the last
  // three but keeps a '#' inside a word, so "a#b" is one word while "#x" is refused. Cases that
  // call refuse need no break, since refuse never returns.
  std::vector<Token> tokens() {
    std::vector<Token> out;
    while (i_ < s_.size()) {
      if (out.size() % 64 == 63) budget_.check_time();  // a clock read costs more than a token
      const char c = s_[i_];
      const std::size_t at = i_;
      switch (c) {
        case ' ':
        case '\t':
          ++i_;
          break;
        case '\n':
          out.push_back({Kind::Newline, at, {}});
          ++i_;
          break;
        case '#':
          refuse("BLOCKED: Comments (a '#' that begins a word) are not allowed.");
        case ';':
          out.push_back({next_is(';') ? Kind::SemiSemi : Kind::Semi, at, {}});
          i_ += out.back().kind == Kind::SemiSemi ? 2 : 1;
          break;
        case '&':
          out.push_back({next_is('&') ? Kind::AndIf : Kind::Amp, at, {}});
          i_ += out.back().kind == Kind::AndIf ? 2 : 1;
          break;
        case '|':
          out.push_back({next_is('|') ? Kind::OrIf : Kind::Pipe, at, {}});
          i_ += out.back().kind == Kind::OrIf ? 2 : 1;
          break;
        case '(':
        case ')':
          refuse("BLOCKED: Subshells and function definitions ('(', ')') are not allowed.");
        case '<':
          // Of the forms beginning with "<", the forms "<<" (and so "<<<"), "<&", "<>" and "<("
          // are refused. A lone "<" becomes a token whose following word the parser takes as the
          // input target.
          if (next_is('<'))
            refuse("BLOCKED: Here-documents and here-strings ('<<', '<<<') are not allowed.");
          if (next_is('&') || next_is('>') || next_is('('))
            refuse("BLOCKED: The redirection operator `" + std::string(s_.substr(i_, 2)) +
                   "` is not allowed.");
          out.push_back({Kind::Less, at, {}});
          ++i_;
          break;
        case '>':
          refuse("BLOCKED: The redirection operator `>` is not allowed.");
        default:
          out.push_back({Kind::Word, at, word()});
      }
    }
    return out;
  }

 private:
  bool next_is(char c) const { return i_ + 1 < s_.size() && s_[i_ + 1] == c; }

  [[noreturn]] void refuse_word(std::size_t start, std::string_view why) const {
    refuse("BLOCKED: The word `" + raw_word(s_, start) + "` is not allowed: " + std::string(why));
  }

  // A quoted or escaped character: literal for the shell, and so for the pattern too.
  static void literal(ShellWord& w, char c) {
    w.text += c;
    w.pattern += '\\';
    w.pattern += c;
    w.quoted = true;
  }

  ShellWord word() {
    ShellWord w;
    w.start = i_;
    // The character before, outside quotes: a "~" after "=" or ":" is expanded by some shells.
    char before = 0;
    bool dollar = false;  // refused once the word is read, so the text names all of it
    std::size_t unquoted = 0;  // the length of the text before its first quoted character
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' ||
          c == ')' || c == '>')
        break;
      if (c == '<')
        refuse("BLOCKED: The redirection in `" + raw_word(s_, w.start) + "<" + raw_word(s_, i_ + 1) +
               "` is not allowed: write `<` at the start of a word.");
      // Outside quotes a backslash makes the next byte literal. A backslash at the end of the
      // line, before a line break, or before a control byte is refused instead.
      if (c == '\\') {
        if (i_ + 1 >= s_.size())
          refuse("BLOCKED: The command cannot be split into words: No escaped character.");
        const char d = s_[i_ + 1];
        if (d == '\n') refuse(CONTINUATION);
        if (is_control(static_cast<unsigned char>(d))) refuse(control_text(d));
        literal(w, d);
        i_ += 2;
        before = 0;
        continue;
      }
      if (c == '\'') {
        // Single quotes escape nothing, so the next quote closes them. An empty pair still marks
        // the word as quoted, which makes "''" a real empty argument.
        const std::size_t close = s_.find('\'', i_ + 1);
        if (close == std::string_view::npos)
          refuse("BLOCKED: The command cannot be split into words: No closing quotation.");
        for (std::size_t k = i_ + 1; k < close; ++k) literal(w, s_[k]);
        w.quoted = true;
        i_ = close + 1;
        before = 0;
        continue;
      }
      if (c == '"') {
        double_quoted(w, dollar);
        before = 0;
        continue;
      }
      if (c == '$') {
        dollar = true;
        w.text += c;
        w.pattern += c;
        before = c;
        ++i_;
        continue;
      }
      if (c == '`')
        refuse("BLOCKED: Command substitution ('$(', '`') and process substitution ('<(') are not "
               "allowed.");
      // A "~" that begins the word is left to the caller. One after "=" or ":" is refused. before
      // is reset after any quoted or escaped part, so "a=\~" is not refused.
      if (c == '~' && i_ == w.start) w.tilde = true;
      else if (c == '~' && (before == '=' || before == ':'))
        refuse_word(w.start, "the shell would expand its `~`.");
      // Only "{}" as a whole word passes; the loop ends at once, so the "{}" alone is the word.
      if (c == '{' && i_ == w.start && placeholder()) {
        w.text += "{}";
        w.pattern += "{}";
        i_ += 2;
        break;
      }
      // Once a "$" has been seen, a brace is let through: the word is refused for its "$" at the
      // end anyway, and that text names the whole word.
      if ((c == '{' || c == '}') && !dollar)
        refuse_word(w.start, "a shell may read its braces as a group or a list.");
      if (is_control(static_cast<unsigned char>(c))) refuse(control_text(c));
      if (c == '*' || c == '?') {
        w.glob = true;
      } else if (c == '[') {
        // The set is copied unchanged into both text and pattern, and the glob expander later
        // reads it with match_set.
        const auto end = plain_set_end(s_, i_);
        if (!end)
          refuse_word(w.start, "only `*`, `?` and plain `[...]` sets are judged as patterns.");
        w.text.append(s_.substr(i_, *end + 1 - i_));
        w.pattern.append(s_.substr(i_, *end + 1 - i_));
        w.glob = true;
        i_ = *end + 1;
        before = ']';
        continue;
      }
      w.text += c;
      w.pattern += c;
      // Counts only the text before the first quoted or escaped character, so an "=" after one
      // cannot make an assignment.
      if (!w.quoted) unquoted = w.text.size();
      before = c;
      ++i_;
    }
    if (dollar) refuse("BLOCKED: The word `" + w.text + "` is not allowed: the shell would expand its `$`.");
    // E.g. FOO=bar is an assignment (eq is 3, unquoted is 7, and "FOO" is a name). "FOO"=bar and
    // F\OO=bar are not, because unquoted stops at 0 and at 1.
    const std::size_t eq = w.text.find('=');
    w.assignment =
        eq != std::string::npos && eq < unquoted && is_name(std::string_view(w.text).substr(0, eq));
    return w;
  }

  // A word "{}" of its own, find's placeholder: no shell reads it as a group or a list.
  bool placeholder() const {
    // A "{}" followed by anything but the end, a blank or a separator, such as "{}x", is not a
    // placeholder, and its brace is then refused.
    if (s_.substr(i_, 2) != "{}") return false;
    if (i_ + 2 == s_.size()) return true;
    const char c = s_[i_ + 2];
    return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|';
  }

  void double_quoted(ShellWord& w, bool& dollar) {
    ++i_;
    w.quoted = true;
    for (;;) {
      if (i_ >= s_.size())
        refuse("BLOCKED: The command cannot be split into words: No closing quotation.");
      const char d = s_[i_];
      if (d == '"') {
        ++i_;
        return;
      }
      // In double quotes a backslash escapes only "$", "`", '"' and "\". Before any other byte it
      // stays, and both characters are taken literally.
      if (d == '\\' && i_ + 1 < s_.size()) {
        const char e = s_[i_ + 1];
        if (e == '\n') refuse(CONTINUATION);
        if (e == '$' || e == '`' || e == '"' || e == '\\') {
          literal(w, e);
          i_ += 2;
          continue;
        }
      }
      // A "$" inside double quotes is still expanded by the shell, so it marks the word for
      // refusal; until then it is kept as a literal.
      if (d == '$') dollar = true;
      if (d == '`')
        refuse("BLOCKED: Command substitution ('$(', '`') and process substitution ('<(') are not "
               "allowed.");
      literal(w, d);
      ++i_;
    }
  }

  std::string_view s_;
  const CheckBudget& budget_;
  std::size_t i_ = 0;
};

// Checked only on a command's first word, and only when that word is neither quoted nor a "<"
// target, so \if or 'if' pass as ordinary command names.
constexpr std::array<std::string_view, 16> RESERVED = {
    "!", "case", "do", "done", "elif", "else", "esac", "fi", "for", "if", "in", "then", "until",
    "while", "{", "}"};

std::string token_name(const Token& t) {
  switch (t.kind) {
    case Kind::Newline: return "a line break";
    case Kind::Semi: return "`;`";
    case Kind::SemiSemi: return "`;;`";
    case Kind::Amp: return "`&`";
    case Kind::AndIf: return "`&&`";
    case Kind::OrIf: return "`||`";
    case Kind::Pipe: return "`|`";
    case Kind::Less: return "`<`";
    case Kind::Word: return "`" + t.word.text + "`";
  }
  return {};
}

// The grammar of the accepted subset: and-or lists of pipelines of simple commands, separated
// by ";" or line breaks, with line breaks also allowed after "&&", "||" and "|".
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  // Each command records how it was joined. The first is First; one after ";" or a line break is
  // Sequence, with that separator's offset. Line breaks at the start of the line and between
  // commands are skipped.
  std::vector<ShellCommand> commands() {
    skip_newlines();
    Joint joint = Joint::First;
    std::size_t joint_at = 0;
    while (!at_end()) {
      and_or(joint, joint_at);
      if (at_end()) break;
      const Token& t = t_[i_];
      if (t.kind == Kind::Semi) {
        ++i_;
      } else if (t.kind == Kind::Amp) {
        refuse("BLOCKED: Background commands ('&') are not allowed.");
      } else if (t.kind != Kind::Newline) {
        // Anything else after an and-or list, e.g. ";;", ends in a parse refusal.
        unexpected(t);
      }
      joint = Joint::Sequence;
      joint_at = t.at;
      skip_newlines();
    }
    return std::move(out_);
  }

 private:
  bool at_end() const { return i_ >= t_.size(); }
  void skip_newlines() {
    while (!at_end() && t_[i_].kind == Kind::Newline) ++i_;
  }
  [[noreturn]] void unexpected(const Token& t) const {
    if (t.kind == Kind::Amp) refuse("BLOCKED: Background commands ('&') are not allowed.");
    refuse("BLOCKED: The shell cannot parse the line at " + token_name(t) + ".");
  }
  // After an operator that needs a command: line breaks, then something that is not the end.
  void continued(const Token& op) {
    ++i_;
    skip_newlines();
    if (at_end())
      refuse("BLOCKED: The shell cannot parse the line: it ends after " + token_name(op) + ".");
  }

  // "&&" and "||" bind more loosely than "|", so each whole pipeline is read before the next
  // and-or operator is looked at.
  void and_or(Joint joint, std::size_t joint_at) {
    pipeline(joint, joint_at);
    while (!at_end() && (t_[i_].kind == Kind::AndIf || t_[i_].kind == Kind::OrIf)) {
      const Token& op = t_[i_];
      continued(op);
      pipeline(op.kind == Kind::AndIf ? Joint::And : Joint::Or, op.at);
    }
  }

  void pipeline(Joint joint, std::size_t joint_at) {
    command(joint, joint_at);
    while (!at_end() && t_[i_].kind == Kind::Pipe) {
      const Token& op = t_[i_];
      continued(op);
      command(Joint::Pipe, op.at);
    }
  }

  // Words and "<" targets are collected in line order until an operator. A "<" must be followed by
  // a word, which is kept with input set rather than as a separate token.
  void command(Joint joint, std::size_t joint_at) {
    ShellCommand cmd;
    cmd.joint = joint;
    cmd.joint_at = joint_at;
    while (!at_end()) {
      Token& t = t_[i_];
      if (t.kind == Kind::Word) {
        cmd.words.push_back(std::move(t.word));
        ++i_;
      } else if (t.kind == Kind::Less) {
        ++i_;
        if (at_end())
          refuse("BLOCKED: The shell cannot parse the line: it ends after `<`.");
        if (t_[i_].kind != Kind::Word) unexpected(t_[i_]);
        ShellWord target = std::move(t_[i_].word);
        target.input = true;
        cmd.words.push_back(std::move(target));
        ++i_;
      } else {
        break;
      }
    }
    // An empty command, e.g. in "a && ; b" or in a line starting with "|", is refused. At the end
    // of the line it is refused as ending too early, otherwise at the token found there.
    if (cmd.words.empty()) {
      if (at_end()) refuse("BLOCKED: The shell cannot parse the line: it ends too early.");
      unexpected(t_[i_]);
    }
    const ShellWord& first = cmd.words.front();
    if (!first.input && !first.quoted)
      for (std::string_view reserved : RESERVED)
        if (first.text == reserved)
          refuse("BLOCKED: The reserved word `" + first.text +
                 "` is not allowed: compound commands are not judged.");
    out_.push_back(std::move(cmd));
  }

  std::vector<Token> t_;
  std::size_t i_ = 0;
  std::vector<ShellCommand> out_;
};

}  // namespace

std::vector<ShellCommand> lex_shell_line(std::string_view line, const CheckBudget& budget) {
  // A NUL is refused before lexing, whether or not it is quoted.
  if (line.find('\0') != std::string_view::npos)
    refuse("BLOCKED: A NUL character is not allowed in a command.");
  std::vector<Token> tokens = Lexer(line, budget).tokens();
  // E.g. ";" or a blank line gives no commands, instead of the parse refusal that a lone ";" would
  // otherwise get.
  bool any_word = false;
  for (const Token& t : tokens) any_word = any_word || t.kind == Kind::Word;
  if (!any_word) return {};  // separators only: the shell runs nothing
  return Parser(std::move(tokens)).commands();
}

}  // namespace zelpar::ai::tools
