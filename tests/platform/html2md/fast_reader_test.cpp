// The fast reader against gumbo: whenever read_fast accepts a page, its tree must be the tree
// gumbo builds, node for node. Refusing is always allowed, except for the realistic pages in
// kMustAccept, so that the fast path cannot quietly give up on everything.
#include "platform/html2md/fast_reader.hpp"

#include "support/documentation_page.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using namespace platform::html2md;

namespace {

// Root of the golden pages. The build must define ZELPAR_SOURCE_DIR as a path string, and
// realistic_pages reads its five pages from this directory.
const fs::path GOLDEN = fs::path(ZELPAR_SOURCE_DIR) / "tests/platform/html2md/golden";

// Owns one gumbo parse of a page. It parses from data() and size(), so a NUL byte inside the page
// (Gen::text can write one) reaches gumbo instead of ending the input. The destructor frees the
// output with the same default options. Copying is deleted so each output is destroyed exactly
// once.
struct GumboParse {
  explicit GumboParse(std::string_view html)
      : out(gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size())) {}
  ~GumboParse() { gumbo_destroy_output(&kGumboDefaultOptions, out); }
  GumboParse(const GumboParse&) = delete;
  GumboParse& operator=(const GumboParse&) = delete;
  // The parsed output. Tests use out->document as the tree root, and out->root for the html
  // element.
  GumboOutput* out;
};

// Quotes a byte string for failure messages. Newline, CR, tab and the double quote get backslash
// escapes. Other bytes below 0x20 become \x plus two hex digits: byte 1 gives u >> 4 = 0 and u &
// 15 = 1, so "\x01". Bytes from 0x20 up, including UTF-8 sequences, are copied unchanged.
std::string escaped(std::string_view s) {
  std::string q = "\"";
  for (const char* c = s.data(); c != s.data() + s.size(); ++c) {
    // Read as unsigned so bytes above 0x7f are large values rather than negative ones, and stay
    // out of the control-byte branch.
    unsigned char u = static_cast<unsigned char>(*c);
    if (u == '\n') q += "\\n";
    else if (u == '\r') q += "\\r";
    else if (u == '\t') q += "\\t";
    else if (u == '"') q += "\\\"";
    else if (u < 0x20) q += "\\x" + std::string(1, "0123456789abcdef"[u >> 4]) + "0123456789abcdef"[u & 15];
    else q += *c;
  }
  return q + "\"";
}

// Null-aware overload for gumbo's C string fields. A null field prints as (null) without quotes,
// so it stays apart from any quoted string in a message.
std::string escaped(const char* s) { return s ? escaped(std::string_view(s)) : "(null)"; }

// Text equality for C strings that may be null. Two nulls are equal, null against non-null
// differs, and two set strings compare with strcmp.
bool same_text(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return std::strcmp(a, b) == 0;
}

// The tag's name as written, for tags gumbo has no enum for. gumbo keeps the whole start tag
// ("<my-widget a=b>"); a reader may keep only the name.
std::string tag_name(const GumboElement& e) {
  // A known tag is named from its enum, so two known tags with the same enum always give the same
  // name.
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  // For an unknown tag, the name comes from the original text the element points at.
  GumboStringPiece piece = e.original_tag;
  // Without original text there is nothing to read, and this marker is returned instead. Two such
  // elements still compare equal by name.
  if (!piece.data) return "(no original_tag)";
  // The piece is narrowed only when it looks like a whole tag, starting with '<' and ending with
  // '>'. "</" needs at least three bytes. So "<my-widget a=b>" becomes "my-widget", while a bare
  // name, as a reader may store it, is used as it is.
  if (piece.length >= 2 && piece.data[0] == '<' && piece.data[piece.length - 1] == '>' &&
      (piece.data[1] != '/' || piece.length >= 3))
    gumbo_tag_from_original_text(&piece);
  std::string name(piece.data, piece.length);
  // ASCII lower-casing makes "<MY-A>" and "<my-a>" name the same tag; the comparator test expects
  // these to compare equal.
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

// Word for a node type in "type" mismatch messages. "?" covers a value outside the enum.
const char* type_name(GumboNodeType t) {
  switch (t) {
    case GUMBO_NODE_DOCUMENT: return "document";
    case GUMBO_NODE_ELEMENT: return "element";
    case GUMBO_NODE_TEXT: return "text";
    case GUMBO_NODE_CDATA: return "cdata";
    case GUMBO_NODE_COMMENT: return "comment";
    case GUMBO_NODE_WHITESPACE: return "whitespace";
    case GUMBO_NODE_TEMPLATE: return "template";
  }
  return "?";
}

// One step of a mismatch path. Elements and templates give their tag name, and other nodes a #
// label, so path_of can number siblings that share a step name.
std::string step_name(const GumboNode* n) {
  switch (n->type) {
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: return tag_name(n->v.element);
    case GUMBO_NODE_TEXT: return "#text";
    case GUMBO_NODE_WHITESPACE: return "#whitespace";
    case GUMBO_NODE_COMMENT: return "#comment";
    case GUMBO_NODE_CDATA: return "#cdata";
    case GUMBO_NODE_DOCUMENT: return "#document";
  }
  return "?";
}

// Walks both trees at once and describes the first difference: "html>body>p[2]>#text: ...".
// `a` is gumbo's tree, `b` the fast reader's. The walk keeps its own stack: pages nest deeper
// than the call stack of a sanitizer build allows.
class TreeDiff {
 public:
  // Without `unknown_names`, the names of unknown tags are not compared: after the page's bytes
  // are gone, since original_tag may point into the page, as gumbo's does.
  explicit TreeDiff(bool unknown_names = true) : unknown_names_(unknown_names) {}

  // Compares gumbo's tree `a` with the fast tree `b` and returns the first difference, or nullopt
  // when they match. diff_ is reset on entry, so one TreeDiff can be called again.
  std::optional<std::string> operator()(const GumboNode* a, const GumboNode* b) {
    diff_.reset();
    if (!a || !b) {
      // If both roots are null they count as equal. If only one is null, the message says which
      // side is set.
      if (a != b) diff_ = std::string("#document: gumbo ") + (a ? "set" : "null") + ", fast " + (b ? "set" : "null");
      return diff_;
    }
    // A document root must have no parent. Both checks report at gumbo's node, and fail keeps only
    // the first message.
    if (a->parent) fail(a, "gumbo document has a parent");
    if (b->parent) fail(a, "fast document has a parent");
    // The walk starts with one compare step for the two documents. Each later step is either a
    // node pair to compare or a pending child-count check.
    std::vector<Step> todo{{a, b, false}};
    // The loop stops as soon as a difference is recorded, and the steps left on the stack are
    // dropped.
    while (!todo.empty() && !diff_) {
      Step s = todo.back();
      todo.pop_back();
      // A count step was pushed below its node's children. It therefore pops only after every
      // common child subtree has matched.
      if (s.count_children) counts(s.a, s.b);
      else node(s.a, s.b, todo);
    }
    return diff_;
  }

 private:
  // One pending unit of work on the explicit stack, holding gumbo's node and the fast node at the
  // same position.
  struct Step {
    const GumboNode *a, *b;
    bool count_children;  // after the common children: do the counts agree?
  };

  // Child vector of a document, element or template node, or null for text-like nodes. Callers
  // reach it only for node types that have children: node returns before it for text types, and
  // path_of uses it on parents.
  static const GumboVector* kids(const GumboNode* n) {
    if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
    if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
    return nullptr;
  }

  // Where `n` sits in gumbo's tree; siblings of one name are numbered from 1 when there are several.
  static std::string path_of(const GumboNode* n) {
    std::vector<std::string> steps;
    for (; n->parent; n = n->parent) {
      const GumboVector& v = *kids(n->parent);
      std::string step = step_name(n);
      unsigned same = 0, nth = 0;
      for (unsigned i = 0; i < v.length; ++i) {
        auto* k = static_cast<const GumboNode*>(v.data[i]);
        if (step_name(k) != step) continue;
        ++same;
        if (i <= n->index_within_parent) ++nth;
      }
      steps.push_back(same > 1 ? step + "[" + std::to_string(nth) + "]" : step);
    }
    // The document itself has no parent, so no steps are collected and the path is just
    // "#document".
    if (steps.empty()) return "#document";
    std::string path;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) path += (path.empty() ? "" : ">") + *it;
    return path;
  }

  // The first message wins. Later checks on the same walk may still call this, and they leave
  // diff_ unchanged.
  void fail(const GumboNode* at, const std::string& what) {
    if (!diff_) diff_ = path_of(at) + ": " + what;
  }

  // Formats a field mismatch as "field: gumbo X, fast Y" at gumbo's node.
  void differ(const GumboNode* at, const std::string& field, const std::string& a, const std::string& b) {
    fail(at, field + ": gumbo " + a + ", fast " + b);
  }

  // Checks that each child in `v` is non-null, points back to `n` as its parent, and has
  // index_within_parent equal to its position. The first broken link ends the check with a message
  // naming the side and the child position, such as "fast child 1 has index_within_parent 0". The
  // comma expressions record the message and then return false.
  bool links(const GumboNode* at, const GumboNode* n, const GumboVector& v, const char* side) {
    for (unsigned i = 0; i < v.length; ++i) {
      auto* k = static_cast<const GumboNode*>(v.data[i]);
      const std::string child = std::string(side) + " child " + std::to_string(i);
      if (!k) return fail(at, child + " is null"), false;
      if (k->parent != n) return fail(at, child + " has a wrong parent"), false;
      if (k->index_within_parent != i)
        return fail(at, child + " has index_within_parent " + std::to_string(k->index_within_parent)), false;
    }
    return true;
  }

  // Runs after the common children have matched. When the lengths differ, it lists both sides'
  // child step names: "<p>x</p>" against "<p>x</p><p>y</p>" gives "children: gumbo 1 (p), fast 2
  // (p p)" at the body.
  void counts(const GumboNode* a, const GumboNode* b) {
    const GumboVector &ka = *kids(a), &kb = *kids(b);
    if (ka.length == kb.length) return;
    auto list = [](const GumboVector& v) {
      std::string s;
      for (unsigned i = 0; i < v.length; ++i) s += (i ? " " : "") + step_name(static_cast<const GumboNode*>(v.data[i]));
      return std::to_string(v.length) + " (" + s + ")";
    };
    differ(a, "children", list(ka), list(kb));
  }

  // Compares one node pair field by field and stops at the first mismatch. For documents and
  // elements it then checks both trees' child links, pushes a count step, and pushes the common
  // children in reverse, so child 0 pops first. The walk is therefore depth-first in document
  // order, and the reported difference is the earliest one in the page.
  void node(const GumboNode* a, const GumboNode* b, std::vector<Step>& todo) {
    // A type mismatch ends the comparison here, because the two nodes' unions hold different
    // members.
    if (a->type != b->type) return differ(a, "type", type_name(a->type), type_name(b->type));
    switch (a->type) {
      case GUMBO_NODE_DOCUMENT: {
        const GumboDocument& da = a->v.document;
        const GumboDocument& db = b->v.document;
        // Doctype fields come before children, so a doctype difference is reported at "#document"
        // before any difference in the body.
        if (da.has_doctype != db.has_doctype)
          return differ(a, "has_doctype", std::to_string(da.has_doctype), std::to_string(db.has_doctype));
        if (!same_text(da.name, db.name)) return differ(a, "doctype name", escaped(da.name), escaped(db.name));
        if (!same_text(da.public_identifier, db.public_identifier))
          return differ(a, "public_identifier", escaped(da.public_identifier), escaped(db.public_identifier));
        if (!same_text(da.system_identifier, db.system_identifier))
          return differ(a, "system_identifier", escaped(da.system_identifier), escaped(db.system_identifier));
        if (da.doc_type_quirks_mode != db.doc_type_quirks_mode)
          return differ(a, "doc_type_quirks_mode", std::to_string(da.doc_type_quirks_mode),
                        std::to_string(db.doc_type_quirks_mode));
        break;
      }
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& ea = a->v.element;
        const GumboElement& eb = b->v.element;
        // Tag enums are compared first. Two unknown tags share GUMBO_TAG_UNKNOWN, so their written
        // names are checked next.
        if (ea.tag != eb.tag)
          return differ(a, "tag", gumbo_normalized_tagname(ea.tag), gumbo_normalized_tagname(eb.tag));
        if (ea.tag_namespace != eb.tag_namespace)
          return differ(a, "tag_namespace", std::to_string(ea.tag_namespace), std::to_string(eb.tag_namespace));
        // Names are skipped when unknown_names_ is off, because original_tag may point into page
        // bytes that have since been overwritten. For known tags this check always passes once the
        // enums are equal.
        if (unknown_names_ && tag_name(ea) != tag_name(eb)) return differ(a, "tag name", tag_name(ea), tag_name(eb));
        // Attributes are compared pairwise in order. The same attributes in a different order
        // therefore differ at "attribute 0 name". Gumbo's attribute is taken as set, and the fast
        // one is checked for null.
        for (unsigned i = 0; i < std::min(ea.attributes.length, eb.attributes.length); ++i) {
          auto* x = static_cast<const GumboAttribute*>(ea.attributes.data[i]);
          auto* y = static_cast<const GumboAttribute*>(eb.attributes.data[i]);
          const std::string at = "attribute " + std::to_string(i);
          if (!y) return differ(a, at, "set", "null");
          if (!same_text(x->name, y->name)) return differ(a, at + " name", escaped(x->name), escaped(y->name));
          if (!same_text(x->value, y->value))
            return differ(a, at + " (" + x->name + ") value", escaped(x->value), escaped(y->value));
          if (x->attr_namespace != y->attr_namespace)
            return differ(a, at + " (" + x->name + ") namespace", std::to_string(x->attr_namespace),
                          std::to_string(y->attr_namespace));
        }
        // Only after the common attributes match is an extra or missing attribute reported, as a
        // count.
        if (ea.attributes.length != eb.attributes.length)
          return differ(a, "attribute count", std::to_string(ea.attributes.length),
                        std::to_string(eb.attributes.length));
        break;
      }
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_COMMENT:
      case GUMBO_NODE_WHITESPACE:
        // All four text-like types keep their text in v.text and have no children, so the walk
        // ends at them.
        if (!same_text(a->v.text.text, b->v.text.text))
          return differ(a, "text", escaped(a->v.text.text), escaped(b->v.text.text));
        return;
    }
    // Only documents, elements and templates reach this point.
    const GumboVector &ka = *kids(a), &kb = *kids(b);
    // Gumbo's own links are checked too, and both sides are checked before any child is pushed.
    // The walk therefore never follows a broken link into the wrong node.
    if (!links(a, a, ka, "gumbo") || !links(a, b, kb, "fast")) return;
    todo.push_back({a, b, true});
    // Counts down from min - 1 to 0 with an unsigned index. Children beyond the shorter list are
    // not walked; they appear only in the count message.
    for (unsigned i = std::min(ka.length, kb.length); i-- > 0;)
      todo.push_back({static_cast<const GumboNode*>(ka.data[i]), static_cast<const GumboNode*>(kb.data[i]), false});
  }

  // Whether unknown tags' names take part in the comparison.
  bool unknown_names_;
  // First difference of the current call, kept by fail.
  std::optional<std::string> diff_;
};

