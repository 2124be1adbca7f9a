// Widget styles and the style sheet.
//
// A style sheet is CSS-like text:
//
//     Screen { layout: vertical; background: #2f2f2f; }
//     #output-area { width: 100%; color: #ffffff; padding: 1; overflow-x: hidden; }
//     TextArea { height: auto; min-height: 1; max-height: 10; border: none; }
//
// Selectors: a widget type ("TextArea" also matches widgets derived from it), "#id", or
// "Type#id"; several may share a rule ("A, #b { … }"). Comments are /* … */.
// Properties:
//   layout: vertical | horizontal                  how children are stacked
//   color, background: a colour (see Color::parse)  text colour (inherited) and background
//   padding: 1 to 4 numbers, CSS order             rows/columns inside the border
//   width, height: N | N% | auto | Nfr             auto = fit the content (height) or the
//                                                  parent's width; fr = share of what is left
//   min-height, max-height: N | N% | none
//   overflow, overflow-x, overflow-y: hidden | auto | scroll   (one or two values for
//                                                  "overflow"); content beyond a box is
//                                                  clipped; logs and text areas scroll their
//                                                  own content
//   border: none | solid | round | heavy | double | ascii [colour]
//   opacity: 0.0–1.0 or N%                          blends the widget into its parent's
//                                                  background
// Sizes are border-box: a height includes padding and border.
// Precedence, lowest first: the widget's defaults, type rules, id rules (each group in sheet
// order), then the widget's inline styles (Widget::styles()).
// Bad text throws StyleSheetError naming the line.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tui/style.hpp"

namespace platform::tui {

class Widget;

struct StyleSheetError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Layout { Vertical, Horizontal };
enum class Overflow { Hidden, Auto, Scroll };
enum class BorderKind { None, Solid, Round, Heavy, Double, Ascii };

struct Border {
  BorderKind kind = BorderKind::None;
  std::optional<Color> color;
  friend bool operator==(const Border&, const Border&) = default;
};

struct Scalar {
  enum class Unit { Cells, Percent, Auto, Fraction };
  Unit unit = Unit::Auto;
  double value = 0;

  static Scalar cells(int n) { return {Unit::Cells, static_cast<double>(n)}; }
  static Scalar percent(double p) { return {Unit::Percent, p}; }
  static Scalar automatic() { return {Unit::Auto, 0}; }
  static Scalar fraction(double f) { return {Unit::Fraction, f}; }
  // "12", "100%", "auto", "1fr"; throws StyleSheetError.
  static Scalar parse(std::string_view text);
  // Cells for a given extent of the parent (Auto and Fraction: the fallback).
  int resolve(int parent_extent, int fallback) const;
  friend bool operator==(const Scalar&, const Scalar&) = default;
};

struct Spacing {
  int top = 0, right = 0, bottom = 0, left = 0;
  static Spacing all(int n) { return {n, n, n, n}; }
  friend bool operator==(const Spacing&, const Spacing&) = default;
};

// Every property optional: what a rule or a widget's inline styles set.
struct Styles {
  std::optional<Layout> layout;
  std::optional<Color> color;
  std::optional<Color> background;
  std::optional<Spacing> padding;
  std::optional<Scalar> width;
  std::optional<Scalar> height;
  std::optional<Scalar> min_height;  // Auto here means "none"
  std::optional<Scalar> max_height;
  std::optional<Overflow> overflow_x;
  std::optional<Overflow> overflow_y;
  std::optional<Border> border;
  std::optional<double> opacity;

  // `over`'s set properties win.
  void merge(const Styles& over);
  // One declaration in style-sheet syntax, e.g. set("max-height", "12"); throws
  // StyleSheetError.
  void set(std::string_view property, std::string_view value);
};

// Every property decided.
struct ComputedStyles {
  Layout layout = Layout::Vertical;
  std::optional<Color> color;       // none: the terminal's default
  std::optional<Color> background;  // none: transparent (the parent's shows)
  Spacing padding;
  Scalar width = Scalar::automatic();
  Scalar height = Scalar::automatic();
  std::optional<Scalar> min_height;
  std::optional<Scalar> max_height;
  Overflow overflow_x = Overflow::Auto;
  Overflow overflow_y = Overflow::Auto;
  Border border;
  double opacity = 1.0;
};

class StyleSheet {
 public:
  StyleSheet() = default;
  // Throws StyleSheetError.
  static StyleSheet parse(std::string_view css);
  void add(std::string_view css);
  void add_rule(std::string_view selector, const Styles& styles);

  // The sheet's rules that match `widget`, merged in precedence order.
  Styles match(const Widget& widget) const;
  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    std::string type;
    std::string id;
    Styles styles;
  };
  std::vector<Rule> rules_;
};

}  // namespace platform::tui
