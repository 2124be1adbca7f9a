// Compiles regular expressions in Python's syntax with PCRE2 and provides Python-style search,
// match, iteration, substitution and splitting. _compile first rewrites the few spellings PCRE2
// reads differently and keeps a byte map, so compile errors point into the caller's pattern. The
// result is wrapped in a shared Code that Regex and every Match hold. Matching goes through _exec,
// which uses a per-thread match context and JIT stack; _for_each drives repeated matching for
// find_all, substitution and split. compile keeps a bounded cache of compiled patterns behind a
// mutex.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/regex/regex.hpp"

#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

namespace platform::regex {

namespace detail {

// Owns one compiled PCRE2 pattern and what it was compiled from. Copying is disabled because the
// destructor frees code, so the object is shared only through shared_ptr.
struct Code {
  std::string pattern;
  Flags flags = NONE;
  std::optional<Limits> limits;
  pcre2_code* code = nullptr;
  std::uint32_t capture_count = 0;

  Code() = default;
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;
  ~Code() { pcre2_code_free(code); }
};

}  // namespace detail

// Builds Match objects by copying the ovector, so the match data can be freed or reused
// afterwards. The Match keeps the Code alive for group-name lookups, but it holds only a view of
// the subject, so the caller's text must outlive it.
struct MatchAccess {
  static Match make(std::shared_ptr<const detail::Code> code, std::string_view subject,
                    pcre2_match_data* md) {
    Match m;
    m.code_ = std::move(code);
    m.subject_ = subject;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    // The ovector has a start and an end for group 0 plus each capture, so a pattern with 2 groups
    // copies 6 offsets. Unset ones become npos.
    const std::size_t n = 2 * (m.code_->capture_count + 1);
    m.offsets_.resize(n);
    for (std::size_t i = 0; i < n; ++i) m.offsets_[i] = ov[i] == PCRE2_UNSET ? npos : ov[i];
    return m;
  }
  static const std::vector<std::size_t>& offsets(const Match& m) { return m.offsets_; }
  static const detail::Code& code(const Match& m) { return *m.code_; }
};

namespace {

using detail::Code;

// Falls back to the bare number when PCRE2 cannot describe the code.
std::string _pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buf);
}

// ---- Python spellings PCRE2 reads differently ---------------------------------------------

struct Translated {
  std::string text;
  std::vector<std::size_t> origin;  // for each byte of text, the offset in the original pattern
};

bool _hex_run(std::string_view p, std::size_t at, std::size_t n) {
  // The bounds check comes first, so a short tail is never read past the end of the pattern.
  if (at + n > p.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(p[i]))) return false;
  return true;
}

Translated _translate(std::string_view p, bool verbose) {
  Translated t;
  auto emit = [&t](std::string_view s, std::size_t from) {
    t.text.append(s);
    t.origin.insert(t.origin.end(), s.size(), from);
  };
  bool in_class = false;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    // Escapes are consumed two bytes at a time, so an escaped bracket or brace never changes the
    // class state and never starts a {,n} rewrite.
    if (c == '\\') {
      if (i + 1 >= p.size()) {
        emit(p.substr(i), i);  // PCRE2 reports the dangling backslash
        break;
      }
      const char n = p[i + 1];
      if (n == 'u' && _hex_run(p, i + 2, 4)) {
        emit("\\x{" + std::string(p.substr(i + 2, 4)) + "}", i);
        i += 6;
      } else if (n == 'U' && _hex_run(p, i + 2, 8)) {
        emit("\\x{" + std::string(p.substr(i + 2, 8)) + "}", i);
        i += 10;
      } else if (n == 'Z' && !in_class) {
        emit("\\z", i);  // Python's \Z is the very end; PCRE2's would allow a final newline
        i += 2;
      } else {
        emit(p.substr(i, 2), i);
        i += 2;
      }
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      emit(p.substr(i, 1), i);
      ++i;
      continue;
    }
    // After [ or [^, a ] is copied as a literal instead of closing the class, so []a] is a class
    // of ] and a.
    if (c == '[') {
      emit("[", i++);
      in_class = true;
      if (i < p.size() && p[i] == '^') emit("^", i++);
      if (i < p.size() && p[i] == ']') emit("]", i++);  // a leading ']' is literal
      continue;
    }
    // Only a brace, a comma, optional digits and a closing brace are rewritten: a{,3} becomes
    // a{0,3} and a{,} becomes a{0,}. Anything else falls through and is copied.
    if (c == '{' && i + 1 < p.size() && p[i + 1] == ',') {
      std::size_t j = i + 2;
      while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j;
      if (j < p.size() && p[j] == '}') {  // Python's {,n} is {0,n}
        emit("{0,", i);
        emit(p.substr(i + 2, j - (i + 2)), i + 2);
        emit("}", j);
        i = j + 1;
        continue;
      }
    }
    if (verbose && c == '#') {  // a comment: copied untouched, brackets in it mean nothing
      const std::size_t eol = p.find('\n', i);
      const std::size_t stop = eol == std::string_view::npos ? p.size() : eol;
      emit(p.substr(i, stop - i), i);
      i = stop;
      continue;
    }
    emit(p.substr(i, 1), i);
    ++i;
  }
  return t;
}

