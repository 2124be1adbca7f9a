/*
 * Turns arbitrary text into screen-safe, styled and wrapped lines. sanitize filters bytes with
 * escape_length and the unicode helpers, and Text keeps its spans sanitised, merging neighbours of
 * equal style through append_raw. For measuring and wrapping, for_each_logical_line cuts the spans
 * at "\n" into LineClusters. Each cluster is one character plus any zero-width code points after
 * it, with its byte range in a per-line buffer, its column width and the index of the span it came
 * from. wrap_line chooses break points over the clusters, and make_line rebuilds a Text from a
 * cluster range, regrouping the clusters by span.
 */
#include "platform/tui/text.hpp"

#include <algorithm>

#include "platform/unicode/unicode.hpp"

namespace platform::tui {
namespace {

namespace uc = platform::unicode;

constexpr int TAB_SIZE = 8;

// Printable ASCII only: 0x20 to 0x7e.
bool plain_byte(unsigned char c) { return c >= 0x20 && c != 0x7f && c < 0x80; }

// Length of the escape sequence starting at s[i] == ESC that we drop whole, or 0 when it is
// not a complete, well-formed sequence (then the ESC is shown as a symbol instead).
std::size_t escape_length(std::string_view s, std::size_t i) {
  // An ESC as the last byte starts no sequence.
  if (i + 1 >= s.size()) return 0;
  unsigned char c = static_cast<unsigned char>(s[i + 1]);
  // CSI: parameter and intermediate bytes in 0x20–0x3f, ended by one byte in 0x40–0x7e. "\x1b[31m"
  // at i reaches 'm' at j = i + 4 and gives 5.
  if (c == '[') {
    std::size_t j = i + 2;
    while (j < s.size() && j - i < 64) {
      unsigned char d = static_cast<unsigned char>(s[j]);
      if (d >= 0x40 && d <= 0x7e) return j - i + 1;
      // Any other byte means this is not a CSI; 0 keeps the ESC visible.
      if (d < 0x20 || d > 0x3f) return 0;
      ++j;
    }
    return 0;
  }
  if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
    // String sequences end with BEL or ESC \ ; one that runs into a line break or past a
    // sane length is not taken as a sequence, so no visible text disappears with it.
    std::size_t j = i + 2;
    while (j < s.size() && j - i < 4096) {
      unsigned char d = static_cast<unsigned char>(s[j]);
      if (d == 0x07) return j - i + 1;
      // ESC followed by a backslash ends the string; an ESC followed by anything else rejects the
      // whole sequence.
      if (d == 0x1b) return (j + 1 < s.size() && s[j + 1] == '\\') ? j - i + 2 : 0;
      if (d == '\n' || d == '\r') return 0;
      ++j;
    }
    return 0;
  }
  // Three-byte form: the introducer plus one printable byte.
  if (c == '(' || c == ')' || c == '*' || c == '+' || c == '#' || c == '%') {
    return i + 2 < s.size() && static_cast<unsigned char>(s[i + 2]) >= 0x20 &&
                   static_cast<unsigned char>(s[i + 2]) < 0x7f
               ? 3
               : 0;
  }
  if (c >= 0x30 && c <= 0x7e) return 2;  // ESC 7, ESC 8, ESC c, ESC M, ...
  return 0;
}

// begin and end are byte offsets into LineClusters::buf; span indexes the Text's spans; width is
// at least 1, since zero-width code points are folded into the cluster before them; space marks a
// plain space or a tab-expansion cell.
struct Cluster {
  std::uint32_t begin, end;  // bytes in the line buffer
  std::uint16_t span;
  std::uint8_t width;
  bool space;
};

// One logical line (no "\n") as clusters over `buf`, tabs expanded.
struct LineClusters {
  std::string buf;
  std::vector<Cluster> clusters;
  int width = 0;
};

// line.width carries across calls, so tab stops line up even when one line spans several Text
// spans. A tab at column 5 adds 3 single-space clusters, each a possible break point.
void add_text(LineClusters& line, std::string_view text, std::uint16_t span) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == '\t') {
      int n = TAB_SIZE - line.width % TAB_SIZE;
      for (int k = 0; k < n; ++k) {
        auto b = static_cast<std::uint32_t>(line.buf.size());
        line.buf += ' ';
        line.clusters.push_back({b, b + 1, span, 1, true});
      }
      line.width += n;
      ++pos;
      continue;
    }
    std::size_t start = pos;
    char32_t cp;
    int w;
    // Fast path: sanitised ASCII here is printable, one column wide.
    if (c < 0x80) {
      cp = c;
      ++pos;
      w = 1;
    } else {
      cp = uc::next_code_point(text, pos);
      w = uc::char_width(cp);
    }
    auto b = static_cast<std::uint32_t>(line.buf.size());
    line.buf.append(text.substr(start, pos - start));
    auto e = static_cast<std::uint32_t>(line.buf.size());
    // A zero-width code point widens the previous cluster's byte range without adding columns, so
    // wrapping never separates it from its base character; it takes that cluster's span and style.
    if (w == 0) {
      if (!line.clusters.empty()) {
        line.clusters.back().end = e;
        continue;
      }
      w = 1;  // nothing to attach to: shown on a cell of its own
    }
    line.clusters.push_back({b, e, span, static_cast<std::uint8_t>(w), cp == ' '});
    line.width += w;
  }
}

