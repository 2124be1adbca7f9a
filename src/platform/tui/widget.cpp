/*
 * Provides region arithmetic and a Canvas that draws styled text into a shared CellBuffer at
 * positions relative to a widget's content area, clipped to a visible region. Also holds the
 * Widget tree basics (mounting, focus, style resolution, selector lookup) and a layout engine.
 * render_tree runs in a fixed order: compute styles top-down with the inherited foreground color,
 * clear the buffer, arrange regions from the full buffer, then draw. Each widget is drawn with its
 * background, border, its own render, and then its children clipped to its content. Widgets reach
 * the App through app_, which attach sets; without it refresh and focus are skipped or deferred
 * and no stylesheet is applied.
 */
#include "platform/tui/widget.hpp"

#include <algorithm>
#include <array>

#include "platform/tui/app.hpp"
#include "platform/unicode/unicode.hpp"

namespace platform::tui {
namespace uc = platform::unicode;

// ---- regions and canvas ------------------------------------------------------------------

Region Region::intersect(const Region& o) const {
  // E.g. {0,0,5,5} intersected with {3,3,5,5} gives {3,3,2,2}; regions that do not meet give zero
  // width or height.
  int x0 = std::max(x, o.x), y0 = std::max(y, o.y);
  int x1 = std::min(x + width, o.x + o.width), y1 = std::min(y + height, o.y + o.height);
  return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

// Padding larger than the region leaves zero size, never a negative one.
Region Region::shrink(const Spacing& s) const {
  return {x + s.left, y + s.top, std::max(0, width - s.left - s.right),
          std::max(0, height - s.top - s.bottom)};
}

bool Canvas::visible(int ax, int ay) const {
  return ax >= clip_.x && ay >= clip_.y && ax < clip_.x + clip_.width && ay < clip_.y + clip_.height;
}

// x and y are relative to area_ and cells go to absolute buffer positions. Columns advance even
// for clipped cells, so the returned width does not depend on clipping.
int Canvas::draw_text(int x, int y, const Text& line, const Style& extra) {
  int col = x;
  int prev = -1;  // column of the last character drawn, for combining marks
  const int ay = area_.y + y;
  const int clip_right = clip_.x + clip_.width;
  const bool row_visible = ay >= clip_.y && ay < clip_.y + clip_.height;
  for (const auto& span : line.spans()) {
    CellStyle style = base_.with(span.style);
    if (!extra.empty()) style = style.with(extra);
    std::string_view s = span.text;
    std::size_t pos = 0;
    while (pos < s.size()) {
      std::size_t start = pos;
      unsigned char b = static_cast<unsigned char>(s[pos]);
      char32_t cp;
      int w;
      // Printable ASCII takes one column without decoding.
      if (b >= 0x20 && b < 0x7f) {
        cp = b;
        ++pos;
        w = 1;
      } else {
        cp = b < 0x80 ? (++pos, static_cast<char32_t>(b)) : uc::next_code_point(s, pos);
        w = uc::char_width(cp);
        if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) w = 1;  // shown as U+FFFD by the buffer
      }
      if (cp == '\t') {
        // Tab stops fall every 8 columns counted from x; e.g. at 3 columns past x a tab writes 5
        // spaces.
        int n = 8 - (col - x) % 8;
        for (int k = 0; k < n; ++k, ++col) {
          if (row_visible && visible(area_.x + col, ay)) buffer_.put(area_.x + col, ay, " ", 1, style, clip_right);
        }
        prev = col - 1;
        continue;
      }
      std::string_view cluster = s.substr(start, pos - start);
      // A zero-width cluster is attached to the last drawn cell. At the start of the text it gets
      // its own cell, drawn after a space.
      if (w == 0) {
        if (prev >= 0) {
          if (row_visible && visible(area_.x + prev, ay)) buffer_.attach(area_.x + prev, ay, cluster);
          continue;
        }
        w = 1;
        std::string own = " ";
        own += cluster;
        if (row_visible && visible(area_.x + col, ay)) buffer_.put(area_.x + col, ay, own, 1, style, clip_right);
        prev = col;
        col += 1;
        continue;
      }
      if (row_visible && visible(area_.x + col, ay)) {
        buffer_.put(area_.x + col, ay, cluster, w, style, clip_right);
      }
      prev = col;
      col += w;
    }
  }
  return col - x;
}

int Canvas::draw_string(int x, int y, std::string_view utf8, const CellStyle& style) {
  // The temporary canvas uses the given style as its base, so the text is drawn in that style over
  // the same area and clip.
  Canvas sub(buffer_, area_, clip_, style);
  Text t;
  t.append_raw(std::string(utf8), Style{});
  return sub.draw_text(x, y, t);
}

void Canvas::fill(int x, int y, int width, int height, const CellStyle& style) {
  for (int row = y; row < y + height; ++row) {
    for (int col = x; col < x + width; ++col) {
      if (visible(area_.x + col, area_.y + row)) buffer_.put(area_.x + col, area_.y + row, " ", 1, style);
    }
  }
}

void Canvas::add_attrs(int x, int y, std::uint16_t attrs) {
  int ax = area_.x + x, ay = area_.y + y;
  if (!visible(ax, ay)) return;
  Cell& c = buffer_.at(ax, ay);
  // A cell of width 0 passes the attributes to the cell on its left.
  if (c.width == 0 && ax > 0) {
    buffer_.at(ax - 1, ay).style.attrs |= attrs;
    return;
  }
  c.style.attrs |= attrs;
}

void Canvas::set_cursor(int x, int y) {
  int ax = area_.x + x, ay = area_.y + y;
  // Positions outside the clip leave the buffer cursor unchanged.
  if (visible(ax, ay)) buffer_.cursor = CursorPos{ax, ay};
}

// ---- widgets -----------------------------------------------------------------------------

Widget::Widget(std::string id) : id_(std::move(id)) {}
Widget::~Widget() {
  // Unregisters from the app so that it holds no pointer to a destroyed widget.
  if (app_) app_->forget_widget(this);
}

bool Widget::is_type(std::string_view type) const {
  return std::find(types_.begin(), types_.end(), type) != types_.end();
}

// The child is attached and a redraw requested only when this widget already has an app; otherwise
// the child is attached later along with this widget.
void Widget::mount_widget(std::unique_ptr<Widget> child) {
  child->parent_ = this;
  Widget* raw = child.get();
  children_.push_back(std::move(child));
  if (app_) {
    raw->attach(app_);
    refresh();
  }
}

// A focus request made before attachment is carried out now; the app is passed down to the whole
// subtree.
void Widget::attach(App* app) {
  app_ = app;
  if (wants_focus_ && app) {
    wants_focus_ = false;
    app->set_focus(this);
  }
  for (auto& c : children_) c->attach(app);
}

Styles& Widget::styles() {
  // A refresh is requested because the caller gets mutable access and may change the styles.
  refresh();
  return inline_styles_;
}

// Defaults, then stylesheet matches, then inline styles are merged, with later ones taking
// precedence. Min and max heights given as auto are ignored.
ComputedStyles Widget::compute(const StyleSheet* sheet) const {
  Styles s = default_styles();
  if (sheet) s.merge(sheet->match(*this));
  s.merge(inline_styles_);
  ComputedStyles c;
  c.layout = s.layout.value_or(Layout::Vertical);
  c.color = s.color;
  c.background = s.background;
  c.padding = s.padding.value_or(Spacing{});
  c.width = s.width.value_or(Scalar::automatic());
  c.height = s.height.value_or(Scalar::automatic());
  if (s.min_height && s.min_height->unit != Scalar::Unit::Auto) c.min_height = s.min_height;
  if (s.max_height && s.max_height->unit != Scalar::Unit::Auto) c.max_height = s.max_height;
  c.overflow_x = s.overflow_x.value_or(Overflow::Auto);
  c.overflow_y = s.overflow_y.value_or(Overflow::Auto);
  c.border = s.border.value_or(Border{});
  c.opacity = s.opacity.value_or(1.0);
  return c;
}

ComputedStyles Widget::computed_styles() const {
  ComputedStyles c = compute(app_ ? &app_->stylesheet() : nullptr);
  // A widget without its own color takes the first ancestor's color.
  if (!c.color) {
    for (Widget* p = parent_; p; p = p->parent_) {
      auto pc = p->compute(app_ ? &app_->stylesheet() : nullptr);
      if (pc.color) {
        c.color = pc.color;
        break;
      }
    }
  }
  return c;
}

// Returns the first background set on this widget or an ancestor, or a default Color if none is
// set.
Color Widget::background() const {
  for (const Widget* w = this; w; w = w->parent_) {
    auto c = w->compute(app_ ? &app_->stylesheet() : nullptr);
    if (c.background) return *c.background;
  }
  return Color{};
}

void Widget::set_can_focus(bool value) {
  can_focus_ = value;
  // Turning focus off on the focused widget clears the app's focus.
  if (!value && app_ && app_->focused() == this) app_->set_focus(nullptr);
}

void Widget::set_disabled(bool value) {
  if (disabled_ == value) return;
  disabled_ = value;
  refresh();
}

void Widget::focus() {
  if (app_) {
    app_->set_focus(this);
  } else {
    // Without an app, focus is taken when attach runs.
    wants_focus_ = true;
  }
}

bool Widget::has_focus() const { return app_ && app_->focused() == this; }

void Widget::refresh() {
  if (app_) app_->refresh();
}

namespace {

// Accepts "Type", "#id" or "Type#id"; e.g. "TextArea#notes" needs both to match. An empty selector
// matches nothing.
bool matches(const Widget& w, std::string_view selector) {
  auto hash = selector.find('#');
  std::string_view type = selector.substr(0, hash);
  std::string_view id = hash == std::string_view::npos ? std::string_view{} : selector.substr(hash + 1);
  if (!type.empty() && !w.is_type(type)) return false;
  if (hash != std::string_view::npos && w.id() != id) return false;
  return !selector.empty();
}

}  // namespace

// Depth-first search that checks this widget before its children in mount order, returning the
// first match.
Widget* Widget::find(std::string_view selector) {
  if (matches(*this, selector)) return this;
  for (auto& c : children_) {
    if (Widget* w = c->find(selector)) return w;
  }
  return nullptr;
}

Widget& Widget::query_one(std::string_view selector) {
  if (Widget* w = find(selector)) return *w;
  throw NoMatches("no widget matches \"" + std::string(selector) + "\"");
}

Async<void> Widget::on_key(KeyEvent&) { co_return; }
void Widget::on_paste(PasteEvent&) {}
bool Widget::handle_key(KeyEvent&) { return false; }
bool Widget::handle_paste(PasteEvent&) { return false; }
int Widget::content_width() const { return 0; }
void Widget::render(Canvas&) {}

Container::Container(std::string id) : Widget(std::move(id)) { add_type_name("Container"); }

Container::Container(std::string id, std::vector<std::unique_ptr<Widget>> children)
    : Container(std::move(id)) {
  for (auto& c : children) mount(std::move(c));
}

Styles Container::default_styles() const {
  Styles s;
  s.height = Scalar::fraction(1);
  return s;
}

Screen::Screen() : Widget("") { add_type_name("Screen"); }

Styles Screen::default_styles() const {
  Styles s;
  s.width = Scalar::percent(100);
  s.height = Scalar::percent(100);
  return s;
}

// ---- layout --------------------------------------------------------------------------------

struct LayoutEngine {
  // The frame is the padding plus one cell per side when there is any border.
  static Spacing frame(const ComputedStyles& c) {
    int b = c.border.kind == BorderKind::None ? 0 : 1;
    return {c.padding.top + b, c.padding.right + b, c.padding.bottom + b, c.padding.left + b};
  }