std::shared_ptr<const Code> _compile(std::string_view pattern, Flags flags,
                                     std::optional<Limits> limits) {
  const Translated t = _translate(pattern, (flags & VERBOSE) != 0);
  // Subjects may contain invalid UTF-8 without failing the match. ALT_CIRCUMFLEX lets ^ in
  // multiline mode also match after a final newline.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_CIRCUMFLEX;
  if (flags & IGNORECASE) options |= PCRE2_CASELESS;
  if (flags & MULTILINE) options |= PCRE2_MULTILINE;
  if (flags & DOTALL) options |= PCRE2_DOTALL;
  if (flags & VERBOSE) options |= PCRE2_EXTENDED;

  pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
  if (ctx == nullptr) throw std::bad_alloc();
  pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(t.text.data()), t.text.size(),
                                   options, &error, &error_offset, ctx);
  pcre2_compile_context_free(ctx);
  if (code == nullptr) {
    // The error offset refers to the translated text, and origin maps it back. An offset past the
    // last translated byte, such as an error at the very end, is reported at the pattern's length.
    const std::size_t at = error_offset < t.origin.size() ? t.origin[error_offset] : pattern.size();
    throw Error(_pcre2_message(error), at);
  }
  auto c = std::make_shared<Code>();
  c->code = code;
  c->pattern = std::string(pattern);
  c->flags = flags;
  c->limits = limits;
  // The capture count is read once so each Match can size its offsets.
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &c->capture_count);
  // Without JIT support (or memory for it) the interpreter serves: same results, slower.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return c;
}

// ---- matching -----------------------------------------------------------------------------

// Match contexts and the JIT stack belong to a thread; the compiled code is shared.
struct ThreadMatchState {
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_context* plain = nullptr;    // the engine's default limits
  pcre2_match_context* limited = nullptr;  // limits of the pattern at hand
  ThreadMatchState() {
    jit_stack = pcre2_jit_stack_create(64 * 1024, 32 * 1024 * 1024, nullptr);
    plain = pcre2_match_context_create(nullptr);
    limited = pcre2_match_context_create(nullptr);
    if (plain == nullptr || limited == nullptr) throw std::bad_alloc();
    if (jit_stack != nullptr) {
      pcre2_jit_stack_assign(plain, nullptr, jit_stack);
      pcre2_jit_stack_assign(limited, nullptr, jit_stack);
    }
  }
  ~ThreadMatchState() {
    pcre2_match_context_free(plain);
    pcre2_match_context_free(limited);
    pcre2_jit_stack_free(jit_stack);
  }
};

