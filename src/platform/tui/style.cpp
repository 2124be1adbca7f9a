/*
 * Parses colour and style expressions into Color and Style values, writes colours back as text,
 * converts palette colours to RGB and blends colours. parse_style splits an expression into words,
 * keeping parenthesised groups such as rgb(1, 2, 3) whole. Each word is then read as an attribute,
 * as "not", "on" or "link" followed by its argument, or as a text colour through Color::try_parse.
 * Parsed styles are kept in a mutex-guarded cache keyed by the exact expression text. blend relies
 * on to_rgb, which uses the palette table below and the 256-colour cube and grey-ramp formulas.
 */
#include "platform/tui/style.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace platform::tui {
namespace {

// The position in this array is the palette index: try_parse returns indexed(i) for a matching
// name, and to_string maps indices below 16 back to these names.
constexpr std::array<std::string_view, 16> PALETTE_NAMES = {
    "black",        "red",          "green",          "yellow",
    "blue",         "magenta",      "cyan",           "white",
    "bright_black", "bright_red",   "bright_green",   "bright_yellow",
    "bright_blue",  "bright_magenta", "bright_cyan",  "bright_white"};

// xterm's default palette, used only where a colour must be mixed (opacity).
constexpr std::array<std::uint32_t, 16> PALETTE_RGB = {
    0x000000, 0xcd0000, 0x00cd00, 0xcdcd00, 0x0000ee, 0xcd00cd, 0x00cdcd, 0xe5e5e5,
    0x7f7f7f, 0xff0000, 0x00ff00, 0xffff00, 0x5c5cff, 0xff00ff, 0x00ffff, 0xffffff};

// Only ASCII A–Z are changed, so other bytes pass through the same whatever the locale.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns -1 for any non-hex character; try_parse treats a negative result as failure.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only spaces are trimmed, not tabs. from_chars must consume the whole remainder, so "12a" or an
// empty string fails. A leading '-' is accepted, so callers check the range themselves.
std::optional<int> parse_int(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Full names and one-letter forms map to the same bit. The lookup is case-sensitive, so callers
// lower-case the word first.
std::optional<std::uint16_t> attribute_bit(std::string_view word) {
  static const std::unordered_map<std::string_view, std::uint16_t> names = {
      {"bold", ATTR_BOLD},           {"b", ATTR_BOLD},         {"dim", ATTR_DIM},
      {"d", ATTR_DIM},               {"italic", ATTR_ITALIC},  {"i", ATTR_ITALIC},
      {"underline", ATTR_UNDERLINE}, {"u", ATTR_UNDERLINE},    {"strike", ATTR_STRIKE},
      {"s", ATTR_STRIKE},            {"reverse", ATTR_REVERSE}, {"r", ATTR_REVERSE}};
  auto it = names.find(word);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// The text is lower-cased first, so "#FFF", "Red" and "RGB(1,2,3)" all match. The forms are tried
// in order: default, hex, rgb(...), color(...), then palette names.
std::optional<Color> Color::try_parse(std::string_view text) {
  std::string t = lower_ascii(text);
  if (t.empty()) return std::nullopt;
  if (t == "default") return Color{};
  if (t[0] == '#') {
    std::string_view h(t);
    h.remove_prefix(1);
    if (h.size() != 3 && h.size() != 6) return std::nullopt;
    std::array<int, 6> d{};
    for (std::size_t i = 0; i < h.size(); ++i) {
      d[i] = hex_digit(h[i]);
      if (d[i] < 0) return std::nullopt;
    }
    // Short hex repeats each digit: d*17 equals d*16+d, so "#f80" gives 255, 136, 0.
    if (h.size() == 3) return rgb(d[0] * 17, d[1] * 17, d[2] * 17);
    return rgb(d[0] * 16 + d[1], d[2] * 16 + d[3], d[4] * 16 + d[5]);
  }
  if (t.starts_with("rgb(") && t.back() == ')') {
    std::string_view inner(t);
    // Strips "rgb(" and the closing ")", so "rgb(1,2,3)" leaves "1,2,3".
    inner = inner.substr(4, inner.size() - 5);
    std::array<int, 3> v{};
    for (int i = 0; i < 3; ++i) {
      auto comma = inner.find(',');
      // The first two parts must end at a comma and the third must not. This means "rgb(1,2)" and
      // "rgb(1,2,3,4)" both fail.
      if ((i < 2) != (comma != std::string_view::npos)) return std::nullopt;
      auto part = inner.substr(0, comma);
      auto n = parse_int(part);
      if (!n || *n < 0 || *n > 255) return std::nullopt;
      v[i] = *n;
      inner = comma == std::string_view::npos ? std::string_view{} : inner.substr(comma + 1);
    }
    return rgb(v[0], v[1], v[2]);
  }
  if (t.starts_with("color(") && t.back() == ')') {
    // For "color(42)" the substring is "42"; non-numbers and values outside 0–255 fail.
    auto n = parse_int(std::string_view(t).substr(6, t.size() - 7));
    if (!n || *n < 0 || *n > 255) return std::nullopt;
    return indexed(static_cast<std::uint8_t>(*n));
  }
  // Hyphens become underscores, so "bright-red" matches "bright_red". "grey" and "gray" both mean
  // palette index 8.
  std::string name = t;
  std::replace(name.begin(), name.end(), '-', '_');
  if (name == "grey" || name == "gray") name = "bright_black";
  for (std::size_t i = 0; i < PALETTE_NAMES.size(); ++i) {
    if (PALETTE_NAMES[i] == name) return indexed(static_cast<std::uint8_t>(i));
  }
  return std::nullopt;
}

// Throws with the caller's original text, not the lower-cased form.
Color Color::parse(std::string_view text) {
  if (auto c = try_parse(text)) return *c;
  throw StyleError("unknown colour: \"" + std::string(text) + "\"");
}

// Indices 0–15 print as names and higher ones as color(n). RGB prints as lower-case hex, e.g.
// rgb(255,136,0) gives "#ff8800".
std::string Color::to_string() const {
  switch (kind) {
    case Kind::Default:
      return "default";
    case Kind::Indexed:
      if (r < 16) return std::string(PALETTE_NAMES[r]);
      return "color(" + std::to_string(r) + ")";
    case Kind::Rgb: {
      static constexpr char hex[] = "0123456789abcdef";
      std::string out = "#";
      for (std::uint8_t v : {r, g, b}) {
        out += hex[v >> 4];
        out += hex[v & 15];
      }
      return out;
    }
  }
  return "default";
}

Color Color::to_rgb(Color fallback) const {
  switch (kind) {
    case Kind::Default:
      // A default colour yields the fallback only when the fallback is itself RGB; otherwise it
      // yields black.
      return fallback.kind == Kind::Rgb ? fallback : rgb(0, 0, 0);
    case Kind::Rgb:
      return *this;
    case Kind::Indexed: {
      std::uint32_t v = 0;
      if (r < 16) {
        v = PALETTE_RGB[r];
      } else if (r < 232) {
        int i = r - 16;
        auto level = [](int x) { return x == 0 ? 0 : 55 + 40 * x; };
        v = (level(i / 36) << 16) | (level((i / 6) % 6) << 8) | level(i % 6);
      } else {
        int g = 8 + 10 * (r - 232);
        v = (g << 16) | (g << 8) | g;
      }
      return rgb((v >> 16) & 255, (v >> 8) & 255, v & 255);
    }
  }
  return fallback;
}

// A default `under` is mixed as black and a default `over` as grey d0d0d0. mix rounds the result,
// e.g. 0 to 200 at opacity 0.5 gives 100.
Color blend(Color under, Color over, double opacity) {
  opacity = std::clamp(opacity, 0.0, 1.0);
  Color u = under.to_rgb(Color::rgb(0, 0, 0));
  Color o = over.to_rgb(Color::rgb(0xd0, 0xd0, 0xd0));
  auto mix = [&](std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>(std::lround(a + (b - a) * opacity));
  };
  return Color::rgb(mix(u.r, o.r), mix(u.g, o.g), mix(u.b, o.b));
}

// Colours and link from `other` replace ours only when set. Attribute bits cancel across on/off,
// so "bold" + "not bold" leaves bold only in attrs_off.
Style Style::operator+(const Style& other) const {
  Style out = *this;
  if (other.color) out.color = other.color;
  if (other.background) out.background = other.background;
  out.attrs_on = static_cast<std::uint16_t>((out.attrs_on & ~other.attrs_off) | other.attrs_on);
  out.attrs_off = static_cast<std::uint16_t>((out.attrs_off & ~other.attrs_on) | other.attrs_off);
  if (other.link) out.link = other.link;
  return out;
}

Style Style::parse(std::string_view expression) { return parse_style(expression); }

// The key is the exact text, so "bold red" and "red bold" are separate entries. The lock is not
// held while parsing, and emplace keeps an existing entry. After 4096 entries, new expressions are
// parsed each time. A failed parse throws before anything is cached.
Style parse_style(std::string_view expression) {
  // Styles are mostly constants used over and over: keep the parsed forms.
  static std::mutex cache_mutex;
  static std::unordered_map<std::string, Style> cache;
  std::string key(expression);
  {
    std::lock_guard lock(cache_mutex);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < expression.size()) {
    while (i < expression.size() && expression[i] == ' ') ++i;
    std::size_t j = i;
    // rgb(1, 2, 3) may hold spaces: keep a parenthesised word whole.
    int depth = 0;
    while (j < expression.size() && (expression[j] != ' ' || depth > 0)) {
      if (expression[j] == '(') ++depth;
      if (expression[j] == ')') --depth;
      ++j;
    }
    if (j > i) words.push_back(expression.substr(i, j - i));
    i = j;
  }
  Style style;
  for (std::size_t w = 0; w < words.size(); ++w) {
    std::string word = lower_ascii(words[w]);
    // These words add nothing, so "default" alone yields an empty Style.
    if (word == "default" || word == "none") continue;
    if (word == "link") {
      if (w + 1 >= words.size()) throw StyleError("\"link\" needs an address");
      // The address is taken verbatim from the original words, not lower-cased.
      style.link = std::string(words[++w]);
      continue;
    }
    if (word == "on") {
      if (w + 1 >= words.size()) throw StyleError("\"on\" needs a colour");
      style.background = Color::parse(words[++w]);
      continue;
    }
    if (word == "not") {
      if (w + 1 >= words.size()) throw StyleError("\"not\" needs an attribute");
      auto bit = attribute_bit(lower_ascii(words[++w]));
      if (!bit) throw StyleError("unknown attribute: \"" + std::string(words[w]) + "\"");
      style.attrs_off |= *bit;
      style.attrs_on &= static_cast<std::uint16_t>(~*bit);
      continue;
    }
    if (auto bit = attribute_bit(word)) {
      style.attrs_on |= *bit;
      style.attrs_off &= static_cast<std::uint16_t>(~*bit);
      continue;
    }
    // Any other word is tried as the text colour, and a later colour replaces an earlier one.
    // Attribute names are checked first, so "b" means bold.
    if (auto c = Color::try_parse(word)) {
      style.color = *c;
      continue;
    }
    throw StyleError("unknown style word: \"" + std::string(words[w]) + "\" in \"" +
                     std::string(expression) + "\"");
  }
  std::lock_guard lock(cache_mutex);
  if (cache.size() < 4096) cache.emplace(std::move(key), style);
  return style;
}

}  // namespace platform::tui
