// Regular expressions: PCRE2 (8-bit, UTF and Unicode properties always on) with the matching
// semantics of Python's `re` module, since the program's patterns are written in that dialect.
//
// What callers may rely on:
//  - Patterns are UTF-8; matching works on code points. Bytes that are not valid UTF-8 in a
//    subject never match anything but do not make a call fail (they are kept by sub/split).
//  - Python syntax is read as is: named groups `(?P<name>…)`, `(?P=name)`, scoped flags
//    `(?i)`, `(?-i:…)`, lookaround, `\b`, `\s`, `\w`, `\d` in their Unicode sense. A few
//    Python spellings that PCRE2 reads differently are translated: `\uXXXX`, `\UXXXXXXXX`,
//    `\Z` (end of text only) and `{,n}`. Only LF is a line end for `.`, `^` and `$`; without
//    MULTILINE `$` also matches before a final LF; with it `^` also matches after a final LF.
//    One known difference: `\s` is PCRE2's Unicode white space, which lacks U+001C to U+001F
//    (Python includes them) and has U+180E.
//  - All offsets (pos, start, end, error offsets) are byte offsets into UTF-8 text.
//  - Iteration (find_all, sub, split) follows Python 3.7+: non-overlapping matches left to
//    right; an empty match is allowed right after a non-empty one, never twice at one place.
//  - A Regex is immutable, cheap to copy (shared) and safe to use from several threads at once.
//  - A Match refers to the subject text it was found in: the text must outlive the Match.
//  - Errors: a pattern or replacement template the engine refuses throws Error; a match that
//    runs into its limits throws LimitError (a different type, since the pattern is valid).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::regex {

// Compile flags, combined with |. VERBOSE ignores white space and # comments in the pattern.
enum Flags : unsigned {
  NONE = 0,
  IGNORECASE = 1u << 0,
  MULTILINE = 1u << 1,
  DOTALL = 1u << 2,
  VERBOSE = 1u << 3,
};
constexpr Flags operator|(Flags a, Flags b) { return Flags(unsigned(a) | unsigned(b)); }

inline constexpr std::size_t npos = std::string_view::npos;

// A pattern or replacement template that cannot be used. what() is
// "<message> at position <offset>".
struct Error : std::runtime_error {
  Error(std::string message, std::size_t offset);
  std::string message;  // the engine's description of the problem
  std::size_t offset;   // byte offset in the pattern or template
};

// A match that exceeded its limits (runaway backtracking on a pattern from outside).
struct LimitError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Bounds on one match call, for patterns that come from outside the program (a model, a file).
struct Limits {
  std::uint32_t match_limit = 5'000'000;   // backtracking steps per call
  std::uint32_t depth_limit = 1'000'000;   // nesting of backtracking points
  std::uint32_t heap_limit_kib = 256 * 1024;
};

namespace detail {
struct Code;
}

// One match: group 0 is the whole match, 1… the capture groups in pattern order.
class Match {
 public:
  // Number of capture groups of the pattern (group 0 not counted).
  std::size_t groups() const { return offsets_.size() / 2 - 1; }
  // Whether the group took part in the match. Unknown names and indices throw std::out_of_range.
  bool matched(std::size_t group) const;
  bool matched(std::string_view name) const;
  // The group's text; empty when it took no part.
  std::string_view group(std::size_t group = 0) const;
  std::string_view group(std::string_view name) const;
  // Byte offsets into the subject; npos when the group took no part.
  std::size_t start(std::size_t group = 0) const;
  std::size_t end(std::size_t group = 0) const;
  // The index of a named group (throws std::out_of_range when the pattern has no such name).
  std::size_t group_index(std::string_view name) const;
  // The replacement template expanded for this match (see Regex::sub).
  std::string expand(std::string_view templ) const;
  std::string_view subject() const { return subject_; }

 private:
  friend struct MatchAccess;
  std::shared_ptr<const detail::Code> code_;
  std::string_view subject_;
  std::vector<std::size_t> offsets_;  // start and end per group, npos when unset
};

class Regex {
 public:
  // A pattern of the program itself; throws Error.
  explicit Regex(std::string_view pattern, Flags flags = NONE);
  // A pattern from outside: every match call is bounded by `limits` and throws LimitError when
  // it hits them.
  Regex(std::string_view pattern, Flags flags, const Limits& limits);

  const std::string& pattern() const;
  Flags flags() const;
  std::size_t groups() const;
  // The index of a named group, if the pattern has it.
  std::optional<std::size_t> group_index(std::string_view name) const;

  // First match anywhere at or after byte `pos`.
  std::optional<Match> search(std::string_view text, std::size_t pos = 0) const;
  // A match starting exactly at `pos`.
  std::optional<Match> match(std::string_view text, std::size_t pos = 0) const;
  // A match from `pos` to the end of the text.
  std::optional<Match> fullmatch(std::string_view text, std::size_t pos = 0) const;
  // Every match, left to right (Python's finditer).
  std::vector<Match> find_all(std::string_view text, std::size_t pos = 0) const;

  // Replaces the first `count` matches (0: all). In the template, \1…\99 and \g<n> insert
  // a group by number (\g<0> is the whole match), \g<name> by name; \n, \t, \r, \f, \v, \a,
  // \b, \\ and octal \0oo stand for themselves as in Python; a backslash before any other
  // non-letter is kept literally; a backslash before another ASCII letter, a reference to a
  // group the pattern lacks, and a malformed \g<…> throw Error (before any matching). A group
  // that took no part inserts nothing.
  std::string sub(std::string_view repl, std::string_view text, std::size_t count = 0) const;
  struct SubResult {
    std::string text;
    std::size_t count = 0;  // replacements made
  };
  SubResult subn(std::string_view repl, std::string_view text, std::size_t count = 0) const;
  // The same with a function computing each replacement.
  using Replacer = std::function<std::string(const Match&)>;
  std::string sub(const Replacer& repl, std::string_view text, std::size_t count = 0) const;
  SubResult subn(const Replacer& repl, std::string_view text, std::size_t count = 0) const;

  // Python's split: the pieces between matches, with each match's groups in between (a group
  // that took no part gives an empty piece); at most `maxsplit` splits when it is not 0.
  std::vector<std::string> split(std::string_view text, std::size_t maxsplit = 0) const;

 private:
  std::shared_ptr<const detail::Code> code_;
};

// Compiles through a small cache of recently used program patterns (keyed by pattern and
// flags); throws Error like the constructor. Errors are not cached.
Regex compile(std::string_view pattern, Flags flags = NONE);

// The pattern that matches `text` literally (Python's re.escape).
std::string escape(std::string_view text);

}  // namespace platform::regex