  static int clamp_height(const Widget& w, int h, int parent_height) {
    const auto& c = w.computed_;
    // The maximum is applied first, so the minimum wins when the two conflict.
    if (c.max_height) h = std::min(h, c.max_height->resolve(parent_height, h));
    if (c.min_height) h = std::max(h, c.min_height->resolve(parent_height, h));
    return std::max(0, h);
  }

  static int resolve_width(const Widget& w, int parent_width) {
    const auto& s = w.computed_.width;
    int v = s.resolve(parent_width, parent_width);
    // The resolved width is kept within [0, parent_width].
    return std::clamp(v, 0, parent_width);
  }

  // Border-box height the widget wants at a border-box width.
  static int auto_height(const Widget& w, int width) {
    Spacing f = frame(w.computed_);
    int inner = std::max(0, width - f.left - f.right);
    return w.content_height(inner) + f.top + f.bottom;
  }

  // Percent heights count as 0 because no parent height is known here; fixed cells are used as
  // given and every other unit, fractions included, uses the child's auto height. Vertical layouts
  // sum the heights and horizontal layouts take the tallest.
  static int children_height(const Widget& w, int inner_width) {
    int total = 0;
    for (const auto& c : w.children_) {
      int cw = resolve_width(*c, inner_width);
      int h = 0;
      const auto& hs = c->computed_.height;
      if (hs.unit == Scalar::Unit::Cells) h = static_cast<int>(hs.value);
      else if (hs.unit == Scalar::Unit::Percent) h = 0;
      else h = auto_height(*c, cw);
      h = clamp_height(*c, h, 0);
      total = w.computed_.layout == Layout::Vertical ? total + h : std::max(total, h);
    }
    return total;
  }

