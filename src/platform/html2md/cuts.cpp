#include "platform/html2md/cuts.hpp"

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <iterator>
#include <utility>

namespace platform::html2md::cuts {

namespace {

// What the scan needs to know of an element, by its lower-case name.
enum : unsigned {
  CONTAINER = 1,
  // Blocks a piece may begin with: each closes an open p before anything else, and each leaves
  // foreign content (svg, math) as the probe's div does.
  CUT_BEFORE = 2,
  VOID = 4,
  RAW = 8,  // its content is text up to its end tag
  UNTRACKED = 16,  // html, head, body: every piece has them
  PLAINTEXT = 32,  // the rest of the page is text
};

// A name of up to 16 bytes as two words, for comparing in two steps; a longer name keeps its
// first 16 bytes, which only a scan's guess depends on.
struct Key {
  std::uint64_t lo = 0, hi = 0;
  auto operator<=>(const Key&) const = default;
};

constexpr Key _key(std::string_view name) {
  Key k;
  for (std::size_t i = 0; i < name.size() && i < 16; ++i)
    (i < 8 ? k.lo : k.hi) |= std::uint64_t(static_cast<unsigned char>(name[i])) << (8 * (i % 8));
  return k;
}

struct Known {
  std::string_view name;
  unsigned flags;
};

constexpr Known KNOWN[] = {
    {"address", CONTAINER}, {"article", CONTAINER}, {"aside", CONTAINER},
    {"blockquote", CONTAINER | CUT_BEFORE}, {"center", CONTAINER}, {"details", CONTAINER},
    {"dialog", CONTAINER}, {"dir", CONTAINER}, {"div", CONTAINER | CUT_BEFORE},
    {"dl", CONTAINER | CUT_BEFORE}, {"fieldset", CONTAINER}, {"figcaption", CONTAINER},
    {"figure", CONTAINER}, {"footer", CONTAINER}, {"header", CONTAINER}, {"hgroup", CONTAINER},
    {"main", CONTAINER}, {"menu", CONTAINER}, {"nav", CONTAINER},
    {"ol", CONTAINER | CUT_BEFORE}, {"section", CONTAINER}, {"summary", CONTAINER},
    {"ul", CONTAINER | CUT_BEFORE}, {"li", CONTAINER | CUT_BEFORE}, {"dd", CONTAINER},
    {"dt", CONTAINER},
    {"p", CUT_BEFORE}, {"h1", CUT_BEFORE}, {"h2", CUT_BEFORE}, {"h3", CUT_BEFORE},
    {"h4", CUT_BEFORE}, {"h5", CUT_BEFORE}, {"h6", CUT_BEFORE}, {"pre", CUT_BEFORE},
    {"table", CUT_BEFORE}, {"hr", CUT_BEFORE | VOID},
    {"area", VOID}, {"base", VOID}, {"basefont", VOID}, {"bgsound", VOID}, {"br", VOID},
    {"col", VOID}, {"embed", VOID}, {"frame", VOID}, {"image", VOID}, {"img", VOID},
    {"input", VOID}, {"keygen", VOID}, {"link", VOID}, {"meta", VOID}, {"param", VOID},
    {"source", VOID}, {"track", VOID}, {"wbr", VOID},
    {"script", RAW}, {"style", RAW}, {"textarea", RAW}, {"title", RAW}, {"xmp", RAW},
    {"iframe", RAW}, {"noembed", RAW}, {"noframes", RAW}, {"noscript", RAW},
    {"html", UNTRACKED}, {"head", UNTRACKED}, {"body", UNTRACKED}, {"plaintext", PLAINTEXT},
};

constexpr auto BY_KEY = [] {
  std::array<std::pair<Key, unsigned>, std::size(KNOWN)> table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = {_key(KNOWN[i].name), KNOWN[i].flags};
  std::sort(table.begin(), table.end());
  return table;
}();

unsigned _flags(Key key) {
  const auto it = std::lower_bound(BY_KEY.begin(), BY_KEY.end(), std::pair<Key, unsigned>{key, 0});
  return it != BY_KEY.end() && it->first == key ? it->second : 0;
}

constexpr Key P = _key("p"), LI = _key("li"), DD = _key("dd"), DT = _key("dt");
constexpr Key UL = _key("ul"), OL = _key("ol"), MENU = _key("menu"), DL = _key("dl");

char _lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool _alpha(char c) { return (_lower(c) >= 'a' && _lower(c) <= 'z'); }
bool _name_char(char c) { return _alpha(c) || (c >= '0' && c <= '9') || c == '-' || c == ':'; }

class Scan {
 public:
  explicit Scan(std::string_view html) : s_(html) {}

