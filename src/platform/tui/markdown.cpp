/*
 * Turns Markdown source into styled terminal lines. render_markdown parses the source with
 * cmark-gfm, with the table and strikethrough extensions attached, and hands the document to
 * Builder. Builder's block() dispatches on node type and recurses through blocks(), list() and
 * table(), each returning lines laid out at the width it is given, while inlines() gathers a
 * block's inline children into one Text with layered styles. Quotes and lists pass a narrower
 * width down and prefix their children's lines; once nesting or width runs out, flat() lays out
 * the remaining leaves with an iterator instead of recursion. Builder treats a width below 1 as no
 * column limit.
 */
#include "platform/tui/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "platform/unicode/unicode.hpp"

namespace platform::tui {
namespace {

namespace uc = platform::unicode;

// Parsed once on first use and shared by every render.
const Style& code_span_style() {
  static const Style s = parse_style("#e5c07b on #262626");
  return s;
}
const Style& code_block_style() {
  static const Style s = parse_style("#d7d7d7 on #262626");
  return s;
}
const Style& dim() {
  static const Style s = parse_style("dim");
  return s;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string_view type_string(cmark_node* n) { return cmark_node_get_type_string(n); }

std::string literal(cmark_node* n) {
  const char* s = cmark_node_get_literal(n);
  return s ? s : "";
}

// A code line cut into pieces of at most `width` columns (tabs as 4-column stops).
std::vector<std::string> cut_line(std::string_view line, int width) {
  std::string expanded;
  // col counts columns from the start of the line, not of the piece, so tab stops stay aligned
  // across cuts. At width 4, "ab\tc" expands the tab to two spaces and yields "ab  " and "c".
  int col = 0;
  std::size_t pos = 0;
  std::vector<std::string> out;
  std::string piece;
  int piece_w = 0;
  auto push = [&](std::string_view cluster, int w) {
    // Requiring piece_w > 0 lets a cluster wider than the width sit alone in its piece instead of
    // leaving an empty one; a width below 1 never cuts.
    if (width >= 1 && piece_w + w > width && piece_w > 0) {
      out.push_back(std::move(piece));
      piece.clear();
      piece_w = 0;
    }
    piece += cluster;
    piece_w += w;
  };
  while (pos < line.size()) {
    std::size_t start = pos;
    char32_t cp = uc::next_code_point(line, pos);
    if (cp == '\t') {
      int n = 4 - col % 4;
      for (int k = 0; k < n; ++k) push(" ", 1);
      col += n;
      continue;
    }
    int w = uc::char_width(cp);
    // A zero-width code point joins the current piece without taking a column. At the start of a
    // piece it counts as one column instead.
    if (w == 0 && !piece.empty()) {
      piece.append(line.substr(start, pos - start));
      continue;
    }
    push(line.substr(start, pos - start), std::max(w, 1));
    col += std::max(w, 1);
  }
  // The last piece is always pushed, so an empty line yields one empty piece and blank lines in a
  // code block survive.
  out.push_back(std::move(piece));
  return out;
}

// The first line gets `first` and every later line gets `rest`; list() uses this to put the mark
// on the first line and an indent on the others.
void prefix_lines(std::vector<Text>& lines, const Text& first, const Text& rest) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Text t = i == 0 ? first : rest;
    t.append(lines[i]);
    lines[i] = std::move(t);
  }
}

// Block quotes and lists deeper than this are drawn flat from there on: each level costs a
// frame of recursion and two or more columns, and text from outside can nest without end.
constexpr int MAX_NESTING = 100;

struct Builder {
  // list_depth picks the bullet shape; nesting counts quote and list levels against MAX_NESTING.
  int list_depth = 0;
  int nesting = 0;

