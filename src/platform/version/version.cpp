/*
 * Parses version strings of the package index's scheme into Version values, orders two of them,
 * and writes them back in normalised form. parse() trims and lower-cases the input. A Reader then
 * walks it once from left to right, taking the epoch, release, pre-release, post-release and
 * development parts in that fixed order and a local label last; any character left over throws
 * InvalidVersion, quoting the untrimmed text. compare() works field by field over parsed values:
 * pre_rank places development-only releases below pre-releases and finals above them, and
 * compare_local breaks the last ties.
 */
#include "platform/version/version.hpp"

#include <algorithm>
#include <cctype>

namespace platform::version {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Only lower-case letters count, which is enough because parse lower-cases the whole text before
// any Reader sees it.
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); }
bool is_separator(char c) { return c == '-' || c == '_' || c == '.'; }

// A cursor over the lower-cased text, while original_ keeps the caller's untrimmed input so every
// failure message quotes what was passed in. Optional parts are tried by saving mark(), reading
// ahead, and calling reset() when they do not match.
class Reader {
 public:
  Reader(std::string_view text, std::string_view original) : s_(text), original_(original) {}

  [[noreturn]] void fail() const { throw InvalidVersion("Invalid version: '" + std::string(original_) + "'"); }

  bool at_end() const { return i_ >= s_.size(); }
  // Reading past the end yields '\0', which is no digit, separator or letter, so every scanning
  // loop stops there without a bounds check of its own.
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  bool take_separator() {
    if (!is_separator(peek())) return false;
    ++i_;
    return true;
  }
  // The first of `words` that follows here (longest spellings listed first).
  std::optional<std::string_view> take_word(std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
      // i_ never exceeds the text's size, so compare() does not throw here; a word longer than
      // what remains simply fails to match.
      if (s_.compare(i_, w.size(), w) == 0) {
        i_ += w.size();
        return w;
      }
    }
    return std::nullopt;
  }
  std::optional<std::uint64_t> take_number() {
    if (!is_digit(peek())) return std::nullopt;
    std::uint64_t n = 0;
    while (is_digit(peek())) {
      const std::uint64_t d = static_cast<std::uint64_t>(s_[i_++] - '0');
      // Refuses a digit that would carry n past UINT64_MAX (18446744073709551615). With n =
      // 1844674407370955161, d = 5 passes because (UINT64_MAX - 5) / 10 equals n, while d = 6
      // fails because the bound drops to n - 1.
      if (n > (UINT64_MAX - d) / 10) fail();
      n = n * 10 + d;
    }
    return n;
  }
  std::string take_alnum() {
    std::string out;
    while (is_alnum(peek())) out += s_[i_++];
    return out;
  }
  // mark() and reset() let parse back out of a part that began with a separator but had no label,
  // so the separator is left for the next part.
  std::size_t mark() const { return i_; }
  void reset(std::size_t mark) { i_ = mark; }

 private:
  std::string_view s_;
  std::string_view original_;
  std::size_t i_ = 0;
};

// Labels sorted so that a longer spelling wins over its prefix.
std::optional<PreKind> pre_kind(std::string_view word) {
  // Each word that parse offers to take_word maps to a kind here, so parse's *pre_kind never meets
  // an empty result.
  if (word == "a" || word == "alpha") return PreKind::ALPHA;
  if (word == "b" || word == "beta") return PreKind::BETA;
  if (word == "rc" || word == "c" || word == "pre" || word == "preview") return PreKind::RC;
  return std::nullopt;
}

// Three-way result built only from operator<, so it serves numbers, bools (false < true), sizes
// and the (kind, number) pairs of pre-releases alike.
template <class T>
int cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The phase of a version around its release: a development release without pre- or
// post-release lies below every pre-release of the same release; a final or post release
// lies above them.
int pre_rank(const Version& v, std::pair<int, std::uint64_t>& out) {
  // For example, 1.0.dev1 ranks -1, 1.0a1 ranks 0 with out set to (ALPHA, 1), and 1.0 or
  // 1.0.post1.dev1 rank 1. out is written only for rank 0, so compare reads the pairs only when
  // both ranks are 0.
  if (!v.pre && !v.post && v.dev) return -1;
  if (!v.pre) return 1;
  out = {static_cast<int>(v.pre->first), v.pre->second};
  return 0;
}