  std::vector<Cut> run(const std::vector<std::size_t>& targets) {
    std::vector<Cut> cuts;
    std::size_t next = 0;
    while (next < targets.size()) {
      const std::size_t lt = s_.find('<', i_);
      if (lt == std::string_view::npos || lt + 1 >= s_.size()) break;
      i_ = lt + 1;
      const char c = s_[i_];
      if (c == '!') {
        skip_markup_declaration(lt);
      } else if (c == '?') {
        skip_past('>');
      } else if (c == '/') {
        end_tag();
      } else if (_alpha(c)) {
        const std::size_t name_at = i_;
        const Key key = read_name();
        const std::size_t name_bytes = i_ - name_at;
        if (!skip_attributes()) break;
        const unsigned flags = _flags(key);
        if (flags & RAW) {
          if (!skip_raw(s_.substr(name_at, name_bytes))) break;
          continue;
        }
        if (flags & PLAINTEXT) break;
        if (flags & UNTRACKED) continue;
        before_start(key, flags);
        if (lt >= targets[next] && (flags & CUT_BEFORE) && uncontained_ == 0 &&
            open_.size() <= MAX_OPEN) {
          Cut cut{lt, {}};
          for (const Open& o : open_) cut.open.push_back(o.tag);
          cuts.push_back(std::move(cut));
          while (next < targets.size() && targets[next] <= lt) ++next;
        }
        if (!(flags & VOID)) push({key, flags, s_.substr(lt, i_ - lt)});
      }
    }
    return cuts;
  }

 private:
  struct Open {
    Key key;
    unsigned flags;
    std::string_view tag;
  };

  void skip_markup_declaration(std::size_t lt) {
    if (s_.compare(lt, 4, "<!--") == 0) {
      const std::size_t end = s_.find("-->", lt + 4);
      i_ = end == std::string_view::npos ? s_.size() : end + 3;
    } else {
      skip_past('>');
    }
  }

  void skip_past(char c) {
    const std::size_t at = s_.find(c, i_);
    i_ = at == std::string_view::npos ? s_.size() : at + 1;
  }

  Key read_name() {
    char name[16];
    std::size_t n = 0;
    for (; i_ < s_.size() && _name_char(s_[i_]); ++i_)
      if (n < sizeof name) name[n++] = _lower(s_[i_]);
    return _key({name, n});
  }

  // To just past the tag's ">", over quoted attribute values; false at the page's end.
  bool skip_attributes() {
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '>') return true;
      if (c == '=') {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n')) ++i_;
        if (i_ < s_.size() && (s_[i_] == '"' || s_[i_] == '\'')) {
          const std::size_t close = s_.find(s_[i_], i_ + 1);
          if (close == std::string_view::npos) return false;
          i_ = close + 1;
        }
      }
    }
    return false;
  }

  // To past the end tag of `name` (as the page writes it, in any case).
  bool skip_raw(std::string_view name) {
    for (;;) {
      const std::size_t lt = s_.find("</", i_);
      if (lt == std::string_view::npos) return false;
      i_ = lt + 2;
      std::size_t k = 0;
      while (k < name.size() && i_ + k < s_.size() && _lower(s_[i_ + k]) == _lower(name[k])) ++k;
      if (k == name.size() && (i_ + k >= s_.size() || !_name_char(s_[i_ + k]))) {
        skip_past('>');
        return true;
      }
    }
  }

  void end_tag() {
    ++i_;
    const Key key = read_name();
    skip_past('>');
    for (std::size_t k = open_.size(); k-- > 0;) {
      if (open_[k].key != key) continue;
      while (open_.size() > k) pop();
      return;
    }
  }

  // The end tags a start tag implies: an open p before a block, an open item before the next.
  void before_start(Key key, unsigned flags) {
    if (!open_.empty() && open_.back().key == P && (flags & (CONTAINER | CUT_BEFORE))) pop();
    if (key != LI && key != DD && key != DT) return;
    for (std::size_t k = open_.size(); k-- > 0;) {
      const Key o = open_[k].key;
      if (o == UL || o == OL || o == MENU || o == DL) break;
      if (o == LI || o == DD || o == DT) {
        while (open_.size() > k) pop();
        break;
      }
    }
  }

  void push(const Open& o) {
    if (!(o.flags & CONTAINER)) ++uncontained_;
    open_.push_back(o);
  }
  void pop() {
    if (!(open_.back().flags & CONTAINER)) --uncontained_;
    open_.pop_back();
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<Open> open_;
  std::size_t uncontained_ = 0;  // open elements that are not containers
};

}  // namespace

bool container(std::string_view name) {
  return (_flags(_key(name)) & CONTAINER) != 0;
}

std::vector<Cut> find(std::string_view html, const std::vector<std::size_t>& targets) {
  return Scan(html).run(targets);
}

}  // namespace platform::html2md::cuts