  // First pass sizes fixed, percent and auto children along the main axis. The space left over is
  // then shared among fraction children in proportion, with the rounding remainder going to the
  // last one. E.g. 10 cells over 1fr and 2fr gives 3 and 6, and the last gets 1 more for 7.
  static void arrange(Widget& w, Region box) {
    w.region_ = box;
    w.content_ = box.shrink(frame(w.computed_));
    const Region& in = w.content_;
    auto& kids = w.children_;
    if (kids.empty()) return;
    bool vertical = w.computed_.layout == Layout::Vertical;
    std::vector<int> main(kids.size(), 0), cross(kids.size(), 0);
    double fr_total = 0;
    int fixed = 0;
    const int main_extent = vertical ? in.height : in.width;
    for (std::size_t i = 0; i < kids.size(); ++i) {
      Widget& c = *kids[i];
      const auto& cs = c.computed_;
      if (vertical) {
        cross[i] = resolve_width(c, in.width);
        const auto& hs = cs.height;
        if (hs.unit == Scalar::Unit::Fraction) {
          fr_total += hs.value;
          continue;
        }
        int h = hs.unit == Scalar::Unit::Auto ? auto_height(c, cross[i]) : hs.resolve(in.height, 0);
        main[i] = clamp_height(c, h, in.height);
      } else {
        const auto& ws = cs.width;
        if (ws.unit == Scalar::Unit::Fraction) {
          fr_total += ws.value;
        } else {
          Spacing f = frame(cs);
          // Auto width is the content width plus the frame, capped at the available width.
          int wv = ws.unit == Scalar::Unit::Auto ? c.content_width() + f.left + f.right
                                                 : ws.resolve(in.width, 0);
          main[i] = std::clamp(wv, 0, in.width);
        }
        const auto& hs = cs.height;
        int h = hs.unit == Scalar::Unit::Cells || hs.unit == Scalar::Unit::Percent
                    ? hs.resolve(in.height, in.height)
                    : in.height;
        // In a horizontal layout an auto-height child gets the height it wants at its width,
        // capped at the content height.
        if (hs.unit == Scalar::Unit::Auto) h = std::min(in.height, auto_height(c, main[i]));
        cross[i] = clamp_height(c, h, in.height);
      }
      if ((vertical ? cs.height : cs.width).unit != Scalar::Unit::Fraction) fixed += main[i];
    }
    if (fr_total > 0) {
      int remaining = std::max(0, main_extent - fixed);
      int given = 0;
      std::size_t last = 0;
      for (std::size_t i = 0; i < kids.size(); ++i) {
        const auto& s = vertical ? kids[i]->computed_.height : kids[i]->computed_.width;
        if (s.unit != Scalar::Unit::Fraction) continue;
        main[i] = static_cast<int>(remaining * s.value / fr_total);
        given += main[i];
        last = i;
      }
      main[last] += remaining - given;
      for (std::size_t i = 0; i < kids.size(); ++i) {
        const auto& s = vertical ? kids[i]->computed_.height : kids[i]->computed_.width;
        // Only vertical fraction sizes are clamped afterwards, so min and max heights can make the
        // children's total differ from the available height.
        if (s.unit == Scalar::Unit::Fraction && vertical) main[i] = clamp_height(*kids[i], main[i], in.height);
      }
    }
    // Children are placed one after another along the main axis starting at the content origin,
    // each getting its own arrange pass.
    int pos = vertical ? in.y : in.x;
    for (std::size_t i = 0; i < kids.size(); ++i) {
      Region r = vertical ? Region{in.x, pos, cross[i], main[i]} : Region{pos, in.y, main[i], cross[i]};
      arrange(*kids[i], r);
      pos += main[i];
    }
  }

