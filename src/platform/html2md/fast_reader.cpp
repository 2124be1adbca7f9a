/*
 * Builds a gumbo node tree for a page in one pass, following gumbo's tree-construction rules for
 * the common forms only. Wherever the page needs a step this reader does not copy, it throws
 * GiveUp, and read_fast returns false with tree.document set to null. read_fast first rejects
 * bytes gumbo's input stream would replace and turns CR and CRLF into LF. The Reader's run loop
 * then hands text runs to characters(), references to reference() and tags to markup(); these
 * dispatch on an insertion mode over a stack of open elements, a formatting list with markers and
 * a stack of template modes.
 */
#include "platform/html2md/fast_reader.hpp"

#include "platform/html2md/html2md.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <string.h>  // memmem
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Building with FAST_READER_TRACE prints where a page made the reader give up.
#ifdef FAST_READER_TRACE
#include <cstdio>
#include <source_location>
#endif

namespace platform::html2md {

namespace {

// Thrown where the page leaves the known forms; caught once, in read_fast.
struct GiveUp {};
#ifdef FAST_READER_TRACE
// The default argument is evaluated at each call site, so the line printed is that of the give_up
// call, not of this function.
[[noreturn]] void give_up(std::source_location at = std::source_location::current()) {
  std::fprintf(stderr, "fast reader gives up at line %u\n", static_cast<unsigned>(at.line()));
  throw GiveUp{};
}
#else
// Declared noreturn, so a switch case that ends in give_up() needs no break or return, and falling
// into the next label cannot happen.
[[noreturn]] void give_up() { throw GiveUp{}; }
#endif

// The insertion modes this reader can be in. There is no text, select or frameset mode: raw text
// is read inline by raw_text, and select and frameset give up.
enum class Mode {
  Initial,
  BeforeHtml,
  BeforeHead,
  InHead,
  InHeadNoscript,
  AfterHead,
  InBody,
  InTable,
  InCaption,
  InColumnGroup,
  InTableBody,
  InRow,
  InCell,
  InTemplate,
  AfterBody,
  AfterAfterBody,
};

// Which elements end a scope search; bounds() gives the set for each kind.
enum class Scope { Default, ListItem, Button, Table };

// Character classes of tag and attribute names.
enum : unsigned char { C_WS = 1, C_END = 2, C_EQ = 4, C_UPPER = 8, C_ODD = 16 };
// Each byte of a tag or attribute name is classified with one lookup. read_tag and attribute OR
// the classes of a name's bytes into one mask, so a single test after the loop says whether the
// name needs lower-casing (C_UPPER) or must give up (C_ODD).
constexpr std::array<unsigned char, 256> CHAR_CLASS = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned char c : {' ', '\n', '\t', '\f'}) t[c] = C_WS;
  t['/'] = t['>'] = C_END;
  t['='] = C_EQ;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<unsigned char>(c)] = C_UPPER;
  // Legal in names, but rare enough to leave to gumbo.
  t['<'] = t['"'] = t['\''] = C_ODD;
  return t;
}();

// CR comes only from a reference (line ends are normalised first), and counts as white space.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\f' || c == '\r'; }
// OR with 0x20 folds ASCII upper case onto lower case: 'Q' (0x51) becomes 'q' (0x71). Neighbouring
// bytes fall outside: '@' (0x40) becomes 0x60 and '[' (0x5B) becomes 0x7B, both outside 'a' to
// 'z'.
bool is_alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }
// ASCII only. Bytes of 0x80 and above are left as they are, so a UTF-8 name keeps its bytes.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

// Count of white-space characters at the start of s; 0 for an empty s.
std::size_t leading_ws(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_ws(s[i])) ++i;
  return i;
}
// Also true for an empty string, since leading_ws("") is 0, which equals its size.
bool all_ws(std::string_view s) { return leading_ws(s) == s.size(); }

// Valid UTF-8 with none of the code points gumbo's input stream replaces (controls other than
// white space, noncharacters).
bool clean_utf8(std::string_view s) {
  // Walks byte by byte, or 16 at a time where SSE2 is there, and returns false at the first byte
  // that breaks a rule.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
#if defined(__SSE2__)
    // The vector path is taken only while at least 16 bytes remain; the tail is checked by the
    // scalar code below.
    if (end - p >= 16) {
      // Skip to the first byte that is not plain printable ASCII.
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // Bit i of odd is set when byte i has its high bit set, is below 0x20 or is 0x7F. The signed
      // compare also flags bytes of 0x80 and above, which the first mask flags anyway.
      const int odd = _mm_movemask_epi8(v) |
                      _mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20))) |
                      _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
      if (odd == 0) {
        p += 16;
        continue;
      }
      // Jumps to the first flagged byte, and the scalar code judges that one byte. For example odd
      // = 0b100000 moves p on by 5. Tab and LF are flagged too, so text with many line ends falls
      // back to one byte per step there.
      p += __builtin_ctz(static_cast<unsigned>(odd));
    }
#endif
    const unsigned c = *p;
    if (c < 0x80) {
      // NUL and the other C0 controls fail, as does DEL; tab, LF, FF and CR pass.
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') || c == 0x7F) return false;
      ++p;
      continue;
    }
    int n;
    unsigned cp;
    // Only lead bytes that can start a shortest form pass. 0xC0 and 0xC1 could only encode
    // overlong 2-byte forms, 0xF5 and above would go past U+10FFFF, and a continuation byte (0x80
    // to 0xBF) as lead falls to the else.
    if (c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 2, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 3, cp = c & 0x07;
    else return false;
    // The n continuation bytes must all lie before end. For a 3-byte lead with only 2 bytes left,
    // end - p is 2, n is 2, and the test fails.
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Rejects overlong 3- and 4-byte forms, UTF-16 surrogates and values above U+10FFFF. A 2-byte
    // form cannot be overlong, because its lead byte is at least 0xC2.
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    // Every multi-byte code point is at least 0x80, so cp <= 0x9F rejects just the C1 controls.
    // The noncharacters are U+FDD0 to U+FDEF and any value ending in FFFE or FFFF: 0x1FFFF &
    // 0xFFFE gives 0xFFFE.
    if (cp <= 0x9F || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return false;
    p += n + 1;
  }
  return true;
}

// ---- element classes, as gumbo's tree construction has them ------------------------------
//
// gumbo 0.10 follows an older edition of the standard: main, for one, is not special there.

bool is_special(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_APPLET: case GUMBO_TAG_AREA: case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_ASIDE: case GUMBO_TAG_BASE: case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BGSOUND:
    case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_BODY: case GUMBO_TAG_BR: case GUMBO_TAG_BUTTON:
    case GUMBO_TAG_CAPTION: case GUMBO_TAG_CENTER: case GUMBO_TAG_COL: case GUMBO_TAG_COLGROUP:
    case GUMBO_TAG_MENUITEM: case GUMBO_TAG_DD: case GUMBO_TAG_DETAILS: case GUMBO_TAG_DIR:
    case GUMBO_TAG_DIV: case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_EMBED:
    case GUMBO_TAG_FIELDSET: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FOOTER: case GUMBO_TAG_FORM: case GUMBO_TAG_FRAME: case GUMBO_TAG_FRAMESET:
    case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4:
    case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_HEAD: case GUMBO_TAG_HEADER:
    case GUMBO_TAG_HGROUP: case GUMBO_TAG_HR: case GUMBO_TAG_HTML: case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_IMG: case GUMBO_TAG_INPUT: case GUMBO_TAG_ISINDEX: case GUMBO_TAG_LI:
    case GUMBO_TAG_LINK: case GUMBO_TAG_LISTING: case GUMBO_TAG_MARQUEE:
    case GUMBO_TAG_MENU: case GUMBO_TAG_META: case GUMBO_TAG_NAV: case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_OBJECT: case GUMBO_TAG_OL:
    case GUMBO_TAG_P: case GUMBO_TAG_PARAM: case GUMBO_TAG_PLAINTEXT: case GUMBO_TAG_PRE:
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_SECTION: case GUMBO_TAG_SELECT: case GUMBO_TAG_SOURCE:
    case GUMBO_TAG_STYLE: case GUMBO_TAG_SUMMARY: case GUMBO_TAG_TABLE: case GUMBO_TAG_TBODY:
    case GUMBO_TAG_TD: case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_TH: case GUMBO_TAG_THEAD: case GUMBO_TAG_TITLE: case GUMBO_TAG_TR:
    case GUMBO_TAG_TRACK: case GUMBO_TAG_UL: case GUMBO_TAG_WBR: case GUMBO_TAG_XMP:
      return true;
    default:
      return false;
  }
}

// Elements that go on the formatting list when opened in body, so they can be reconstructed.
bool is_formatting(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_A: case GUMBO_TAG_B: case GUMBO_TAG_BIG: case GUMBO_TAG_CODE:
    case GUMBO_TAG_EM: case GUMBO_TAG_FONT: case GUMBO_TAG_I: case GUMBO_TAG_NOBR:
    case GUMBO_TAG_S: case GUMBO_TAG_SMALL: case GUMBO_TAG_STRIKE: case GUMBO_TAG_STRONG:
    case GUMBO_TAG_TT: case GUMBO_TAG_U:
      return true;
    default:
      return false;
  }
}

// A range test over GumboTag, so it holds only while H1 to H6 are adjacent and in that order in
// the enum.
bool is_heading(GumboTag t) { return t >= GUMBO_TAG_H1 && t <= GUMBO_TAG_H6; }

// Start tags that close an open p and open a block.
bool is_block_start(GumboTag t) {
  // Unlike is_special, this set includes main.
  switch (t) {
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_CENTER: case GUMBO_TAG_DETAILS: case GUMBO_TAG_DIR:
    case GUMBO_TAG_DIV: case GUMBO_TAG_DL: case GUMBO_TAG_FIELDSET: case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_FIGURE: case GUMBO_TAG_FOOTER: case GUMBO_TAG_HEADER: case GUMBO_TAG_HGROUP:
    case GUMBO_TAG_MAIN: case GUMBO_TAG_MENU: case GUMBO_TAG_NAV: case GUMBO_TAG_OL:
    case GUMBO_TAG_P: case GUMBO_TAG_SECTION: case GUMBO_TAG_SUMMARY: case GUMBO_TAG_UL:
      return true;
    default:
      return false;
  }
}

// End tags that close a block in scope.
bool is_block_end(GumboTag t) {
  // p is left out because "</p>" has its own rule in body_end. button, listing and pre have their
  // own start-tag cases, but their end tags close like these blocks.
  return (is_block_start(t) && t != GUMBO_TAG_P) || t == GUMBO_TAG_BUTTON ||
         t == GUMBO_TAG_LISTING || t == GUMBO_TAG_PRE;
}