// Keeps failure output readable. An escaped page of up to 600 characters is shown whole. A longer
// one of, say, 1000 characters shows its first 400, then " ...(1000 chars)... ", then its last
// 150.
std::string shortened(std::string_view html) {
  std::string s = escaped(html);
  if (s.size() <= 600) return s;
  return s.substr(0, 400) + " ...(" + std::to_string(s.size()) + " chars)... " + s.substr(s.size() - 150);
}

// nullopt when the fast reader refuses; otherwise the first difference from gumbo, or "".
std::optional<std::string> check(std::string_view html) {
  // read_fast receives this copy. Overwriting it later shows whether the fast tree still reads
  // from the page's bytes.
  std::string page(html);  // the reader's own copy, overwritten once it has been read
  FastTree tree;
  // On a refusal, gumbo is not run and the result is nullopt. Refusals are never failures here.
  if (!read_fast(page, tree)) return std::nullopt;
  // Gumbo parses the caller's `html`, not `page`, so overwriting `page` leaves gumbo's tree and
  // its original_tag pointers intact.
  GumboParse g(html);
  // First pass, with unknown tag names compared while the page is still intact.
  if (auto diff = TreeDiff{}(g.out->document, tree.document)) return *diff;
  // Text, names and values live in the tree's memory, so the tree outlives the page.
  std::fill(page.begin(), page.end(), '#');
  // Second pass, with names off. Any text or attribute value still pointing into the page now
  // reads '#'. Text "x" held as a view into the page would show up here as "#", prefixed with this
  // note.
  if (auto diff = TreeDiff{false}(g.out->document, tree.document)) return "once the page is overwritten, " + *diff;
  // Accepted and identical to gumbo.
  return "";
}

// The failing document cut down, chunk by chunk, to a few bytes that still fail.
std::string shrunk(std::string html) {
  // Counts as failing only when the reader accepts and differs. A refusal does not count, so
  // shrinking keeps only inputs the reader still takes.
  auto fails = [](const std::string& h) {
    auto d = check(h);
    return d && !d->empty();
  };
  // Repeats whole passes until a pass removes nothing. `before` starts one above the size so the
  // first pass always runs.
  for (std::size_t before = html.size() + 1; html.size() < before;) {
    before = html.size();
    // Chunk sizes halve from half the page down to 1. For 10 bytes the sizes are 5, 2 and 1. An
    // empty page gets chunk 1 and its inner loop does not run.
    for (std::size_t chunk = std::max<std::size_t>(html.size() / 2, 1); chunk >= 1; chunk /= 2) {
      // On a successful cut, `at` stays put, because the following bytes have shifted into place.
      // On a failed cut it steps past the chunk. Each try runs both parsers, so shrinking a long
      // page takes many parses.
      for (std::size_t at = 0; at < html.size();) {
        std::string shorter = html.substr(0, at) + html.substr(std::min(html.size(), at + chunk));
        if (fails(shorter)) html = std::move(shorter);
        else at += chunk;
      }
      // Ends the pass once single bytes have been tried.
      if (chunk == 1) break;
    }
  }
  return html;
}

// Shrinks the failing page before reporting and prints both versions. The shrunk page still fails,
// so its mismatch is shown.
void report(const std::string& what, const std::string& html, const std::string& diff) {
  std::string small = shrunk(html);
  ADD_FAILURE() << what << ", document: " << shortened(html) << "\nfirst mismatch: " << diff
                << "\nshrunk to: " << escaped(small) << "\nits mismatch: " << check(small).value_or("");
}

