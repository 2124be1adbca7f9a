#include "platform/ignore/ignore.hpp"

#include "platform/unicode/unicode.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <unordered_map>

namespace platform::ignore {

PatternError::PatternError(std::size_t line_no, const std::string& text)
    : std::runtime_error("invalid ignore pattern on line " + std::to_string(line_no) + ": " + text),
      line(line_no),
      detail(text) {}

PatternError::PatternError(const std::string& source, std::size_t line_no, const std::string& text)
    : std::runtime_error("invalid ignore pattern in " + source + " on line " + std::to_string(line_no) + ": " + text),
      line(line_no),
      detail(text) {}

namespace {

struct Segment {
  bool double_star = false;
  bool literal = false;  // no wildcard: compare with ==
  std::string text;      // literal: unescaped text; otherwise the glob as written
};

struct Glob {
  std::vector<Segment> segments;
  bool dir_only = false;
  int index = 0;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using IndexMap = std::unordered_map<std::string, int, StringHash, std::equal_to<>>;

void _keep_max(IndexMap& map, const std::string& key, int index) {
  auto [it, inserted] = map.try_emplace(key, index);
  if (!inserted) it->second = std::max(it->second, index);
}

// One code point at `pos` (advancing it); bytes as they are for malformed input.
char32_t _next(std::string_view s, std::size_t& pos) {
  if (static_cast<unsigned char>(s[pos]) < 0x80) return static_cast<unsigned char>(s[pos++]);
  return unicode::next_code_point(s, pos);
}

bool _class_named(std::string_view name, char32_t c) {
  if (c > 0x7F) return false;
  const int ch = static_cast<int>(c);
  if (name == "alnum") return std::isalnum(ch);
  if (name == "alpha") return std::isalpha(ch);
  if (name == "blank") return ch == ' ' || ch == '\t';
  if (name == "cntrl") return std::iscntrl(ch);
  if (name == "digit") return std::isdigit(ch);
  if (name == "graph") return std::isgraph(ch);
  if (name == "lower") return std::islower(ch);
  if (name == "print") return std::isprint(ch);
  if (name == "punct") return std::ispunct(ch);
  if (name == "space") return std::isspace(ch);
  if (name == "upper") return std::isupper(ch);
  if (name == "xdigit") return std::isxdigit(ch);
  return false;
}

// Where the bracket expression starting at `open` ends (the index after "]"), or npos when it
// is not closed (then "[" is an ordinary character).
std::size_t _bracket_end(std::string_view p, std::size_t open) {
  std::size_t i = open + 1;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
  if (i < p.size() && p[i] == ']') ++i;
  while (i < p.size() && p[i] != ']') {
    if (p[i] == '\\' && i + 1 < p.size()) {
      i += 2;
    } else if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      const std::size_t close = p.find(":]", i + 2);
      i = close == std::string_view::npos ? i + 1 : close + 2;
    } else {
      ++i;
    }
  }
  return i < p.size() ? i + 1 : std::string_view::npos;
}

// Does the bracket expression p[open, end) hold `c`?
bool _bracket_has(std::string_view p, std::size_t open, std::size_t end, char32_t c) {
  std::size_t i = open + 1;
  bool negate = false;
  if (p[i] == '!' || p[i] == '^') negate = true, ++i;
  bool found = false;
  bool first = true;
  const std::size_t stop = end - 1;  // the closing "]"
  while (i < stop) {
    if (!first || p[i] != ']') {
      if (p[i] == '[' && i + 1 < stop && p[i + 1] == ':') {
        const std::size_t close = p.find(":]", i + 2);
        if (close != std::string_view::npos && close + 2 <= stop + 1) {
          if (_class_named(p.substr(i + 2, close - i - 2), c)) found = true;
          i = close + 2;
          first = false;
          continue;
        }
      }
    }
    first = false;
    if (p[i] == '\\' && i + 1 < stop) ++i;
    char32_t lo = _next(p, i);
    char32_t hi = lo;
    if (i + 1 < stop && p[i] == '-') {
      std::size_t j = i + 1;
      if (p[j] == '\\' && j + 1 < stop) ++j;
      hi = _next(p, j);
      i = j;
    }
    if (lo <= c && c <= hi) found = true;
  }
  return found != negate;
}

// One glob segment against one path component ("*" never crosses "/", which components lack).
bool _glob(std::string_view p, std::string_view s) {
  std::size_t pi = 0, si = 0;
  std::size_t star_p = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      const char pc = p[pi];
      if (pc == '*') {
        while (pi < p.size() && p[pi] == '*') ++pi;
        star_p = pi;
        star_s = si;
        continue;
      }
      if (pc == '?') {
        ++pi;
        _next(s, si);
        continue;
      }
      if (pc == '[') {
        const std::size_t end = _bracket_end(p, pi);
        if (end != std::string_view::npos) {
          std::size_t next = si;
          const char32_t c = _next(s, next);
          if (_bracket_has(p, pi, end, c)) {
            pi = end;
            si = next;
            continue;
          }
          goto backtrack;
        }
      }
      {
        std::size_t lit = pi;
        if (pc == '\\' && lit + 1 < p.size()) ++lit;
        if (p[lit] == s[si]) {
          pi = lit + 1;
          ++si;
          continue;
        }
      }
    }
  backtrack:
    if (star_p == std::string_view::npos) return false;
    // The star takes one more code point.
    ++star_s;
    while (star_s < s.size() && (static_cast<unsigned char>(s[star_s]) & 0xC0) == 0x80) ++star_s;
    si = star_s;
    pi = star_p;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// Whether the glob matches the components comps[0, k) for a k where a match may end: a folder
// on the way (k < n) or the path itself. One pass per segment carries the set of places the
// next segment may start at (bit ci: at comps[ci]), so each (segment, component) pair is tried
// at most once and a pattern costs time linear in the path, however many "**" it holds.
bool _matches_glob(const Glob& g, const std::vector<std::string_view>& comps, bool is_dir) {
  using Word = std::uint64_t;
  const std::size_t n = comps.size();
  const std::size_t words = n / 64 + 1;  // bits 0..n
  // On the stack for paths of up to 255 components; beyond, on the heap.
  constexpr std::size_t LOCAL = 4;
  Word local_at[LOCAL], local_next[LOCAL];
  std::vector<Word> heap_at, heap_next;
  Word* at = local_at;
  Word* next = local_next;
  if (words > LOCAL) {
    heap_at.resize(words);
    heap_next.resize(words);
    at = heap_at.data();
    next = heap_next.data();
  }
  std::fill(at, at + words, Word(0));
  at[0] = 1;
  // The first place in `at`, n + 1 when there is none.
  auto first = [&]() -> std::size_t {
    for (std::size_t w = 0; w < words; ++w)
      if (at[w]) return w * 64 + static_cast<std::size_t>(std::countr_zero(at[w]));
    return n + 1;
  };
  const std::size_t m = g.segments.size();
  for (std::size_t si = 0; si < m; ++si) {
    const Segment& seg = g.segments[si];
    const std::size_t from = first();
    if (from > n) return false;
    if (seg.double_star) {
      // A trailing "**" takes one or more components below: the earliest start is the best.
      if (si + 1 == m) return g.dir_only ? from + 1 < n || (from < n && is_dir) : from < n;
      // Zero or more components: every place from the first reachable one on.
      const std::size_t w0 = from / 64;
      at[w0] = ~Word(0) << (from % 64);
      for (std::size_t w = w0 + 1; w < words; ++w) at[w] = ~Word(0);
      continue;
    }
    std::fill(next, next + words, Word(0));
    for (std::size_t w = from / 64; w < words; ++w) {
      for (Word bits = at[w]; bits; bits &= bits - 1) {
        const std::size_t ci = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        if (ci >= n) break;
        if (seg.literal ? comps[ci] == seg.text : _glob(seg.text, comps[ci]))
          next[(ci + 1) / 64] |= Word(1) << ((ci + 1) % 64);
      }
    }
    std::swap(at, next);
  }
  // Ended inside the path: a folder on the way. Ended at its end: the path itself.
  const std::size_t from = first();
  return from < n || (from == n && (!g.dir_only || is_dir));
}

bool _has_wildcard(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == '*' || s[i] == '?') return true;
    if (s[i] == '[' && _bracket_end(s, i) != std::string_view::npos) return true;
  }
  return false;
}

