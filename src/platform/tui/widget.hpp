// Widgets: the tree the application composes, its layout and drawing.
//
// What callers may rely on:
//  - A widget has an optional id and a type name per class in its ancestry ("Widget",
//    "TextArea", then a derived class's own); style-sheet type selectors and queries match
//    any of them.
//  - A parent owns its children (mount()); a widget belongs to at most one application, set
//    when its tree is mounted. Everything runs on the event loop's thread.
//  - Key events go first to the focused widget's on_key (its own step), then, unless the
//    default was prevented, to its built-in handling, then up through the parents and to the
//    application, until one stops the event. prevent_default() holds for every level: no
//    built-in handling runs after it.
//  - Changes that affect the screen (text, styles, focus, disabled) schedule a redraw; the
//    screen is redrawn on the event loop, never inside the change.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/tui/cells.hpp"
#include "platform/tui/events.hpp"
#include "platform/tui/stylesheet.hpp"
#include "platform/tui/text.hpp"

namespace platform::tui {

class App;

struct NoMatches : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct WrongType : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Region {
  int x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  Region intersect(const Region& o) const;
  Region shrink(const Spacing& s) const;
  friend bool operator==(const Region&, const Region&) = default;
};

// Drawing surface for one widget's content: coordinates are relative to the content box,
// everything outside the clip is dropped.
class Canvas {
 public:
  Canvas(CellBuffer& buffer, Region area, Region clip, CellStyle base)
      : buffer_(buffer), area_(area), clip_(clip.intersect(area)), base_(base) {}
  int width() const { return area_.width; }
  int height() const { return area_.height; }
  const CellStyle& base() const { return base_; }
  // One line of styled text (no line breaks) from column x; returns the columns used.
  int draw_text(int x, int y, const Text& line, const Style& extra = {});
  int draw_string(int x, int y, std::string_view utf8, const CellStyle& style);
  void fill(int x, int y, int width, int height, const CellStyle& style);
  // Adds attributes (e.g. ATTR_REVERSE for a cursor) to the cell at (x, y).
  void add_attrs(int x, int y, std::uint16_t attrs);
  void set_cursor(int x, int y);
  CellBuffer& buffer() { return buffer_; }

 private:
  bool visible(int ax, int ay) const;
  CellBuffer& buffer_;
  Region area_;
  Region clip_;
  CellStyle base_;
};

class Widget {
 public:
  explicit Widget(std::string id = {});
  virtual ~Widget();
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  const std::string& id() const { return id_; }
  std::string_view type_name() const { return types_.back(); }
  bool is_type(std::string_view type) const;

  Widget* parent() const { return parent_; }
  App* app() const { return app_; }
  const std::vector<std::unique_ptr<Widget>>& children() const { return children_; }
  // Adds a child at the end; returns it.
  template <class W>
  W* mount(std::unique_ptr<W> child) {
    W* raw = child.get();
    mount_widget(std::move(child));
    return raw;
  }

  // The widget's own style settings, over its style-sheet rules. Changing them redraws.
  Styles& styles();
  const Styles& styles() const { return inline_styles_; }
  // The effective styles (defaults, style sheet, inline), as of now.
  ComputedStyles computed_styles() const;
  double opacity() const { return computed_styles().opacity; }
  // The effective background colour (the nearest set one up the tree; default when none).
  Color background() const;

  bool can_focus() const { return can_focus_; }
  void set_can_focus(bool value);
  bool disabled() const { return disabled_; }
  void set_disabled(bool value);
  // Focus this widget (when it is mounted; before, when its tree is mounted).
  void focus();
  bool has_focus() const;

  void refresh();
  // Where the last layout put this widget on the screen (border box) and its content.
  const Region& region() const { return region_; }
  const Region& content_region() const { return content_; }

  // Lookup in this widget's subtree (itself included); selector: "Type", "#id" or "Type#id".
  Widget* find(std::string_view selector);
  Widget& query_one(std::string_view selector);
  template <class W>
  W& query_one(std::string_view selector) {
    Widget& w = query_one(selector);
    if (auto* p = dynamic_cast<W*>(&w)) return *p;
    throw WrongType("widget \"" + std::string(selector) + "\" has the wrong type");
  }

  // The widget's own key step, run before its built-in handling.
  virtual Async<void> on_key(KeyEvent& event);
  // The widget's own paste step, run before its built-in handling.
  virtual void on_paste(PasteEvent& event);

 protected:
  // Each class calls this in its constructor with its own type name.
  void add_type_name(std::string name) { types_.push_back(std::move(name)); }
  // Built-in handling; true when the widget used the event (it then goes no further).
  virtual bool handle_key(KeyEvent& event);
  virtual bool handle_paste(PasteEvent& event);
  // Rows the content needs at a content width (height: auto).
  virtual int content_height(int width) const;
  // Columns the content needs (width: auto in a horizontal layout).
  virtual int content_width() const;
  virtual void render(Canvas& canvas);
  // Styles below the style sheet, like a class's default CSS.
  virtual Styles default_styles() const { return {}; }

 private:
  friend class App;
  friend void render_tree(Widget&, const StyleSheet&, CellBuffer&);
  friend struct LayoutEngine;
  void mount_widget(std::unique_ptr<Widget> child);
  void attach(App* app);
  ComputedStyles compute(const StyleSheet* sheet) const;

  std::string id_;
  std::vector<std::string> types_{"Widget"};
  Widget* parent_ = nullptr;
  App* app_ = nullptr;
  std::vector<std::unique_ptr<Widget>> children_;
  Styles inline_styles_;
  bool can_focus_ = false;
  bool disabled_ = false;
  bool wants_focus_ = false;
  Region region_;
  Region content_;
  ComputedStyles computed_;  // as of the last frame
};

// A widget that only holds others.
class Container : public Widget {
 public:
  explicit Container(std::string id = {});
  // Convenience: a container holding `children`.
  Container(std::string id, std::vector<std::unique_ptr<Widget>> children);

 protected:
  Styles default_styles() const override;
};

// The root of an application's tree (type "Screen").
class Screen : public Widget {
 public:
  Screen();

 protected:
  Styles default_styles() const override;
};

// Computes styles and layout for `root` at the buffer's size and draws the whole tree.
void render_tree(Widget& root, const StyleSheet& sheet, CellBuffer& buffer);

}  // namespace platform::tui
