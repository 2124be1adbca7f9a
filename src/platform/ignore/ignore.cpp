#include "platform/ignore/ignore.hpp"

#include "platform/unicode/unicode.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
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
  std::string folder;  // a literal segment before the last: a folder the path must pass
};

// A word at a time: the keys are names and short paths, hashed for every component asked about.
std::uint64_t _hash(std::string_view s) noexcept {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  if (i < s.size()) {
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  }
  h ^= h >> 29;
  h *= 0xFF51AFD7ED558CCDull;
  return h ^ (h >> 32);
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return _hash(s); }
};

// A hash map by text with a bit per key length and a bit per hashed key in front of it: most
// texts asked about are no key, and the bits answer them, the first without a hash.
template <class V>
class Table {
 public:
  V& operator[](const std::string& key) { return map_[key]; }
  template <class F>
  void for_each(F f) {
    for (auto& [key, value] : map_) f(value);
  }
  void seal() {
    std::size_t words = 16;
    while (words * 4 < map_.size()) words *= 2;  // 16 bits a key
    bits_.assign(words, 0);
    mask_ = words - 1;
    lengths_ = 0;
    for (const auto& [key, value] : map_) {
      lengths_ |= std::uint64_t(1) << std::min<std::size_t>(key.size(), 63);
      const std::uint64_t h = _hash(key);
      bits_[(h >> 6) & mask_] |= std::uint64_t(1) << (h & 63);
    }
  }
  const V* find(std::string_view key) const {
    if ((lengths_ >> std::min<std::size_t>(key.size(), 63) & 1) == 0) return nullptr;
    const std::uint64_t h = _hash(key);
    if ((bits_[(h >> 6) & mask_] >> (h & 63) & 1) == 0) return nullptr;
    const auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  bool empty() const { return map_.empty(); }

 private:
  std::unordered_map<std::string, V, StringHash, std::equal_to<>> map_;
  std::vector<std::uint64_t> bits_;
  std::uint64_t mask_ = 0;
  std::uint64_t lengths_ = 0;  // bit n: a key of n bytes (63: of 63 or more); none until sealed
};

// The highest index of the hashed patterns under one key: those that match a path or folder
// (`any`) and the directory-only ones (`dir`); -1 for none.
struct Hit {
  int any = -1;
  int dir = -1;
  void keep(bool dir_only, int index) {
    int& slot = dir_only ? dir : any;
    slot = std::max(slot, index);
  }
  int best(bool is_dir) const { return is_dir ? std::max(any, dir) : any; }
};
using HitMap = Table<Hit>;

using GlobMap = Table<std::vector<Glob>>;

// A glob of one segment at any depth ("tmp_*", "*~"): it matches a path when it matches one of
// its components, which must then begin (or end) with the pattern's literal first (or last)
// byte.
struct Single {
  std::string text;
  bool dir_only;
  int index;
};
using ByByte = std::vector<std::vector<Single>>;  // 256 lists by byte, by descending index, or none
using SingleMap = Table<std::vector<Single>>;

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

// Most lines of a long ignore file are plain names, "*.ext", "dir/", anchored paths or
// one-segment globs such as "tmp_*": those are hash look-ups per component or per leading run
// of components, so the cost of a path grows with its length, not with the number of
// patterns. Globs below a literal folder ("src/*/gen") are tried only on paths inside it, the
// rest on every path, each list by descending index until one matches or none can beat the
// best hit. The answer is the pattern of the highest index that matches, whichever table it
// came from.
struct PatternSet::Impl {
  std::vector<bool> negated;  // by pattern index
  HitMap names;               // a literal component at any depth
  HitMap suffixes;            // "*.ext": a component ending in ".ext"
  HitMap paths;               // anchored literal paths, "a/b"
  GlobMap prefix_globs;       // anchored globs by their literal leading components, "a/b"
  std::uint64_t prefix_depths = 0;  // bit k-1: a key of prefix_globs has k components (63: or more)
  ByByte by_first, by_last;   // one-segment globs by a literal first or last byte
  SingleMap dotted;           // other one-segment globs by the run from a "." after "*": "*.py[cod]"
  std::uint64_t dotted_lengths = 0;  // bit k: a key of `dotted` has k bytes
  std::vector<Glob> globs;    // the rest, by descending index
  std::uint64_t id;           // tells sets apart for the memo of `matches`
  Impl();
  // The lists of prefix_globs under the leading components of a folder.
  using Armed = std::vector<const std::vector<Glob>*>;
  int best(std::string_view path, bool is_dir, std::size_t from, Armed& armed) const;
};

PatternSet::PatternSet() : impl_(std::make_shared<Impl>()) {}
PatternSet::~PatternSet() = default;
PatternSet::PatternSet(PatternSet&&) noexcept = default;
PatternSet& PatternSet::operator=(PatternSet&&) noexcept = default;
PatternSet::PatternSet(const PatternSet&) = default;
PatternSet& PatternSet::operator=(const PatternSet&) = default;

std::size_t PatternSet::size() const { return impl_->negated.size(); }

namespace {

// The bytes a component matching the one-segment glob `p` must begin and end with: -1 where
// the pattern begins (ends) with a wildcard.
std::pair<int, int> _literal_ends(std::string_view p) {
  int first = -1, last = -1;
  for (std::size_t i = 0; i < p.size();) {
    const bool at_start = i == 0;
    int literal = -1;
    const std::size_t end = p[i] == '[' ? _bracket_end(p, i) : std::string_view::npos;
    if (p[i] == '*' || p[i] == '?') {
      ++i;
    } else if (end != std::string_view::npos) {
      i = end;
    } else {
      if (p[i] == '\\' && i + 1 < p.size()) ++i;
      literal = static_cast<unsigned char>(p[i++]);
    }
    if (at_start) first = literal;
    last = literal;
  }
  return {first, last};
}

// For a one-segment glob that begins with "*" and then a literal ".": that literal run, which a
// matching component holds from one of its dots on ("*.py[cod]": ".py"); else "".
std::string _dotted_run(std::string_view p) {
  std::size_t i = 0;
  while (i < p.size() && p[i] == '*') ++i;
  if (i == 0 || i == p.size() || p[i] != '.') return {};
  std::string run;
  while (i < p.size() && p[i] != '*' && p[i] != '?' && p[i] != '[' && p[i] != '\\') run += p[i++];
  return run;
}

void _add_by_byte(ByByte& lists, int byte, Single single) {
  if (lists.empty()) lists.resize(256);
  lists[static_cast<std::size_t>(byte)].push_back(std::move(single));
}

// The leading segments of `parts` that hold no wildcard, unescaped and joined with "/".
std::string _literal_prefix(const std::vector<std::string_view>& parts, std::size_t& count) {
  std::string key;
  for (count = 0; count < parts.size() && parts[count] != "**" && !_has_wildcard(parts[count]); ++count) {
    if (count > 0) key += '/';
    key += _unescape(parts[count]);
  }
  return key;
}

}  // namespace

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
    bool anchored = pat.find('/') != std::string_view::npos;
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
    // "**/name" is "name" at any depth.
    if (parts.size() == 2 && parts[0] == "**" && parts[1] != "**") {
      parts.erase(parts.begin());
      anchored = false;
    }
    const int index = static_cast<int>(impl->negated.size());
    impl->negated.push_back(negated);
    g.index = index;
    if (!anchored && parts.size() == 1 && parts[0] != "**") {
      const std::string_view name = parts[0];
      if (!_has_wildcard(name)) {
        impl->names[_unescape(name)].keep(g.dir_only, index);
        continue;
      }
      if (name.size() > 2 && name[0] == '*' && name[1] == '.' && !_has_wildcard(name.substr(1))) {
        impl->suffixes[_unescape(name.substr(1))].keep(g.dir_only, index);
        continue;
      }
      if (const auto [first, last] = _literal_ends(name); first >= 0 || last >= 0) {
        _add_by_byte(first >= 0 ? impl->by_first : impl->by_last, first >= 0 ? first : last,
                     Single{std::string(name), g.dir_only, index});
        continue;
      }
      if (const std::string run = _dotted_run(name); !run.empty() && run.size() < 64) {
        impl->dotted[run].push_back(Single{std::string(name), g.dir_only, index});
        impl->dotted_lengths |= std::uint64_t(1) << run.size();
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
    for (std::size_t i = 0; i + 1 < g.segments.size(); ++i)
      if (g.segments[i].literal) g.folder = g.segments[i].text;
    std::size_t literal = 0;
    const std::string key = anchored ? _literal_prefix(parts, literal) : std::string();
    if (literal == 0) {
      impl->globs.push_back(std::move(g));
    } else if (literal == parts.size()) {
      impl->paths[key].keep(g.dir_only, index);
    } else {
      impl->prefix_globs[key].push_back(std::move(g));
      impl->prefix_depths |= std::uint64_t(1) << (std::min<std::size_t>(literal, 64) - 1);
    }
  }
  std::reverse(impl->globs.begin(), impl->globs.end());
  impl->prefix_globs.for_each([](std::vector<Glob>& globs) { std::reverse(globs.begin(), globs.end()); });
  impl->dotted.for_each([](std::vector<Single>& list) { std::reverse(list.begin(), list.end()); });
  for (HitMap* table : {&impl->names, &impl->suffixes, &impl->paths}) table->seal();
  impl->prefix_globs.seal();
  impl->dotted.seal();
  for (ByByte* lists : {&impl->by_first, &impl->by_last})
    for (std::vector<Single>& list : *lists) std::reverse(list.begin(), list.end());
  PatternSet set;
  set.impl_ = std::move(impl);
  return set;
}

namespace {

// Whether a glob could match a path at its very end (not only at a folder on the way): its
// last segment must match the last component.
bool _may_end_at(const Glob& g, const std::vector<std::string_view>& comps, bool is_dir) {
  const Segment& seg = g.segments.back();
  if (!seg.double_star) {
    if (g.dir_only && !is_dir) return false;
    if (!(seg.literal ? comps.back() == seg.text : _glob(seg.text, comps.back()))) return false;
  }
  return g.folder.empty() || std::find(comps.begin(), comps.end() - 1, g.folder) != comps.end() - 1;
}

// The first glob of `globs` (by descending index) above `best` that matches raises it. With
// `at_end`, one that cannot match at the path's end is passed over.
void _try_globs(const std::vector<Glob>& globs, const std::vector<std::string_view>& comps, bool is_dir,
                bool at_end, int& best) {
  for (const Glob& g : globs) {
    if (g.index <= best) return;
    if (at_end && !_may_end_at(g, comps, is_dir)) continue;
    if (_matches_glob(g, comps, is_dir)) {
      best = g.index;
      return;
    }
  }
}

// The same for one-segment globs, against one component.
void _try_singles(const std::vector<Single>& list, std::string_view comp, bool dir_here, int& best) {
  for (const Single& g : list) {
    if (g.index <= best) return;
    if ((dir_here || !g.dir_only) && _glob(g.text, comp)) {
      best = g.index;
      return;
    }
  }
}

std::atomic<std::uint64_t> next_id{0};

}  // namespace

PatternSet::Impl::Impl() : id(++next_id) {}

// The highest index of a pattern that matches `path` (without its trailing "/"; `is_dir` for
// one) or a folder on its way, -1 for none; `armed` receives the globs under its leading
// components. With `from` > 0 only what can match from component `from` on (a pattern that
// matches only through a folder before it may be missed), with the globs under the leading
// components before the last taken from `armed`.
int PatternSet::Impl::best(std::string_view path, bool is_dir, std::size_t from, Armed& armed) const {
  const bool at_end = from > 0;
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
  for (std::size_t i = from; i < n; ++i) {
    const std::string_view c = comps[i];
    // A component before the last is a folder on the way.
    const bool dir_here = i + 1 < n || is_dir;
    if (const Hit* hit = names.find(c)) best = std::max(best, hit->best(dir_here));
    if (!suffixes.empty()) {
      for (std::size_t dot = c.find('.'); dot != std::string_view::npos; dot = c.find('.', dot + 1))
        if (const Hit* hit = suffixes.find(c.substr(dot))) best = std::max(best, hit->best(dir_here));
    }
    if (!c.empty()) {
      if (!by_first.empty()) _try_singles(by_first[static_cast<unsigned char>(c.front())], c, dir_here, best);
      if (!by_last.empty()) _try_singles(by_last[static_cast<unsigned char>(c.back())], c, dir_here, best);
    }
    if (dotted_lengths != 0) {
      for (std::size_t dot = c.find('.'); dot != std::string_view::npos; dot = c.find('.', dot + 1))
        for (std::uint64_t lengths = dotted_lengths; lengths != 0; lengths &= lengths - 1) {
          const auto len = static_cast<std::size_t>(std::countr_zero(lengths));
          if (dot + len > c.size()) break;
          if (const auto* list = dotted.find(c.substr(dot, len)))
            _try_singles(*list, c, dir_here, best);
        }
    }
    if (!paths.empty()) {
      // The components up to this one, as the path writes them.
      const std::string_view lead = path.substr(0, static_cast<std::size_t>(c.data() + c.size() - path.data()));
      if (const Hit* hit = paths.find(lead)) best = std::max(best, hit->best(dir_here));
    }
  }
  // A glob below a literal folder may end anywhere after it: every lead of a listed depth.
  if (at_end) {
    for (const std::vector<Glob>* list : armed) _try_globs(*list, comps, is_dir, true, best);
  } else {
    armed.clear();
  }
  for (std::size_t i = at_end ? n - 1 : 0; prefix_depths != 0 && i < n; ++i) {
    if ((prefix_depths >> std::min<std::size_t>(i, 63) & 1) == 0) continue;
    const std::string_view c = comps[i];
    const std::string_view lead = path.substr(0, static_cast<std::size_t>(c.data() + c.size() - path.data()));
    if (const auto* found = prefix_globs.find(lead)) {
      _try_globs(*found, comps, is_dir, at_end, best);
      if (!at_end) armed.push_back(found);
    }
  }
  _try_globs(globs, comps, is_dir, at_end, best);
  return best;
}

bool PatternSet::matches(std::string_view path) const {
  const Impl& im = *impl_;
  if (im.negated.empty()) return false;
  const bool is_dir = !path.empty() && path.back() == '/';
  if (is_dir) path.remove_suffix(1);
  // Whatever matches a folder on the way is what matches the parent folder, the same for every
  // entry of a folder listed in turn: that is worked out once, and for each entry only what can
  // match at its last component.
  int best = -1;
  struct Memo {
    std::uint64_t id = 0;
    std::string parent;
    int best = -1;
    Impl::Armed armed;
  };
  thread_local Memo memo;
  if (const std::size_t slash = path.rfind('/'); slash == std::string_view::npos) {
    Impl::Armed none;
    best = im.best(path, is_dir, 0, none);
  } else {
    const std::string_view parent = path.substr(0, slash);
    if (memo.id != im.id || memo.parent != parent) {
      memo.best = im.best(parent, true, 0, memo.armed);
      memo.id = im.id;
      memo.parent.assign(parent);
    }
    const auto last = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
    best = std::max(memo.best, im.best(path, is_dir, last, memo.armed));
  }
  return best >= 0 && !im.negated[static_cast<std::size_t>(best)];
}

}  // namespace platform::ignore