// A page with the label used in messages and matched against kMustAccept.
struct Page {
  std::string name, html;
};

// The realistic pages; golden/broken.html is misnested on purpose (the adoption agency mends
// it), so the fast path may leave it to gumbo.
std::vector<Page> realistic_pages() {
  std::vector<Page> pages;
  // The five golden pages, each labelled golden/<name>.html.
  for (const char* name : {"article", "broken", "code", "lists", "table"})
    pages.push_back({std::string("golden/") + name + ".html", test_support::read_file(GOLDEN / (std::string(name) + ".html"))});
  // This label must match kMustAccept exactly, and RandomDocumentsMatchGumbo recognises it by its
  // "documentation page" prefix.
  pages.push_back({"documentation page (64 KiB)", test_support::documentation_page(64 * 1024)});
  return pages;
}

// Pages the fast path must take. Adjust here when the reader's reach changes on purpose.
const std::vector<std::string> kMustAccept = {
    "golden/article.html", "golden/code.html", "golden/lists.html", "golden/table.html",
    "documentation page (64 KiB)",
};

// One line each: the common forms, and their near misses.
const char* const kCases[] = {
    // doctype, implied html/head/body, quirks
    "",
    "plain text",
    "<!DOCTYPE html>",
    "<!DOCTYPE html><p>x",
    "<!doctype html><html><head></head><body></body></html>",
    "<!DOCTYPE HTML>\n<html>\n<head>\n</head>\n<body>\n</body>\n</html>\n",
    "<!DOCTYPE html><p><table><tr><td>x</td></tr></table>",
    "<p><table><tr><td>x</td></tr></table>",
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\"><p>x",
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" \"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\"><p>x",
    "<!DOCTYPE html SYSTEM \"about:legacy-compat\"><p>x",
    "<!DOCTYPE svg><p>x",
    "<!DOCTYPE html ><p>x",
    "<!DoCtYpE hTmL><p>x",
    "<!DOCTYPE html><!DOCTYPE html><p>x",
    "<head><title>a</title></head><!--c--><p>x",
    "<html><head></head><body></body></html>x",
    "<head><title>a</title><title>b</title><base href=a><base href=b></head>",
    "<html><p>x</p></html>",
    "<head><title>t</title></head><p>x",
    "<body><p>x</body>",
    "<html lang=\"en\" class=no-js><body class=\"home page\">x",
    // head content
    "<title>A &amp; B &lt;c&gt; &copy; &#169; &#xA9;</title>",
    "<head><meta charset=\"utf-8\"><meta name=viewport content=\"width=device-width, initial-scale=1\"></head>",
    "<head><link rel=stylesheet href=\"/s.css\"><base href=\"/\"><style>p > a { color: red }</style></head><p>x",
    "<head><script>if (a < b && c > d) {}</script><script src=\"/x.js\" async defer></script></head>",
    "<head><title>t</title><p>body starts here",
    "<head><noscript><link rel=stylesheet href=x></noscript></head>",
    "<head>\n  <title>t</title>\n  <meta charset=utf-8>\n</head>\n<body>\n  <p>x</p>\n</body>\n",
    "<title><b>not bold</b></title>",
    "<meta charset=utf-8><title>t</title>text",
    "<head></head><style>x</style><body>y",
    "<head></head> <meta charset=utf-8> <link rel=icon href=x> <body>y",
    "<head></head><script>x</script><title>t</title><p>y",
    "<p>x</p><title>late title</title><meta name=a><style>s</style><link href=l>",
    "<html a=1><body b=2><html c=3 a=9><body d=4 b=5>x",
    // whitespace between tags at every level
    " \n <!DOCTYPE html> \n <html> \n <head> \n </head> \n <body> \n </body> \n </html> \n ",
    "<html>\n<head></head>\n\n<body><p>x</p></body>\n</html>\n\n",
    "<body><p>x</p></body>\n<!-- after body -->\n</html>\n<!-- after html -->\n",
    "<body>x</body>  tail text",
    "<html><body>x</body></html>  tail text",
    "<table>\n  <tr>\n    <td>a</td>\n  </tr>\n  <tr><td>b</td></tr>\n</table>",
    "<ul>\n  <li>a</li>\n  <li>b</li>\n</ul>",
    "<head> </head> <body> x",
    // implied end tags
    "<p>one<div>block</div>",
    "<p>one<p>two<p>three",
    "<p>a<ul><li>b</ul>",
    "<p>a<h2>b</h2><p>c<pre>d</pre><p>e<blockquote>f</blockquote><p>g<table><tr><td>h</table>",
    "<p>a<hr>b",
    "<ul><li>one<li>two<li>three</ul>",
    "<ol><li>a<ol><li>b<li>c</ol><li>d</ol>",
    "<dl><dt>t<dd>d<dt>t2<dd>d2</dl>",
    "<h1>a<h2>b</h2>",
    "<h1>a</h2>b",
    "<p>x</p></p>",
    "</p>x",
    "<div>a</span>b</div>",
    "<li>stray item",
    // main is not among gumbo's special elements: end tags and li/dd/dt pass over it.
    "<span><main></span>x",
    "<ul><li>a<main><li>b</ul>",
    "<dl><dd>a<main><dt>b</dl>",
    "<ul><li>a<div><li>b</div></ul>",
    "<dl><dd>a<div><dt>b</div></dl>",
    "<ul><li>a<ul><li>b</ul>c</ul>",
    "<p>a<li>b",
    "<div><p>a</div>b",
    "<button><p>a<button>b",
    "<h1><h2>x</h2></h1>",
    "<h3>a<p>b</h3>c",
    // void elements
    "<p>a<br>b<br/>c<br />d</p>",
    "<img src=a.png alt=\"A\"><img src='b.png'/><hr><input type=text value=x><wbr>",
    "<video><source src=a.mp4 type=video/mp4><track kind=captions></video>",
    "<picture><source srcset=a.webp><img src=a.png></picture>",
    "<p>a</br>b",
    "<img src=x>text after",
    "<area><embed src=x><param name=a><keygen>",
    // tables
    "<table><tr><td>a<td>b<tr><td>c</table>",
    "<table><thead><tr><th>h</th></tr></thead><tbody><tr><td>a</td></tr></tbody><tfoot><tr><td>f</td></tr></tfoot></table>",
    "<table><caption>cap</caption><colgroup><col><col span=2></colgroup><tr><td>x</td></tr></table>",
    "<table><col><tr><td>x</td></tr></table>",
    "<table><tbody><tr><td>a</td></tr><tbody><tr><td>b</td></tr></table>",
    "<table><tr><td><table><tr><td>inner</td></tr></table></td></tr></table>",
    "<table><tr><th>a<th>b</tr></table>",
    "<table><td>implied row</td></table>",
    "<table><tr><td>a</td></tr></table>text after",
    "<table>text inside</table>",
    "<table><tr><td><p>para<td>next</table>",
    "<table><tr><td><b>x</td></tr></table>",
    "<table><!-- c --><tr><!-- d --><td>x<!-- e --></td></tr></table>",
    "<table><form><tr><td>x</td></tr></form></table>",
    "<table><script>s</script><style>t</style><tr><td>a</td></tr></table>",
    "<table><tr><td>x</table></td>",
    "<table><tr><td>a</td>  </tr> </table>",
    "<table> x </table>",
    "<table><tr><td>a</td></tr><br></table>",
    // inline formatting
    "<p>a <a href=\"/x\">link</a>, <b>b</b>, <i>i</i>, <em>em</em>, <strong>s</strong>, <code>c()</code>.</p>",
    "<p><b>x</p>y",
    "<p><b><i>x</p><p>y",
    "<b><span>x</b>y",
    "<b>a<i>b</b>c</i>",
    "<a href=1>a<a href=2>b</a>",
    "<a href=x><div>block in link</div></a>",
    "<p><a href=x>a<p>b</a>",
    "<b>bold<p>para</b>after",
    "<span><span><span>deep</span></span></span>",
    "<code>a &lt; b</code><kbd>Ctrl</kbd><samp>x</samp><var>v</var><sub>1</sub><sup>2</sup>",
    "<nobr>a<nobr>b</nobr>",
    "<font color=red>old</font><center>c</center><u>u</u><s>s</s><strike>st</strike>",
    // character references
    "&amp; &lt; &gt; &quot; &apos; &nbsp; &eacute; &hellip; &mdash; &rarr;",
    "&#65; &#x41; &#X41; &#0; &#x110000; &#128; &#xD800; &#1234567890;",
    "a & b &c &; &# &#x &#xg; &amp",
    "&copy 2024 &copyright; &notit; &notin; &ampx &lt3",
    "&foo; &unknown;x &AMP; &Amp;",
    "&NotEqualTilde; &acE; &#x1F600; &#13;&#x0d; &langle; &lang;",
    "<a href=\"?a=1&amp;b=2&copy=3&c&d;\" title='&lt;&#39;&gt;' data-x=&amp;y>x</a>",
    "<a href=\"?a=1&b=2\" title=\"&notanentity; &copy\">x</a>",
    // attributes
    "<div id=\"a\" class='b' data-x=c hidden>x</div>",
    "<div ID=\"A\" Class=B DATA-X=c>x</div>",
    "<div a=1 a=2 b b=3>x</div>",
    "<div a = \"1\"  b\t=\t'2'\nc\n=\n3>x</div>",
    "<div a=\"x>y\" b='\"' c=\"'\" d=e\"f g=h'i>x</div>",
    "<div a=\"\" b='' c=>x</div>",
    "<div class=\"a\"/>text",
    "<div a=1/>x",
    "<a href=x/>y</a><span/>x<p/>y",
    "<p>x</p class=x>y",
    "<p class= a>x</p><P\nCLASS=a>y</P\n>",
    "<div \"a\"=1 'b'=2 <c=3 =d>x</div>",
    "<p onclick=\"alert('x<y')\" style=\"color:red;\">x</p>",
    "<input value=\"multi\nline\r\nvalue\">",
    // comments
    "<!-- a -->x",
    "<!---->x<!-- a --->y<!-- b -- c -->z",
    "<!-->x<!--->y",
    "<!-- a --!>x",
    "<!-- unterminated",
    "<!DOCTYPE html><!-- c1 --><html><!-- c2 --><head><!-- c3 --></head><!-- c4 --><body><!-- c5 --></body><!-- c6 --></html><!-- c7 -->",
    "<!-- before doctype --><!DOCTYPE html><p>x",
    "<p>a<!-- in p -->b</p>",
    "<p>a<!-- <p> -->c<!--x---->d</p>",
    "<ul><!-- c --><li>a<!-- d --></li></ul>",
    "<!x>y<?php echo 1 ?>z<![CDATA[w]]>",
    // line ends
    "<p>a\r\nb\rc\n\rd</p>",
    "<!DOCTYPE html>\r\n<html>\r\n<body>\r\n<p>x</p>\r\n</body>\r\n</html>\r\n",
    "<div\r\nclass=a\rid=b>x</div>",
    "<pre>\nfirst newline dropped</pre>",
    "<pre>\n\nsecond kept</pre>",
    "<pre>\r\ncrlf</pre>",
    "<pre>no newline</pre>",
    "<pre><code>\nx</code></pre>",
    "<textarea>\nfirst dropped</textarea>",
    "<textarea>\n\nkept <b>not a tag</b> &amp;</textarea>",
    "<textarea>&#10;first dropped too</textarea><textarea>&#10;&#10;one kept</textarea>",
    "<h3>&#13;</h3><p>&#32;</p><table>&#13;<tr><td>x</td></tr></table>",
    "<listing>\nx</listing>",
    // raw text
    "<script>var s = \"</div>\"; if (a</b) {}</script>",
    "<script><!-- var x = 1; --></script>",
    "<script><!-- document.write(\"<script></script>\"); --></script>x",
    "<script>a</SCRIPT>b",
    "<script>a</script >b",
    "<style>a > b { content: \"</p>\" }</style>",
    "<style><!-- p {} --></style>",
    "<xmp><b>x</b></xmp>",
    "<iframe><p>x</p></iframe>",
    "<noscript><p>Enable JavaScript</p></noscript>",
    "<noembed>x</noembed><noframes>y</noframes>",
    "<plaintext>rest <b>is</b> text",
    "<script>unterminated",
    "<body><script>x</script><style>y</style>z</body>",
    // custom and unknown elements
    "<my-widget data-a=1>custom</my-widget>",
    "<p><my-widget>in p</my-widget></p>",
    "<x-foo><x-bar>nested</x-bar></x-foo>",
    "<foo>unknown</foo><BAR>upper</BAR>",
    "<Custom-Element>mixed case</custom-element>",
    "<my-widget/>after",
    "<blink>old</blink><marquee>m</marquee>",
    // UTF-8 and upper case
    "<p>café 日本語 😀 Ω</p>",
    "<p title=\"日本\">\xc3\xa9</p>",
    "<P>upper</P><DIV CLASS=X>div</DIV><BR>",
    "<TABLE><TR><TD>x</TD></TR></TABLE>",
    "\xef\xbb\xbf<p>bom</p>",
    "<p>bad \xff\xfe bytes</p>",
    "<p>nul\x01 control\x7f</p>",
    // forms, foreign content, frames, templates
    "<form action=/s><input name=q><button type=submit>Go</button></form>",
    "<form><form>nested</form></form>",
    // gumbo leaves text that ends a form outside it, after the form.
    "<form>x</form>",
    "<form> </form>",
    "<div><form>x<b>y</b>z</form></div>",
    // gumbo takes the end tag of an unknown element for any unknown element open inside it.
    "<x-a><x-b>a</x-a>b",
    "<x-a><span>a</x-a>b",
    "<select><option>a<option selected>b<optgroup label=g><option>c</select>",
    "<label for=x>L</label><fieldset><legend>l</legend></fieldset>",
    "<p>x</p>\n</body>\n<p>y</p>",
    "<p>x</p></html> <p>y</p>",
    "<p>x</p></body><!--c-->text",
    "<p>x</p></html><!--c-->text",
    "<!DOCTYPE html>\n<!-- c -->\n<html>\n<!-- d -->\n<head>\n<!-- e -->\n</head>\n<!-- f -->\n<body>\n<!-- g -->\n</body>\n<!-- h -->\n</html>\n<!-- i -->\n",
    "<pre class=x>\nfoo</pre>",
    "<p><textarea>\nx</textarea></p>",
    "<img alt='a&#39;b &amp; c' src=x&amp;y title=\"&copy;2024\">",
    "<a href=\"a\r\nb\">x</a>",
    "<p>&lt;&LT;&gt;&GT;&amp;&AMP;&quot;&QUOT;&AElig;&szlig;&euro;&trade;</p>",
    "&#65;&#x41;&#X41;&#169;&#xa9;&#8217;&#x1F600;&#0065;&#x00041;&#9;&#10;",
    "<script>a</scripx></script>b",
    "<p><title>t</title><style>s</style><script>s</script>a</p>",
    "<h2>a<h3>b",
    "<h2>a</h3>b",
    "<dd>a<dt>b",
    "<Table><tbody><TR><td>a</TD></table>",
    "<svg viewBox=\"0 0 1 1\"><path d=\"M0 0\"/><foreignObject><p>x</p></foreignObject></svg>",
    "<math><mi>x</mi></math>",
    "<p>a<svg class=icon viewBox=\"0 0 24 24\"><path d=\"M0 0h24v24H0z\" fill=none/><use xlink:href=\"#i\"></use></svg>b</p>",
    "<SVG VIEWBOX=x><clippath><Path/></clipPath><linearGradient><stop/></lineargradient></svg>",
    "<svg xml:space=preserve xml:lang=en xmlns:xlink=x foo:bar=baz definitionurl=y attributename=z></svg>",
    "<svg><script>a&amp;b<!--c--></script><style>a &lt; b</style><title>&amp;</title></svg>",
    "<svg>a<text>b<tspan>c</tspan></text>\n<g/>  <g/></svg>d",
    "<math><mrow><msup><mi>x</mi><mn>2</mn></msup><mo>=</mo></mrow><annotation-xml encoding=\"TEXT/HTML\">a</annotation-xml></math>",
    "<math definitionurl=x xlink:href=y><ms>a&lt;</ms><mtext>t</mtext></math>",
    "<svg><p>x</svg>",
    "<svg><script>a<b>c</b></script></svg>",
    "<math><mi><b>x</b></mi></math>",
    "<frameset><frame src=a></frameset>",
    "<template><p>x</p></template>",
    "<head><template><meta a=b></template></head><template><li>a<li>b</template>x",
    "<ul><template><li>a</template><li>b</ul><template><script>a</script><style>b</style></template>",
    "<script><!-- <script> a </script> b --></script>c",
    "<script><!-- a --!></script><script><!--<!--</script><script>--></script><script><!-- </SCRIPT> -->x",
    "<script><!-- <scripts> </script>x<style><!-- </style> -->y",
    "<!x><?php echo 1 ?></ x><!><p>a<?xml ?>b</p><ul><?x?><li>a</ul>",
    "<![CDATA[x]]>y<p><!DOCTYPE html>x",
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"><p><table>",
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" \"http://www.w3.org/TR/html4/loose.dtd\"><p><table>",
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" \"x\"><p><table>",
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Frameset//EN\"><p><table>",
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML//EN\"><p><table>",
    "<!DOCTYPE html PUBLIC \"x\" \"y\" z><p><table>",
    "<!doctype html public \"-//w3c//dtd html 4.01 transitional//en\"><p><table>",
    "<!DOCTYPE html	PUBLIC	'a'	\"b\"><p><table>",
    "<a href=\"?a=1&b=2&copy=3&amp;x&lt=1&ltx\">y</a><a href=\"?x&not=1&notin=2&notit;\">z</a>",
    "<a href=\"?x&#38;y&#x26;z&#38y\" title=\"& && &# &; &gt1 &gt1;\">y</a><a href=?x&lt=1 title=a&b>z</a>",
    "<image src=x>",
    "<isindex>",
    "<details><summary>s</summary>d</details><figure><img src=x><figcaption>c</figcaption></figure>",
    "<main><article><header><h1>t</h1></header><section><p>x</p></section><footer>f</footer></article></main>",
    "<nav><ul><li><a href=/>Home</a></li></ul></nav><aside>a</aside><address>a</address>",
};

