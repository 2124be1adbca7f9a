// Markdown (CommonMark with the GitHub table and strikethrough extensions) rendered into
// styled lines for the log.
//
// What callers may rely on:
//  - Headings, emphasis, strong, strikethrough, code spans, fenced and indented code blocks,
//    ordered and bullet lists (nested), block quotes, tables, links (with an OSC 8 hyperlink,
//    the address shown after the text when the two differ), images (their text), rules and
//    raw HTML (as text) are rendered; blocks are separated by one empty line.
//  - Lines are wrapped by display width to at most `width` columns (code lines are cut, not
//    word-wrapped); width < 1 renders without wrapping.
//  - The source is sanitised first, like any outside text: nothing in it reaches the
//    terminal as a control sequence.
#pragma once

#include <string_view>
#include <vector>

#include "platform/tui/text.hpp"

namespace platform::tui {

std::vector<Text> render_markdown(std::string_view source, int width);

}  // namespace platform::tui