int compare_local(const Version& a, const Version& b) {
  // No label sorts below any label; numbers above texts; texts by their characters.
  if (a.local.empty() || b.local.empty()) return cmp(!a.local.empty(), !b.local.empty());
  const std::size_t n = std::min(a.local.size(), b.local.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& x = a.local[i];
    const auto& y = b.local[i];
    // Index 0 holds a number, so a number against a text returns 1 for the side holding the
    // number, e.g. +1 > +abc.
    if (x.index() != y.index()) return x.index() == 0 ? 1 : -1;
    const int c = x.index() == 0 ? cmp(std::get<0>(x), std::get<0>(y)) : cmp(std::get<1>(x), std::get<1>(y));
    if (c != 0) return c;
  }
  // All shared segments are equal, so the longer label wins, e.g. +ubuntu.1 > +ubuntu.
  return cmp(a.local.size(), b.local.size());
}

}  // namespace

Version parse(std::string_view text) {
  // Trims white space at both ends, then lower-cases a copy, so "  V1.0RC1 " reads as "v1.0rc1".
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  std::string lowered(text.substr(begin, end - begin));
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The Reader views lowered, which lives until parse returns, while text is kept only for error
  // messages.
  Reader r(lowered, text);

  Version v;
  // A leading "v" is optional and skipped when present.
  r.take('v');
  auto first = r.take_number();
  if (!first) r.fail();
  // The first number is the epoch only when "!" follows: "2!1.0" gives epoch 2 and release [1, 0],
  // while "1.0" leaves the epoch at 0.
  if (r.take('!')) {
    v.epoch = *first;
    first = r.take_number();
    if (!first) r.fail();
  }
  v.release.push_back(*first);
  // A dot joins the release only when a digit follows it, so in "1.0.post1" reading stops before
  // ".post" and that dot serves as the post-release separator. The digit check also guarantees
  // that take_number below returns a value.
  while (r.peek() == '.' && is_digit(r.peek(1))) {
    r.take('.');
    v.release.push_back(*r.take_number());
  }

  // Pre-release: [-_.]? label [-_.]? number?
  {
    const auto start = r.mark();
    r.take_separator();
    // Longer spellings come first so that "preview" is not taken as "pre" and "alpha" not as "a",
    // which would leave letters that fail at the end.
    if (auto word = r.take_word({"preview", "alpha", "beta", "pre", "rc", "a", "b", "c"})) {
      r.take_separator();
      // A label without a number counts as 0: "1.0rc" gives (RC, 0).
      v.pre = std::make_pair(*pre_kind(*word), r.take_number().value_or(0));
    } else {
      r.reset(start);
    }
  }
  // Post-release: "-" number, or [-_.]? label [-_.]? number?
  {
    const auto start = r.mark();
    // A hyphen directly before a digit is the bare post-release form, so "1.0-3" gives post 3. A
    // hyphen before letters goes on to the label branch as a separator.
    if (r.peek() == '-' && is_digit(r.peek(1))) {
      r.take('-');
      v.post = r.take_number();
    } else {
      r.take_separator();
      // "rev" is tried before "r" so that the longer spelling is consumed whole.
      if (r.take_word({"post", "rev", "r"})) {
        r.take_separator();
        v.post = r.take_number().value_or(0);
      } else {
        r.reset(start);
      }
    }
  }
  // Development release: [-_.]? "dev" [-_.]? number?
  {
    const auto start = r.mark();
    r.take_separator();
    if (r.take_word({"dev"})) {
      r.take_separator();
      // "1.0dev" and "1.0.dev" both give dev 0.
      v.dev = r.take_number().value_or(0);
    } else {
      r.reset(start);
    }
  }
  // Local label: "+" alphanumerics, separated by [-_.].
  if (r.take('+')) {
    do {
      std::string segment = r.take_alnum();
      // An empty segment fails, as in "1.0+", "1.0+.a" or "1.0+a..b".
      if (segment.empty()) r.fail();
      // An all-digit segment becomes a number under the same overflow rule as take_number, so
      // "+abc.007" gives ["abc", 7] and leading zeros are lost; any letter keeps the segment as
      // text.
      if (std::all_of(segment.begin(), segment.end(), is_digit)) {
        std::uint64_t n = 0;
        for (char c : segment) {
          const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
          if (n > (UINT64_MAX - d) / 10) r.fail();
          n = n * 10 + d;
        }
        v.local.emplace_back(n);
      } else {
        v.local.emplace_back(std::move(segment));
      }
    } while (r.take_separator());
  }
  // Anything not consumed, such as "1.0x" or an inner space in "1.0 b1", makes the whole string
  // invalid.
  if (!r.at_end()) r.fail();
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  auto order = [](int c) { return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal; };
  if (int c = cmp(a.epoch, b.epoch)) return order(c);
  // Release segments, trailing zeros ignored.
  const std::size_t n = std::max(a.release.size(), b.release.size());
  // The shorter release is read as if padded with zeros, so 1.2 equals 1.2.0 and 1.10 beats 1.9
  // because 10 > 9.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < a.release.size() ? a.release[i] : 0;
    const std::uint64_t y = i < b.release.size() ? b.release[i] : 0;
    if (int c = cmp(x, y)) return order(c);
  }
  std::pair<int, std::uint64_t> pa{}, pb{};
  // Pre-release pairs are compared only when both ranks are 0; otherwise the ranks alone have
  // already decided or are equal at 1 or -1.
  const int ra = pre_rank(a, pa), rb = pre_rank(b, pb);
  if (int c = cmp(ra, rb)) return order(c);
  if (ra == 0) {
    if (int c = cmp(pa, pb)) return order(c);
  }
  // No post-release lies below any; no development release lies above any.
  if (int c = cmp(a.post.has_value(), b.post.has_value())) return order(c);
  // Both or neither have a post-release at this point, because an earlier line returns when they
  // differ.
  if (a.post) {
    if (int c = cmp(*a.post, *b.post)) return order(c);
  }
  // Negated so that having a development release sorts lower: 1.0.post1.dev1 < 1.0.post1.
  if (int c = cmp(!a.dev.has_value(), !b.dev.has_value())) return order(c);
  if (a.dev) {
    if (int c = cmp(*a.dev, *b.dev)) return order(c);
  }
  // Local labels decide only when everything else is equal.
  return order(compare_local(a, b));
}

// Writes the canonical spellings whatever form was parsed: the epoch only when nonzero,
// pre-releases as a, b or rc with their number, so parse("1.0-preview").str() gives "1.0rc0".
std::string Version::str() const {
  std::string out;
  if (epoch != 0) out += std::to_string(epoch) + "!";
  for (std::size_t i = 0; i < release.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(release[i]);
  }
  if (pre) {
    // Indexed by PreKind's value, 0 to 2 in the enum's order ALPHA, BETA, RC.
    static constexpr const char* kNames[] = {"a", "b", "rc"};
    out += kNames[static_cast<int>(pre->first)] + std::to_string(pre->second);
  }
  if (post) out += ".post" + std::to_string(*post);
  if (dev) out += ".dev" + std::to_string(*dev);
  for (std::size_t i = 0; i < local.size(); ++i) {
    // The first local segment follows "+" and the rest follow ".", whatever separators were
    // parsed, so "+ubuntu-1" comes back as "+ubuntu.1".
    out += i ? '.' : '+';
    if (local[i].index() == 0) out += std::to_string(std::get<0>(local[i]));
    else out += std::get<1>(local[i]);
  }
  return out;
}

}  // namespace platform::version