// Patterns without Limits share the plain context. Patterns with Limits rewrite the one limited
// context on every call, so it holds the settings of this thread's latest call; each pcre2_match
// finishes before the next context is requested.
pcre2_match_context* _context_for(const Code& code) {
  thread_local ThreadMatchState state;
  if (!code.limits) return state.plain;
  pcre2_set_match_limit(state.limited, code.limits->match_limit);
  pcre2_set_depth_limit(state.limited, code.limits->depth_limit);
  pcre2_set_heap_limit(state.limited, code.limits->heap_limit_kib);
  return state.limited;
}

struct MatchData {
  pcre2_match_data* md;
  // Sized from the pattern's groups, and freed on scope exit even when _exec throws.
  explicit MatchData(const Code& code) : md(pcre2_match_data_create_from_pattern(code.code, nullptr)) {
    if (md == nullptr) throw std::bad_alloc();
  }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  ~MatchData() { pcre2_match_data_free(md); }
};

// True on a match; false when there is none; throws on limits and engine failures.
bool _exec(const Code& code, std::string_view text, std::size_t pos, std::uint32_t options,
           pcre2_match_data* md) {
  const int rc = pcre2_match(code.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                             pos, options, md, _context_for(code));
  if (rc >= 0) return true;
  // Limit hits and out-of-memory surface as LimitError, so callers can tell a too-costly pattern
  // from other engine failures, which become runtime_error.
  switch (rc) {
    case PCRE2_ERROR_NOMATCH:
      return false;
    case PCRE2_ERROR_MATCHLIMIT:
    case PCRE2_ERROR_DEPTHLIMIT:
    case PCRE2_ERROR_HEAPLIMIT:
    case PCRE2_ERROR_JIT_STACKLIMIT:
    case PCRE2_ERROR_NOMEMORY:
      throw LimitError("regular expression too costly to match (" + _pcre2_message(rc) + ")");
    default:
      throw std::runtime_error("regular expression match failed: " + _pcre2_message(rc));
  }
}

// Python's iteration over non-overlapping matches: after an empty match the next one may not
// be empty at the same place (it may be non-empty there, or start later). `visit` returns
// false to stop.
template <class Visit>
void _for_each(const std::shared_ptr<const Code>& code, std::string_view text, std::size_t pos,
               Visit visit) {
  MatchData data(*code);
  // pos is clamped to the text length, and the loop accepts pos equal to it so an empty match at
  // the very end is still found.
  pos = std::min(pos, text.size());
  std::uint32_t options = 0;
  while (pos <= text.size()) {
    if (!_exec(*code, text, pos, options, data.md)) return;
    Match m = MatchAccess::make(code, text, data.md);
    const std::size_t s = m.start(), e = m.end();
    if (!visit(std::move(m))) return;
    // Example: x* on "ab" matches empty at 0. The retry at 0 may not be empty there and cannot
    // match a, so the engine moves on to an empty match at 1, then another at 2. The retry at 2
    // finds nothing and the loop ends.
    options = s == e ? PCRE2_NOTEMPTY_ATSTART : 0;
    pos = e;
  }
}

std::optional<Match> _one(const std::shared_ptr<const Code>& code, std::string_view text,
                          std::size_t pos, std::uint32_t options) {
  MatchData data(*code);
  // search, match and fullmatch all come here; pos past the end is treated as the end.
  if (!_exec(*code, text, std::min(pos, text.size()), options, data.md)) return std::nullopt;
  return MatchAccess::make(code, text, data.md);
}

// ---- replacement templates ----------------------------------------------------------------

using TemplatePart = std::variant<std::string, std::size_t>;  // literal text or a group