// Cases the fast reader still gets wrong; each moves to kCases once it passes.
const std::vector<std::string> kKnownMismatches = {
};

// A refusal passes. A mismatch fails with the page and the diff, without shrinking.
void expect_same_or_refused(std::string_view html) {
  auto diff = check(html);
  if (diff && !diff->empty()) ADD_FAILURE() << "document: " << shortened(html) << "\nfirst mismatch: " << *diff;
}

// ---- random documents ----

class Gen {
 public:
  // Everything is drawn from one mt19937 seeded here, so a seed reproduces the same document.
  // Failure reports quote the seed.
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  // Builds one page top-down in out_: a doctype, an optional comment, an optional html start tag,
  // an optional head, an optional body with 1 to 4 flow blocks, a rare foreign or odd tail,
  // optional end tags and optional trailing content.
  std::string document() {
    out_.clear();
    // One in `chaos_` decisions leaves the common forms: never, now and then, or often.
    static const std::uint32_t levels[] = {1u << 30, 1u << 30, 40, 40, 6};
    // pick(5) indexes the five levels. Two in five pages get 2^30, so oops is practically never
    // true. Two in five get 40, and one in five gets 6.
    chaos_ = levels[pick(5)];
    // Two in three pages get a common doctype. A ninth get a legacy or malformed one. The
    // remaining two ninths get none.
    if (pick(3)) out_ += one_of({"<!DOCTYPE html>", "<!doctype html>", "<!DOCTYPE HTML>\n"});
    else if (pick(3) == 0)
      out_ += one_of({"<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">",
                      "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">",
                      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
                      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">",
                      "<!DOCTYPE html SYSTEM \"about:legacy-compat\">", "<!DOCTYPE>", "<!DOCTYPE html5>"});
    // oops is true with chance 1/chaos_: one in 6 draws on the roughest level.
    if (oops()) comment();
    ws();
    // Two in three pages write an explicit html start tag; otherwise gumbo has to imply it.
    bool html = pick(3) != 0;
    if (html) out_ += pick(2) ? "<html>" : "<html lang=\"en\">";
    ws();
    if (pick(3)) head();
    ws();
    if (pick(8) == 0) comment();
    ws();
    bool body = pick(3) != 0;
    if (body) out_ += "<body" + attrs() + ">";
    // Between 1 and 4 top-level blocks, each preceded by optional whitespace.
    int blocks = 1 + pick(4);
    for (int i = 0; i < blocks; ++i) {
      ws();
      flow(0);
    }
    // Rarely, content that switches gumbo into another mode: frameset, template, foreign content
    // or select.
    if (oops()) out_ += one_of({"<frameset><frame src=a></frameset>", "<template><p>t</p></template>",
                                "<svg><circle r=1/><foreignObject><p>x</p></foreignObject></svg>",
                                "<math><mi>x</mi></math>", "<select><option>a<option>b</select>"});
    // An opened body is closed in three of four pages.
    if (body && pick(4)) out_ += "</body>";
    ws();
    if (pick(6) == 0) comment();
    if (html && pick(4)) out_ += "</html>";
    ws();
    // One in six pages has something after the end tags, which gumbo moves back into the body.
    if (pick(6) == 0) out_ += one_of({"<!-- end -->", "tail", "<p>late</p>", "\n<!-- a -->\n", "<script>s()</script>"});
    return out_;
  }

