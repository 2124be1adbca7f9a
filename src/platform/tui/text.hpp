// Styled text: spans of text, each with a style, built piece by piece.
//
// What callers may rely on:
//  - Every text that enters a Text (constructor, append) is passed through sanitize(), so text
//    from files, models or servers can never move the cursor, change colours or hide other
//    text on the screen: escape sequences are removed, other control characters shown as
//    visible symbols, "\r\n" and a lone "\r" become "\n", malformed UTF-8 becomes U+FFFD.
//    Line breaks ("\n") and tabs stay; tabs expand to the next multiple of 8 columns.
//  - Offsets (stylize, length) count code points; widths count terminal columns (utf8proc:
//    CJK and emoji 2, combining marks 0 and shown with the character before them).
//  - wrap() breaks at spaces, splits words longer than the width, never splits a wide
//    character, drops the spaces at a break, and keeps each piece's style.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tui/style.hpp"

namespace platform::tui {

// Neutralises control characters and escape sequences (see above).
std::string sanitize(std::string_view text);
// A hyperlink target or other single-line text: every control character removed.
std::string strip_controls(std::string_view text);

// Terminal columns of one line of sanitised text (tabs count as 8-column stops).
int display_width(std::string_view text);

struct Span {
  std::string text;
  Style style;
  friend bool operator==(const Span&, const Span&) = default;
};

class Text {
 public:
  Text() = default;
  // `style` is a style expression (parse_style); throws StyleError.
  Text(std::string_view text, std::string_view style = {});  // NOLINT: implicit on purpose
  Text(const char* text) : Text(std::string_view(text)) {}   // NOLINT
  Text(std::string_view text, const Style& style);

  Text& append(std::string_view text, std::string_view style = {});
  Text& append(const char* text, std::string_view style = {}) {
    return append(std::string_view(text), style);
  }
  Text& append(std::string_view text, const Style& style);
  Text& append(const Text& other);
  // Applies `style` over code points [start, end) (end: the whole length), on top of the
  // styles already there.
  Text& stylize(std::string_view style, std::size_t start = 0,
                std::optional<std::size_t> end = std::nullopt);
  Text& stylize(const Style& style, std::size_t start = 0,
                std::optional<std::size_t> end = std::nullopt);

  Text operator+(const Text& other) const;
  Text& operator+=(const Text& other) { return append(other); }

  const std::vector<Span>& spans() const { return spans_; }
  std::string plain() const;
  std::size_t length() const;  // code points
  bool empty() const { return spans_.empty(); }
  // Widest line in terminal columns.
  int cell_width() const;
  // Lines of at most `width` columns (width < 1: split at line breaks only). An empty text
  // gives one empty line.
  std::vector<Text> wrap(int width) const;
  // Split at "\n" only.
  std::vector<Text> split_lines() const;

  friend bool operator==(const Text&, const Text&) = default;

  // Appends already sanitised text (no second pass); for the toolkit's own renderers.
  Text& append_raw(std::string text, const Style& style);

 private:
  std::vector<Span> spans_;
};

}  // namespace platform::tui