// Start tags that close an open caption or cell; body_start gives up on them.
bool is_table_part(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_CAPTION: case GUMBO_TAG_COL: case GUMBO_TAG_COLGROUP: case GUMBO_TAG_TBODY:
    case GUMBO_TAG_TD: case GUMBO_TAG_TFOOT: case GUMBO_TAG_TH: case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TR:
      return true;
    default:
      return false;
  }
}

// The three table sections, which leave the mode at InTableBody.
bool is_section(GumboTag t) {
  return t == GUMBO_TAG_TBODY || t == GUMBO_TAG_THEAD || t == GUMBO_TAG_TFOOT;
}

// The elements implied_ends pops off the top of the stack.
bool implies_end(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_DD: case GUMBO_TAG_DT: case GUMBO_TAG_LI: case GUMBO_TAG_OPTION:
    case GUMBO_TAG_OPTGROUP: case GUMBO_TAG_P: case GUMBO_TAG_RB: case GUMBO_TAG_RP:
    case GUMBO_TAG_RT: case GUMBO_TAG_RTC:
      return true;
    default:
      return false;
  }
}

// Whether an open t ends a search in scope s. html, table and template end every kind. Table scope
// stops at nothing else, ListItem adds ol and ul, and Button adds button. So in_scope(P, Button)
// fails for the p in "<p><button>" but not for the one in "<p><span>".
bool bounds(GumboTag t, Scope s) {
  switch (t) {
    case GUMBO_TAG_HTML: case GUMBO_TAG_TABLE: case GUMBO_TAG_TEMPLATE:
      return true;
    case GUMBO_TAG_APPLET: case GUMBO_TAG_CAPTION: case GUMBO_TAG_TD: case GUMBO_TAG_TH:
    case GUMBO_TAG_MARQUEE: case GUMBO_TAG_OBJECT:
      return s != Scope::Table;
    case GUMBO_TAG_OL: case GUMBO_TAG_UL:
      return s == Scope::ListItem;
    case GUMBO_TAG_BUTTON:
      return s == Scope::Button;
    default:
      return false;
  }
}

// Callers pass element or template nodes only: the open stack and the formatting list hold nothing
// else.
GumboTag tag_of(const GumboNode* n) { return n->v.element.tag; }

// ---- the reader ---------------------------------------------------------------------------

struct Tag {
  // GUMBO_TAG_UNKNOWN for every name gumbo has no number for.
  GumboTag tag = GUMBO_TAG_UNKNOWN;
  // A view into the input, or into Reader::name_ when the source had upper case, which the next
  // such read_tag overwrites.
  std::string_view name;    // lower case
  std::string_view source;  // "<…>" in the input
  // Acted on only for svg and math elements (insert_foreign); "<div/>" in HTML opens a div like
  // "<div>".
  bool self_closing = false;
};

// Keeps the parse state of one page. Its methods assume the input stays in place for the Reader's
// lifetime: text runs, tag sources and cache keys are views into it.
class Reader {
 public:
  // The document node is made first, with quirks mode as for a page without a doctype; doctype()
  // overwrites these fields if one comes. tree.document is set at once, and read_fast resets it
  // when the reader gives up.
  Reader(std::string_view html, FastTree& tree)
      : p_(html.data()), begin_(html.data()), end_(html.data() + html.size()), mem_(tree.memory) {
    doc_ = node(GUMBO_NODE_DOCUMENT);
    GumboDocument& d = doc_->v.document;
    d.children = {nullptr, 0, 0};
    d.has_doctype = false;
    d.name = d.public_identifier = d.system_identifier = "";
    d.doc_type_quirks_mode = GUMBO_DOCTYPE_QUIRKS;
    tree.document = doc_;
  }

  // For "a&amp;b<p>" the loop passes "a" to characters, then the decoded "&amp;", then "b", then
  // reads "<p>" as markup. eof() then closes what the page left implied.
  void run() {
    while (p_ < end_) {
      const char* q = static_cast<const char*>(std::memchr(p_, '<', static_cast<std::size_t>(end_ - p_)));
      if (!q) q = end_;
      // The search for '&' stops at the next '<', so a run never crosses into markup.
      if (const void* amp = std::memchr(p_, '&', static_cast<std::size_t>(q - p_)))
        q = static_cast<const char*>(amp);
      if (q > p_) {
        characters({p_, static_cast<std::size_t>(q - p_)});
        p_ = q;
      }
      if (p_ == end_) break;
      if (*p_ == '&') {
        characters(reference(false));
        continue;
      }
      markup();
    }
    eof();
  }

 private:
  // -- memory

  // Bump allocation from slabs of the tree's memory: a node costs a few instructions, not a
  // virtual call.
  template <class T>
  T* alloc(std::size_t n = 1) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    // Rounds up to a multiple of max_align_t so the next block stays aligned. With 16-byte
    // alignment, 3 chars take 16 bytes. Nothing is given back block by block; all of it belongs to
    // tree.memory.
    const std::size_t bytes = (n * sizeof(T) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    // slab_ and slab_end_ start null, so the first call always refills.
    if (static_cast<std::size_t>(slab_end_ - slab_) < bytes) refill(bytes);
    void* p = slab_;
    slab_ += bytes;
    return static_cast<T*>(p);
  }
  void refill(std::size_t bytes) {
    // Slab sizes double up to 8 MiB: the first refill asks for 64 KiB, since slab_size_ starts at
    // 32 KiB and is doubled first. A request larger than the slab gets a block of exactly its
    // size. What was left of the old slab is not used again.
    slab_size_ = std::min<std::size_t>(slab_size_ * 2, std::size_t{8} << 20);
    const std::size_t size = std::max(slab_size_, bytes);
    slab_ = static_cast<char*>(mem_.allocate(size, alignof(std::max_align_t)));
    slab_end_ = slab_ + size;
  }
  // gumbo's text fields are NUL-terminated C strings, so every string stored in a node is copied
  // into the slab with a terminator.
  const char* copy(std::string_view s) {
    char* c = alloc<char>(s.size() + 1);
    if (!s.empty()) std::memcpy(c, s.data(), s.size());  // an empty view may have no data
    c[s.size()] = '\0';
    return c;
  }
  // Grows a GumboVector by doubling, starting at 4, with arrays from the slab. The old array is
  // left behind. A fifth child moves four pointers into a new array of 8.
  void push(GumboVector& v, void* x) {
    if (v.length == v.capacity) {
      unsigned cap = v.capacity ? v.capacity * 2 : 4;
      void** d = alloc<void*>(cap);
      if (v.length) std::memcpy(d, v.data, v.length * sizeof(void*));
      v.data = d;
      v.capacity = cap;
    }
    v.data[v.length++] = x;
  }
  // Zero-filled, so children and attribute vectors start empty and every field not set later reads
  // as 0 or null.
  GumboNode* node(GumboNodeType type) {
    auto* n = alloc<GumboNode>();
    std::memset(n, 0, sizeof *n);
    n->type = type;
    return n;
  }

  // -- the tree

  GumboNode* current() const { return open_.back(); }
  GumboTag current_tag() const { return tag_of(open_.back()); }

  void append(GumboNode* parent, GumboNode* child) {
    // A document and an element keep their children in different members of the node's union.
    GumboVector& kids = parent->type == GUMBO_NODE_DOCUMENT ? parent->v.document.children
                                                            : parent->v.element.children;
    child->parent = parent;
    // The position before the push, so the first child gets 0.
    child->index_within_parent = kids.length;
    push(kids, child);
  }

  GumboNode* element(GumboTag tag, const Tag* t) {
    // A template gets its own node type; both types keep their data in v.element.
    GumboNode* n = node(tag == GUMBO_TAG_TEMPLATE ? GUMBO_NODE_TEMPLATE : GUMBO_NODE_ELEMENT);
    GumboElement& e = n->v.element;
    e.tag = tag;
    e.tag_namespace = GUMBO_NAMESPACE_HTML;
    // Only a tag from the input brings a source and attributes; implied html, head, body, tbody,
    // tr, colgroup and p get neither. attrs_ holds the attributes of the last read_tag, so
    // element() must run before the next tag is read.
    if (t) {
      e.original_tag = {t->source.data(), t->source.size()};
      if (!attrs_.empty()) {
        e.attributes.data = alloc<void*>(attrs_.size());
        for (std::size_t i = 0; i < attrs_.size(); ++i) e.attributes.data[i] = attrs_[i];
        e.attributes.length = e.attributes.capacity = static_cast<unsigned>(attrs_.size());
      }
    }
    return n;
  }

  GumboNode* insert(const Tag& t) { return insert_node(element(t.tag, &t)); }
  GumboNode* insert_implied(GumboTag tag) { return insert_node(element(tag, nullptr)); }
  GumboNode* insert_node(GumboNode* n) {
    // Pending text belongs to the current element and goes in before the new child, which keeps
    // document order.
    flush();
    // An empty stack means this is the root html element, which goes under the document.
    append(open_.empty() ? doc_ : current(), n);
    open_.push_back(n);
    // Counted per tag so in_scope can answer "none open" without walking the stack.
    ++open_count_[tag_of(n)];
    return n;
  }
  // Pushed and popped at once, so the element is a leaf; its attributes were already copied by
  // element().
  void insert_void(const Tag& t) {
    insert(t);
    pop();
  }

  void pop() {
    // Pending text ends inside the element being closed, not in its parent.
    flush();
    GumboNode* n = open_.back();
    open_.pop_back();
    --open_count_[tag_of(n)];
    // A popped formatting element keeps its list entry, marked closed. reconstruct() gives up when
    // such an entry comes last.
    if (is_formatting(tag_of(n)))
      for (std::size_t i = fmt_.size(); i-- > 0;)
        if (fmt_[i].node == n) {
          fmt_[i].open = false;
          break;
        }
  }
  // Pops up to and including the innermost element with this tag. Callers make sure one is open: a
  // scope test, or an element they just inserted.
  void pop_until(GumboTag tag) {
    while (current_tag() != tag) pop();
    pop();
  }
  void pop_until(GumboNode* n) {
    while (current() != n) pop();
    pop();
  }

