// A multi-line text editor (type "TextArea").
//
// What callers may rely on:
//  - The text is code points in lines; text() joins the lines with "\n". The cursor is a
//    (row, column) location counted in code points from 0; setting a row or column beyond
//    the text moves it to the last row / the row's end. "\r\n" and "\r" in text given to
//    the area become "\n".
//  - Every change of the text, by editing or by code, sends a TextAreaChanged event to the
//    application (App::on_text_area_changed), after the change, on the event loop.
//  - Built-in keys (when enabled and focused; a widget's on_key may prevent them): typed
//    characters, "enter" and "shift+enter" (line break), "backspace", "delete", arrows (up
//    and down by displayed row), "home"/"end" and "ctrl+a"/"ctrl+e" (row start/end),
//    "ctrl+home"/"ctrl+end", word moves ("ctrl+left"/"ctrl+right", "meta+b"/"meta+f"),
//    word and line deletion ("ctrl+w", "meta+backspace", "ctrl+backspace", "meta+d",
//    "ctrl+delete", "ctrl+u", "ctrl+k"), and "tab" when the tab behaviour is "indent"
//    (spaces to the next multiple of the indent width; with "focus", Tab moves the focus).
//    Pastes are inserted at the cursor.
//  - Long lines wrap at the width; with a maximum height the area scrolls to keep the
//    cursor in view. An empty area shows its placeholder (dimmed). A disabled area takes no
//    keys and shows no cursor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/tui/widget.hpp"

namespace platform::tui {

struct Location {
  int row = 0;
  int column = 0;
  friend bool operator==(const Location&, const Location&) = default;
};

enum class TabBehavior { Focus, Indent };

class TextArea : public Widget {
 public:
  explicit TextArea(std::string id = {}, std::string_view text = {});

  std::string text() const;
  // Replaces the whole text; the cursor goes to the end.
  void set_text(std::string_view text);
  void clear() { set_text({}); }

  Location cursor_location() const { return cursor_; }
  void set_cursor_location(Location location);
  void set_cursor_location(int row, int column) { set_cursor_location(Location{row, column}); }

  // Inserts at the cursor and puts the cursor behind the inserted text.
  void insert(std::string_view text);
  // Removes the text between two locations (either order).
  void delete_range(Location a, Location b);

  const std::string& placeholder() const { return placeholder_; }
  void set_placeholder(std::string_view text);

  TabBehavior tab_behavior() const { return tab_behavior_; }
  void set_tab_behavior(TabBehavior value) { tab_behavior_ = value; }
  // "focus" or "indent"; anything else throws std::invalid_argument.
  void set_tab_behavior(std::string_view value);
  int indent_width() const { return indent_width_; }
  void set_indent_width(int value) { indent_width_ = value > 0 ? value : 1; }

  int line_count() const { return static_cast<int>(lines_.size()); }
  std::string line(int row) const;

 protected:
  bool handle_key(KeyEvent& event) override;
  bool handle_paste(PasteEvent& event) override;
  int content_height(int width) const override;
  int content_width() const override;
  void render(Canvas& canvas) override;
  Styles default_styles() const override;

 private:
  struct Row {
    int line;
    int start;  // code point of the line where the displayed row begins
    int end;
  };
  std::vector<Row> layout_rows(int width) const;
  void changed();
  void move_vertically(int delta);
  Location word_left() const;
  Location word_right() const;
  Location clamp(Location l) const;

  std::vector<std::u32string> lines_{std::u32string()};
  Location cursor_;
  std::string placeholder_;
  TabBehavior tab_behavior_ = TabBehavior::Focus;
  int indent_width_ = 4;
  int last_width_ = 0;
  int scroll_row_ = 0;
};

}  // namespace platform::tui