  // Tag soup: start and end tags of every kind in any order, with a little text between.
  std::string soup() {
    static const char* const tags[] = {
        "p",    "div",   "span",   "b",     "i",       "em",      "a",        "ul",     "ol",      "li",
        "dl",   "dt",    "dd",     "h1",    "h2",      "h3",      "table",    "tr",     "td",      "th",
        "tbody", "thead", "caption", "pre", "code",    "blockquote", "br",    "img",    "hr",      "section",
        "main", "nav",   "x-a",    "x-b",   "foo",     "form",    "button",   "label",  "input",   "textarea",
        "script", "style", "title", "head", "body",    "html",    "svg",      "path",   "math",    "mi",
        "noscript", "font", "small", "center", "address", "figure", "details", "summary", "colgroup", "col",
        "tfoot", "article", "header", "footer", "sup",  "strong",  "u",        "s",      "nobr",    "wbr",
        "meta", "link",  "base",   "iframe", "object", "marquee", "listing",  "xmp",    "select",  "option",
        "template", "g", "circle", "foreignObject", "desc", "mo", "mtext", "annotation-xml", "ruby", "rt"};
    // Assigns rather than appends, so any earlier output is dropped.
    out_ = pick(2) ? "<!DOCTYPE html>" : "";
    // Between 3 and 17 tokens.
    for (int n = 3 + pick(15); n > 0; --n) {
      const char* t = tags[pick(sizeof tags / sizeof *tags)];
      // Of the ten values of k: 0 to 4 give a start tag, 5 to 7 an end tag, 8 a text byte, and 9 a
      // comment or a newline.
      int k = pick(10);
      // One start tag in six carries a class attribute.
      if (k < 5) out_ += std::string("<") + t + (pick(6) == 0 ? " class=a" : "") + ">";
      else if (k < 8) out_ += std::string("</") + t + ">";
      else if (k < 9) out_ += pick(3) ? "x" : " ";
      else out_ += pick(2) ? "<!--c-->" : "\n";
    }
    return out_;
  }

  // Uniform-ish draw in [0, n). The caller must pass n > 0: mutate draws only while the page is
  // non-empty.
  std::uint32_t pick(std::uint32_t n) { return rng_() % n; }

 private:
  // True with chance 1/chaos_, for leaving the common forms.
  bool oops() { return pick(chaos_) == 0; }

  // Array overload: N comes from the array's type, so the draw covers every entry.
  template <std::size_t N>
  const char* one_of(const char* const (&v)[N]) {
    return v[pick(N)];
  }
  // Overload for inline lists, used for one-off choices.
  const char* one_of(std::initializer_list<const char*> v) { return v.begin()[pick(v.size())]; }

  // Of five draws: a newline, a newline with indent, a space (or CR LF under oops), or nothing in
  // two cases.
  void ws() {
    switch (pick(5)) {
      case 0: out_ += "\n"; break;
      case 1: out_ += "\n  "; break;
      case 2: out_ += oops() ? "\r\n" : " "; break;
      default: break;
    }
  }

  // Normally one of the first four well-formed comments. Under oops, any of the nine, including
  // bogus comments and a processing instruction.
  void comment() {
    static const char* const forms[] = {"<!-- note -->", "<!---->", "<!-- a --->", "<!--x-->",
                                        "<!-- a -- b -->", "<!-->", "<!-- --!>", "<!bogus>", "<?pi?>"};
    out_ += forms[oops() ? pick(9) : pick(4)];
  }

  // Returns the attribute's "=value" part, '=' included, or nothing. Form 0 uses double quotes, 1
  // single quotes, 2 no quotes, and 3 (reachable only under oops) makes a bare attribute. A form
  // that cannot hold the value falls back to the quote the value lacks: "say \"hi\"" under form 0
  // becomes ='say "hi"', and "main nav" under form 2 becomes ="main nav".
  std::string value() {
    static const char* const plain[] = {"a",     "main nav", "/docs/api#x", "https://example.com/a?b=1&amp;c=2",
                                        "日本",  "x y z",    "&lt;tag&gt;", "en", "42",
                                        "/search?q=a&b=2&lang=en"};
    static const char* const odd[] = {"a&b",    "&copy",    "&copy=1", "&copy;", "a>b",  "it's",
                                      "say \"hi\"", "&#39;", "&foo;",   "a\nb",        "\t", "&amp"};
    // The two oops draws here are independent, so an odd value can still get a common form.
    std::string v = oops() ? odd[pick(12)] : plain[pick(10)];
    bool has_dq = v.find('"') != std::string::npos, has_sq = v.find('\'') != std::string::npos;
    int form = pick(oops() ? 4 : 3);
    if (form == 0 && !has_dq) return "=\"" + v + "\"";
    if (form == 1 && !has_sq) return "='" + v + "'";
    // Unquoted only when the value is non-empty and has none of the bytes that would end or change
    // an unquoted value.
    bool unquotable = !v.empty() && v.find_first_of(" \t\n\"'=<>`") == std::string::npos;
    if (form == 2 && unquotable) return "=" + v;
    if (form == 3) return "";
    return has_dq ? "='" + v + "'" : "=\"" + v + "\"";
  }

  // Two in three tags get no attributes; the others get 1 to 3. Names repeat freely, so duplicates
  // occur. Only under oops do the mixed-case, event, namespace and other later names appear, along
  // with a newline as the separator.
  std::string attrs() {
    static const char* const names[] = {"class", "id", "href", "title", "lang", "data-x", "style",
                                        "src",   "alt", "rel", "CLASS", "Data-Y", "onclick", "hidden",
                                        "xmlns", "xlink:href", "aria-label", "type"};
    std::string s;
    int n = pick(3) ? 0 : 1 + pick(3);
    for (int i = 0; i < n; ++i) {
      s += oops() ? "\n" : " ";
      s += names[pick(oops() ? 18 : 10)];
      s += value();
    }
    // A rare odd ending: a self-closing slash or a duplicate class.
    if (oops()) s += one_of({" /", "/", " class=a class=b"});
    return s;
  }