std::string _unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

}  // namespace

struct PatternSet::Impl {
  std::vector<bool> negated;  // by pattern index
  IndexMap names, dir_names;  // any component / a component that is a directory
  IndexMap suffixes, dir_suffixes;  // "*.ext": a component ending in ".ext"
  std::vector<Glob> globs;    // by descending index
};

PatternSet::PatternSet() : impl_(std::make_shared<Impl>()) {}
PatternSet::~PatternSet() = default;
PatternSet::PatternSet(PatternSet&&) noexcept = default;
PatternSet& PatternSet::operator=(PatternSet&&) noexcept = default;
PatternSet::PatternSet(const PatternSet&) = default;
PatternSet& PatternSet::operator=(const PatternSet&) = default;

std::size_t PatternSet::size() const { return impl_->negated.size(); }

PatternSet PatternSet::compile(const std::vector<std::string>& lines) {
  auto impl = std::make_shared<Impl>();
  for (std::size_t ln = 0; ln < lines.size(); ++ln) {
    std::string_view line = lines[ln];
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Trailing spaces go unless escaped; a backslash before the end escapes one space.
    std::size_t end = line.size();
    while (end > 0 && line[end - 1] == ' ') {
      std::size_t slashes = 0;
      while (slashes < end - 1 && line[end - 2 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 1) break;
      --end;
    }
    std::string_view pat = line.substr(0, end);
    if (pat.empty()) continue;
    const std::string shown(line);
    bool negated = false;
    if (pat.front() == '!') {
      negated = true;
      pat.remove_prefix(1);
    }
    {
      std::size_t slashes = 0;
      while (slashes < pat.size() && pat[pat.size() - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 1) throw PatternError(ln + 1, shown + " (ends in a lone backslash)");
    }
    Glob g;
    if (!pat.empty() && pat.back() == '/') {
      g.dir_only = true;
      pat.remove_suffix(1);
    }
    if (pat.empty() || pat.find_first_not_of('/') == std::string_view::npos)
      throw PatternError(ln + 1, shown + " (no name to match)");
    const bool anchored = pat.find('/') != std::string_view::npos;
    if (pat.front() == '/') pat.remove_prefix(1);
    // Split into segments; empty ones (from "//") are dropped, as git reads them.
    std::vector<std::string_view> parts;
    for (std::size_t start = 0; start <= pat.size();) {
      const std::size_t slash = pat.find('/', start);
      const std::size_t stop = slash == std::string_view::npos ? pat.size() : slash;
      if (stop > start) parts.push_back(pat.substr(start, stop - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    const int index = static_cast<int>(impl->negated.size());
    impl->negated.push_back(negated);
    if (!anchored && parts.size() == 1 && parts[0] != "**") {
      const std::string_view name = parts[0];
      if (!_has_wildcard(name)) {
        _keep_max(g.dir_only ? impl->dir_names : impl->names, _unescape(name), index);
        continue;
      }
      if (name.size() > 2 && name[0] == '*' && name[1] == '.' && !_has_wildcard(name.substr(1))) {
        _keep_max(g.dir_only ? impl->dir_suffixes : impl->suffixes, _unescape(name.substr(1)), index);
        continue;
      }
    }
    if (!anchored) g.segments.push_back(Segment{true, false, "**"});
    for (const std::string_view part : parts) {
      Segment s;
      s.double_star = part == "**";
      s.literal = !s.double_star && !_has_wildcard(part);
      s.text = s.literal ? _unescape(part) : std::string(part);
      g.segments.push_back(std::move(s));
    }
    // Consecutive "**" segments mean the same as one.
    g.segments.erase(std::unique(g.segments.begin(), g.segments.end(),
                                 [](const Segment& a, const Segment& b) { return a.double_star && b.double_star; }),
                     g.segments.end());
    g.index = index;
    impl->globs.push_back(std::move(g));
  }
  std::reverse(impl->globs.begin(), impl->globs.end());
  PatternSet set;
  set.impl_ = std::move(impl);
  return set;
}

bool PatternSet::matches(std::string_view path) const {
  const Impl& im = *impl_;
  if (im.negated.empty()) return false;
  const bool is_dir = !path.empty() && path.back() == '/';
  if (is_dir) path.remove_suffix(1);
  thread_local std::vector<std::string_view> comps;
  comps.clear();
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      comps.push_back(path.substr(start));
      break;
    }
    comps.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  int best = -1;
  const std::size_t n = comps.size();
  const bool any_names = !im.names.empty() || !im.dir_names.empty();
  const bool any_suffixes = !im.suffixes.empty() || !im.dir_suffixes.empty();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view c = comps[i];
    const bool dir_here = i + 1 < n || is_dir;
    if (any_names) {
      if (auto it = im.names.find(c); it != im.names.end()) best = std::max(best, it->second);
      if (dir_here)
        if (auto it = im.dir_names.find(c); it != im.dir_names.end()) best = std::max(best, it->second);
    }
    if (any_suffixes) {
      for (std::size_t dot = c.find('.'); dot != std::string_view::npos; dot = c.find('.', dot + 1)) {
        const std::string_view suffix = c.substr(dot);
        if (auto it = im.suffixes.find(suffix); it != im.suffixes.end()) best = std::max(best, it->second);
        if (dir_here)
          if (auto it = im.dir_suffixes.find(suffix); it != im.dir_suffixes.end())
            best = std::max(best, it->second);
      }
    }
  }
  for (const Glob& g : im.globs) {
    if (g.index <= best) break;
    if (_matches_glob(g, comps, is_dir)) {
      best = g.index;
      break;
    }
  }
  return best >= 0 && !im.negated[static_cast<std::size_t>(best)];
}

}  // namespace platform::ignore