  // The leaf blocks under `n` one after another at `width`, found without recursion, with no
  // quote bar or list mark: where a deeper level would not fit, or not be worth it.
  std::vector<Text> flat(cmark_node* n, int width) {
    std::vector<Text> out;
    cmark_iter* it = cmark_iter_new(n);
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
      cmark_node* node = cmark_iter_get_node(it);
      if (ev != CMARK_EVENT_ENTER || node == n) continue;
      switch (cmark_node_get_type(node)) {
        case CMARK_NODE_BLOCK_QUOTE:
        case CMARK_NODE_LIST:
        case CMARK_NODE_ITEM:
          // Containers are passed over so the iterator goes on into their children.
          continue;
        default:
          break;
      }
      auto lines = block(node, width);
      // Consecutive blocks are separated by a blank line.
      if (!out.empty()) out.emplace_back();
      for (auto& l : lines) out.push_back(std::move(l));
      // Jumping to this node's exit keeps its children from being rendered a second time as
      // separate blocks.
      cmark_iter_reset(it, node, CMARK_EVENT_EXIT);
    }
    cmark_iter_free(it);
    return out;
  }

  bool too_deep(int width, int prefix_width) const {
    // With a width below 1 only the nesting cap applies; otherwise the prefix must leave at least
    // one column.
    return nesting >= MAX_NESTING || (width >= 1 && width - prefix_width < 1);
  }

  void inlines(cmark_node* parent, Text& out, const Style& style) {
    for (cmark_node* n = cmark_node_first_child(parent); n; n = cmark_node_next(n)) {
      switch (cmark_node_get_type(n)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_HTML_INLINE:
          // Inline HTML is shown as its literal text.
          out.append(literal(n), style);
          break;
        case CMARK_NODE_SOFTBREAK:
          // A soft break becomes a space so the paragraph rewraps at the given width.
          out.append(" ", style);
          break;
        case CMARK_NODE_LINEBREAK:
          out.append("\n", style);
          break;
        case CMARK_NODE_CODE:
          out.append(literal(n), style + code_span_style());
          break;
        case CMARK_NODE_EMPH:
          inlines(n, out, style + parse_style("italic"));
          break;
        case CMARK_NODE_STRONG:
          inlines(n, out, style + parse_style("bold"));
          break;
        case CMARK_NODE_LINK:
        case CMARK_NODE_IMAGE: {
          bool image = cmark_node_get_type(n) == CMARK_NODE_IMAGE;
          // Control characters are stripped from the URL before it is shown or stored as the link
          // target.
          std::string url = strip_controls(cmark_node_get_url(n) ? cmark_node_get_url(n) : "");
          Style ls = style + parse_style("underline blue");
          if (!url.empty()) ls.link = url;
          Text inner;
          inlines(n, inner, ls);
          if (image) out.append("[image: ", ls);
          out.append(inner);
          if (image) out.append("]", ls);
          // The URL is added in dim parentheses only when the visible text differs, so a link
          // whose text is its own URL shows it once.
          if (!url.empty() && inner.plain() != url) {
            Style us = style + dim();
            us.link = url;
            out.append(" (" + url + ")", us);
          }
          break;
        }
        default:
          // Strikethrough comes from the extension and is recognised by its type string; other
          // inline kinds keep the surrounding style.
          if (type_string(n) == "strikethrough") {
            inlines(n, out, style + parse_style("strike"));
          } else {
            inlines(n, out, style);
          }
          break;
      }
    }
  }

  std::vector<Text> blocks(cmark_node* parent, int width, bool tight) {
    std::vector<Text> out;
    for (cmark_node* n = cmark_node_first_child(parent); n; n = cmark_node_next(n)) {
      auto lines = block(n, width);
      // Loose content gets a blank line between blocks; tight content does not.
      if (!out.empty() && !tight) out.emplace_back();
      for (auto& l : lines) out.push_back(std::move(l));
    }
    return out;
  }