  // Pending characters go into one text node when the next node comes. Most are a single run
  // of the input, kept as a view until a second piece arrives.
  void text(std::string_view s) {
    // Called for every piece of character data; nothing reaches the tree until flush().
    if (s.empty()) return;
    // Only the first piece of a run, and only if it points into the input, is kept as a bare view.
    // Decoded references live in refs_ or elsewhere and fail the address test, so they start a
    // copied run.
    if (pending_.empty() && !joined_ && s.data() >= begin_ && s.data() < end_) {
      pending_ = s;
      text_ws_ = all_ws(s);
      return;
    }
    // On the second piece the run moves into text_. For "a" then a decoded "&", text_ becomes "a&"
    // and pending_ views it.
    if (!joined_) {
      text_.assign(pending_);
      joined_ = true;
      // The first piece came from outside the input, so whether the run is all white space is
      // decided by this piece alone, below.
      if (pending_.empty()) text_ws_ = true;
    }
    // Once a non-white piece has come, the run stays non-white.
    if (text_ws_) text_ws_ = all_ws(s);
    text_ += s;
    // Re-pointed after each append, because += may move text_'s buffer.
    pending_ = text_;
  }
  void flush() {
    if (pending_.empty()) return;
    // A run of nothing but white space becomes a whitespace node; any other run becomes a text
    // node.
    GumboNode* n = node(text_ws_ ? GUMBO_NODE_WHITESPACE : GUMBO_NODE_TEXT);
    n->v.text.text = copy(pending_);
    append(current(), n);
    // Clearing pending_ and joined_ lets the next run start as a view again; text_ keeps its
    // buffer for reuse.
    pending_ = {};
    joined_ = false;
  }

  // -- scopes and the formatting list

  bool in_scope(GumboTag tag, Scope s) const {
    // This shortcut exists only for the tag form; the node form walks the stack each time.
    if (open_count_[tag] == 0) return false;  // deep pages would walk a long stack for nothing
    for (std::size_t i = open_.size(); i-- > 0;) {
      GumboTag t = tag_of(open_[i]);
      if (t == tag) return true;
      if (bounds(t, s)) return false;
    }
    return false;
  }
  // Looks for this very node rather than any element of its tag; form and formatting_end use it.
  bool in_scope(const GumboNode* n, Scope s) const {
    for (std::size_t i = open_.size(); i-- > 0;) {
      if (open_[i] == n) return true;
      if (bounds(tag_of(open_[i]), s)) return false;
    }
    return false;
  }
  // Any of h1 to h6 counts, so "</h3>" can close an open h2.
  bool heading_in_scope() const {
    for (std::size_t i = open_.size(); i-- > 0;) {
      GumboTag t = tag_of(open_[i]);
      if (is_heading(t)) return true;
      if (bounds(t, Scope::Default)) return false;
    }
    return false;
  }
  bool section_in_table_scope() const {
    return in_scope(GUMBO_TAG_TBODY, Scope::Table) || in_scope(GUMBO_TAG_THEAD, Scope::Table) ||
           in_scope(GUMBO_TAG_TFOOT, Scope::Table);
  }

  // Pops elements that imply their own end off the top, stopping at except. Callers pass
  // GUMBO_TAG_LAST to stop at none of them.
  void implied_ends(GumboTag except) {
    while (implies_end(current_tag()) && current_tag() != except) pop();
  }
  // Precondition: a p is in button scope, or was just inserted by body_end.
  void close_p() {
    implied_ends(GUMBO_TAG_P);
    pop_until(GUMBO_TAG_P);
  }
  void close_p_in_button_scope() {
    if (in_scope(GUMBO_TAG_P, Scope::Button)) close_p();
  }

  // An element the formatting list still names but the stack has lost would be re-opened
  // here; that is gumbo's work.
  void reconstruct() const {
    // Only the last entry is looked at: a marker or an open element there means nothing needs
    // re-opening. A closed entry there means gumbo would re-open elements, so the reader gives up.
    if (!fmt_.empty() && fmt_.back().node && !fmt_.back().open) give_up();
  }
  void push_formatting(GumboNode* n) {
    // Counts entries of the same tag after the last marker, whatever their attributes. The walk
    // stops at a marker because its node is null.
    int same = 0;
    for (std::size_t i = fmt_.size(); i-- > 0 && fmt_[i].node;)
      if (tag_of(fmt_[i].node) == tag_of(n)) ++same;
    // At three such entries the tree construction would drop the earliest one from the list; that
    // case is left to gumbo.
    if (same >= 3) give_up();
    fmt_.push_back({n, true});
  }
  // Removes entries up to and including the last marker, or all of them when there is none.
  void clear_formatting_to_marker() {
    while (!fmt_.empty()) {
      bool marker = !fmt_.back().node;
      fmt_.pop_back();
      if (marker) break;
    }
  }

  // -- characters

  void characters(std::string_view s) {
    // Set only by pre and listing. markup() clears it, so only a line feed right after the start
    // tag is dropped: "<pre>\nx" gives "x".
    if (skip_newline_) {
      skip_newline_ = false;
      if (!s.empty() && s[0] == '\n') s.remove_prefix(1);
    }
    // Text under an svg or math element goes straight into it; no insertion mode applies.
    if (in_foreign()) {
      if (integration_point(current())) reconstruct();  // read as HTML there
      text(s);
      return;
    }
    while (!s.empty()) {
      switch (mode_) {
        // Before the head, white space is dropped and other text makes the parser imply what comes
        // next. "  hi" in Initial: the two spaces go, then html, head and body are implied one
        // step per turn of the loop, and "hi" lands in body.
        case Mode::Initial:
        case Mode::BeforeHtml:
        case Mode::BeforeHead:
          s.remove_prefix(leading_ws(s));
          if (s.empty()) return;
          implied_step();
          continue;
        case Mode::InHead:
        // Here white space is kept as text of the head or of html. The first other character
        // implies the end of head, or a body, and the rest is read again.
        case Mode::AfterHead: {
          std::size_t ws = leading_ws(s);
          text(s.substr(0, ws));
          s.remove_prefix(ws);
          if (s.empty()) return;
          implied_step();
          continue;
        }
        case Mode::InBody:
        case Mode::InCaption:
        case Mode::InCell:
        case Mode::InTemplate:
          reconstruct();
          text(s);
          return;
        case Mode::InTable:
        case Mode::InTableBody:
        case Mode::InRow: {
          // Only white space directly in a table, section or row can stay where it is.
          GumboTag t = current_tag();
          // Other text would be fostered out of the table.
          if (!(t == GUMBO_TAG_TABLE || is_section(t) || t == GUMBO_TAG_TR) || !all_ws(s)) give_up();
          text(s);
          return;
        }
        case Mode::InColumnGroup:
        case Mode::InHeadNoscript:
          // Neither mode keeps anything but white space here; other text would close them.
          if (!all_ws(s)) give_up();
          text(s);
          return;
        case Mode::AfterBody:
        case Mode::AfterAfterBody: {
          // White space after the body is read as body text. Any other character switches back to
          // InBody, and the rest of the run is read again there.
          std::size_t ws = leading_ws(s);
          if (ws) {
            reconstruct();
            text(s.substr(0, ws));
            s.remove_prefix(ws);
          }
          if (!s.empty()) mode_ = Mode::InBody;
          continue;
        }
      }
    }
  }

  // What the parser does on its own before other content: the html, head and body it implies.
  void implied_step() {
    // One step per call; characters, start and end loop until the mode takes their token.
    switch (mode_) {
      case Mode::Initial:
        mode_ = Mode::BeforeHtml;
        return;
      case Mode::BeforeHtml:
        insert_implied(GUMBO_TAG_HTML);
        mode_ = Mode::BeforeHead;
        return;
      case Mode::BeforeHead:
        head_ = insert_implied(GUMBO_TAG_HEAD);
        mode_ = Mode::InHead;
        return;
      case Mode::InHead:
        // The current element is the head here, so this pop closes it.
        pop();
        mode_ = Mode::AfterHead;
        return;
      case Mode::AfterHead:
        insert_implied(GUMBO_TAG_BODY);
        mode_ = Mode::InBody;
        return;
      default:
        return;
    }
  }

  // -- character references

  // The reference at p_ ('&'), consumed; what it stands for, as gumbo decodes it (its table
  // of names and its fix-ups of numbers), asked once per distinct reference of the page.
  std::string_view reference(bool in_attribute) {
    const char* a = p_ + 1;
    // A numeric reference takes decimal digits, or hex digits after x or X. A named one takes
    // letters and digits.
    const bool numeric = a < end_ && *a == '#';
    const char* e = a;
    if (numeric) {
      ++e;
      const bool hex = e < end_ && (*e == 'x' || *e == 'X');
      if (hex) ++e;
      while (e < end_ && (hex ? std::isxdigit(static_cast<unsigned char>(*e)) : (*e >= '0' && *e <= '9'))) ++e;
    } else {
      while (e < end_ && is_alnum(*e)) ++e;
      // "&" followed by no name is a literal ampersand, and only the '&' is consumed.
      if (e == a) {
        ++p_;
        return "&";
      }
    }
    const bool semi = e < end_ && *e == ';';
    // The source includes a following ';' when there is one. For "&amp;" src is all five bytes;
    // for "&amp " it is "&amp".
    std::string_view src(p_, static_cast<std::size_t>(e - p_) + (semi ? 1 : 0));
    if (!numeric && in_attribute && !semi && e < end_ && *e == '=') {  // "?a=1&b=2": never a reference
      // The name stays literal text; p_ is left on the '=' so the value reading carries on from
      // there. In "?a=1&b=2", "&b" is returned as it stands.
      p_ = e;
      return src;
    }
    auto it = refs_.find(src);
    // Each distinct source is decoded once by decode_title_text and cached. The key is a view into
    // the input, which stays in place while the Reader runs.
    if (it == refs_.end()) it = refs_.emplace(src, decode_title_text(src)).first;
    const std::string& out = it->second;
    // In a value a name is decoded only when it matched whole; a partial match, which text
    // decodes, stays literal there. Numbers read the same in both.
    if (!numeric && in_attribute && out != src && (out.back() == ';' || is_alnum(out.back()))) give_up();
    // Uses the length of src, not of e, so a ';' that belongs to the reference is consumed with
    // it.
    p_ += src.size();
    return out;
  }

  // -- markup

  void markup() {
    // Any markup ends the chance of dropping a newline after pre or listing.
    skip_newline_ = false;
    const char* s = p_;
    // A '<' as the last byte of the input is text.
    if (s + 1 < end_) {
      const char c = s[1];
      if (is_alpha(c)) return start_tag();
      if (c == '/') {
        // "</" followed by a letter is an end tag. "</>" or "</ " has special rules and gives up.
        if (s + 2 < end_ && is_alpha(s[2])) {
          Tag t = read_tag(true);
          return end(t);
        }
        give_up();
      }
      if (c == '!') {
        // "<!--" is a comment. Any other "<!" goes to doctype(), which gives up unless it is a
        // doctype in the Initial mode.
        if (end_ - s >= 4 && s[2] == '-' && s[3] == '-') return comment();
        return doctype();
      }
      if (c == '?') return bogus_comment();
    }
    // A "<" that opens nothing is text.
    ++p_;
    // A '<' followed by something other than a letter, '/', '!' or '?' is a literal "<".
    characters("<");
  }