// Any negative PCRE2 result, such as an unknown name, gives nullopt.
std::optional<std::size_t> _name_index(const Code& code, std::string_view name) {
  const std::string n(name);
  const int rc = pcre2_substring_number_from_name(code.code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  if (rc < 0) return std::nullopt;
  return static_cast<std::size_t>(rc);
}

// An octal escape's value (0 to 0o377) as the UTF-8 of that code point.
void _append_latin1(std::string& out, unsigned value) {
  // Example: 0o351 (233) becomes the two bytes C3 A9.
  if (value < 0x80) {
    out.push_back(static_cast<char>(value));
  } else {
    out.push_back(static_cast<char>(0xC0 | (value >> 6)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  }
}

bool _is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes of 0x80 and above count as letters, so UTF-8 names pass; a digit may not come first,
    // so 1a fails while a1 passes.
    const bool ok = c == '_' || std::isalpha(c) || c >= 0x80 || (i > 0 && std::isdigit(c));
    if (!ok) return false;
  }
  return true;
}

// Python's template rules (re._parser.parse_template), checked against the pattern's groups.
std::vector<TemplatePart> _parse_template(const Code& code, std::string_view t) {
  std::vector<TemplatePart> parts;
  std::string literal;
  auto flush = [&] {
    if (!literal.empty()) parts.emplace_back(std::move(literal));
    literal.clear();
  };
  auto add_group = [&](std::size_t index, std::size_t at) {
    // Group 0 is the whole match, so valid numbers run from 0 to capture_count. The pending
    // literal is flushed first to keep the parts in template order.
    if (index > code.capture_count) throw Error("invalid group reference " + std::to_string(index), at);
    flush();
    parts.emplace_back(index);
  };
  auto is_oct = [](char c) { return c >= '0' && c <= '7'; };
  auto is_dig = [](char c) { return c >= '0' && c <= '9'; };

  std::size_t i = 0;
  while (i < t.size()) {
    const std::size_t next = t.find('\\', i);
    if (next == std::string_view::npos) {
      literal.append(t.substr(i));
      break;
    }
    literal.append(t.substr(i, next - i));
    const std::size_t at = next;
    i = next + 1;
    if (i >= t.size()) throw Error("bad escape (end of pattern)", at);
    const char c = t[i++];
    if (c == 'g') {
      if (i >= t.size() || t[i] != '<') throw Error("missing <", i);
      const std::size_t close = t.find('>', i + 1);
      if (close == std::string_view::npos) throw Error("missing >, unterminated name", i + 1);
      const std::string_view name = t.substr(i + 1, close - i - 1);
      if (name.empty()) throw Error("missing group name", i + 1);
      bool digits = true;
      for (char d : name) digits = digits && is_dig(d);
      if (digits) {
        std::size_t index = 0;
        // Digits are capped at 2^30 so a very long number cannot overflow; a capped number is
        // still rejected by add_group.
        for (char d : name) index = std::min<std::size_t>(index * 10 + std::size_t(d - '0'), 1u << 30);
        add_group(index, i + 1);
      } else if (_is_identifier(name)) {
        const auto index = _name_index(code, name);
        if (!index) throw Error("unknown group name '" + std::string(name) + "'", i + 1);
        add_group(*index, i + 1);
      } else {
        throw Error("bad character in group name '" + std::string(name) + "'", i + 1);
      }
      i = close + 1;
    } else if (c == '0') {
      // \0 takes up to two more octal digits: \0 is a NUL byte and \012 is 10.
      unsigned value = 0;
      for (int k = 0; k < 2 && i < t.size() && is_oct(t[i]); ++k) value = value * 8 + unsigned(t[i++] - '0');
      _append_latin1(literal, value);
    } else if (is_dig(c)) {
      if (i < t.size() && is_dig(t[i])) {
        const char d2 = t[i];
        // Three octal digits make an octal escape; otherwise two digits name a group. \12 is group
        // 12, \123 is the character 83, \400 throws as out of range and \18 is group 18.
        if (is_oct(c) && is_oct(d2) && i + 1 < t.size() && is_oct(t[i + 1])) {
          const unsigned value = unsigned(c - '0') * 64 + unsigned(d2 - '0') * 8 + unsigned(t[i + 1] - '0');
          if (value > 0377)
            throw Error("octal escape value \\" + std::string(t.substr(at + 1, 3)) +
                            " outside of range 0-0o377",
                        at);
          _append_latin1(literal, value);
          i += 2;
        } else {
          add_group(std::size_t(c - '0') * 10 + std::size_t(d2 - '0'), at);
          i += 1;
        }
      } else {
        // A single digit followed by a non-digit, as in \1a, is group 1.
        add_group(std::size_t(c - '0'), at);
      }
    } else {
      switch (c) {
        case 'a': literal.push_back('\a'); break;
        case 'b': literal.push_back('\b'); break;
        case 'f': literal.push_back('\f'); break;
        case 'n': literal.push_back('\n'); break;
        case 'r': literal.push_back('\r'); break;
        case 't': literal.push_back('\t'); break;
        case 'v': literal.push_back('\v'); break;
        case '\\': literal.push_back('\\'); break;
        default:
          // An unknown letter escape is an error.
          if (std::isalpha(static_cast<unsigned char>(c)))
            throw Error(std::string("bad escape \\") + c, at);
          literal.push_back('\\');  // Python keeps unknown non-letter escapes as written
          literal.push_back(c);
      }
    }
  }
  flush();
  return parts;
}

// An unmatched group yields an empty view and adds nothing.
void _expand(const std::vector<TemplatePart>& parts, const Match& m, std::string& out) {
  for (const auto& part : parts) {
    if (const auto* lit = std::get_if<std::string>(&part)) {
      out.append(*lit);
    } else {
      out.append(m.group(std::get<std::size_t>(part)));
    }
  }
}

// Copies the text between matches, then each replacement. count 0 means no limit; otherwise
// visiting stops after count replacements and the rest of the text is copied unchanged.
template <class Replace>
Regex::SubResult _subn(const std::shared_ptr<const Code>& code, std::string_view text,
                       std::size_t count, Replace replace) {
  Regex::SubResult result;
  std::size_t last = 0;
  _for_each(code, text, 0, [&](Match m) {
    result.text.append(text.substr(last, m.start() - last));
    replace(m, result.text);
    last = m.end();
    ++result.count;
    return count == 0 || result.count < count;
  });
  result.text.append(text.substr(last));
  return result;
}

}  // namespace