  std::vector<Text> block(cmark_node* n, int width) {
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_PARAGRAPH: {
        Text t;
        inlines(n, t, {});
        return t.wrap(width);
      }
      case CMARK_NODE_HEADING: {
        static const char* styles[] = {"bold underline", "bold", "bold italic", "italic", "italic", "italic"};
        // Clamping keeps the index inside the six styles.
        int level = std::clamp(cmark_node_get_heading_level(n), 1, 6);
        Text t;
        inlines(n, t, parse_style(styles[level - 1]));
        return t.wrap(width);
      }
      case CMARK_NODE_THEMATIC_BREAK:
        // With no width limit the rule is a fixed three columns.
        return {Text(repeat("─", width >= 1 ? width : 3), dim())};
      case CMARK_NODE_CODE_BLOCK: {
        std::string code = sanitize(literal(n));
        // Dropping the final newline avoids an empty last line.
        if (!code.empty() && code.back() == '\n') code.pop_back();
        std::vector<Text> out;
        std::size_t pos = 0;
        while (true) {
          auto nl = code.find('\n', pos);
          std::string_view line = std::string_view(code).substr(pos, nl == std::string::npos ? code.npos : nl - pos);
          for (auto& piece : cut_line(line, width)) {
            if (width >= 1) {
              // Pads each piece to the full width so the block's background covers every row
              // evenly.
              int pad = width - display_width(piece);
              piece += std::string(static_cast<std::size_t>(std::max(0, pad)), ' ');
            }
            Text t;
            t.append_raw(std::move(piece), code_block_style());
            out.push_back(std::move(t));
          }
          if (nl == std::string::npos) break;
          pos = nl + 1;
        }
        return out;
      }
      case CMARK_NODE_HTML_BLOCK: {
        std::string html = literal(n);
        while (!html.empty() && html.back() == '\n') html.pop_back();
        return Text(html, dim()).wrap(width);
      }
      case CMARK_NODE_BLOCK_QUOTE: {
        // The bar takes two columns; when it would not fit, or nesting is too deep, the quote is
        // laid out flat.
        if (too_deep(width, 2)) return flat(n, width);
        ++nesting;
        // A width of 0 stays 0, meaning no limit.
        auto inner = blocks(n, width >= 1 ? width - 2 : 0, false);
        --nesting;
        Text bar("▌ ", dim());
        prefix_lines(inner, bar, bar);
        return inner;
      }
      case CMARK_NODE_LIST:
        return list(n, width);
      default:
        if (type_string(n) == "table") return table(n, width);
        return blocks(n, width, false);
    }
  }

  std::vector<Text> list(cmark_node* n, int width) {
    static const char* bullets[] = {"•", "◦", "▪"};
    bool tight = cmark_node_get_list_tight(n) != 0;
    bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
    int number = cmark_node_get_list_start(n);
    int items = 0;
    for (cmark_node* i = cmark_node_first_child(n); i; i = cmark_node_next(i)) ++items;
    // bw is the mark column's width. For ordered lists it is the digits of the largest number plus
    // 2 for the dot and space: starting at 9 with 3 items, 11 gives bw 4.
    int bw = ordered ? static_cast<int>(std::to_string(number + std::max(0, items - 1)).size()) + 2 : 2;
    if (too_deep(width, bw)) return flat(n, width);
    std::vector<Text> out;
    ++list_depth;
    ++nesting;
    for (cmark_node* item = cmark_node_first_child(n); item; item = cmark_node_next(item), ++number) {
      auto inner = blocks(item, width >= 1 ? width - bw : 0, tight);
      // An empty item still gets one line so its mark is drawn.
      if (inner.empty()) inner.emplace_back();
      std::string mark = ordered ? std::to_string(number) + "." : bullets[(list_depth - 1) % 3];
      int mark_w = display_width(mark);
      // Right-aligns the number inside bw: with bw 4, "9." gets one leading space to make " 9. ".
      mark = std::string(static_cast<std::size_t>(std::max(0, bw - 1 - mark_w)), ' ') + mark + " ";
      // Bullets replace the padded mark and always take one column plus a space.
      if (!ordered) mark = std::string(bullets[(list_depth - 1) % 3]) + " ";
      // Continuation lines are indented by bw so they line up under the item's text.
      prefix_lines(inner, Text(mark), Text(std::string(static_cast<std::size_t>(bw), ' ')));
      if (!out.empty() && !tight) out.emplace_back();
      for (auto& l : inner) out.push_back(std::move(l));
    }
    --list_depth;
    --nesting;
    return out;
  }

  std::vector<Text> table(cmark_node* n, int width) {
    int ncols = cmark_gfm_extensions_get_table_columns(n);
    // A table with no columns renders as nothing.
    if (ncols <= 0) return {};
    const uint8_t* aligns = cmark_gfm_extensions_get_table_alignments(n);
    std::vector<std::vector<Text>> rows;
    std::vector<bool> header;
    for (cmark_node* row = cmark_node_first_child(n); row; row = cmark_node_next(row)) {
      bool is_header = cmark_gfm_extensions_get_table_row_is_header(row) != 0;
      std::vector<Text> cells;
      for (cmark_node* cell = cmark_node_first_child(row); cell && static_cast<int>(cells.size()) < ncols;
           cell = cmark_node_next(cell)) {
        Text t;
        inlines(cell, t, is_header ? parse_style("bold") : Style{});
        cells.push_back(std::move(t));
      }
      // Cells beyond ncols were ignored above; short rows are padded here with empty cells.
      cells.resize(static_cast<std::size_t>(ncols));
      rows.push_back(std::move(cells));
      header.push_back(is_header);
    }
    // Every column is at least one column wide.
    std::vector<int> widths(static_cast<std::size_t>(ncols), 1);
    for (const auto& r : rows) {
      for (int c = 0; c < ncols; ++c) widths[c] = std::max(widths[c], r[c].cell_width());
    }
    if (width >= 1) {
      // Reserves three columns per separator and at least one per column. The widest column then
      // loses one column at a time until the total fits. At width 20, columns 15 and 10 have 17
      // available and end at 8 and 9.
      int avail = std::max(ncols, width - 3 * (ncols - 1));
      int sum = 0;
      for (int w : widths) sum += w;
      while (sum > avail) {
        auto widest = std::max_element(widths.begin(), widths.end());
        // The loop stops once every column is 1 wide, even if the table is still wider than the
        // width.
        if (*widest <= 1) break;
        --*widest;
        --sum;
      }
    }
    std::vector<Text> out;
    Text sep(" │ ", dim());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::vector<std::vector<Text>> wrapped;
      std::size_t height = 1;
      for (int c = 0; c < ncols; ++c) {
        wrapped.push_back(rows[r][c].wrap(widths[c]));
        // The row is as tall as its tallest wrapped cell; shorter cells are filled with empty
        // lines.
        height = std::max(height, wrapped.back().size());
      }
      for (std::size_t l = 0; l < height; ++l) {
        Text line;
        for (int c = 0; c < ncols; ++c) {
          if (c > 0) line.append(sep);
          Text cell = l < wrapped[c].size() ? wrapped[c][l] : Text();
          int pad = std::max(0, widths[c] - cell.cell_width());
          char a = aligns ? static_cast<char>(aligns[c]) : 0;
          // 'r' puts all padding on the left and 'c' half of it; any other value, or no
          // alignments, means left-aligned.
          int left = a == 'r' ? pad : a == 'c' ? pad / 2 : 0;
          line.append(std::string(static_cast<std::size_t>(left), ' '));
          line.append(cell);
          line.append(std::string(static_cast<std::size_t>(pad - left), ' '));
        }
        out.push_back(std::move(line));
      }
      // Header rows get a rule whose ─┼─ joints line up with the " │ " separators.
      if (header[r]) {
        std::string rule;
        for (int c = 0; c < ncols; ++c) {
          if (c > 0) rule += "─┼─";
          rule += repeat("─", widths[c]);
        }
        out.push_back(Text(rule, dim()));
      }
    }
    return out;
  }
};

// Deleters let unique_ptr free the parser and the document on every return path.
struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

}  // namespace

std::vector<Text> render_markdown(std::string_view source, int width) {
  static std::once_flag registered;
  // The extensions are registered only once, even when callers run concurrently.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  std::string text = sanitize(source);
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  for (const char* name : {"table", "strikethrough"}) {
    // An extension that cannot be found is skipped.
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
  }
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));
  Builder b;
  // Top-level blocks are loose: each is separated from the next by a blank line.
  return b.blocks(doc.get(), width, false);
}

}  // namespace platform::tui
