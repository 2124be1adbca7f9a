#include "platform/tui/stylesheet.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/tui/widget.hpp"

namespace platform::tui {
namespace {

// Trims any whitespace, including tabs and newlines. The unsigned char cast keeps isspace defined
// for bytes above 127.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits on whitespace but keeps a parenthesised group whole, so "rgb(1, 2, 3) red" gives two
// words.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    int depth = 0;
    while (j < s.size() && (depth > 0 || !std::isspace(static_cast<unsigned char>(s[j])))) {
      if (s[j] == '(') ++depth;
      if (s[j] == ')') --depth;
      ++j;
    }
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole string must parse, so " 3" and "3px" fail; infinities and NaN are rejected as well.
std::optional<double> number(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Accepts non-negative whole numbers, including "2.0", and throws for "1.5" or "-1", naming the
// property.
int whole(std::string_view s, std::string_view property) {
  auto v = number(s);
  if (!v || *v < 0 || *v != std::floor(*v)) {
    throw StyleSheetError("bad value for " + std::string(property) + ": \"" + std::string(s) + "\"");
  }
  return static_cast<int>(*v);
}

Overflow overflow_value(std::string_view v) {
  std::string s = lower(v);
  if (s == "hidden") return Overflow::Hidden;
  if (s == "auto") return Overflow::Auto;
  if (s == "scroll") return Overflow::Scroll;
  throw StyleSheetError("bad overflow value: \"" + std::string(v) + "\"");
}

}  // namespace

// Parsing is case-insensitive. For example, "50%" gives percent(50), "1.5fr" gives fraction(1.5)
// and "3" gives cells(3), while "3.5" and negative values throw.
Scalar Scalar::parse(std::string_view text) {
  std::string t = lower(trim(text));
  if (t == "auto") return automatic();
  auto bad = [&] { return StyleSheetError("bad size: \"" + std::string(text) + "\""); };
  if (t.ends_with("%")) {
    auto v = number(std::string_view(t).substr(0, t.size() - 1));
    if (!v || *v < 0) throw bad();
    return percent(*v);
  }
  if (t.ends_with("fr")) {
    auto v = number(std::string_view(t).substr(0, t.size() - 2));
    if (!v || *v < 0) throw bad();
    return fraction(*v);
  }
  auto v = number(t);
  if (!v || *v < 0 || *v != std::floor(*v)) throw bad();
  return cells(static_cast<int>(*v));
}

int Scalar::resolve(int parent_extent, int fallback) const {
  switch (unit) {
    case Unit::Cells:
      return static_cast<int>(value);
    case Unit::Percent:
      // The result is floored, so 33% of 10 gives 3. Auto and fraction sizes return `fallback`.
      return static_cast<int>(std::floor(parent_extent * value / 100.0));
    default:
      return fallback;
  }
}

// Only properties set in `o` overwrite, so match can layer several rules onto one Styles.
void Styles::merge(const Styles& o) {
  if (o.layout) layout = o.layout;
  if (o.color) color = o.color;
  if (o.background) background = o.background;
  if (o.padding) padding = o.padding;
  if (o.width) width = o.width;
  if (o.height) height = o.height;
  if (o.min_height) min_height = o.min_height;
  if (o.max_height) max_height = o.max_height;
  if (o.overflow_x) overflow_x = o.overflow_x;
  if (o.overflow_y) overflow_y = o.overflow_y;
  if (o.border) border = o.border;
  if (o.opacity) opacity = o.opacity;
}

void Styles::set(std::string_view property_in, std::string_view value_in) {
  std::string property = lower(trim(property_in));
  // Keywords are compared against the lower-cased lv, but colours get the original value. A
  // StyleError from Color::parse is rethrown as StyleSheetError, so add only needs to catch one
  // type.
  std::string_view value = trim(value_in);
  std::string lv = lower(value);
  auto bad = [&] {
    return StyleSheetError("bad value for " + property + ": \"" + std::string(value) + "\"");
  };
  try {
    if (property == "layout") {
      if (lv == "vertical") layout = Layout::Vertical;
      else if (lv == "horizontal") layout = Layout::Horizontal;
      else throw bad();
    } else if (property == "color") {
      color = Color::parse(value);
    } else if (property == "background") {
      // Resetting to unset means that, in merge, this rule no longer overrides an earlier rule's
      // background.
      if (lv == "none" || lv == "transparent") background = std::nullopt;
      else background = Color::parse(value);
    } else if (property == "padding") {
      auto w = words(value);
      std::vector<int> n;
      for (auto x : w) n.push_back(whole(x, property));
      // The values expand like CSS shorthand: one value gives all four, two give {a,b,a,b}, three
      // give {a,b,c,b}, and four are used as given.
      if (n.size() == 1) padding = Spacing::all(n[0]);
      else if (n.size() == 2) padding = Spacing{n[0], n[1], n[0], n[1]};
      else if (n.size() == 3) padding = Spacing{n[0], n[1], n[2], n[1]};
      else if (n.size() == 4) padding = Spacing{n[0], n[1], n[2], n[3]};
      else throw bad();
    } else if (property == "width") {
      width = Scalar::parse(value);
    } else if (property == "height") {
      height = Scalar::parse(value);
    } else if (property == "min-height" || property == "max-height") {
      // For min-height and max-height, "none" means automatic, and fr values throw.
      Scalar s = lv == "none" ? Scalar::automatic() : Scalar::parse(value);
      if (s.unit == Scalar::Unit::Fraction) throw bad();
      (property == "min-height" ? min_height : max_height) = s;
    } else if (property == "overflow") {
      auto w = words(value);
      // One word sets both axes; two set x, then y.
      if (w.size() == 1) overflow_x = overflow_y = overflow_value(w[0]);
      else if (w.size() == 2) overflow_x = overflow_value(w[0]), overflow_y = overflow_value(w[1]);
      else throw bad();
    } else if (property == "overflow-x") {
      overflow_x = overflow_value(value);
    } else if (property == "overflow-y") {
      overflow_y = overflow_value(value);
    } else if (property == "border") {
      // The value is a border kind followed by an optional colour, e.g. "round red". "hidden" is
      // the same as "none".
      auto w = words(value);
      if (w.empty() || w.size() > 2) throw bad();
      std::string k = lower(w[0]);
      Border b;
      if (k == "none" || k == "hidden") b.kind = BorderKind::None;
      else if (k == "solid") b.kind = BorderKind::Solid;
      else if (k == "round") b.kind = BorderKind::Round;
      else if (k == "heavy") b.kind = BorderKind::Heavy;
      else if (k == "double") b.kind = BorderKind::Double;
      else if (k == "ascii") b.kind = BorderKind::Ascii;
      else throw bad();
      if (w.size() == 2) b.color = Color::parse(w[1]);
      border = b;
    } else if (property == "opacity") {
      // "50%" and "0.5" both give 0.5. Values outside the range are clamped, so "150%" gives 1.0.
      std::optional<double> v = lv.ends_with("%")
                                    ? number(std::string_view(lv).substr(0, lv.size() - 1))
                                    : number(lv);
      if (!v) throw bad();
      if (lv.ends_with("%")) *v /= 100.0;
      opacity = std::clamp(*v, 0.0, 1.0);
    } else {
      throw StyleSheetError("unknown property: \"" + property + "\"");
    }
  } catch (const StyleError& e) {
    throw StyleSheetError(e.what());
  }
}

StyleSheet StyleSheet::parse(std::string_view css) {
  StyleSheet sheet;
  sheet.add(css);
  return sheet;
}

// The selector is split at the first '#', so "button#ok" gives type "button" and id "ok". It
// throws for an empty selector, for "button#", and for characters other than letters, digits, '-'
// and '_'; for example, "a#b#c" fails because its id holds '#'.
void StyleSheet::add_rule(std::string_view selector, const Styles& styles) {
  std::string sel(trim(selector));
  Rule rule;
  auto hash = sel.find('#');
  rule.type = sel.substr(0, hash);
  if (hash != std::string::npos) rule.id = sel.substr(hash + 1);
  auto valid = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
  };
  if ((rule.type.empty() && rule.id.empty()) || !valid(rule.type) || !valid(rule.id) ||
      (hash != std::string::npos && rule.id.empty())) {
    throw StyleSheetError("bad selector: \"" + sel + "\"");
  }
  rule.styles = styles;
  rules_.push_back(std::move(rule));
}

void StyleSheet::add(std::string_view css_in) {
  // Strip comments, keeping line breaks so errors can name the line.
  std::string css;
  for (std::size_t i = 0; i < css_in.size(); ++i) {
    if (css_in.substr(i, 2) == "/*") {
      auto end = css_in.find("*/", i + 2);
      // An unterminated comment runs to the end of the input.
      std::size_t stop = end == std::string_view::npos ? css_in.size() : end + 2;
      for (std::size_t k = i; k < stop; ++k) {
        // Newlines inside comments are kept so that line_of still counts the source's lines.
        if (css_in[k] == '\n') css += '\n';
      }
      i = stop - 1;
    } else {
      css += css_in[i];
    }
  }
  auto line_of = [&](std::size_t pos) {
    // Counts the newlines before pos in the stripped text, giving a 1-based line number.
    return 1 + static_cast<int>(std::count(css.begin(), css.begin() + static_cast<long>(pos), '\n'));
  };
  std::size_t pos = 0;
  while (true) {
    std::size_t open = css.find('{', pos);
    if (open == std::string::npos) {
      // Anything after the last block other than whitespace is an error.
      if (!trim(std::string_view(css).substr(pos)).empty()) {
        throw StyleSheetError("line " + std::to_string(line_of(pos)) + ": expected \"{\"");
      }
      return;
    }
    // A block ends at the first '}' after its '{'.
    std::size_t close = css.find('}', open);
    if (close == std::string::npos) {
      throw StyleSheetError("line " + std::to_string(line_of(open)) + ": missing \"}\"");
    }
    // The selector text runs from the end of the previous block up to this '{'.
    std::string_view selectors = std::string_view(css).substr(pos, open - pos);
    std::string_view body = std::string_view(css).substr(open + 1, close - open - 1);
    Styles styles;
    std::size_t d = 0;
    while (d < body.size()) {
      std::size_t semi = body.find(';', d);
      std::string_view decl = trim(body.substr(d, semi == std::string_view::npos ? body.npos : semi - d));
      // Records where the untrimmed declaration starts, so errors name its line.
      std::size_t decl_pos = open + 1 + d;
      d = semi == std::string_view::npos ? body.size() : semi + 1;
      // Empty declarations, such as those left by a trailing ';' or by ";;", are skipped.
      if (decl.empty()) continue;
      auto colon = decl.find(':');
      if (colon == std::string_view::npos) {
        throw StyleSheetError("line " + std::to_string(line_of(decl_pos)) + ": expected \"property: value\"");
      }
      try {
        // Only the first ':' splits the declaration, so the value may contain further colons.
        styles.set(decl.substr(0, colon), decl.substr(colon + 1));
      } catch (const StyleSheetError& e) {
        throw StyleSheetError("line " + std::to_string(line_of(decl_pos)) + ": " + e.what());
      }
    }
    std::size_t s = 0;
    // The `<=` lets an empty selector list reach add_rule, which rejects it. "a, b" adds two rules
    // with the same Styles, while "a," throws because of the trailing empty selector.
    while (s <= selectors.size()) {
      std::size_t comma = selectors.find(',', s);
      auto one = trim(selectors.substr(s, comma == std::string_view::npos ? selectors.npos : comma - s));
      try {
        add_rule(one, styles);
      } catch (const StyleSheetError& e) {
        throw StyleSheetError("line " + std::to_string(line_of(pos)) + ": " + e.what());
      }
      if (comma == std::string_view::npos) break;
      s = comma + 1;
    }
    pos = close + 1;
  }
}

Styles StyleSheet::match(const Widget& widget) const {
  Styles out;
  // In pass 0 only type-only rules apply; in pass 1 only id rules apply. An id rule needs the id
  // to match and, if it has a type, also is_type. So "#ok" overrides "button" wherever each
  // appears in the sheet.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& r : rules_) {
      bool id_rule = !r.id.empty();
      if (id_rule != (pass == 1)) continue;
      if (!r.id.empty() && r.id != widget.id()) continue;
      if (!r.type.empty() && !widget.is_type(r.type)) continue;
      out.merge(r.styles);
    }
  }
  return out;
}

}  // namespace platform::tui