  // Writes 1 to 3 pieces. Under oops the piece is an odd one. Otherwise one in four is a common
  // entity or non-ASCII piece, and the rest are plain words.
  void text() {
    static const char* const words[] = {"word", "Some text", "more", " ", "snake_case", "a, b.", "x"};
    static const char* const common[] = {"&amp;", "&lt;",   "&gt;",    "&copy;", "&nbsp;",   "&#169;", "&#xA9;",
                                         "café",  "日本語", "😀",      "1 > 0",  "\n",       "&quot;", "&#39;",
                                         "&mdash;", "&rarr;", "&hellip;", "&#8217;", "\r\n  ", "\t",    "x&#x27;s"};
    static const char* const odd[] = {"&copy", "& ",   "&foo;", "a < b", "<",       "\r\n",   "\r",
                                      "\t",    "&#0;", "&not",  "&notin;", "&amp",   "</ >", "<3",
                                      "\xff",  "&#x110000;", "&#128;", "&#xD800;", "\xc3", ""};
    int n = 1 + pick(3);
    for (int i = 0; i < n; ++i) {
      if (oops()) {
        const char* w = odd[pick(sizeof odd / sizeof *odd)];
        // The empty entry stands for a NUL byte. Appending "" would add nothing, so the byte is
        // pushed explicitly.
        if (*w) out_ += w;
        else out_.push_back('\0');
      } else if (pick(4) == 0) {
        out_ += common[pick(sizeof common / sizeof *common)];
      } else {
        out_ += words[pick(sizeof words / sizeof *words)];
      }
    }
  }

  // Writes 0 to 4 head items. The last two cases are reachable only under oops, and both put body
  // content in the head: a "<p>" or a flow block, either of which ends the head early.
  void head() {
    out_ += "<head>";
    int n = pick(5);
    for (int i = 0; i < n; ++i) {
      ws();
      switch (pick(oops() ? 9 : 7)) {
        case 0: out_ += "<title>"; text(); out_ += "</title>"; break;
        case 1: out_ += "<meta charset=\"utf-8\">"; break;
        case 2:
          out_ += one_of({"<meta name=description content", "<meta property=\"og:title\" content",
                          "<link rel=icon href"}) + value() + (pick(3) ? ">" : " />");
          break;
        case 3: out_ += "<link rel=stylesheet href=\"/s.css\"" + attrs() + ">"; break;
        case 4: out_ += one_of({"<style>p > a { content: \"</p>\" }</style>", "<style>body{}</style>"}); break;
        case 5: out_ += one_of({"<script>if (a < b && c) {}</script>", "<script src=x.js></script>",
                                "<script><!-- x = '</div>' --></script>",
                                "<script type=\"application/ld+json\">{\"a\": \"<\\/b>\"}</script>"}); break;
        case 6: comment(); break;
        case 7: out_ += one_of({"<base href=/>", "<noscript><style>x</style></noscript>", "<p>"}); break;
        case 8: flow(2); break;
      }
    }
    ws();
    // One head in five is left open, for gumbo to close.
    if (pick(5)) out_ += "</head>";
  }

  // Writes 1 to 4 inline items. k from 0 to 3 gives text, and past depth 4 every item is text,
  // which bounds the recursion. 4 to 7 gives a nested formatting element, whose end tag is dropped
  // under oops. 8 gives foreign content one time in four and otherwise a void or custom element. 9
  // gives a misstep under oops, otherwise a comment one time in three, otherwise nothing.
  void inline_content(int depth) {
    static const char* const tags[] = {"a",  "b",     "i",    "em",    "strong", "code", "span",
                                       "small", "sub", "sup", "kbd",   "abbr",   "q",    "cite",
                                       "u",  "s",     "mark", "label", "font",   "tt"};
    int n = 1 + pick(4);
    for (int i = 0; i < n; ++i) {
      int k = pick(10);
      if (k < 4 || depth > 4) {
        text();
      } else if (k < 8) {
        const char* t = tags[pick(sizeof tags / sizeof *tags)];
        out_ += open(t);
        inline_content(depth + 1);
        if (!oops()) out_ += close(t);
      } else if (k == 8 && pick(4) == 0) {
        foreign(depth);
      } else if (k == 8) {
        out_ += one_of({"<br>", "<img src=x.png alt=\"x\">", "<wbr>", "<br/>", "<input type=checkbox checked>",
                        "<my-widget>w</my-widget>", "<x-icon></x-icon>"});
      } else if (oops()) {
        misstep();
      } else if (pick(3) == 0) {
        comment();
      }
    }
  }

  // Tags as pages write them: mostly lower case, now and then upper case or with space before ">".
  std::string cased(const char* t) { return pick(12) == 0 ? upper(t) : t; }
  // One start tag in ten has a space or newline before '>'.
  std::string open(const char* t) {
    std::string s = "<" + cased(t) + attrs();
    if (pick(10) == 0) s += pick(2) ? " " : "\n";
    return s + ">";
  }
  // One end tag in twelve is written with a space before '>'.
  std::string close(const char* t) { return "</" + cased(t) + (pick(12) == 0 ? " >" : ">"); }

  // Inline svg icons and formulas: mixed-case names, namespaced attributes, self-closing tags,
  // and now and then an HTML tag that breaks out of the foreign content.
  void foreign(int depth) {
    static const char* const svg[] = {"path", "g", "circle", "rect", "use", "title", "desc", "defs",
                                      "linearGradient", "stop", "clipPath", "text", "tspan", "symbol",
                                      "foreignObject", "LINEARGRADIENT", "feGaussianBlur", "animateTransform"};
    static const char* const math[] = {"mi", "mo", "mn", "ms", "mtext", "mrow", "msup", "mfrac", "semantics",
                                       "annotation-xml", "annotation", "mglyph", "malignmark"};
    static const char* const names[] = {"viewBox", "d", "fill", "xlink:href", "xml:lang", "xmlns",
                                        "xmlns:xlink", "class", "stroke-width", "gradientUnits",
                                        "preserveAspectRatio", "definitionURL", "encoding", "CLASS"};
    static const char* const values[] = {"\"0 0 24 24\"", "\"M0 0h24v24H0z\"", "none", "\"#i\"", "en",
                                         "\"http://www.w3.org/2000/svg\"", "\"text/html\"", "'a b'", "2"};
    // Two in three foreign blocks are svg, the rest math.
    bool is_svg = pick(3) != 0;
    // Local attribute maker, separate from the member attrs, drawing mixed-case and namespaced
    // names with foreign values.
    auto attrs = [&] {
      std::string a;
      for (int n = pick(3); n > 0; --n) a += std::string(" ") + names[pick(14)] + "=" + values[pick(9)];
      return a;
    };
    // Recursive generic lambda: it receives itself as `self`, because a lambda cannot name itself.
    auto element = [&](auto& self, int level) -> void {
      const char* t = is_svg ? svg[pick(sizeof svg / sizeof *svg)] : math[pick(sizeof math / sizeof *math)];
      out_ += std::string("<") + t + attrs();
      // One element in three is self-closing and has no children.
      if (pick(3) == 0) {
        out_ += pick(2) ? "/>" : " />";
        return;
      }
      out_ += ">";
      // Up to 2 children. Past level 2 every child is text, which bounds the nesting.
      for (int n = pick(3); n > 0; --n) {
        if (oops()) misstep();
        else if (pick(3) == 0 || level > 2) text();
        else if (pick(6) == 0) inline_content(depth + 1);
        else self(self, level + 1);
      }
      // The end tag is dropped under oops, leaving gumbo to close the element.
      if (!oops()) out_ += std::string("</") + t + ">";
    };
    out_ += std::string(is_svg ? "<svg" : "<math") + attrs() + ">";
    for (int n = 1 + pick(3); n > 0; --n) element(element, 0);
    // Under oops, an HTML tag just before the closing foreign tag. Gumbo treats such a tag as
    // breaking out of foreign content.
    if (oops()) out_ += one_of({"<p>", "<b>", "<div>", "<br>", "<font color=red>", "<table>", "<img>"});
    out_ += is_svg ? "</svg>" : "</math>";
  }

  // ASCII-only upper-casing; other bytes are unchanged.
  static std::string upper(std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
  }

  // Something the common forms do not cover: stray end tags, misnested formatting, foreign
  // content, raw-text elements in odd places.
  void misstep() {
    static const char* const steps[] = {
        "</p>",     "</div>",       "</b>",          "</td>",        "</li>",       "</table>",
        "</body>",  "</html>",      "<b><i>x</b>y</i>", "<a href=1>a<a href=2>b", "<p>", "<table>",
        "<td>",     "<tr>",         "<li>",          "<dd>",         "<h3>",        "<svg><g/></svg>",
        "<math/>",  "<form>",       "<select><option>o</select>", "<textarea>\nt</textarea>",
        "<xmp>x</xmp>", "<plaintext>", "<frameset>", "<template>", "<noscript>n</noscript>",
        "<iframe>i</iframe>", "<image>", "<nobr>n<nobr>", "<button><button>", "<hr/>",
        "<script>s</script>", "<style>s</style>", "<title>t</title>", "<!DOCTYPE html>",
        "<head>",   "<html class=x>", "<body id=y>", "<caption>", "<col>", "<frame>"};
    // Appends exactly one fragment chosen from the list.
    out_ += steps[pick(sizeof steps / sizeof *steps)];
  }