// Clusters [a, b) become a Text. buf is contiguous, so each run of clusters from one span is a
// single substring, appended with that span's style.
Text make_line(const LineClusters& line, const std::vector<Span>& spans, std::size_t a,
               std::size_t b) {
  Text out;
  std::size_t i = a;
  while (i < b) {
    std::size_t j = i;
    while (j + 1 < b && line.clusters[j + 1].span == line.clusters[i].span) ++j;
    const auto& first = line.clusters[i];
    const auto& last = line.clusters[j];
    out.append_raw(line.buf.substr(first.begin, last.end - first.begin), spans[first.span].style);
    i = j + 1;
  }
  return out;
}

void wrap_line(const LineClusters& line, const std::vector<Span>& spans, int width,
               std::vector<Text>& out) {
  const auto& cl = line.clusters;
  // Already fits, or no width to wrap to: the line comes out whole.
  if (width < 1 || line.width <= width) {
    out.push_back(make_line(line, spans, 0, cl.size()));
    return;
  }
  std::size_t start = 0;
  std::size_t i = 0;
  int col = 0;
  std::size_t brk = 0;  // first cluster after the last run of spaces on this line; 0 = none
  bool word_seen = false;  // leading indentation is no break opportunity
  // Each emitted piece loses its trailing spaces.
  auto emit = [&](std::size_t end) {
    std::size_t e = end;
    while (e > start && cl[e - 1].space) --e;
    out.push_back(make_line(line, spans, start, e));
  };
  while (i < cl.size()) {
    const auto& c = cl[i];
    // The first cluster of a piece is always placed, even if wider than the width, so every pass
    // makes progress.
    if (col + c.width <= width || (col == 0 && i == start)) {
      col += c.width;
      ++i;
      if (!c.space) word_seen = true;
      // brk lands just after a run of spaces that follows a word, i.e. at the next word's first
      // cluster.
      if (c.space && word_seen && (i >= cl.size() || !cl[i].space)) brk = i;
      continue;
    }
    // Overflowing on a space: end the piece here and skip the whole run of spaces.
    if (c.space) {
      emit(i);
      while (i < cl.size() && cl[i].space) ++i;
      start = i;
      col = 0;
      brk = 0;
      word_seen = false;
      continue;
    }
    // Overflowing inside a word: move the word to a new line, counting the part already placed.
    // Width 10, "hello world": brk = 6, "d" overflows at col 10, "hello" is emitted, col restarts
    // at 4 for "worl".
    if (brk > start) {
      emit(brk);
      start = brk;
      col = 0;
      for (std::size_t k = start; k < i; ++k) col += cl[k].width;
      brk = 0;
      word_seen = true;
      continue;
    }
    // No break point in this piece: the word is cut at the overflowing cluster.
    emit(i);
    start = i;
    col = 0;
    brk = 0;
    word_seen = false;
  }
  if (start < cl.size()) emit(cl.size());
}

// Calls f for every logical line including the last, so n line breaks give n + 1 lines and an
// empty text gives one empty line.
template <class F>
void for_each_logical_line(const std::vector<Span>& spans, F f) {
  LineClusters line;
  for (std::size_t s = 0; s < spans.size(); ++s) {
    std::string_view text = spans[s].text;
    std::size_t pos = 0;
    while (true) {
      auto nl = text.find('\n', pos);
      add_text(line, text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos),
               static_cast<std::uint16_t>(s));
      if (nl == std::string_view::npos) break;
      f(line);
      line = LineClusters{};
      pos = nl + 1;
    }
  }
  f(line);
}

}  // namespace