  Tag read_tag(bool end_tag) {
    // Reads the name up to white space, '/' or '>', then attributes up to the closing '>'. The
    // Tag's views point into the input, or into name_ for a lowered name.
    Tag t;
    const char* start = p_;
    // Skips "<" or "</", so n0 is the first character of the name.
    p_ += end_tag ? 2 : 1;
    const char* n0 = p_;
    unsigned seen = 0;
    while (p_ < end_) {
      const unsigned k = CHAR_CLASS[static_cast<unsigned char>(*p_)];
      if (k & (C_WS | C_END)) break;
      seen |= k;
      ++p_;
    }
    if (seen & C_ODD) give_up();
    std::string_view name(n0, static_cast<std::size_t>(p_ - n0));
    // An upper-case name is lowered into name_, which is reused from tag to tag.
    if (seen & C_UPPER) {
      name_.resize(name.size());
      for (std::size_t i = 0; i < name.size(); ++i) name_[i] = lower(name[i]);
      name = name_;
    }
    // Cleared per tag: these are the attributes element() copies into the next node.
    attrs_.clear();
    for (;;) {
      while (p_ < end_ && is_ws(*p_)) ++p_;
      // A tag the input ends inside gives up.
      if (p_ >= end_) give_up();
      if (*p_ == '>') {
        ++p_;
        break;
      }
      if (*p_ == '/') {
        // "/>" ends a start tag as self-closing. A '/' followed by anything else, as in "<a/b>",
        // gives up, as does "/>" on an end tag.
        if (p_ + 1 < end_ && p_[1] == '>' && !end_tag) {
          t.self_closing = true;
          p_ += 2;
          break;
        }
        give_up();
      }
      // An end tag with attributes gives up.
      if (end_tag) give_up();
      attribute();
    }
    t.name = name;
    t.tag = tag_enum(name);
    t.source = {start, static_cast<std::size_t>(p_ - start)};
    return t;
  }

