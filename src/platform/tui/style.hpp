// Colours and text styles.
//
// What callers may rely on:
//  - A Style is a set of optional attributes; combining two styles (a + b) lets b's set
//    attributes win. An empty Style ("default") changes nothing: text keeps the colours of the
//    widget it is shown in.
//  - parse_style reads a style expression of space-separated words: attribute names ("bold",
//    "dim", "italic", "underline", "strike", "reverse", and "not <attribute>"), a colour for
//    the text, "on <colour>" for the background, "link <address>" for a hyperlink, and
//    "default" (no change). Colours are the 16 terminal colour names ("red", "bright_blue", …),
//    "#rgb", "#rrggbb", "rgb(r,g,b)", "color(n)" (0–255) and "default". A bad expression throws
//    StyleError naming the word; nothing is half-applied.
//  - Named colours are written as the terminal's palette colours, so they follow the user's
//    theme; hex colours are written as 24-bit colours.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::tui {

struct StyleError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// 4 bytes: the terminal's default colour, a palette index or an RGB value.
struct Color {
  enum class Kind : std::uint8_t { Default, Indexed, Rgb };
  Kind kind = Kind::Default;
  std::uint8_t r = 0, g = 0, b = 0;  // Indexed keeps the index in r

  static constexpr Color default_color() { return {}; }
  static constexpr Color indexed(std::uint8_t i) { return {Kind::Indexed, i, 0, 0}; }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {Kind::Rgb, r, g, b};
  }
  // Throws StyleError.
  static Color parse(std::string_view text);
  static std::optional<Color> try_parse(std::string_view text);

  bool is_default() const { return kind == Kind::Default; }
  std::uint8_t index() const { return r; }
  // "#2f2f2f", a palette name such as "red", "color(200)" or "default".
  std::string to_string() const;
  // An RGB approximation (palette colours by the xterm palette; default as `fallback`).
  Color to_rgb(Color fallback) const;

  friend bool operator==(const Color&, const Color&) = default;
};

// Blend `over` onto `under` with the given opacity (1.0 = only `over`). Both are taken in RGB.
Color blend(Color under, Color over, double opacity);

enum Attr : std::uint16_t {
  ATTR_BOLD = 1 << 0,
  ATTR_DIM = 1 << 1,
  ATTR_ITALIC = 1 << 2,
  ATTR_UNDERLINE = 1 << 3,
  ATTR_STRIKE = 1 << 4,
  ATTR_REVERSE = 1 << 5,
};

struct Style {
  std::optional<Color> color;
  std::optional<Color> background;
  std::uint16_t attrs_on = 0;   // attributes switched on
  std::uint16_t attrs_off = 0;  // attributes switched off ("not bold")
  std::optional<std::string> link;

  bool empty() const {
    return !color && !background && !attrs_on && !attrs_off && !link;
  }
  // `other`'s set attributes win.
  Style operator+(const Style& other) const;
  Style& operator+=(const Style& other) { return *this = *this + other; }
  friend bool operator==(const Style&, const Style&) = default;

  static Style parse(std::string_view expression) ;
};

// Throws StyleError.
Style parse_style(std::string_view expression);

}  // namespace platform::tui