std::string sanitize(std::string_view text) {
  // A first pass returns the input unchanged when every byte is printable ASCII, "\n" or "\t".
  bool clean = true;
  for (unsigned char c : text) {
    if (!plain_byte(c) && c != '\n' && c != '\t') {
      clean = false;
      break;
    }
  }
  if (clean) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (plain_byte(c) || c == '\n' || c == '\t') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '\r') {
      out += '\n';
      // "\r\n" counts as one line break.
      i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (c == 0x1b) {
      if (std::size_t n = escape_length(text, i)) {
        i += n;
        continue;
      }
      uc::append_utf8(out, 0x241B);  // ␛
      ++i;
      continue;
    }
    if (c < 0x20) {
      // Each C0 control maps to its symbol at 0x2400 plus its value.
      uc::append_utf8(out, 0x2400 + c);  // control pictures
      ++i;
      continue;
    }
    if (c == 0x7f) {
      uc::append_utf8(out, 0x2421);  // ␡
      ++i;
      continue;
    }
    std::size_t start = i;
    char32_t cp = uc::next_code_point(text, i);
    // C1 controls (U+0080–U+009F) and anything decoded as U+FFFD come out as U+FFFD; other code
    // points are copied byte for byte.
    if (cp == uc::REPLACEMENT_CHARACTER || (cp >= 0x80 && cp < 0xa0)) {
      uc::append_utf8(out, uc::REPLACEMENT_CHARACTER);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// Runs sanitize first, then drops the remaining "\n" and "\t" bytes and every code point in the
// symbol ranges below, whether sanitize made it or the input already held it.
std::string strip_controls(std::string_view text) {
  std::string s = sanitize(text);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20) {
      ++i;
      continue;
    }
    std::size_t start = i;
    char32_t cp = c < 0x80 ? (++i, c) : uc::next_code_point(s, i);
    // sanitize() turned controls into visible symbols; a single-line field drops them.
    if ((cp >= 0x2400 && cp <= 0x2421) || cp == 0x241B) continue;
    out.append(s, start, i - start);
  }
  return out;
}

// Sums the columns of the clusters, with the same tab and zero-width rules as wrapping.
int display_width(std::string_view text) {
  LineClusters line;
  add_text(line, text, 0);
  return line.width;
}

Text::Text(std::string_view text, std::string_view style) : Text(text, parse_style(style)) {}

Text::Text(std::string_view text, const Style& style) { append(text, style); }

Text& Text::append(std::string_view text, std::string_view style) {
  return append(text, parse_style(style));
}

Text& Text::append(std::string_view text, const Style& style) {
  if (text.empty()) return *this;
  return append_raw(sanitize(text), style);
}

// Skips empty text and merges with the last span when styles are equal, so empty() means no text
// and equal-style neighbours never pile up.
Text& Text::append_raw(std::string text, const Style& style) {
  if (text.empty()) return *this;
  if (!spans_.empty() && spans_.back().style == style) {
    spans_.back().text += text;
  } else {
    spans_.push_back({std::move(text), style});
  }
  return *this;
}

Text& Text::append(const Text& other) {
  for (const auto& s : other.spans_) append_raw(s.text, s.style);
  return *this;
}

Text& Text::stylize(std::string_view style, std::size_t start, std::optional<std::size_t> end) {
  return stylize(parse_style(style), start, end);
}

// Offsets are code points, and end defaults to the largest size_t. Each span overlapping [start,
// stop) splits into up to three parts, the middle styled span.style + style. Spans "ab" in S with
// stylize(T, 1, 2) give "a" in S and "b" in S + T. append_raw then re-merges equal neighbours.
Text& Text::stylize(const Style& style, std::size_t start, std::optional<std::size_t> end) {
  std::size_t stop = end.value_or(static_cast<std::size_t>(-1));
  if (stop <= start) return *this;
  std::vector<Span> out;
  std::size_t offset = 0;  // code points before the current span
  for (auto& span : spans_) {
    std::size_t n = uc::length(span.text);
    std::size_t a = std::clamp(start, offset, offset + n) - offset;
    std::size_t b = std::clamp(stop, offset, offset + n) - offset;
    if (a >= b) {
      out.push_back(std::move(span));
    } else {
      std::size_t ba = uc::byte_offset(span.text, a);
      std::size_t bb = uc::byte_offset(span.text, b);
      if (ba > 0) out.push_back({span.text.substr(0, ba), span.style});
      out.push_back({span.text.substr(ba, bb - ba), span.style + style});
      if (bb < span.text.size()) out.push_back({span.text.substr(bb), span.style});
    }
    offset += n;
  }
  spans_.clear();
  for (auto& s : out) append_raw(std::move(s.text), s.style);
  return *this;
}

Text Text::operator+(const Text& other) const {
  Text out = *this;
  out.append(other);
  return out;
}

std::string Text::plain() const {
  std::string out;
  for (const auto& s : spans_) out += s.text;
  return out;
}

std::size_t Text::length() const {
  std::size_t n = 0;
  for (const auto& s : spans_) n += uc::length(s.text);
  return n;
}

int Text::cell_width() const {
  int widest = 0;
  for_each_logical_line(spans_, [&](const LineClusters& l) { widest = std::max(widest, l.width); });
  return widest;
}

std::vector<Text> Text::wrap(int width) const {
  std::vector<Text> out;
  for_each_logical_line(spans_, [&](const LineClusters& l) { wrap_line(l, spans_, width, out); });
  return out;
}

// wrap(0) takes wrap_line's width < 1 path, so lines break only at "\n".
std::vector<Text> Text::split_lines() const { return wrap(0); }

}  // namespace platform::tui