  // gumbo's lookup, behind a small cache: a page uses a few dozen names over and over.
  GumboTag tag_enum(std::string_view name) {
    // Names over 8 bytes cannot be packed into the key, so they go straight to gumbo's lookup.
    if (name.size() > 8) return gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
    std::uint64_t key = 0;  // no name has a NUL, so the zero padding keeps keys distinct
    std::memcpy(&key, name.data(), name.size());
    // A Fibonacci multiply spreads the key, and its top 8 bits pick one of 256 slots. A miss
    // overwrites the slot, so two names that share a slot are looked up again each time they
    // alternate.
    TagSlot& slot = tags_[(key * 0x9E3779B97F4A7C15ULL) >> 56];
    if (slot.key != key) {
      slot.key = key;
      slot.tag = gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size()));
    }
    return slot.tag;
  }

  void attribute() {
    // Reads one attribute at p_: the name up to white space, '/', '>' or '=', then an optional
    // value, and appends it to attrs_.
    const char* n0 = p_;
    unsigned seen = 0;
    while (p_ < end_) {
      const unsigned k = CHAR_CLASS[static_cast<unsigned char>(*p_)];
      if (k & (C_WS | C_END | C_EQ)) break;
      seen |= k;
      ++p_;
    }
    // An empty name, as when the attribute starts with '=', gives up, and so do odd bytes in it.
    if (p_ == n0 || (seen & C_ODD)) give_up();
    std::string_view raw_name(n0, static_cast<std::size_t>(p_ - n0));
    while (p_ < end_ && is_ws(*p_)) ++p_;
    // For an attribute without a value v0 stays where p_ is, so original_value is empty.
    const char* v0 = p_;
    std::string_view value;
    if (p_ < end_ && *p_ == '=') {
      ++p_;
      while (p_ < end_ && is_ws(*p_)) ++p_;
      // "a=" with nothing after the '=' gives up.
      if (p_ >= end_ || *p_ == '>') give_up();
      v0 = p_;
      if (*p_ == '"' || *p_ == '\'') {
        const char q = *p_++;
        value = attribute_value([q](char c) { return c == q; });
        ++p_;  // the closing quote
        // Something other than white space, '/' or '>' right after the closing quote, as in
        // a="1"b, gives up.
        if (p_ < end_ && !is_ws(*p_) && *p_ != '/' && *p_ != '>') give_up();
      } else {
        // An unquoted value ends at white space or '>'. A quote, '<', '=' or '`' inside it gives
        // up from within the lambda.
        value = attribute_value([](char c) {
          if (c == '"' || c == '\'' || c == '<' || c == '=' || c == '`') give_up();
          return is_ws(c) || c == '>';
        });
      }
    }
    auto* a = alloc<GumboAttribute>();
    std::memset(a, 0, sizeof *a);
    a->attr_namespace = GUMBO_ATTR_NAMESPACE_NONE;
    // The name is lowered into the slab, since gumbo's attribute names are C strings.
    char* name = alloc<char>(raw_name.size() + 1);
    for (std::size_t i = 0; i < raw_name.size(); ++i) name[i] = lower(raw_name[i]);
    name[raw_name.size()] = '\0';
    // gumbo keeps the first of two attributes with one name.
    for (const GumboAttribute* b : attrs_)
      if (std::strcmp(b->name, name) == 0) return;
    a->name = name;
    a->original_name = {raw_name.data(), raw_name.size()};
    // value may view value_, which the next attribute overwrites, so it is copied now.
    a->value = copy(value);
    // The raw value as written, quotes included.
    a->original_value = {v0, static_cast<std::size_t>(p_ - v0)};
    attrs_.push_back(a);
  }

  // The value up to the first character `stop` accepts (left at p_), references decoded.
  template <class Stop>
  std::string_view attribute_value(Stop stop) {
    // Leaves p_ on the stop character, so a quoted caller must still step over the closing quote.
    const char* v = p_;
    while (p_ < end_ && !stop(*p_) && *p_ != '&') ++p_;
    // A value the input ends inside gives up.
    if (p_ >= end_) give_up();
    // Without a reference the value is a view into the input, with no copy.
    if (*p_ != '&') return {v, static_cast<std::size_t>(p_ - v)};
    // From the first '&' the value is rebuilt in value_: everything before it, then each character
    // or decoded reference in turn.
    value_.assign(v, p_);
    while (p_ < end_ && !stop(*p_)) {
      if (*p_ == '&') value_ += reference(true);
      else value_ += *p_++;
    }
    if (p_ >= end_) give_up();
    // Valid only until the next value with a reference is read; attribute() copies it at once.
    return value_;
  }

  void comment() {
    // b is the first character after "<!--".
    const char* b = p_ + 4;
    // "<!-->" and "<!--->" are comments that end at once; they give up.
    if (b < end_ && *b == '>') give_up();
    if (end_ - b >= 2 && b[0] == '-' && b[1] == '>') give_up();
    std::string_view rest(b, static_cast<std::size_t>(end_ - b));
    std::size_t close = rest.find("-->");
    if (close == std::string_view::npos) give_up();
    std::string_view body = rest.substr(0, close);
    // A "--!>" would end the comment before the "-->" found, so any "--!" in the body gives up.
    if (body.find("--!") != std::string_view::npos) give_up();
    p_ = b + close + 3;
    add_comment(body);
  }

  // "<?xml …?>" and the like: a comment of everything up to the first ">".
  void bogus_comment() {
    // b points at the '?', so the comment keeps it: "<?xml v?>" gives the comment "?xml v?".
    const char* b = p_ + 1;
    const char* gt = static_cast<const char*>(std::memchr(b, '>', static_cast<std::size_t>(end_ - b)));
    if (!gt) give_up();
    p_ = gt + 1;
    add_comment({b, static_cast<std::size_t>(gt - b)});
  }

  void add_comment(std::string_view body) {
    // Pending text goes in first, so it comes before the comment.
    flush();
    GumboNode* n = node(GUMBO_NODE_COMMENT);
    n->v.text.text = copy(body);
    // Where the comment goes depends on the mode: under the document before html and after the
    // html end tag, under the html element after the body, and under the current element anywhere
    // else.
    switch (mode_) {
      case Mode::Initial:
      case Mode::BeforeHtml:
      case Mode::AfterAfterBody:
        append(doc_, n);
        break;
      case Mode::AfterBody:
        append(open_.front(), n);
        break;
      default:
        append(current(), n);
    }
  }

  // A doctype before anything else. What it names and the quirks mode it sets (by the
  // standard's long table of public identifiers) are asked of gumbo.
  void doctype() {
    static constexpr std::string_view word = "doctype";
    const char* q = p_ + 2;
    // Only a doctype before everything else is taken. A later one, or any other "<!" form, gives
    // up.
    if (mode_ != Mode::Initial || static_cast<std::size_t>(end_ - q) < word.size()) give_up();
    for (char w : word)
      if (lower(*q++) != w) give_up();
    const char* gt = static_cast<const char*>(std::memchr(q, '>', static_cast<std::size_t>(end_ - q)));
    if (!gt) give_up();
    // Everything up to the first '>' is the doctype token; it is parsed by gumbo alone as a page
    // of its own.
    const std::string token(p_, gt + 1);
    p_ = gt + 1;
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, token.data(), token.size());
    const GumboDocument& probe = out->document->v.document;
    GumboDocument& d = doc_->v.document;
    d.has_doctype = probe.has_doctype;
    // The probe's strings are freed with its output, so they are copied into the slab first; null
    // becomes "".
    d.name = copy(probe.name ? probe.name : "");
    d.public_identifier = copy(probe.public_identifier ? probe.public_identifier : "");
    d.system_identifier = copy(probe.system_identifier ? probe.system_identifier : "");
    d.doc_type_quirks_mode = probe.doc_type_quirks_mode;
    gumbo_destroy_output(&kGumboDefaultOptions, out);
    // Only full quirks mode counts here; it decides whether a table closes an open p.
    quirks_ = d.doc_type_quirks_mode == GUMBO_DOCTYPE_QUIRKS;
    mode_ = Mode::BeforeHtml;
  }

  // -- start tags

  void start_tag() {
    // Reads the tag, attributes included, then acts on it.
    Tag t = read_tag(false);
    start(t);
  }

  void start(const Tag& t) {
    // Only the foreign rules apply while the current element is svg or math; the mode is not
    // looked at.
    if (in_foreign()) return foreign_start(t);
    // Each turn either takes the tag and returns, or changes the mode and reads it again with
    // continue.
    for (;;) {
      switch (mode_) {
        case Mode::Initial:
          mode_ = Mode::BeforeHtml;
          continue;
        case Mode::BeforeHtml:
          if (t.tag == GUMBO_TAG_HTML) {
            insert(t);
            mode_ = Mode::BeforeHead;
            return;
          }
          implied_step();
          continue;
        case Mode::BeforeHead:
          // A second html tag would merge its attributes into the root; that is left to gumbo.
          if (t.tag == GUMBO_TAG_HTML) give_up();
          if (t.tag == GUMBO_TAG_HEAD) {
            head_ = insert(t);
            mode_ = Mode::InHead;
            return;
          }
          implied_step();
          continue;
        case Mode::InHead:
          // A head element is taken; anything else ends the head and is read again after it.
          if (head_content(t)) return;
          implied_step();
          continue;
        case Mode::InHeadNoscript:
          switch (t.tag) {
            case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BGSOUND: case GUMBO_TAG_LINK: case GUMBO_TAG_META:
            case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_STYLE:
              head_content(t);
              return;
            default:
              // Any other tag would close the noscript and be read again; that is left to gumbo.
              give_up();
          }
        case Mode::AfterHead:
          if (t.tag == GUMBO_TAG_BODY) {
            insert(t);
            mode_ = Mode::InBody;
            return;
          }
          // A head element after the head makes the parser re-open the head for it, and html,
          // frameset and head have special handling there; all of these give up.
          if (t.tag == GUMBO_TAG_HTML || t.tag == GUMBO_TAG_FRAMESET || t.tag == GUMBO_TAG_HEAD ||
              belongs_in_head(t.tag))
            give_up();
          implied_step();
          continue;
        case Mode::InBody:
          return body_start(t);
        case Mode::InTemplate:
          // Content other than table parts is read as body content from here on.
          if (belongs_in_head(t.tag)) {
            head_content(t);
            return;
          }
          // Table parts in a template switch to table modes; that is left to gumbo.
          if (is_table_part(t.tag)) give_up();
          // The saved mode in template_modes_ is restored by template_end, so leaving InTemplate
          // here does not lose it.
          mode_ = Mode::InBody;
          continue;
        case Mode::InCaption:
          // A table part closes the caption and is read again in InTable.
          if (is_table_part(t.tag)) {
            close_caption();
            continue;
          }
          return body_start(t);
        case Mode::InCell:
          if (is_table_part(t.tag)) {
            // The part closes the cell only when a td or th is in table scope; otherwise it gives
            // up.
            if (!in_scope(GUMBO_TAG_TD, Scope::Table) && !in_scope(GUMBO_TAG_TH, Scope::Table)) give_up();
            close_cell();
            continue;
          }
          return body_start(t);
        case Mode::InTable:
          if (table_start(t)) return;
          continue;
        case Mode::InTableBody:
          if (table_body_start(t)) return;
          continue;
        case Mode::InRow:
          if (row_start(t)) return;
          continue;
        case Mode::InColumnGroup:
          if (t.tag == GUMBO_TAG_COL) return insert_void(t);
          // Anything else closes the colgroup, but only when the colgroup is current, and is read
          // again in InTable.
          if (t.tag == GUMBO_TAG_HTML || t.tag == GUMBO_TAG_TEMPLATE || current_tag() != GUMBO_TAG_COLGROUP)
            give_up();
          pop();
          mode_ = Mode::InTable;
          continue;
        case Mode::AfterBody:
        case Mode::AfterAfterBody:
          // A start tag after the body reopens InBody; an html tag there would merge attributes
          // and gives up.
          if (t.tag == GUMBO_TAG_HTML) give_up();
          mode_ = Mode::InBody;
          continue;
      }
    }
  }

  // Tags the body and template modes hand to head_content.
  static bool belongs_in_head(GumboTag t) {
    switch (t) {
      case GUMBO_TAG_BASE: case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BGSOUND: case GUMBO_TAG_LINK:
      case GUMBO_TAG_META: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE:
      case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_TITLE:
        return true;
      default:
        return false;
    }
  }

  // The head's own elements, wherever they come; false for anything else.
  bool head_content(const Tag& t) {
    // Reads and inserts one head element; raw text ones read their content to the end tag before
    // returning.
    switch (t.tag) {
      case GUMBO_TAG_BASE: case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BGSOUND: case GUMBO_TAG_LINK:
      case GUMBO_TAG_META:
        insert_void(t);
        return true;
      case GUMBO_TAG_TITLE:
        insert(t);
        raw_text(t, true);
        return true;
      case GUMBO_TAG_NOFRAMES:
      case GUMBO_TAG_STYLE:
      case GUMBO_TAG_SCRIPT:
        insert(t);
        raw_text(t, false);
        return true;
      case GUMBO_TAG_NOSCRIPT:
        // With scripting off, as gumbo reads, a noscript in the head holds head elements.
        if (mode_ != Mode::InHead) give_up();
        insert(t);
        mode_ = Mode::InHeadNoscript;
        return true;
      case GUMBO_TAG_TEMPLATE:
        insert(t);
        // A template starts a new formatting scope with a marker and remembers the mode it began
        // in.
        fmt_.push_back({nullptr, true});
        template_modes_.push_back(mode_);
        mode_ = Mode::InTemplate;
        return true;
      case GUMBO_TAG_HTML: case GUMBO_TAG_HEAD:
        give_up();
      default:
        return false;
    }
  }

  // Handles a start tag in InBody; caption and cell modes also come here for tags that are not
  // table parts.
  void body_start(const Tag& t) {
    const GumboTag tag = t.tag;
    if (belongs_in_head(tag)) {
      head_content(t);
      return;
    }
    if (is_block_start(tag)) {
      // Blocks close an open p and do not reconstruct formatting.
      close_p_in_button_scope();
      insert(t);
      return;
    }
    if (is_formatting(tag)) {
      if (tag == GUMBO_TAG_NOBR) give_up();
      // A second a after the last marker would run the adoption agency on the first one; that is
      // left to gumbo.
      if (tag == GUMBO_TAG_A)
        for (std::size_t i = fmt_.size(); i-- > 0 && fmt_[i].node;)
          if (tag_of(fmt_[i].node) == GUMBO_TAG_A) give_up();
      reconstruct();
      // Reconstructed first, then inserted, then listed, so the new element's entry comes last in
      // the list.
      push_formatting(insert(t));
      return;
    }
    if (is_heading(tag)) {
      close_p_in_button_scope();
      // A heading directly inside a heading closes it: "<h1>a<h2>" gives two sibling headings.
      if (is_heading(current_tag())) pop();
      insert(t);
      return;
    }
    switch (tag) {
      case GUMBO_TAG_PRE:
      case GUMBO_TAG_LISTING:
        close_p_in_button_scope();
        insert(t);
        // The newline right after "<pre>" or "<listing>" is dropped in characters().
        skip_newline_ = true;
        return;
      case GUMBO_TAG_FORM:
        // The standard keeps one form pointer; a second form, and any form in a template, gives
        // up.
        if (form_ || !template_modes_.empty()) give_up();
        close_p_in_button_scope();
        // Remembered for "</form>", which closes it wherever it is in scope.
        form_ = insert(t);
        return;
      case GUMBO_TAG_LI:
      case GUMBO_TAG_DD:
      case GUMBO_TAG_DT:
        close_list_item(tag);
        close_p_in_button_scope();
        insert(t);
        return;
      case GUMBO_TAG_BUTTON:
        if (in_scope(GUMBO_TAG_BUTTON, Scope::Default)) give_up();
        reconstruct();
        insert(t);
        return;
      case GUMBO_TAG_TABLE:
        // In quirks mode an open p stays open and the table goes inside it.
        if (!quirks_) close_p_in_button_scope();
        insert(t);
        mode_ = Mode::InTable;
        return;
      case GUMBO_TAG_AREA: case GUMBO_TAG_BR: case GUMBO_TAG_EMBED: case GUMBO_TAG_IMG:
      case GUMBO_TAG_KEYGEN: case GUMBO_TAG_WBR: case GUMBO_TAG_INPUT:
        reconstruct();
        insert_void(t);
        return;
      // These void elements do not reconstruct formatting.
      case GUMBO_TAG_PARAM: case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK:
        insert_void(t);
        return;
      case GUMBO_TAG_HR:
        close_p_in_button_scope();
        insert_void(t);
        return;
      case GUMBO_TAG_TEXTAREA:
        // Unlike xmp, the textarea does not close an open p, and its content has references
        // decoded.
        insert(t);
        raw_text(t, true);
        return;
      case GUMBO_TAG_XMP:
        close_p_in_button_scope();
        reconstruct();
        insert(t);
        raw_text(t, false);
        return;
      case GUMBO_TAG_IFRAME:
      case GUMBO_TAG_NOEMBED:
        insert(t);
        raw_text(t, false);
        return;
      case GUMBO_TAG_SVG:
      case GUMBO_TAG_MATH:
        reconstruct();
        insert_foreign(t, tag == GUMBO_TAG_SVG ? GUMBO_NAMESPACE_SVG : GUMBO_NAMESPACE_MATHML);
        return;
      case GUMBO_TAG_OPTGROUP:
      case GUMBO_TAG_OPTION:
        // A new option or optgroup closes an option that is current.
        if (current_tag() == GUMBO_TAG_OPTION) pop();
        reconstruct();
        insert(t);
        return;
      // Forms the tree construction treats specially and this reader leaves to gumbo.
      case GUMBO_TAG_HTML: case GUMBO_TAG_BODY: case GUMBO_TAG_FRAMESET: case GUMBO_TAG_PLAINTEXT:
      case GUMBO_TAG_APPLET: case GUMBO_TAG_MARQUEE: case GUMBO_TAG_OBJECT: case GUMBO_TAG_IMAGE:
      case GUMBO_TAG_SELECT: case GUMBO_TAG_RB: case GUMBO_TAG_RP: case GUMBO_TAG_RT:
      case GUMBO_TAG_RTC: case GUMBO_TAG_CAPTION:
      case GUMBO_TAG_COL: case GUMBO_TAG_COLGROUP: case GUMBO_TAG_FRAME: case GUMBO_TAG_HEAD:
      case GUMBO_TAG_TBODY: case GUMBO_TAG_TD: case GUMBO_TAG_TFOOT: case GUMBO_TAG_TH:
      case GUMBO_TAG_THEAD: case GUMBO_TAG_TR: case GUMBO_TAG_ISINDEX: case GUMBO_TAG_MENUITEM:
        give_up();
      default:
        // Every other element, including unknown ones, reconstructs formatting and is inserted as
        // an ordinary element.
        reconstruct();
        insert(t);
    }
  }

  // A new li closes the open li (a dd or dt the open dd or dt) unless a block stands between.
  void close_list_item(GumboTag tag) {
    // Walks down from the top. Stack body ul li div plus a new li: div does not stop the walk, so
    // the old li and the div are closed. Stack ul li ul plus a new li: the inner ul is special and
    // stops it, so nothing closes.
    const bool li = tag == GUMBO_TAG_LI;
    for (std::size_t i = open_.size(); i-- > 0;) {
      const GumboTag t = tag_of(open_[i]);
      if (li ? t == GUMBO_TAG_LI : (t == GUMBO_TAG_DD || t == GUMBO_TAG_DT)) {
        // Pops any implied-end elements above the found item, then the item itself.
        implied_ends(t);
        pop_until(t);
        return;
      }
      if (is_special(t) && t != GUMBO_TAG_ADDRESS && t != GUMBO_TAG_DIV && t != GUMBO_TAG_P) return;
    }
  }

  // Script, style and the like hold text up to their own end tag; title and textarea decode
  // references in it.
  void raw_text(const Tag& t, bool rcdata) {
    // name is lower case, so the compare lowers only the input side.
    const std::string_view name = t.name;
    const char* content = p_;
    const char* q = p_;
    for (;;) {
      // Finds each "</" and checks whether the element's own name follows, in any case.
      q = static_cast<const char*>(::memmem(q, static_cast<std::size_t>(end_ - q), "</", 2));
      if (!q) give_up();
      const char* n = q + 2;
      // Requires at least one byte after the name, so after can be read. Content that never meets
      // its end tag makes memmem return null and gives up.
      if (static_cast<std::size_t>(end_ - n) > name.size()) {
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) same = lower(n[i]) == name[i];
        const char after = n[name.size()];
        // The name must end there: "</scripts" does not end a script.
        if (same && (is_ws(after) || after == '/' || after == '>')) break;
      }
      q += 2;
    }
    std::string_view body(content, static_cast<std::size_t>(q - content));
    // "<!--" in a script escapes it, and a "<script" after that would hide the first end tag
    // ("double escaped"); without one the script ends where it would anyway.
    if (t.tag == GUMBO_TAG_SCRIPT) {
      const std::size_t escape = body.find("<!--");
      // Only from the first "<!--" on is searched for a "<script".
      if (escape != std::string_view::npos && opens_script(body.substr(escape))) give_up();
    }
    // A textarea drops a line feed that comes first, written or as a reference.
    bool skip_lf = t.tag == GUMBO_TAG_TEXTAREA;
    // Each piece of content passes through here, so the textarea's leading line feed is dropped
    // from whichever piece comes first.
    auto piece = [&](std::string_view s) {
      if (skip_lf && !s.empty()) {
        skip_lf = false;
        if (s[0] == '\n') s.remove_prefix(1);
      }
      text(s);
    };
    if (!rcdata) {
      // Raw text keeps its references as written.
      piece(body);
    } else {
      p_ = body.data();
      while (p_ < q) {
        const char* amp = static_cast<const char*>(std::memchr(p_, '&', static_cast<std::size_t>(q - p_)));
        if (!amp) amp = q;
        piece({p_, static_cast<std::size_t>(amp - p_)});
        p_ = amp;
        // Each reference in title or textarea content is decoded as in plain text.
        if (p_ < q) piece(reference(false));
      }
    }
    p_ = q;
    // Reads the end tag for real; attributes or "/>" on it give up there.
    read_tag(true);  // the end tag found above
    // Pops the element whose content this was; pop flushes the content into it first.
    pop();
  }

  // -- svg and math
  //
  // Foreign elements come only in a run at the top of the stack: HTML inside them (breakouts,
  // integration points given markup) is left to gumbo. So the HTML rules, their scopes and
  // their lists never meet a foreign element.

  bool in_foreign() const {
    // Only the top element is looked at: foreign elements only ever sit in one run at the top of
    // the stack.
    return !open_.empty() && open_.back()->v.element.tag_namespace != GUMBO_NAMESPACE_HTML;
  }

  static bool integration_point(const GumboNode* n) {
    const GumboTag t = tag_of(n);
    // svg's HTML integration points; anything not in svg is taken to be in math, whose text
    // integration points and annotation-xml follow.
    if (n->v.element.tag_namespace == GUMBO_NAMESPACE_SVG)
      return t == GUMBO_TAG_FOREIGNOBJECT || t == GUMBO_TAG_DESC || t == GUMBO_TAG_TITLE;
    return t == GUMBO_TAG_MI || t == GUMBO_TAG_MO || t == GUMBO_TAG_MN || t == GUMBO_TAG_MS ||
           t == GUMBO_TAG_MTEXT || t == GUMBO_TAG_ANNOTATION_XML;
  }

  // Names gumbo knows that are plain elements in foreign content; every other known name
  // breaks out into HTML or is special there.
  static bool plain_foreign(GumboTag t) {
    switch (t) {
      // Tags gumbo has no number for come back as UNKNOWN and are always taken as plain foreign
      // elements.
      case GUMBO_TAG_UNKNOWN: case GUMBO_TAG_A: case GUMBO_TAG_TITLE: case GUMBO_TAG_DESC:
      case GUMBO_TAG_FOREIGNOBJECT: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_MI:
      case GUMBO_TAG_MO: case GUMBO_TAG_MN: case GUMBO_TAG_MS: case GUMBO_TAG_MTEXT:
      case GUMBO_TAG_ANNOTATION_XML:
        return true;
      default:
        return false;
    }
  }

  void foreign_start(const Tag& t) {
    const GumboNode* cur = current();
    // At an integration point markup is read by HTML rules, and other known tags break out of svg
    // or math; both give up.
    if (integration_point(cur) || !plain_foreign(t.tag)) give_up();
    // The new element takes the namespace of the one it opens in.
    insert_foreign(t, cur->v.element.tag_namespace);
  }

  // Only the end tag of the current element, by name; gumbo's looser matching is not needed
  // for pages that close what they open.
  void foreign_end(const Tag& t) {
    // All tags gumbo does not know share one number, so the name is compared against the source
    // text of the current element's start tag.
    const GumboStringPiece& o = current()->v.element.original_tag;
    // The source must hold "<", the name and at least one more character.
    if (o.length < t.name.size() + 2) give_up();
    for (std::size_t i = 0; i < t.name.size(); ++i)
      if (lower(o.data[1 + i]) != t.name[i]) give_up();
    const unsigned k = CHAR_CLASS[static_cast<unsigned char>(o.data[1 + t.name.size()])];
    // The source's name must end right there. With current "<path d=…>", "</path>" matches and
    // pops, while "</pat>" meets 'h' and gives up.
    if (!(k & (C_WS | C_END))) give_up();
    pop();
  }

  void insert_foreign(const Tag& t, GumboNamespaceEnum ns) {
    GumboNode* n = element(t.tag, &t);
    // Set before the attributes are adjusted, since the namespace picks the probe.
    n->v.element.tag_namespace = ns;
    for (unsigned i = 0; i < n->v.element.attributes.length; ++i)
      adjust_foreign_attribute(static_cast<GumboAttribute*>(n->v.element.attributes.data[i]), ns);
    insert_node(n);
    // In svg and math "/>" closes the element at once.
    if (t.self_closing) pop();
  }

  // The names svg and math give some attributes ("viewBox", "xlink:href" in its namespace),
  // as gumbo gives them: asked of gumbo once per name, so no table of ours can differ.
  void adjust_foreign_attribute(GumboAttribute* a, GumboNamespaceEnum ns) {
    // The probe is a tiny page holding one svg or math start tag with the attribute, and the key
    // is that same text, so the cache keeps the two namespaces apart.
    std::string key = (ns == GUMBO_NAMESPACE_SVG ? "<svg " : "<math ") + std::string(a->name) + ">";
    auto it = foreign_attrs_.find(key);
    if (it == foreign_attrs_.end()) {
      GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, key.data(), key.size());
      // The probe's html should have two children, head and body, with the one foreign element in
      // body. Any other shape gives up.
      const GumboNode* body = out->root->v.element.children.length == 2
                                  ? static_cast<const GumboNode*>(out->root->v.element.children.data[1])
                                  : nullptr;
      const GumboNode* el = body && body->v.element.children.length == 1
                                ? static_cast<const GumboNode*>(body->v.element.children.data[0])
                                : nullptr;
      if (!el || el->type != GUMBO_NODE_ELEMENT || el->v.element.attributes.length != 1) {
        gumbo_destroy_output(&kGumboDefaultOptions, out);
        give_up();
      }
      const auto* probe = static_cast<const GumboAttribute*>(el->v.element.attributes.data[0]);
      it = foreign_attrs_.emplace(std::move(key), ForeignName{probe->name, probe->attr_namespace}).first;
      gumbo_destroy_output(&kGumboDefaultOptions, out);
    }
    // Copied only when gumbo changed the name, as for "viewbox" becoming "viewBox".
    if (it->second.name != a->name) a->name = copy(it->second.name);
    a->attr_namespace = it->second.ns;
  }

  static bool opens_script(std::string_view s) {
    // Checks each '<' in s for "<script" in any case, followed by white space, '/' or '>'.
    static constexpr std::string_view word = "<script";
    for (std::size_t at = s.find('<'); at != std::string_view::npos; at = s.find('<', at + 1)) {
      // There must be at least one byte after "<script" to test; when fewer remain, no later '<'
      // can match either.
      if (s.size() - at <= word.size()) return false;
      bool same = true;
      for (std::size_t i = 1; i < word.size() && same; ++i) same = lower(s[at + i]) == word[i];
      if (same && (CHAR_CLASS[static_cast<unsigned char>(s[at + word.size()])] & (C_WS | C_END))) return true;
    }
    return false;
  }

  // -- tables

  void clear_to(bool (*stop)(GumboTag)) {
    while (!stop(current_tag())) pop();
  }
  static bool table_context(GumboTag t) {
    return t == GUMBO_TAG_TABLE || t == GUMBO_TAG_TEMPLATE || t == GUMBO_TAG_HTML;
  }
  static bool body_context(GumboTag t) {
    return is_section(t) || t == GUMBO_TAG_TEMPLATE || t == GUMBO_TAG_HTML;
  }
  static bool row_context(GumboTag t) {
    return t == GUMBO_TAG_TR || t == GUMBO_TAG_TEMPLATE || t == GUMBO_TAG_HTML;
  }

  // True when the tag was taken; false when the mode changed and it must be read again.
  bool table_start(const Tag& t) {
    // Handles a start tag in InTable; table_body_start and row_start also end up here for the tags
    // they do not take.
    switch (t.tag) {
      case GUMBO_TAG_CAPTION:
        clear_to(table_context);
        fmt_.push_back({nullptr, true});
        insert(t);
        mode_ = Mode::InCaption;
        return true;
      case GUMBO_TAG_COLGROUP:
        clear_to(table_context);
        insert(t);
        mode_ = Mode::InColumnGroup;
        return true;
      case GUMBO_TAG_COL:
        clear_to(table_context);
        insert_implied(GUMBO_TAG_COLGROUP);
        mode_ = Mode::InColumnGroup;
        // A col implies a colgroup and is read again in InColumnGroup.
        return false;
      case GUMBO_TAG_TBODY: case GUMBO_TAG_TFOOT: case GUMBO_TAG_THEAD:
        clear_to(table_context);
        insert(t);
        mode_ = Mode::InTableBody;
        return true;
      case GUMBO_TAG_TD: case GUMBO_TAG_TH: case GUMBO_TAG_TR:
        clear_to(table_context);
        insert_implied(GUMBO_TAG_TBODY);
        mode_ = Mode::InTableBody;
        // A row or cell without a section implies a tbody, and is read again in InTableBody.
        return false;
      case GUMBO_TAG_STYLE:
      case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_TEMPLATE:
        head_content(t);
        return true;
      default:
        // Every other start tag in a table gives up.
        give_up();  // fostered out of the table, or a table in a table
    }
  }

  bool table_body_start(const Tag& t) {
    switch (t.tag) {
      case GUMBO_TAG_TR:
        // Clears up to the section, so a row never opens inside another row.
        clear_to(body_context);
        insert(t);
        mode_ = Mode::InRow;
        return true;
      case GUMBO_TAG_TD: case GUMBO_TAG_TH:
        clear_to(body_context);
        insert_implied(GUMBO_TAG_TR);
        mode_ = Mode::InRow;
        return false;
      case GUMBO_TAG_CAPTION: case GUMBO_TAG_COL: case GUMBO_TAG_COLGROUP: case GUMBO_TAG_TBODY:
      case GUMBO_TAG_TFOOT: case GUMBO_TAG_THEAD:
        // These close the open section and are read again in InTable.
        if (!section_in_table_scope()) give_up();
        clear_to(body_context);
        pop();
        mode_ = Mode::InTable;
        return false;
      default:
        return table_start(t);
    }
  }

  bool row_start(const Tag& t) {
    switch (t.tag) {
      case GUMBO_TAG_TD: case GUMBO_TAG_TH:
        clear_to(row_context);
        insert(t);
        mode_ = Mode::InCell;
        // A cell starts a new formatting scope, closed again by close_cell.
        fmt_.push_back({nullptr, true});
        return true;
      case GUMBO_TAG_CAPTION: case GUMBO_TAG_COL: case GUMBO_TAG_COLGROUP: case GUMBO_TAG_TBODY:
      case GUMBO_TAG_TFOOT: case GUMBO_TAG_THEAD: case GUMBO_TAG_TR:
        // These close the row and are read again in InTableBody.
        close_row();
        return false;
      default:
        return table_start(t);
    }
  }

  void close_row() {
    if (!in_scope(GUMBO_TAG_TR, Scope::Table)) give_up();
    clear_to(row_context);
    pop();
    mode_ = Mode::InTableBody;
  }
  void close_cell() {
    // Callers have checked that a td or th is in table scope, so this loop stops at one.
    implied_ends(GUMBO_TAG_LAST);
    while (current_tag() != GUMBO_TAG_TD && current_tag() != GUMBO_TAG_TH) pop();
    pop();
    // Formatting opened inside the cell does not leak out of it.
    clear_formatting_to_marker();
    mode_ = Mode::InRow;
  }
  void close_caption() {
    if (!in_scope(GUMBO_TAG_CAPTION, Scope::Table)) give_up();
    implied_ends(GUMBO_TAG_LAST);
    pop_until(GUMBO_TAG_CAPTION);
    // Formatting opened inside the caption does not leak out of it.
    clear_formatting_to_marker();
    mode_ = Mode::InTable;
  }

  // After a table closes, the mode follows from what is open.
  void reset_mode() {
    // Walks down from the top to the first element that sets a mode. After html body div table
    // loses its table, the walk passes div and stops at body: InBody. After an inner table in a td
    // closes, the td gives InCell.
    for (std::size_t i = open_.size(); i-- > 0;) {
      const bool last = i == 0;
      switch (tag_of(open_[i])) {
        case GUMBO_TAG_TD: case GUMBO_TAG_TH:
          // A td or th at the bottom of the stack does not count.
          if (last) break;
          mode_ = Mode::InCell;
          return;
        case GUMBO_TAG_TR: mode_ = Mode::InRow; return;
        case GUMBO_TAG_TBODY: case GUMBO_TAG_THEAD: case GUMBO_TAG_TFOOT: mode_ = Mode::InTableBody; return;
        case GUMBO_TAG_CAPTION: mode_ = Mode::InCaption; return;
        case GUMBO_TAG_COLGROUP: mode_ = Mode::InColumnGroup; return;
        case GUMBO_TAG_TABLE: mode_ = Mode::InTable; return;
        case GUMBO_TAG_BODY: mode_ = Mode::InBody; return;
        // Before or after the head, as head_ says whether one was made.
        case GUMBO_TAG_HTML: mode_ = head_ ? Mode::AfterHead : Mode::BeforeHead; return;
        case GUMBO_TAG_SELECT: case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_HEAD: case GUMBO_TAG_FRAMESET:
          // Their modes are not copied here.
          give_up();
        default:
          break;
      }
      // Nothing on the way set a mode, so the body rules apply.
      if (last) {
        mode_ = Mode::InBody;
        return;
      }
    }
  }

  // -- end tags

  void end(const Tag& t) {
    const GumboTag tag = t.tag;
    // The only end tags the modes before the body act on; head, body, html and br imply what comes
    // next there.
    const bool structural = tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_BODY || tag == GUMBO_TAG_HTML ||
                            tag == GUMBO_TAG_BR;
    if (in_foreign()) return foreign_end(t);
    // A template end tag is handled the same way in every mode.
    if (tag == GUMBO_TAG_TEMPLATE) return template_end();
    for (;;) {
      switch (mode_) {
        case Mode::Initial:
          mode_ = Mode::BeforeHtml;
          continue;
        case Mode::BeforeHtml:
        case Mode::BeforeHead:
          if (!structural) return;  // ignored
          implied_step();
          continue;
        case Mode::InHead:
          if (tag == GUMBO_TAG_HEAD) {
            pop();
            mode_ = Mode::AfterHead;
            return;
          }
          if (!structural) return;  // ignored
          implied_step();
          continue;
        case Mode::InHeadNoscript:
          // Any other end tag would close the noscript; that is left to gumbo.
          if (tag != GUMBO_TAG_NOSCRIPT) give_up();
          pop();
          mode_ = Mode::InHead;
          return;
        case Mode::AfterHead:
          if (!structural || tag == GUMBO_TAG_HEAD) return;  // ignored
          implied_step();
          continue;
        case Mode::InBody:
          if (body_end(t)) return;
          continue;
        case Mode::InCaption:
          if (tag == GUMBO_TAG_CAPTION) return close_caption();
          if (tag == GUMBO_TAG_TABLE) {
            close_caption();
            continue;
          }
          // These end tags in a caption are dropped or have their own rules; they give up.
          if (tag == GUMBO_TAG_BODY || tag == GUMBO_TAG_HTML || (is_table_part(tag) && tag != GUMBO_TAG_CAPTION))
            give_up();
          if (body_end(t)) return;
          continue;
        case Mode::InCell:
          if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
            if (!in_scope(tag, Scope::Table)) give_up();
            // Pops implied-end elements, then the cell and anything open inside it.
            implied_ends(GUMBO_TAG_LAST);
            pop_until(tag);
            clear_formatting_to_marker();
            mode_ = Mode::InRow;
            return;
          }
          // These are dropped in a cell, or close it in ways this reader does not copy; they give
          // up.
          if (tag == GUMBO_TAG_BODY || tag == GUMBO_TAG_HTML || tag == GUMBO_TAG_CAPTION ||
              tag == GUMBO_TAG_COL || tag == GUMBO_TAG_COLGROUP)
            give_up();
          // A table, section or row end tag in table scope closes the cell and is read again in
          // InRow.
          if (tag == GUMBO_TAG_TABLE || is_section(tag) || tag == GUMBO_TAG_TR) {
            if (!in_scope(tag, Scope::Table)) give_up();
            close_cell();
            continue;
          }
          if (body_end(t)) return;
          continue;
        case Mode::InTable:
          // Only a "</table>" with its table in scope is taken; any other end tag here gives up.
          if (tag != GUMBO_TAG_TABLE || !in_scope(GUMBO_TAG_TABLE, Scope::Table)) give_up();
          pop_until(GUMBO_TAG_TABLE);
          // The mode after the table follows from what is now on the stack.
          reset_mode();
          return;
        case Mode::InTableBody:
          if (is_section(tag)) {
            if (!in_scope(tag, Scope::Table)) give_up();
            clear_to(body_context);
            pop();
            mode_ = Mode::InTable;
            return;
          }
          // "</table>" closes the open section and is read again in InTable.
          if (tag != GUMBO_TAG_TABLE || !section_in_table_scope()) give_up();
          clear_to(body_context);
          pop();
          mode_ = Mode::InTable;
          continue;
        case Mode::InRow:
          if (tag == GUMBO_TAG_TR) return close_row();
          if (tag == GUMBO_TAG_TABLE) {
            close_row();
            continue;
          }
          // A section end tag in scope closes the row and is read again; anything else gives up.
          if (!is_section(tag) || !in_scope(tag, Scope::Table)) give_up();
          close_row();
          continue;
        case Mode::InColumnGroup:
          // "</col>" gives up, and so does a colgroup that is not current. Any other end tag pops
          // it and is read again in InTable.
          if (tag == GUMBO_TAG_COL || current_tag() != GUMBO_TAG_COLGROUP) give_up();
          pop();
          mode_ = Mode::InTable;
          if (tag == GUMBO_TAG_COLGROUP) return;
          continue;
        case Mode::AfterBody:
          // "</html>" after the body moves on to AfterAfterBody; any other end tag reopens InBody
          // and is read again.
          if (tag == GUMBO_TAG_HTML) {
            mode_ = Mode::AfterAfterBody;
            return;
          }
          mode_ = Mode::InBody;
          continue;
        case Mode::AfterAfterBody:
          mode_ = Mode::InBody;
          continue;
        case Mode::InTemplate:
          // Any end tag other than "</template>" in a template gives up; the template tag itself
          // was handled above.
          give_up();
      }
    }
  }

  // Closes the innermost template; it must be current once implied-end elements are popped, so
  // nothing else may still be open inside it.
  void template_end() {
    if (template_modes_.empty()) give_up();
    implied_ends(GUMBO_TAG_LAST);
    // Another element still open inside the template would be closed by the generic steps; that is
    // left to gumbo.
    if (current_tag() != GUMBO_TAG_TEMPLATE) give_up();
    pop();
    clear_formatting_to_marker();
    // The mode the template began in is the one the stack resets to.
    mode_ = template_modes_.back();
    template_modes_.pop_back();
  }

  // True when the tag was taken; false when it must be read again in the new mode.
  bool body_end(const Tag& t) {
    // Handles an end tag by the body rules; caption and cell modes come here for the tags they do
    // not take themselves.
    const GumboTag tag = t.tag;
    if (tag == GUMBO_TAG_BODY || tag == GUMBO_TAG_HTML) {
      if (!in_scope(GUMBO_TAG_BODY, Scope::Default)) give_up();
      mode_ = Mode::AfterBody;
      // Neither pops anything. "</body>" is done once the mode is AfterBody, while "</html>" is
      // read again there, which moves on to AfterAfterBody.
      return tag == GUMBO_TAG_BODY;
    }
    // A stray end tag is ignored.
    if (is_block_end(tag)) {
      // The block must be in default scope; otherwise the end tag is dropped. Everything above it,
      // the block included, is popped.
      if (!in_scope(tag, Scope::Default)) return true;
      implied_ends(GUMBO_TAG_LAST);
      pop_until(tag);
      return true;
    }
    if (is_heading(tag)) {
      // Any open heading in scope closes the innermost one: "<h2>x</h3>" closes the h2.
      if (!heading_in_scope()) return true;
      implied_ends(GUMBO_TAG_LAST);
      while (!is_heading(current_tag())) pop();
      pop();
      return true;
    }
    if (is_formatting(tag)) {
      formatting_end(t);
      return true;
    }
    switch (tag) {
      case GUMBO_TAG_FORM: {
        // Inside a template the form rules differ; that is left to gumbo.
        if (!template_modes_.empty()) give_up();
        GumboNode* f = form_;
        form_ = nullptr;
        // form_ is cleared first, so even a form that is not in scope no longer counts as open.
        if (!f || !in_scope(f, Scope::Default)) return true;
        implied_ends(GUMBO_TAG_LAST);
        // An element still open above the form would stay open around it; that is left to gumbo.
        if (current() != f) give_up();
        // gumbo takes the form off the stack without placing the text read so far, which then
        // goes wherever the next node goes: after the form.
        open_.pop_back();
        --open_count_[GUMBO_TAG_FORM];
        return true;
      }
      case GUMBO_TAG_P:
        // "</p>" with no p in button scope first makes an empty p, which close_p closes at once.
        if (!in_scope(GUMBO_TAG_P, Scope::Button)) insert_implied(GUMBO_TAG_P);  // "</p>" alone is "<p></p>"
        close_p();
        return true;
      case GUMBO_TAG_LI:
        // li uses the list-item scope, so a li beyond an ol or ul does not count.
        if (!in_scope(GUMBO_TAG_LI, Scope::ListItem)) return true;
        implied_ends(GUMBO_TAG_LI);
        pop_until(GUMBO_TAG_LI);
        return true;
      case GUMBO_TAG_DD:
      case GUMBO_TAG_DT:
        if (!in_scope(tag, Scope::Default)) return true;
        implied_ends(tag);
        pop_until(tag);
        return true;
      case GUMBO_TAG_APPLET: case GUMBO_TAG_MARQUEE: case GUMBO_TAG_OBJECT: case GUMBO_TAG_BR:
        // These clear formatting markers or turn into a br start tag; they give up.
        give_up();
      default:
        other_end(t);
        return true;
    }
  }

  // Scans the whole list, markers included, for this node.
  bool in_formatting_list(const GumboNode* n) const {
    for (const Fmt& f : fmt_)
      if (f.node == n) return true;
    return false;
  }

  // The adoption agency's simple case: the formatting element is open, in scope, and no block
  // opened inside it, so closing it is popping up to it. The rest is gumbo's.
  void formatting_end(const Tag& t) {
    // An element of this tag on top that the list does not name is just popped.
    if (current_tag() == t.tag && !in_formatting_list(current())) return pop();
    std::size_t fi = fmt_.size();
    // Searches back to the last marker for the innermost entry of this tag.
    for (std::size_t i = fmt_.size(); i-- > 0 && fmt_[i].node;)
      if (tag_of(fmt_[i].node) == t.tag) {
        fi = i;
        break;
      }
    // No entry: the end tag is handled like any other.
    if (fi == fmt_.size()) return other_end(t);
    GumboNode* fe = fmt_[fi].node;
    // A closed entry, or an element out of scope, would need the full algorithm; it gives up.
    if (!fmt_[fi].open || !in_scope(fe, Scope::Default)) give_up();
    for (std::size_t i = open_.size(); i-- > 0 && open_[i] != fe;)
      if (is_special(tag_of(open_[i]))) give_up();
    // Formatting elements popped on the way keep their entries, marked closed. In "<b><i>x</b>y"
    // the i is popped with the b, and then "y" gives up in reconstruct().
    pop_until(fe);
    fmt_.erase(fmt_.begin() + static_cast<std::ptrdiff_t>(fi));
  }

  void other_end(const Tag& t) {
    // Walks down from the top until an element of this tag, or a special element, is found.
    for (std::size_t i = open_.size(); i-- > 0;) {
      GumboNode* n = open_[i];
      // gumbo matches end tags by tag number, so any unknown end tag closes the innermost
      // unknown element.
      if (tag_of(n) == t.tag) {
        implied_ends(t.tag);
        // In "<div><span><em>x</span>" the em is not special, so it is popped along with the span.
        pop_until(n);
        return;
      }
      if (is_special(tag_of(n))) return;  // ignored
    }
  }

  void eof() {
    // An open noscript in the head or an open template has end-of-input rules this reader does not
    // copy; they give up.
    if (mode_ == Mode::InHeadNoscript || !template_modes_.empty()) give_up();
    // A page that ends before the body still gets its implied html, head and body: a page of only
    // "<title>x</title>" ends with the head closed and an empty body.
    while (mode_ == Mode::Initial || mode_ == Mode::BeforeHtml || mode_ == Mode::BeforeHead ||
           mode_ == Mode::InHead || mode_ == Mode::AfterHead)
      implied_step();
    // Elements still open stay in the tree as they are; only the last text run still needs its
    // node.
    flush();
  }

  // An entry of the formatting list.
  struct Fmt {
    GumboNode* node;  // null: a marker
    // false once the element has been popped; the entry stays until erased or cleared to a marker.
    bool open;
  };
  // The result of one foreign-attribute probe, kept for the rest of the page.
  struct ForeignName {
    std::string name;
    GumboAttributeNamespaceEnum ns;
  };
  // One entry of the tag-name cache, keyed by a name of up to 8 bytes packed into 64 bits.
  struct TagSlot {
    std::uint64_t key = 0;
    GumboTag tag = GUMBO_TAG_UNKNOWN;
  };

  // The read position. Every method that consumes input moves it forward and never back.
  const char* p_;
  const char* begin_;  // the input: text in it can be kept as a view
  const char* end_;
  std::pmr::memory_resource& mem_;
  // Start and end of the current slab; alloc() hands out memory from slab_ on.
  char* slab_ = nullptr;
  char* slab_end_ = nullptr;
  // Doubled before each refill, so the first slab is 64 KiB.
  std::size_t slab_size_ = 32 << 10;
  GumboNode* doc_ = nullptr;
  // The head element, set whether it came from a tag or was implied.
  GumboNode* head_ = nullptr;
  // The open form, if any.
  GumboNode* form_ = nullptr;
  // The stack of open elements, root first.
  std::vector<GumboNode*> open_;
  std::array<unsigned, GUMBO_TAG_LAST + 1> open_count_{};  // open elements by tag
  // The list of active formatting elements and markers, oldest first.
  std::vector<Fmt> fmt_;
  std::vector<Mode> template_modes_;  // per open template, the mode it began in
  Mode mode_ = Mode::Initial;
  // true until a doctype says otherwise, matching the document's default mode.
  bool quirks_ = true;
  // Set after a pre or listing start tag.
  bool skip_newline_ = false;
  // The text run waiting for its node: a view into the input for a single piece, otherwise into
  // text_.
  std::string_view pending_;
  std::string text_;
  // Whether the run has moved into text_.
  bool joined_ = false;
  // Whether every piece of the run so far was white space.
  bool text_ws_ = true;
  std::string name_;
  std::string value_;
  // The attributes of the last tag read, waiting for element().
  std::vector<GumboAttribute*> attrs_;
  // Decoded references by source text.
  std::unordered_map<std::string_view, std::string> refs_;
  std::array<TagSlot, 256> tags_{};
  // Keyed by the probe text, so the namespace is part of the key.
  std::unordered_map<std::string, ForeignName> foreign_attrs_;
};

}  // namespace