// ---- Error --------------------------------------------------------------------------------

Error::Error(std::string message_, std::size_t offset_)
    : std::runtime_error(message_ + " at position " + std::to_string(offset_)),
      message(std::move(message_)),
      offset(offset_) {}

// ---- Match --------------------------------------------------------------------------------

namespace {
std::size_t _checked(const Match& m, std::size_t group) {
  // The check lets the callers index offsets_ at 2*group and 2*group+1 without reading past its
  // end.
  if (group > m.groups()) throw std::out_of_range("no such group: " + std::to_string(group));
  return group;
}
}  // namespace

bool Match::matched(std::size_t g) const { return offsets_[2 * _checked(*this, g)] != npos; }
bool Match::matched(std::string_view name) const { return matched(group_index(name)); }

// An unset group gives an empty view, just like a group that matched empty; matched tells them
// apart.
std::string_view Match::group(std::size_t g) const {
  const std::size_t s = offsets_[2 * _checked(*this, g)];
  if (s == npos) return {};
  return subject_.substr(s, offsets_[2 * g + 1] - s);
}
std::string_view Match::group(std::string_view name) const { return group(group_index(name)); }

// For an unset group both start and end are npos.
std::size_t Match::start(std::size_t g) const { return offsets_[2 * _checked(*this, g)]; }
std::size_t Match::end(std::size_t g) const { return offsets_[2 * _checked(*this, g) + 1]; }

std::size_t Match::group_index(std::string_view name) const {
  const auto index = _name_index(*code_, name);
  if (!index) throw std::out_of_range("no such group: '" + std::string(name) + "'");
  return *index;
}

// The template is parsed against this match's pattern on each call, so a bad template throws Error
// here too.
std::string Match::expand(std::string_view templ) const {
  std::string out;
  _expand(_parse_template(*code_, templ), *this, out);
  return out;
}

// ---- Regex --------------------------------------------------------------------------------

Regex::Regex(std::string_view pattern, Flags flags) : code_(_compile(pattern, flags, std::nullopt)) {}
// Only patterns built with Limits match under the limited context. The other constructor, like
// compile, uses the engine's defaults.
Regex::Regex(std::string_view pattern, Flags flags, const Limits& limits)
    : code_(_compile(pattern, flags, limits)) {}