  static void compute_all(Widget& w, const StyleSheet& sheet, const std::optional<Color>& inherited) {
    w.computed_ = w.compute(&sheet);
    // Children without a color inherit the nearest ancestor's color, which is also passed further
    // down.
    if (!w.computed_.color) w.computed_.color = inherited;
    for (auto& c : w.children_) compute_all(*c, sheet, w.computed_.color);
  }

  static void draw_border(CellBuffer& buf, const Region& r, const Region& vis, const Border& b,
                          CellStyle style) {
    static constexpr std::array<std::array<const char*, 6>, 6> glyphs = {{
        {" ", " ", " ", " ", " ", " "},
        {"┌", "─", "┐", "│", "└", "┘"},
        {"╭", "─", "╮", "│", "╰", "╯"},
        {"┏", "━", "┓", "┃", "┗", "┛"},
        {"╔", "═", "╗", "║", "╚", "╝"},
        {"+", "-", "+", "|", "+", "+"},
    }};
    // A border needs at least a 2×2 region. Glyph rows are indexed by the BorderKind value, and
    // the entries within a row are used as top-left, horizontal, top-right, vertical, bottom-left
    // and bottom-right.
    if (b.kind == BorderKind::None || r.width < 2 || r.height < 2) return;
    const auto& g = glyphs[static_cast<int>(b.kind)];
    if (b.color) style.fg = *b.color;
    auto put = [&](int x, int y, const char* s) {
      if (x >= vis.x && y >= vis.y && x < vis.x + vis.width && y < vis.y + vis.height) buf.put(x, y, s, 1, style);
    };
    int x1 = r.x + r.width - 1, y1 = r.y + r.height - 1;
    for (int x = r.x + 1; x < x1; ++x) {
      put(x, r.y, g[1]);
      put(x, y1, g[1]);
    }
    for (int y = r.y + 1; y < y1; ++y) {
      put(r.x, y, g[3]);
      put(x1, y, g[3]);
    }
    put(r.x, r.y, g[0]);
    put(x1, r.y, g[2]);
    put(r.x, y1, g[4]);
    put(x1, y1, g[5]);
  }

