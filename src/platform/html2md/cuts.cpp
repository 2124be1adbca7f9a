#include "platform/html2md/cuts.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace platform::html2md::cuts {

namespace {

template <std::size_t N>
bool _in(std::string_view name, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

constexpr std::array<std::string_view, 26> CONTAINERS = {
    "address", "article", "aside", "blockquote", "center", "details", "dialog",
    "dir", "div", "dl", "fieldset", "figcaption", "figure", "footer",
    "header", "hgroup", "main", "menu", "nav", "ol", "section",
    "summary", "ul", "li", "dd", "dt"};

// Blocks a piece may begin with: each closes an open p before anything else, and each leaves
// foreign content (svg, math) as the probe's div does.
constexpr std::array<std::string_view, 16> CUT_BEFORE = {
    "p", "div", "h1", "h2", "h3", "h4", "h5", "h6",
    "ul", "ol", "dl", "pre", "table", "hr", "blockquote", "li"};

constexpr std::array<std::string_view, 19> VOID = {
    "area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image",
    "img", "input", "keygen", "link", "meta", "param", "source", "track", "wbr"};

// Their content is text up to their end tag.
constexpr std::array<std::string_view, 9> RAW = {
    "script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"};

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
        const std::string name = read_name();
        if (!skip_attributes()) break;
        if (_in(name, RAW)) {
          if (!skip_raw(name)) break;
          continue;
        }
        if (name == "plaintext") break;  // the rest of the page is text
        if (name == "html" || name == "head" || name == "body") continue;
        before_start(name);
        if (lt >= targets[next] && _in(name, CUT_BEFORE) && uncontained_ == 0 &&
            open_.size() <= MAX_OPEN) {
          Cut cut{lt, {}};
          for (const Open& o : open_) cut.open.push_back(o.tag);
          cuts.push_back(std::move(cut));
          while (next < targets.size() && targets[next] <= lt) ++next;
        }
        if (!_in(name, VOID)) push(name, s_.substr(lt, i_ - lt));
      }
    }
    return cuts;
  }

 private:
  struct Open {
    std::string name;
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

  std::string read_name() {
    std::string name;
    while (i_ < s_.size() && _name_char(s_[i_])) name += _lower(s_[i_++]);
    return name;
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

  bool skip_raw(const std::string& name) {
    for (;;) {
      const std::size_t lt = s_.find("</", i_);
      if (lt == std::string_view::npos) return false;
      i_ = lt + 2;
      std::size_t k = 0;
      while (k < name.size() && i_ + k < s_.size() && _lower(s_[i_ + k]) == name[k]) ++k;
      if (k == name.size() && (i_ + k >= s_.size() || !_name_char(s_[i_ + k]))) {
        skip_past('>');
        return true;
      }
    }
  }

  void end_tag() {
    ++i_;
    const std::string name = read_name();
    skip_past('>');
    for (std::size_t k = open_.size(); k-- > 0;) {
      if (open_[k].name != name) continue;
      while (open_.size() > k) pop();
      return;
    }
  }

  // The end tags a start tag implies: an open p before a block, an open item before the next.
  void before_start(const std::string& name) {
    if (!open_.empty() && open_.back().name == "p" &&
        (_in(name, CONTAINERS) || _in(name, CUT_BEFORE)))
      pop();
    if (name == "li" || name == "dd" || name == "dt") {
      for (std::size_t k = open_.size(); k-- > 0;) {
        const std::string& o = open_[k].name;
        if (o == "ul" || o == "ol" || o == "menu" || o == "dl") break;
        if (o == "li" || o == "dd" || o == "dt") {
          while (open_.size() > k) pop();
          break;
        }
      }
    }
  }

  void push(const std::string& name, std::string_view tag) {
    if (!container(name)) ++uncontained_;
    open_.push_back({name, tag});
  }
  void pop() {
    if (!container(open_.back().name)) --uncontained_;
    open_.pop_back();
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<Open> open_;
  std::size_t uncontained_ = 0;  // open elements that are not containers
};

}  // namespace

bool container(std::string_view name) { return _in(name, CONTAINERS); }

std::vector<Cut> find(std::string_view html, const std::vector<std::size_t>& targets) {
  return Scan(html).run(targets);
}

}  // namespace platform::html2md::cuts