const std::string& Regex::pattern() const { return code_->pattern; }
Flags Regex::flags() const { return code_->flags; }
std::size_t Regex::groups() const { return code_->capture_count; }
std::optional<std::size_t> Regex::group_index(std::string_view name) const {
  return _name_index(*code_, name);
}

std::optional<Match> Regex::search(std::string_view text, std::size_t pos) const {
  return _one(code_, text, pos, 0);
}
std::optional<Match> Regex::match(std::string_view text, std::size_t pos) const {
  // ANCHORED fixes the start at pos only; fullmatch adds ENDANCHORED, so the match must also reach
  // the end of the text.
  return _one(code_, text, pos, PCRE2_ANCHORED);
}
std::optional<Match> Regex::fullmatch(std::string_view text, std::size_t pos) const {
  return _one(code_, text, pos, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<Match> Regex::find_all(std::string_view text, std::size_t pos) const {
  std::vector<Match> out;
  _for_each(code_, text, pos, [&out](Match m) {
    out.push_back(std::move(m));
    return true;
  });
  return out;
}

std::string Regex::sub(std::string_view repl, std::string_view text, std::size_t count) const {
  return subn(repl, text, count).text;
}

Regex::SubResult Regex::subn(std::string_view repl, std::string_view text, std::size_t count) const {
  // The template is parsed once, before matching, so a bad template throws even when the text has
  // no match.
  const auto parts = _parse_template(*code_, repl);
  return _subn(code_, text, count, [&parts](const Match& m, std::string& out) { _expand(parts, m, out); });
}

std::string Regex::sub(const Replacer& repl, std::string_view text, std::size_t count) const {
  return subn(repl, text, count).text;
}

Regex::SubResult Regex::subn(const Replacer& repl, std::string_view text, std::size_t count) const {
  // The callback's string is appended as is and is not read as a template.
  return _subn(code_, text, count, [&repl](const Match& m, std::string& out) { out.append(repl(m)); });
}

std::vector<std::string> Regex::split(std::string_view text, std::size_t maxsplit) const {
  std::vector<std::string> pieces;
  std::size_t last = 0, splits = 0;
  _for_each(code_, text, 0, [&](Match m) {
    pieces.emplace_back(text.substr(last, m.start() - last));
    // Captured groups go between the pieces, with unmatched groups as empty strings. For the
    // pattern (,) on a,b the result is a, the comma, then b. maxsplit 0 means no limit.
    for (std::size_t g = 1; g <= m.groups(); ++g) pieces.emplace_back(m.group(g));
    last = m.end();
    ++splits;
    return maxsplit == 0 || splits < maxsplit;
  });
  pieces.emplace_back(text.substr(last));
  return pieces;
}

// ---- cache and escaping -------------------------------------------------------------------

Regex compile(std::string_view pattern, Flags flags) {
  constexpr std::size_t MAX_CACHED = 512;
  using Key = std::pair<std::string, unsigned>;
  static std::mutex mutex;
  static std::map<Key, Regex> cache;
  static std::deque<Key> order;  // oldest first
  // Flags are part of the key, so one pattern used with different flags is cached once per flag
  // set.
  Key key{std::string(pattern), unsigned(flags)};
  {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  // Two threads may compile the same pattern at once. The emplace then keeps the first entry, and
  // the other thread returns its own compiled copy without touching order.
  Regex compiled(pattern, flags);  // outside the lock: compiling may take a while
  std::lock_guard lock(mutex);
  if (cache.emplace(key, compiled).second) {
    order.push_back(std::move(key));
    // Eviction drops the oldest insertion, however recently that entry was used.
    if (order.size() > MAX_CACHED) {
      cache.erase(order.front());
      order.pop_front();
    }
  }
  return compiled;
}

// Puts a backslash before each character in SPECIAL, so a.b becomes a\.b. Every other byte,
// including non-ASCII ones, is copied unchanged.
std::string escape(std::string_view text) {
  static constexpr std::string_view SPECIAL = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (SPECIAL.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace platform::regex