  // A caption one time in four, closed four times in five. Column markup one time in five. Then 1
  // or 2 sections, each with a section tag half the time, holding 1 to 3 rows of 1 to 3 cells. The
  // table end tag is always written.
  void table(int depth) {
    out_ += "<table" + attrs() + ">";
    if (pick(4) == 0) { out_ += "<caption>"; inline_content(depth + 1); if (pick(5)) out_ += "</caption>"; }
    if (pick(5) == 0) out_ += pick(2) ? "<colgroup><col><col span=2></colgroup>" : "<col>";
    ws();
    int sections = 1 + pick(2);
    for (int s = 0; s < sections; ++s) {
      const char* sec = pick(2) ? nullptr : one_of({"thead", "tbody", "tfoot"});
      if (sec) out_ += std::string("<") + sec + ">";
      int rows = 1 + pick(3);
      for (int r = 0; r < rows; ++r) {
        ws();
        // <tr> is left out only when pick(6) is 0 and oops is true, so gumbo has to imply the row.
        if (pick(6) || !oops()) out_ += "<tr>";
        int cells = 1 + pick(3);
        for (int c = 0; c < cells; ++c) {
          // Whitespace or a comment between cells, where gumbo's table modes handle them
          // specially.
          if (pick(6) == 0) out_ += one_of({" ", "\n    ", "<!-- cell -->"});
          const char* cell = pick(4) ? "td" : "th";
          out_ += open(cell);
          // A cell holds flow content only above depth 3; otherwise, and two times in three, it
          // holds inline content.
          if (pick(3) == 0 && depth < 3) flow(depth + 1);
          else inline_content(depth + 1);
          if (pick(3)) out_ += close(cell);
        }
        if (pick(3)) out_ += "</tr>";
        if (oops()) misstep();
      }
      ws();
      if (sec && pick(3)) out_ += std::string("</") + sec + ">";
    }
    out_ += "</table>";
  }

  void list(int depth) {
    // One list in four is a dl. Of the rest, two in three are ul and one in three ol.
    bool dl = pick(4) == 0;
    const char* tag = dl ? "dl" : pick(3) ? "ul" : "ol";
    out_ += std::string("<") + tag + attrs() + ">";
    int items = 1 + pick(4);
    for (int i = 0; i < items; ++i) {
      ws();
      // dl items alternate, starting with dt at index 0.
      const char* item = dl ? (i % 2 ? "dd" : "dt") : "li";
      out_ += open(item);
      if (pick(4) == 0 && depth < 3) flow(depth + 1);
      else inline_content(depth + 1);
      // Item end tags are written two times in three. The list end tag is always written.
      if (pick(3)) out_ += close(item);
    }
    ws();
    out_ += std::string("</") + tag + ">";
  }

  void flow(int depth) {
    static const char* const blocks[] = {"div",    "section", "article", "nav",     "header", "footer",
                                         "main",   "aside",   "blockquote", "figure", "address", "center",
                                         "details", "my-widget", "x-card", "form",  "fieldset", "unknowntag"};
    // Past depth 3, flow falls back to inline content, which bounds the recursion together with
    // inline_content's own limit.
    if (depth > 3) return inline_content(depth);
    // Of fourteen draws: 0-1 a paragraph, 2 a heading, 3-4 a block container, 5 a list, 6 a table,
    // 7 a pre, 8 a void element, 9 raw text or an odd construct, 10 a comment, 12 a link around
    // blocks, 13 head-only content in the body, and 11 the default.
    switch (pick(14)) {
      case 12: {
        // A link around blocks, as card layouts write it.
        out_ += "<a href=\"/post/1\"" + attrs() + ">";
        flow(depth + 1);
        if (pick(2)) flow(depth + 1);
        if (!oops()) out_ += "</a>";
        break;
      }
      case 13:
        out_ += one_of({"<link rel=preload href=/f.woff2 as=font>", "<meta itemprop=name content=x>",
                        "<style>.a{}</style>", "<script async src=/a.js></script>", "<title>late</title>",
                        "<base href=/>"});
        break;
      case 0:
      case 1: {
        out_ += open("p");
        inline_content(depth + 1);
        // One paragraph in three is left unclosed, for the next block to close it implicitly.
        if (pick(3)) out_ += close("p");
        break;
      }
      case 2: {
        int h = 1 + pick(6);
        out_ += "<h" + std::to_string(h) + attrs() + ">";
        inline_content(depth + 1);
        // Under oops, the end tag gets a new random level, which can still come out equal to the
        // start.
        out_ += "</h" + std::to_string(oops() ? 1 + pick(6) : h) + ">";
        break;
      }
      case 3:
      case 4: {
        const char* t = blocks[pick(sizeof blocks / sizeof *blocks)];
        out_ += open(t);
        int n = 1 + pick(3);
        for (int i = 0; i < n; ++i) {
          ws();
          flow(depth + 1);
        }
        if (!oops()) out_ += close(t);
        break;
      }
      case 5: list(depth); break;
      case 6: table(depth); break;
      case 7:
      {
        bool code = pick(2);
        // The pre variants differ in the newline after the start tag, which gumbo drops only for
        // the first one.
        out_ += code ? one_of({"<pre><code>", "<pre><code class=\"language-c\">\n"})
                     : one_of({"<pre>", "<pre>\n", "<pre>\r\n", "<pre>\n\n"});
        text();
        out_ += "\n    indented";
        out_ += code ? "</code></pre>" : "</pre>";
        break;
      }
      case 8: out_ += one_of({"<hr>", "<br>", "<img src=a.png>", "<hr/>", "<input name=q>"}); break;
      case 9:
        out_ += one_of({"<script>var a = \"</p>\" < 1;</script>", "<style>p{}</style>", "<textarea>\nt &amp; <b></textarea>",
                        "<noscript><p>js</p></noscript>", "<script><!-- x --></script>", "<iframe src=x></iframe>",
                        "<script><!-- document.write('<script src=a.js></script>') --></script>",
                        "<template><p>t</p><li>u</template>", "<?php echo 1 ?>", "<!x>"});
        break;
      case 10: comment(); break;
      default:
        // The default case is a misstep under oops, otherwise inline content.
        if (oops()) misstep();
        else inline_content(depth + 1);
    }
  }

  // Seeded once in the constructor, so a Gen's output depends on its seed and its call order.
  std::mt19937 rng_;
  // Shared output buffer that all builders append to. document and soup reset it before building.
  std::string out_;
  std::uint32_t chaos_ = 60;
};

// Cuts, deletions, copies and swaps on a realistic page.
std::string mutate(std::string html, Gen& g) {
  // Finds the first '<' at or after `from`, wrapping to the first '<' in the page if there is
  // none, and returns the start and length of the tag up to its '>'. For "a<b>c" from 2 there is
  // no later '<', so it wraps to index 1 and returns {1, 3}. {0, 0} means no complete tag.
  auto tag_at = [&](std::size_t from) -> std::pair<std::size_t, std::size_t> {
    std::size_t lt = html.find('<', from);
    if (lt == std::string::npos) lt = html.find('<');
    if (lt == std::string::npos) return {0, 0};
    std::size_t gt = html.find('>', lt);
    if (gt == std::string::npos) return {0, 0};
    return {lt, gt + 1 - lt};
  };
  // 1 to 3 edits. The loop stops early if the page becomes empty, because pick would then be asked
  // for 0.
  int edits = 1 + g.pick(3);
  for (int e = 0; e < edits && !html.empty(); ++e) {
    std::size_t at = g.pick(static_cast<std::uint32_t>(html.size()));
    switch (g.pick(4)) {
      // Truncates at a random byte, as a download ending early would.
      case 0: html.resize(at); break;
      case 1: {
        auto [pos, len] = tag_at(at);
        // Erasing a {0, 0} result removes nothing.
        html.erase(pos, len);
        break;
      }
      case 2: {
        // Copies up to 200 bytes, cut short by substr at the end, and inserts them at a random
        // position.
        std::size_t len = 1 + g.pick(200);
        std::string span = html.substr(at, len);
        html.insert(g.pick(static_cast<std::uint32_t>(html.size())), span);
        break;
      }
      default: {
        auto [p1, l1] = tag_at(at);
        auto [p2, l2] = tag_at(g.pick(static_cast<std::uint32_t>(html.size())));
        // The swap is skipped when either tag is missing, when both draws found the same tag, or
        // when the tags overlap.
        if (l1 == 0 || l2 == 0 || p1 == p2) break;
        if (p1 > p2) std::swap(p1, p2), std::swap(l1, l2);
        if (p1 + l1 > p2) break;
        std::string a = html.substr(p1, l1), b = html.substr(p2, l2);
        // The later tag is replaced first. Because p1 + l1 <= p2, that change shifts only bytes
        // after p1's span, so p1 stays valid for the second replacement.
        html.replace(p2, l2, a);
        html.replace(p1, l1, b);
      }
    }
  }
  return html;
}

}  // namespace

