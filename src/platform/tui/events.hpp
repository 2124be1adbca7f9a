// Events the toolkit delivers to widgets and to the application.
//
// Key names: lower-case words, modifiers first and joined with "+" in the order
// "ctrl+", "meta+", "shift+", "super+", "hyper+" (Alt and the terminal's Meta are both
// "meta"). A key that types a character without Ctrl/Meta is named by that character
// ("a", "A", "/", "é"), except the space bar, "space". Other keys: "enter", "tab",
// "backspace", "delete", "insert", "escape", "up", "down", "left", "right", "home", "end",
// "pageup", "pagedown", "f1" … "f35". Enter and Ctrl+J are different keys ("enter",
// "ctrl+j"); Ctrl+M is "enter", Ctrl+I is "tab" and Ctrl+H is "backspace" because the
// terminal sends the same bytes for them. Examples: "ctrl+q", "meta+q", "ctrl+enter",
// "shift+enter", "meta+enter", "shift+tab", "ctrl+shift+a".
//
// Key and paste events can be stopped (they go no further up the widget tree to the
// application) and can have their default handling prevented (the widget's built-in
// behaviour, such as a text area inserting the character, does not run). The two marks are
// independent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::tui {

class TextArea;

struct Size {
  int width = 0;   // columns
  int height = 0;  // rows
  friend bool operator==(const Size&, const Size&) = default;
};

class EventMarks {
 public:
  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }
  void prevent_default() { default_prevented_ = true; }
  bool default_prevented() const { return default_prevented_; }

 private:
  bool stopped_ = false;
  bool default_prevented_ = false;
};

struct KeyEvent : EventMarks {
  std::string key;
  // The text the key types (one character), when it types one.
  std::optional<std::string> character;

  KeyEvent() = default;
  explicit KeyEvent(std::string key_name) : key(std::move(key_name)) {}
  KeyEvent(std::string key_name, std::string typed)
      : key(std::move(key_name)), character(std::move(typed)) {}
  // An event for a key name as above: a one-character name and "space" type their
  // character, every other name types nothing.
  static KeyEvent from_name(std::string_view name);
  bool is_printable() const { return character.has_value(); }
};

// Text pasted into the terminal (bracketed paste): never delivered as keys. Line ends are
// "\n"; malformed UTF-8 is replaced by U+FFFD.
struct PasteEvent : EventMarks {
  std::string text;
  PasteEvent() = default;
  explicit PasteEvent(std::string t) : text(std::move(t)) {}
};

struct ResizeEvent {
  Size size;
};

// A text area's text changed (by editing or by code).
struct TextAreaChanged {
  TextArea* text_area = nullptr;
};

}  // namespace platform::tui