  static void draw(Widget& w, CellBuffer& buf, const Region& clip, const CellStyle& parent) {
    // Draws nothing outside the clip. The whole visible box is first filled with the base style,
    // so the background shows under the border and padding.
    Region vis = w.region_.intersect(clip);
    if (vis.empty()) return;
    const auto& cs = w.computed_;
    CellStyle base = parent;
    if (cs.color) base.fg = *cs.color;
    if (cs.background) base.bg = *cs.background;
    for (int y = vis.y; y < vis.y + vis.height; ++y) {
      for (int x = vis.x; x < vis.x + vis.width; ++x) buf.put(x, y, " ", 1, base);
    }
    draw_border(buf, w.region_, vis, cs.border, base);
    Canvas canvas(buf, w.content_, vis, base);
    w.render(canvas);
    Region inner = vis.intersect(w.content_);
    // Children are clipped to both the visible part and this widget's content area, so they cannot
    // draw over the border.
    for (auto& c : w.children_) draw(*c, buf, inner, base);
    if (cs.opacity < 1.0) {
      for (int y = vis.y; y < vis.y + vis.height; ++y) {
        for (int x = vis.x; x < vis.x + vis.width; ++x) {
          Cell& cell = buf.at(x, y);
          // A default foreground is replaced by a fixed light color so there is a concrete color
          // to blend toward the parent background.
          cell.style.fg = blend(parent.bg, cell.style.fg.is_default() ? Color::rgb(0xd0, 0xd0, 0xd0) : cell.style.fg, cs.opacity);
          cell.style.bg = blend(parent.bg, cell.style.bg, cs.opacity);
        }
      }
    }
  }
};

// By default a widget is as tall as its children's layout.
int Widget::content_height(int width) const { return LayoutEngine::children_height(*this, width); }

// Styles must be computed before arrange and draw, because both read computed_; the buffer is
// cleared so cells from the previous frame do not remain.
void render_tree(Widget& root, const StyleSheet& sheet, CellBuffer& buffer) {
  LayoutEngine::compute_all(root, sheet, std::nullopt);
  buffer.clear();
  Region full{0, 0, buffer.width(), buffer.height()};
  LayoutEngine::arrange(root, full);
  LayoutEngine::draw(root, buffer, full, CellStyle{});
}

}  // namespace platform::tui