// The comparator itself, on gumbo against gumbo: equal documents compare equal, and each kind
// of difference is found and named by its path.
TEST(FastReader, ComparatorFindsDifferences) {
  // Two gumbo parses of the same page must compare equal. A difference here would come from the
  // comparator, not from the reader.
  for (const auto& page : realistic_pages()) {
    GumboParse a(page.html), b(page.html);
    EXPECT_EQ(TreeDiff{}(a.out->document, b.out->document), std::nullopt) << page.name;
  }
  struct Pair {
    const char *a, *b, *where;
  };
  // `where` is the expected start of the message. nullptr means no difference is expected: the
  // unknown tags differ only in case, and tag_name lower-cases them.
  const Pair pairs[] = {
      {"<p>x</p><p>y</p>", "<p>x</p><p>z</p>", "html>body>p[2]>#text: text"},
      {"<p>x</p>", "<div>x</div>", "html>body>p: tag"},
      {"<my-a>x</my-a>", "<my-b>x</my-b>", "html>body>my-a: tag name: gumbo my-a, fast my-b"},
      {"<my-a>x</my-a>", "<MY-A>x</MY-A>", nullptr},
      {"<p a=1 b=2>", "<p b=2 a=1>", "html>body>p: attribute 0 name"},
      {"<p a=1>", "<p a=2>", "html>body>p: attribute 0 (a) value"},
      {"<p a=1>", "<p a=1 b>", "html>body>p: attribute count"},
      {"<p>x</p>", "<p>x</p><p>y</p>", "html>body: children"},
      {"<!DOCTYPE html><p>", "<p>", "#document: has_doctype"},
      {"<!DOCTYPE html><p>", "<!DOCTYPE htm><p>", "#document: doctype name"},
      {"<p> </p>", "<p>x</p>", "html>body>p>#whitespace: type"},
      {"<!--a-->", "<!--b-->", "#comment: text"},
      {"<svg><g/></svg>", "<g/>", "html>body>svg: tag"},
  };
  for (const auto& p : pairs) {
    GumboParse a(p.a), b(p.b);
    auto diff = TreeDiff{}(a.out->document, b.out->document);
    if (!p.where) {
      EXPECT_EQ(diff, std::nullopt) << p.a << " vs " << p.b;
      continue;
    }
    ASSERT_TRUE(diff) << p.a << " vs " << p.b;
    // rfind at position 0 tests only for a prefix, so the rest of the message may vary.
    EXPECT_EQ(diff->rfind(p.where, 0), 0u) << p.a << " vs " << p.b << ": " << *diff;
  }
  // Broken links inside one tree.
  GumboParse a("<ul><li>1<li>2</ul>"), b("<ul><li>1<li>2</ul>");
  // Reaches into the second tree by position: children[1] of html is taken as body, after the
  // implied head, and the ul's second child is the second li.
  auto* body = static_cast<GumboNode*>(b.out->root->v.element.children.data[1]);
  auto* ul = static_cast<GumboNode*>(body->v.element.children.data[0]);
  auto* li = static_cast<GumboNode*>(ul->v.element.children.data[1]);
  // Gives the li its sibling's index. links reports this before any child is compared.
  li->index_within_parent = 0;
  auto diff = TreeDiff{}(a.out->document, b.out->document);
  ASSERT_TRUE(diff);
  EXPECT_EQ(*diff, "html>body>ul: fast child 1 has index_within_parent 0");
  // The index is restored first, so the next diff is caused only by the wrong parent.
  li->index_within_parent = 1;
  li->parent = body;
  diff = TreeDiff{}(a.out->document, b.out->document);
  ASSERT_TRUE(diff);
  EXPECT_EQ(*diff, "html>body>ul: fast child 1 has a wrong parent");
  // The parent is restored before the GumboParse destructors free the trees.
  li->parent = ul;
}

TEST(FastReader, CommonFormsMatchGumbo) {
  // Every one-line case, plus deep pages built below.
  std::vector<std::string> docs(std::begin(kCases), std::end(kCases));
  // Deep pages, where the reader's scope checks must stay what gumbo's are.
  auto times = [](const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
  };
  // 3000 nested divs, deeper than a recursive walk could go in a sanitizer build; TreeDiff's own
  // stack handles this depth.
  docs.push_back(times("<div>", 3000) + "x" + times("</div>", 3000) + "y");
  // 500 nested lists with 250 closed, then an li that must close the right open item.
  docs.push_back(times("<ul><li>", 500) + "x" + times("</ul>", 250) + "<li>y");
  // 50 nested tables with 25 closed, then a td that must land in the innermost open table.
  docs.push_back(times("<table><tr><td>", 50) + "x" + times("</td></tr></table>", 25) + "<td>y");
  // Unknown elements interleaved with divs, so each div end tag has to pass over an open unknown
  // element.
  docs.push_back(times("<div><x-a>", 500) + "x" + times("</div>", 250) + "y");
  // A heading start tag under 300 open spans, which must find the h1 in scope to close.
  docs.push_back("<h1>" + times("<span>", 300) + "x<h2>y");
  // 1000 dt/dd pairs, each closing the one before it implicitly.
  docs.push_back("<dl>" + times("<dt>a<dd>b", 1000) + "</dl>");
  // Refusals are counted and printed but never fail; has_value counts both matches and mismatches.
  int accepted = 0;
  for (const auto& html : docs) {
    auto diff = check(html);
    accepted += diff.has_value();
    if (diff && !diff->empty()) ADD_FAILURE() << "document: " << shortened(html) << "\nfirst mismatch: " << *diff;
  }
  std::cout << "[ fastdiff ] table: fast reader accepted " << accepted << " of " << docs.size() << " documents\n";
}

TEST(FastReader, KnownMismatches) {
  // Runs over each listed case; with the list empty, it checks nothing.
  for (const auto& html : kKnownMismatches) expect_same_or_refused(html);
}

TEST(FastReader, RealisticPagesAreAcceptedAndMatch) {
  for (const auto& page : realistic_pages()) {
    auto diff = check(page.html);
    // Only the labels in kMustAccept have to be accepted. Any page that is accepted must match
    // gumbo.
    bool must = std::find(kMustAccept.begin(), kMustAccept.end(), page.name) != kMustAccept.end();
    if (must) {
      EXPECT_TRUE(diff) << page.name << " was refused";
    }
    if (diff && !diff->empty()) ADD_FAILURE() << page.name << "\nfirst mismatch: " << *diff;
    // Prints each page's outcome, so a change in reach shows in the log even when nothing fails.
    std::cout << "[ fastdiff ] " << page.name << ": " << (diff ? "accepted" : "refused") << "\n";
  }
}

// Four phases: generated pages, mutated real pages, cuts of real pages and tag soup. The failure
// caps of 5, 10, 15 and 20 are cumulative over the phases, so a broken reader stops after a few
// reports, each of which shrinks its page.
TEST(FastReader, RandomDocumentsMatchGumbo) {
  const auto pages = realistic_pages();
  int generated = 0, accepted = 0, mutated = 0, mutated_accepted = 0, soups = 0, soups_accepted = 0, failures = 0;
  for (std::uint32_t seed = 1; seed <= 3000 && failures < 5; ++seed) {
    Gen g(seed);
    std::string html = g.document();
    ++generated;
    auto diff = check(html);
    accepted += diff.has_value();
    if (diff && !diff->empty()) {
      ++failures;
      report("seed " + std::to_string(seed), html, *diff);
    }
  }
  for (std::uint32_t seed = 1; seed <= 600 && failures < 10; ++seed) {
    // Seeds for this phase are scaled, so its generator streams differ from the first phase's at
    // the same loop index.
    Gen g(seed * 7919u);
    // Rotates through the realistic pages by seed.
    const Page& page = pages[seed % pages.size()];
    // The documentation page is cut to its first 3000 bytes and closed, keeping each mutated page
    // small. The prefix test relies on the label given in realistic_pages.
    std::string base = page.name.rfind("documentation page", 0) == 0 ? page.html.substr(0, 3000) + "</body></html>" : page.html;
    std::string html = mutate(base, g);
    ++mutated;
    auto diff = check(html);
    mutated_accepted += diff.has_value();
    if (diff && !diff->empty()) {
      ++failures;
      report("mutation seed " + std::to_string(seed) + " of " + page.name, html, *diff);
    }
  }
  // Every cut of the pages' first bytes: each way a download can end early.
  int cuts = 0, cuts_accepted = 0;
  for (const auto& page : pages) {
    // At most the first 4000 bytes; a shorter page is taken whole.
    const std::string head = page.html.substr(0, 4000);
    // Every cut for the first 600 bytes, then every 13th byte: 599, 600, 613, and so on. `at <=
    // size` includes the uncut head.
    for (std::size_t at = 0; at <= head.size() && failures < 15; at += at < 600 ? 1 : 13) {
      std::string html = head.substr(0, at);
      ++cuts;
      auto diff = check(html);
      cuts_accepted += diff.has_value();
      if (diff && !diff->empty()) {
        ++failures;
        report(page.name + " cut at " + std::to_string(at), html, *diff);
      }
    }
  }
  // A separate seed scale again, so soups do not replay the first phase's streams.
  for (std::uint32_t seed = 1; seed <= 3000 && failures < 20; ++seed) {
    Gen g(seed * 104729u);
    std::string html = g.soup();
    ++soups;
    auto diff = check(html);
    soups_accepted += diff.has_value();
    if (diff && !diff->empty()) {
      ++failures;
      report("soup seed " + std::to_string(seed), html, *diff);
    }
  }
  // Summary of all four phases' acceptance counts, printed whether or not anything failed.
  std::cout << "[ fastdiff ] random: fast reader accepted " << accepted << " of " << generated << " generated, "
            << mutated_accepted << " of " << mutated << " mutated and " << soups_accepted << " of " << soups
            << " tag soup documents, " << cuts_accepted << " of " << cuts << " cut pages\n";
}