namespace {
// Blocks from 1 MiB up are mapped; smaller ones use aligned operator new.
constexpr std::size_t MAPPED_FROM = std::size_t{1} << 20;  // small pages stay on the heap: a map costs tens of µs
std::size_t whole_pages(std::size_t bytes) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages. With 4096-byte pages, 1,048,577 bytes become 257 pages, 1,052,672
  // bytes.
  return (bytes + page - 1) / page * page;
}
}  // namespace

void* PrefaultedMemory::do_allocate(std::size_t bytes, std::size_t alignment) {
  // Small blocks come from aligned operator new.
  if (bytes < MAPPED_FROM) return ::operator new(bytes, std::align_val_t{alignment});
  // MAP_POPULATE has the kernel fault every page in up front, so the reader's first writes to a
  // new slab do not each take a page fault. The mapping starts on a page boundary, which meets any
  // alignment up to the page size.
  void* p = ::mmap(nullptr, whole_pages(bytes), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  // A failed mapping throws as operator new would.
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void PrefaultedMemory::do_deallocate(void* p, std::size_t bytes, std::size_t alignment) {
  // The size decides which way the block came, so it must be the size that was allocated, as a
  // memory resource requires.
  if (bytes < MAPPED_FROM) return ::operator delete(p, std::align_val_t{alignment});
  ::munmap(p, whole_pages(bytes));
}

bool read_fast(std::string_view html, FastTree& tree) {
  // Runs before any copy, so a page that fails costs no allocation.
  if (!clean_utf8(html)) return false;  // also refuses NUL
  // Line ends are normalised before anything reads them, as the parser's input stream does.
  if (std::memchr(html.data(), '\r', html.size())) {
    // The copy lives in the tree's memory, so the views nodes keep into the input (original_tag,
    // original_value) stay valid as long as the tree.
    char* copy = static_cast<char*>(tree.memory.allocate(html.size() + 1, 1));
    std::size_t n = 0;
    for (std::size_t i = 0; i < html.size(); ++i) {
      if (html[i] != '\r') copy[n++] = html[i];
      else {
        // CRLF becomes one LF, and a lone CR becomes LF: "a\r\nb\rc" becomes "a\nb\nc", so n ends
        // at 5.
        copy[n++] = '\n';
        if (i + 1 < html.size() && html[i + 1] == '\n') ++i;
      }
    }
    html = {copy, n};
  }
  try {
    Reader r(html, tree);
    // Any give_up in the run, however deep, unwinds to the catch below.
    r.run();
    return true;
  } catch (const GiveUp&) {
    // The nodes made so far stay in the tree's memory; with document null no partial tree is
    // visible.
    tree.document = nullptr;
    return false;
  }
}

}  // namespace platform::html2md
