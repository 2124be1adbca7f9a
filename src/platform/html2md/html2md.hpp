// HTML to Markdown: an HTML5 parse (gumbo, the standard's tree construction, so broken markup
// reads the way a browser reads it) and our own rendering of the tree.
//
// What callers may rely on:
//  - convert() takes any bytes as UTF-8 (a byte that is not valid UTF-8 reads as U+FFFD) and
//    returns Markdown: ATX headings ("# "), paragraphs separated by blank lines, "- " and
//    "1. " lists (nested ones indented under their item), [text](href) links, ![alt](src)
//    images (an inline "data:" image keeps only its alt text), *emphasis* and **strong**,
//    `code` spans and fenced code blocks (``` or longer, with the language of a
//    "language-…"/"lang-…" class), pipe tables (the first row as header), "> " block quotes,
//    "---" rules. Runs of white space collapse as a browser collapses them, outside pre.
//  - Dropped whole: head (and with it the title), script, style, noscript, template, svg,
//    math, iframe, object, canvas, select, form controls without text.
//  - Text characters that Markdown would read as markup ("*", "`", "_" at a word boundary,
//    "#", ">", "-", "+" at the start of a line, "[" and "]" inside link text, "|" in table
//    cells) are escaped with a backslash; nothing else is.
//  - The result has no blank lines at either end and no trailing blanks on its lines.
//  - Any nesting depth is safe: below MAX_DEPTH levels the structure is rendered, deeper
//    content is rendered as plain text of the element at that level.
//  - Thread-safe; no global state. Only a conversion asked to parse in pieces starts threads.
#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace platform::html2md {

inline constexpr std::size_t MAX_DEPTH = 200;

struct ConvertError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The document `html` as Markdown. Throws ConvertError when the parser gives no tree.
std::string convert(std::string_view html);

// How a page is parsed: in at most `most` pieces of at least `least_bytes` bytes each, each on
// a thread of its own, when it begins with "<!DOCTYPE html>". The result is the same however
// the page is cut; one piece is one parse.
struct Pieces {
  unsigned most = 1;
  std::size_t least_bytes = 256 * 1024;
};
inline constexpr unsigned MAX_PIECES = 8;

// The parser's memory kept from one conversion to the next, for a process that converts page
// after page: it stays faulted in, which on a fresh page costs a third of the time. One room
// for each piece; one conversion at a time may use it.
class KeptRoom {
 public:
  KeptRoom() = default;
  KeptRoom(const KeptRoom&) = delete;
  KeptRoom& operator=(const KeptRoom&) = delete;
  ~KeptRoom();

  // The room of piece `slot` when it holds at least `bytes`, which then leaves it; else nothing.
  std::pair<void*, std::size_t> take(unsigned slot, std::size_t bytes);
  // Keeps `mapped` for piece `slot`, in place of what was kept.
  void keep(unsigned slot, void* mapped, std::size_t bytes);

 private:
  struct Room {
    void* mapped = nullptr;
    std::size_t bytes = 0;
  };
  std::array<Room, MAX_PIECES> rooms_{};
};

// As convert(html), with the parser's rooms taken from and left in `kept`, in `pieces`.
std::string convert(std::string_view html, KeptRoom& kept, Pieces pieces = {});

// How many pieces convert(html, kept, pieces) parses `html` in: the ones proven at their cuts
// and the last, which holds the rest.
unsigned count_pieces(std::string_view html, Pieces pieces);

// `text` read as the content of a title element: character references (named, decimal and
// hexadecimal, with the standard's rules for a missing ";" and for invalid code points)
// decoded, a NUL as U+FFFD, line ends normalised to "\n"; nothing else changes ("<b>" stays
// text).
std::string decode_title_text(std::string_view text);

}  // namespace platform::html2md
