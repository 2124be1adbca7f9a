#include "platform/html2md/html2md.hpp"

#include "platform/html2md/cuts.hpp"

#include "platform/unicode/unicode.hpp"

#include <gumbo.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::html2md {

namespace {

bool _is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// ---- the parse --------------------------------------------------------------------------

// gumbo frees its tree recursively, which a page of a million nested elements would take past
// the stack, and it makes millions of small allocations while it parses. Blocks come from
// room reserved at once instead, and the whole tree goes in one pass when the parse is dropped.
//
// The room is cut into slabs that each hold blocks of one size, so a block needs no header:
// a freed block's size is its slab's, found from its address, and the block goes onto that
// size's free list to be handed out again. Sizes step by 16 bytes up to 256 (gumbo's nodes are
// 128 bytes and make most of a tree), then by powers of two; larger blocks come from malloc.
//
// A parse takes about 14 bytes for every byte of the page; more than that is reserved at once,
// in huge pages for a large page where the system has them: the conversion runs in a fresh child
// process, where every page of memory is new, and faulting it in 4 KiB at a time took a third
// of the time. Only what the parse touches is ever backed by memory.
class Arena {
 public:
  // With `kept`, the first room is taken from it when it is large enough and left in it at
  // the end, faulted in for the next parse.
  Arena(std::size_t page_bytes, KeptRoom* kept, unsigned slot) : kept_(kept), slot_(slot) {
    const std::size_t want = std::max(ROOM_AT_LEAST, RESERVE_PER_BYTE * page_bytes);
    const auto [mapped, bytes] = kept_ ? kept_->take(slot_, want + HUGE_PAGE)
                                       : std::pair<void*, std::size_t>{nullptr, 0};
    if (mapped) {
      use_room(mapped, bytes);
    } else if (page_bytes >= HUGE_FROM || kept_) {
      add_room(want);
    } else {
      // From malloc, which hands the same memory to the next small parse of this process.
      void* p = std::malloc(SMALL_ROOM);
      if (!p) std::abort();
      const auto at = reinterpret_cast<std::uintptr_t>(p);
      rooms_.push_back({nullptr, 0, at, at + SMALL_ROOM,
                        std::vector<unsigned char>(SMALL_ROOM / SLAB)});
      next_slab_ = at;
    }
  }
  ~Arena() {
    for (Large* l = large_; l;) std::free(std::exchange(l, l->next));
    std::size_t i = 0;
    if (kept_) {
      kept_->keep(slot_, rooms_[0].mapped, rooms_[0].mapped_bytes);
      i = 1;
    }
    for (; i < rooms_.size(); ++i) {
      if (rooms_[i].mapped) ::munmap(rooms_[i].mapped, rooms_[i].mapped_bytes);
      else std::free(reinterpret_cast<void*>(rooms_[i].begin));
    }
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  static void* allocate(void* self, std::size_t n) { return static_cast<Arena*>(self)->take(n); }
  static void deallocate(void* self, void* p) {
    if (p) static_cast<Arena*>(self)->give_back(p);
  }

 private:
  static constexpr std::size_t SLAB = 64 * 1024;
  static constexpr unsigned CLASSES = 25;  // 8, 16, 32, 48 … 256, 512 … 64 KiB
  static constexpr std::size_t ROOM_AT_LEAST = 2 << 20;
  static constexpr std::size_t SMALL_ROOM = 1 << 20;
  static constexpr std::size_t RESERVE_PER_BYTE = 24;
  static constexpr std::size_t HUGE_FROM = 256 * 1024;  // below, a room from malloc will do
  static constexpr std::size_t HUGE_PAGE = 2 << 20;

  struct Free {
    Free* next;
  };
  struct alignas(16) Large {
    Large* prev;
    Large* next;
  };
  struct Room {
    void* mapped;  // or nothing, for a room from malloc
    std::size_t mapped_bytes;
    std::uintptr_t begin, end;             // whole slabs
    std::vector<unsigned char> slab_class;  // by slab index
  };

  static unsigned class_of(std::size_t n) {
    if (n <= 8) return 0;
    if (n <= 256) return static_cast<unsigned>((n + 15) / 16);
    return static_cast<unsigned>(std::bit_width(n - 1)) + 8;
  }
  static std::size_t size_of(unsigned cls) {
    if (cls == 0) return 8;
    if (cls <= 16) return 16 * std::size_t{cls};
    return std::size_t{1} << (cls - 8);
  }

  // Aborts when no room can be had: gumbo cannot report a failed allocation.
  void add_room(std::size_t want) {
    // One huge page more, so that the room can start at a huge page's boundary.
    const std::size_t bytes = (want + 2 * HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) std::abort();
    use_room(p, bytes);
  }

  void use_room(void* p, std::size_t bytes) {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t begin = (at + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    const std::uintptr_t end = at + bytes - (at + bytes) % SLAB;
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    rooms_.push_back({p, bytes, begin, end, std::vector<unsigned char>((end - begin) / SLAB)});
    next_slab_ = begin;
  }

  void* take(std::size_t n) {
    const unsigned cls = class_of(n);
    if (cls >= CLASSES) {
      auto* l = static_cast<Large*>(std::malloc(sizeof(Large) + n));
      if (!l) std::abort();
      *l = {nullptr, large_};
      if (large_) large_->prev = l;
      large_ = l;
      return l + 1;
    }
    if (Free* f = free_[cls]) {
      free_[cls] = f->next;
      return f;
    }
    const std::size_t size = size_of(cls);
    if (end_[cls] - next_[cls] < size) {
      Room* room = &rooms_.back();
      if (room->end - next_slab_ < SLAB) {
        add_room(2 * (room->end - room->begin));
        room = &rooms_.back();
      }
      room->slab_class[(next_slab_ - room->begin) / SLAB] = static_cast<unsigned char>(cls);
      next_[cls] = next_slab_;
      end_[cls] = next_slab_ + SLAB;
      next_slab_ += SLAB;
    }
    void* p = reinterpret_cast<void*>(next_[cls]);
    next_[cls] += size;
    return p;
  }

  void give_back(void* p) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    for (const Room& r : rooms_) {
      if (at < r.begin || at >= r.end) continue;
      const unsigned cls = r.slab_class[(at - r.begin) / SLAB];
      auto* f = static_cast<Free*>(p);
      f->next = free_[cls];
      free_[cls] = f;
      return;
    }
    Large* l = static_cast<Large*>(p) - 1;
    (l->prev ? l->prev->next : large_) = l->next;
    if (l->next) l->next->prev = l->prev;
    std::free(l);
  }

  KeptRoom* kept_;
  unsigned slot_;
  std::vector<Room> rooms_;
  std::uintptr_t next_slab_ = 0;
  std::array<std::uintptr_t, CLASSES> next_{}, end_{};
  std::array<Free*, CLASSES> free_{};
  Large* large_ = nullptr;
};

struct Parsed {
  explicit Parsed(std::size_t page_bytes, KeptRoom* kept = nullptr, unsigned slot = 0)
      : arena(page_bytes, kept, slot) {}
  Arena arena;
  GumboOutput* output = nullptr;
};

void _parse(Parsed& p, std::string_view html, GumboTag fragment_context) {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::allocate;
  options.deallocator = &Arena::deallocate;
  options.userdata = &p.arena;
  options.max_errors = 0;  // the error list is never read
  options.fragment_context = fragment_context;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  p.output = gumbo_parse_with_options(&options, html.data(), html.size());
  if (!p.output || !p.output->root) throw ConvertError("the HTML parser returned no document");
}

// ---- a large page in pieces ---------------------------------------------------------------

// gumbo parses a page on one core, about 20 MB a second. A large page is cut where a block
// starts and only containers are open (cuts.hpp guesses where), the pieces are parsed at once,
// each behind a prefix that opens those containers again, and their trees are grafted into the
// first one.
//
// The grafted tree is the one the whole page gives when, at each cut, the parser of the whole
// page would stand where a piece's prefix leaves it: in body, without quirks, those containers
// open and nothing else, no formatting element to reconstruct, no form open, a frameset no
// longer allowed. A probe at the end of every piece but the last proves it: "<div>" closes an
// open p as the block at the cut does, and must land in the last container; "<form>" must open
// a form (no form is pending), "<frameset>" must be ignored (the body stays), and "x" must be
// plain text in the form (nothing to reconstruct). A piece whose prefix was guessed wrong is
// parsed again behind the right one; where the probe fails, the rest of the page is parsed as
// one piece from the cut before.
constexpr std::string_view PROBE = "<div><form><frameset>x";
constexpr std::size_t PROBE_FORM = PROBE.find("<form>");
constexpr std::string_view PIECE_HEAD = "<!DOCTYPE html><body>";

GumboVector& _kids(GumboNode* n) {
  return n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
}
GumboNode* _kid(GumboNode* n, unsigned i) {
  const GumboVector& k = _kids(n);
  return i < k.length ? static_cast<GumboNode*>(k.data[i]) : nullptr;
}
GumboNode* _last_kid(GumboNode* n) {
  const GumboVector& k = _kids(n);
  return k.length ? static_cast<GumboNode*>(k.data[k.length - 1]) : nullptr;
}
bool _is(const GumboNode* n, GumboTag tag) {
  return n && n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == tag;
}
// Whether `n` is the element made from the start tag at `at`.
bool _made_at(const GumboNode* n, const char* at) {
  return n && n->type == GUMBO_NODE_ELEMENT && n->v.element.original_tag.data == at;
}
std::string_view _tag_text(const GumboNode* n) {
  return {n->v.element.original_tag.data, n->v.element.original_tag.length};
}

struct Piece {
  std::string text;
  std::vector<std::size_t> opened;  // where the start tags of the prefix lie in `text`
  bool probed = false;
  std::unique_ptr<Parsed> parsed;

  GumboNode* root() const { return parsed->output->root; }
};

// html, body and the containers open where the probe of `p` began, with the probe taken out
// of the tree; nothing when the parser stood anywhere else.
std::optional<std::vector<GumboNode*>> _open_at_probe(Piece& p) {
  const char* probe = p.text.data() + p.text.size() - PROBE.size();
  GumboNode* body = _last_kid(p.root());
  if (!_is(body, GUMBO_TAG_BODY)) return {};
  std::vector<GumboNode*> spine{p.root(), body};
  for (;;) {
    GumboNode* last = _last_kid(spine.back());
    if (!last || last->type != GUMBO_NODE_ELEMENT) return {};
    if (_made_at(last, probe)) {
      GumboNode* form = _kid(last, 0);
      const GumboNode* x = form ? _kid(form, 0) : nullptr;
      if (!_is(last, GUMBO_TAG_DIV) || _kids(last).length != 1 ||
          !_made_at(form, probe + PROBE_FORM) || !_is(form, GUMBO_TAG_FORM) ||
          _kids(form).length != 1 || !x || x->type != GUMBO_NODE_TEXT ||
          std::string_view(x->v.text.text) != "x")
        return {};
      --_kids(spine.back()).length;
      return spine;
    }
    if (spine.size() >= 2 + cuts::MAX_OPEN ||
        !cuts::container(gumbo_normalized_tagname(last->v.element.tag)))
      return {};
    spine.push_back(last);
  }
}

// The containers the prefix of `p` opened, outermost first, or nothing when they are not
// where it put them.
std::optional<std::vector<GumboNode*>> _opened(const Piece& p) {
  GumboNode* n = _kid(p.root(), 1);  // after the head
  if (!_is(n, GUMBO_TAG_BODY)) return {};
  std::vector<GumboNode*> left;
  for (std::size_t at : p.opened) {
    n = _kid(n, 0);
    if (!_made_at(n, p.text.data() + at)) return {};
    left.push_back(n);
  }
  return left;
}

// Children moved from the pieces' trees to the first one, set in place at the end.
class Graft {
 public:
  // What `p` holds below `spine` (html, body, containers: the first tree's nodes where `p`
  // began), whose copies in `p` are `left`.
  void add(Piece& p, const std::vector<GumboNode*>& spine, const std::vector<GumboNode*>& left) {
    GumboNode* html = p.root();
    append(spine[0]->parent, p.parsed->output->document, 1);  // after html: comments
    append(spine[0], html, 2);                                 // after head and body
    append(spine[1], _kid(html, 1), left.empty() ? 0 : 1);
    for (std::size_t j = 0; j < left.size(); ++j)
      append(spine[2 + j], left[j], j + 1 < left.size() ? 1 : 0);
  }

  void install() {
    for (auto& [node, extra] : extra_) {
      GumboVector& kids = _kids(node);
      std::vector<void*>& all = store_.emplace_back(kids.data, kids.data + kids.length);
      for (void* c : extra) {
        static_cast<GumboNode*>(c)->index_within_parent = all.size();
        all.push_back(c);
      }
      kids.data = all.data();
      kids.length = kids.capacity = static_cast<unsigned>(all.size());
    }
  }

 private:
  void append(GumboNode* to, GumboNode* from, unsigned skip) {
    const GumboVector& kids = _kids(from);
    if (kids.length <= skip) return;
    std::vector<void*>& extra = extra_[to];
    for (unsigned i = skip; i < kids.length; ++i) {
      static_cast<GumboNode*>(kids.data[i])->parent = to;
      extra.push_back(kids.data[i]);
    }
  }

  std::unordered_map<GumboNode*, std::vector<void*>> extra_;
  std::vector<std::vector<void*>> store_;
};

// Whether the page begins with the doctype that leaves no quirks, as the pieces after the first
// do: a page without it would be cut only to find its quirks and be parsed again whole.
bool _plain_doctype(std::string_view html) {
  if (html.starts_with("\xEF\xBB\xBF")) html.remove_prefix(3);
  std::size_t i = 0;
  auto blanks = [&] {
    const std::size_t from = i;
    while (i < html.size() && _is_space(html[i])) ++i;
    return i > from;
  };
  auto word = [&](std::string_view w) {
    for (char c : w) {
      if (i >= html.size() || (html[i] | 0x20) != c) return false;
      ++i;
    }
    return true;
  };
  blanks();
  if (!word("<!doctype") || !blanks() || !word("html")) return false;
  blanks();
  return i < html.size() && html[i] == '>';
}

// The parse of a page, whole or in pieces.
class Tree {
 public:
  Tree(std::string_view html, KeptRoom& kept, Pieces want) : html_(html), kept_(kept) {
    const std::vector<cuts::Cut> at = _cuts(html, want);
    if (!at.empty() && stitch(at)) return;
    pieces_.clear();
    whole_ = std::make_unique<Parsed>(html.size(), &kept, 0);
    _parse(*whole_, html, GUMBO_TAG_LAST);
  }

  unsigned pieces() const { return whole_ ? 1 : static_cast<unsigned>(pieces_.size()); }

  GumboNode* document() const {
    return (whole_ ? whole_->output : pieces_[0].parsed->output)->document;
  }

 private:
  static std::vector<cuts::Cut> _cuts(std::string_view html, Pieces want) {
    const std::size_t n = std::min<std::size_t>(
        {want.most, MAX_PIECES, want.least_bytes ? html.size() / want.least_bytes : 1});
    if (n < 2 || !_plain_doctype(html)) return {};
    std::vector<std::size_t> targets;
    for (std::size_t i = 1; i < n; ++i) targets.push_back(html.size() / n * i);
    return cuts::find(html, targets);
  }

  Piece make(std::size_t from, std::size_t to, const std::vector<std::string_view>& open,
             bool probed) const {
    Piece p;
    if (from > 0) {
      p.text = PIECE_HEAD;
      for (std::string_view tag : open) {
        p.opened.push_back(p.text.size());
        p.text += tag;
      }
    }
    p.text += html_.substr(from, to - from);
    if (probed) p.text += PROBE;
    p.probed = probed;
    return p;
  }

  void parse(Piece& p, unsigned slot) {
    p.parsed.reset();  // its room goes back first
    p.parsed = std::make_unique<Parsed>(p.text.size(), &kept_, slot);
    _parse(*p.parsed, p.text, GUMBO_TAG_LAST);
  }

  void parse_all() {
    std::vector<std::exception_ptr> failed(pieces_.size());
    {
      std::vector<std::jthread> threads;
      for (unsigned i = 1; i < pieces_.size(); ++i) {
        auto job = [this, &failed, i] {
          try {
            parse(pieces_[i], i);
          } catch (...) {
            failed[i] = std::current_exception();
          }
        };
        try {
          threads.emplace_back(job);
        } catch (const std::system_error&) {
          job();  // no thread to be had: here, then
        }
      }
      try {
        parse(pieces_[0], 0);
      } catch (...) {
        failed[0] = std::current_exception();
      }
    }
    for (const std::exception_ptr& e : failed)
      if (e) std::rethrow_exception(e);
  }

  // False when the page must be parsed whole.
  bool stitch(const std::vector<cuts::Cut>& at) {
    pieces_.push_back(make(0, at[0].at, {}, true));
    for (std::size_t i = 0; i < at.size(); ++i) {
      const bool last = i + 1 == at.size();
      pieces_.push_back(make(at[i].at, last ? html_.size() : at[i + 1].at, at[i].open, !last));
    }
    parse_all();
    if (document()->v.document.doc_type_quirks_mode != GUMBO_DOCTYPE_NO_QUIRKS) return false;
    std::optional<std::vector<GumboNode*>> spine = _open_at_probe(pieces_[0]);
    if (!spine) return false;
    for (unsigned i = 1; i < pieces_.size(); ++i) {
      const std::size_t from = at[i - 1].at;
      std::vector<std::string_view> open;
      for (std::size_t j = 2; j < spine->size(); ++j) open.push_back(_tag_text((*spine)[j]));
      if (open != at[i - 1].open) {
        const std::size_t to = i < at.size() ? at[i].at : html_.size();
        pieces_[i] = make(from, to, open, pieces_[i].probed);
        parse(pieces_[i], i);
      }
      std::optional<std::vector<GumboNode*>> next;
      if (pieces_[i].probed && !(next = _open_at_probe(pieces_[i]))) {
        pieces_.resize(i + 1);
        pieces_[i] = make(from, html_.size(), open, false);
        parse(pieces_[i], i);
      }
      const std::optional<std::vector<GumboNode*>> left = _opened(pieces_[i]);
      if (!left) return false;
      graft_.add(pieces_[i], *spine, *left);
      if (!next) break;
      // Where the next piece begins: the first tree's nodes as long as the piece's own
      // containers are its prefix's copies, then the piece's.
      std::vector<GumboNode*> continued{(*spine)[0], (*spine)[1]};
      bool copies = true;
      for (std::size_t t = 2; t < next->size(); ++t) {
        copies = copies && t - 2 < left->size() && (*next)[t] == (*left)[t - 2];
        continued.push_back(copies ? (*spine)[t] : (*next)[t]);
      }
      *spine = std::move(continued);
    }
    graft_.install();
    return true;
  }

  std::string_view html_;
  KeptRoom& kept_;
  std::vector<Piece> pieces_;
  Graft graft_;
  std::unique_ptr<Parsed> whole_;
};

// ---- element classes ----------------------------------------------------------------------

bool _dropped(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_HEAD: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_SVG: case GUMBO_TAG_MATH: case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT: case GUMBO_TAG_EMBED: case GUMBO_TAG_CANVAS: case GUMBO_TAG_SELECT:
    case GUMBO_TAG_INPUT: case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_TITLE: case GUMBO_TAG_META:
    case GUMBO_TAG_LINK: case GUMBO_TAG_BASE: case GUMBO_TAG_AUDIO: case GUMBO_TAG_VIDEO:
    case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK: case GUMBO_TAG_MAP: case GUMBO_TAG_PARAM:
      return true;
    default:
      return false;
  }
}

bool _block(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_ASIDE: case GUMBO_TAG_BODY:
    case GUMBO_TAG_CENTER: case GUMBO_TAG_DETAILS: case GUMBO_TAG_DIV:
    case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_DD: case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FOOTER: case GUMBO_TAG_FORM:
    case GUMBO_TAG_HEADER: case GUMBO_TAG_HGROUP: case GUMBO_TAG_HTML: case GUMBO_TAG_LEGEND:
    case GUMBO_TAG_MAIN: case GUMBO_TAG_MENU: case GUMBO_TAG_NAV: case GUMBO_TAG_P:
    case GUMBO_TAG_SECTION: case GUMBO_TAG_SUMMARY: case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_OPTGROUP: case GUMBO_TAG_OPTION:
      return true;
    default:
      return false;
  }
}

int _heading_level(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_H1: return 1;
    case GUMBO_TAG_H2: return 2;
    case GUMBO_TAG_H3: return 3;
    case GUMBO_TAG_H4: return 4;
    case GUMBO_TAG_H5: return 5;
    case GUMBO_TAG_H6: return 6;
    default: return 0;
  }
}

const char* _attr(const GumboElement& el, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&el.attributes, name);
  return a ? a->value : nullptr;
}

bool _is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c >= 0x80;
}

// Every text below `node`, in document order, without structure (iterative: any depth).
std::string _plain_text(const GumboNode* node) {
  std::string out;
  std::vector<const GumboNode*> stack{node};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
        n->type == GUMBO_NODE_CDATA) {
      out += n->v.text.text;
    } else if (n->type == GUMBO_NODE_ELEMENT) {
      if (_dropped(n->v.element.tag)) continue;
      const GumboVector& kids = n->v.element.children;
      for (unsigned i = kids.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
      if (n->v.element.tag == GUMBO_TAG_BR) out += '\n';
    }
  }
  return out;
}

std::size_t _longest_run(std::string_view text, char c) {
  std::size_t best = 0, run = 0;
  for (char ch : text) {
    run = ch == c ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// Characters that are neither white space nor ever escaped.
constexpr auto _PLAIN = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = true;
  for (unsigned char c : std::string_view(" \t\n\r\f\\*`_#>+-=[]|")) t[c] = false;
  return t;
}();

// ---- the writer ---------------------------------------------------------------------------

// Text goes in piece by piece; the writer collapses white space across pieces, separates
// blocks with the requested line breaks and writes the line prefixes of the enclosing block
// quotes and list items at the start of every line.
class Writer {
 public:
  explicit Writer(bool inline_only) : inline_only_(inline_only) {}

  // Separation before the next content: 1 = a new line, 2 = a blank line.
  void block(int lines = 2) {
    if (inline_only_) {
      pending_space_ = !out_.empty();
      return;
    }
    pending_space_ = false;
    if (!out_.empty()) need_ = std::max(need_, lines);
  }
  void line_break() {
    if (inline_only_) {
      pending_space_ = !out_.empty();
      return;
    }
    pending_space_ = false;
    // A break at the start of a block adds nothing; two in a row give a blank line.
    if (!out_.empty()) need_ = need_ > 0 ? 2 : 1;
  }

  // Text from the document: white space collapses, markup characters are escaped.
  void text(std::string_view t, bool escape_brackets = false, bool escape_pipes = false) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      char c = t[i];
      if (_is_space(c)) {
        if (!out_.empty() && !at_line_start()) pending_space_ = true;
        continue;
      }
      begin_content();
      bool at_start = line_start_;
      line_start_ = false;
      bool escape = false;
      switch (c) {
        case '\\':
          escape = i + 1 < t.size() && !_is_space(t[i + 1]) && !_is_alnum(t[i + 1]);
          break;
        case '*': case '`': escape = true; break;
        case '_': {
          bool before = !out_.empty() && _is_alnum(static_cast<unsigned char>(out_.back()));
          bool after = i + 1 < t.size() && _is_alnum(static_cast<unsigned char>(t[i + 1]));
          escape = !(before && after);
          break;
        }
        case '#': case '>': case '+': case '-': case '=': escape = at_start && !inline_only_; break;
        case '[': case ']': escape = escape_brackets; break;
        case '|': escape = escape_pipes; break;
        default: break;
      }
      if (escape) out_ += '\\';
      out_ += c;
      // The plain characters that follow go out in one piece.
      std::size_t j = i + 1;
      while (j < t.size() && _PLAIN[static_cast<unsigned char>(t[j])]) ++j;
      out_.append(t.data() + i + 1, j - i - 1);
      i = j - 1;
    }
  }

  // Markup of our own (markers, finished inline pieces): written as given, on the current line.
  void raw(std::string_view t) {
    if (t.empty()) return;
    begin_content();
    line_start_ = false;
    out_ += t;
  }
  // A space before the next content, as a text space would give.
  void space() {
    if (!out_.empty() && !at_line_start()) pending_space_ = true;
  }
  // Lines written as given (code blocks, tables), each behind the line prefixes.
  void raw_lines(std::string_view t) {
    std::size_t pos = 0;
    bool first = true;
    while (pos <= t.size()) {
      std::size_t end = t.find('\n', pos);
      if (end == std::string_view::npos) end = t.size();
      if (!first) new_line();
      first = false;
      std::string_view line = t.substr(pos, end - pos);
      if (!line.empty()) {
        begin_content();
        line_start_ = false;
        out_ += line;
      } else {
        // An empty line inside a code block still carries the prefixes (a quote's ">").
        begin_content();
        line_start_ = false;
      }
      pos = end + 1;
    }
  }

  void push_prefix(std::string first, std::string rest) {
    prefixes_.push_back({std::move(first), std::move(rest), false});
  }
  void pop_prefix() { prefixes_.pop_back(); }
  bool inline_only() const { return inline_only_; }
  std::string take() { return std::move(out_); }
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  struct Prefix {
    std::string first, rest;
    bool used;
  };

  bool at_line_start() const { return line_start_; }

  void new_line() {
    out_ += '\n';
    line_start_ = true;
    line_prefixed_ = false;
  }

  // Writes what is owed before content: the separating line breaks (blank lines carry the
  // prefixes of the blocks already begun, without trailing blanks), the line's prefixes and a
  // collapsed space.
  void begin_content() {
    if (need_ > 0) {
      for (int i = 0; i < need_; ++i) {
        if (i > 0) {
          std::string blank;
          for (auto& p : prefixes_) {
            if (!p.used) break;
            blank += p.rest;
          }
          while (!blank.empty() && blank.back() == ' ') blank.pop_back();
          out_ += blank;
        }
        new_line();
      }
      need_ = 0;
      pending_space_ = false;
    }
    if (!line_prefixed_) {
      line_prefixed_ = true;
      if (out_.empty() || out_.back() == '\n') {
        line_start_ = true;
        for (auto& p : prefixes_) {
          out_ += p.used ? p.rest : p.first;
          p.used = true;
        }
        pending_space_ = false;
      }
    }
    if (pending_space_) {
      out_ += ' ';
      pending_space_ = false;
    }
  }

  bool inline_only_;
  std::string out_;
  std::vector<Prefix> prefixes_;
  int need_ = 0;
  bool pending_space_ = false;
  bool line_start_ = true;
  bool line_prefixed_ = false;
};

// ---- the rendering ------------------------------------------------------------------------

class Renderer {
 public:
  void node(Writer& w, const GumboNode* n, std::size_t depth) {
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        w.text(n->v.text.text, link_depth_ > 0, cell_depth_ > 0);
        return;
      case GUMBO_NODE_DOCUMENT: {
        const GumboVector& kids = n->v.document.children;
        for (unsigned i = 0; i < kids.length; ++i)
          node(w, static_cast<const GumboNode*>(kids.data[i]), depth + 1);
        return;
      }
      case GUMBO_NODE_ELEMENT:
        element(w, n, depth);
        return;
      default:
        return;  // comments, templates
    }
  }

 private:
  void children(Writer& w, const GumboNode* n, std::size_t depth) {
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i)
      node(w, static_cast<const GumboNode*>(kids.data[i]), depth + 1);
  }

  // The children rendered on one line, trimmed.
  std::string inline_of(const GumboNode* n, std::size_t depth) {
    Writer sub(true);
    children(sub, n, depth);
    std::string s = sub.take();
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

  void element(Writer& w, const GumboNode* n, std::size_t depth) {
    const GumboElement& el = n->v.element;
    const GumboTag tag = el.tag;
    if (_dropped(tag)) return;
    if (depth >= MAX_DEPTH) {
      w.text(_plain_text(n), link_depth_ > 0, cell_depth_ > 0);
      return;
    }
    if (int level = _heading_level(tag)) {
      std::string text = inline_of(n, depth);
      if (w.inline_only()) {
        w.space();
        w.raw(text);
        w.space();
        return;
      }
      if (text.empty()) return;
      w.block();
      w.raw(std::string(static_cast<std::size_t>(level), '#') + " " + text);
      w.block();
      return;
    }
    switch (tag) {
      case GUMBO_TAG_BR:
        w.line_break();
        return;
      case GUMBO_TAG_HR:
        if (w.inline_only()) return w.space();
        w.block();
        w.raw("---");
        w.block();
        return;
      case GUMBO_TAG_PRE:
        return pre(w, n);
      case GUMBO_TAG_BLOCKQUOTE:
        if (w.inline_only()) return children(w, n, depth);
        w.block();
        w.push_prefix("> ", "> ");
        children(w, n, depth);
        w.pop_prefix();
        w.block();
        return;
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL:
        return list(w, n, depth);
      case GUMBO_TAG_LI:  // outside a list
        w.block(1);
        children(w, n, depth);
        w.block(1);
        return;
      case GUMBO_TAG_TABLE:
        return table(w, n, depth);
      case GUMBO_TAG_A:
        return link(w, n, depth);
      case GUMBO_TAG_IMG:
        return image(w, el);
      case GUMBO_TAG_EM: case GUMBO_TAG_I: case GUMBO_TAG_CITE: case GUMBO_TAG_DFN:
      case GUMBO_TAG_VAR:
        return wrapped(w, n, depth, "*");
      case GUMBO_TAG_STRONG: case GUMBO_TAG_B:
        return wrapped(w, n, depth, "**");
      case GUMBO_TAG_CODE: case GUMBO_TAG_KBD: case GUMBO_TAG_SAMP: case GUMBO_TAG_TT:
        return code_span(w, n);
      default:
        break;
    }
    if (_block(tag) || tag == GUMBO_TAG_TR || tag == GUMBO_TAG_TBODY) {
      w.block(tag == GUMBO_TAG_DT || tag == GUMBO_TAG_DD || tag == GUMBO_TAG_OPTION ? 1 : 2);
      children(w, n, depth);
      w.block(tag == GUMBO_TAG_DT || tag == GUMBO_TAG_OPTION ? 1 : 2);
      return;
    }
    if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
      w.space();
      children(w, n, depth);
      w.space();
      return;
    }
    children(w, n, depth);  // span, small, unknown and custom elements …
  }

  void wrapped(Writer& w, const GumboNode* n, std::size_t depth, const char* marker) {
    // "<em> x </em>" keeps its spaces outside the markers, where Markdown needs them.
    const GumboVector& kids = n->v.element.children;
    bool lead = false;
    if (kids.length > 0) {
      auto* k = static_cast<const GumboNode*>(kids.data[0]);
      lead = (k->type == GUMBO_NODE_TEXT || k->type == GUMBO_NODE_WHITESPACE) && _is_space(k->v.text.text[0]);
    }
    std::string text = inline_of(n, depth);
    if (lead) w.space();
    if (text.empty()) return;
    bool trail = false;
    if (kids.length > 0) {
      auto* k = static_cast<const GumboNode*>(kids.data[kids.length - 1]);
      if (k->type == GUMBO_NODE_TEXT || k->type == GUMBO_NODE_WHITESPACE) {
        std::size_t len = std::strlen(k->v.text.text);
        trail = len > 0 && _is_space(k->v.text.text[len - 1]);
      }
    }
    w.raw(marker + text + marker);
    if (trail) w.space();
  }

  void code_span(Writer& w, const GumboNode* n) {
    std::string text = _plain_text(n);
    std::string collapsed;
    bool space = false;
    for (char c : text) {
      if (_is_space(c)) {
        space = !collapsed.empty();
        continue;
      }
      if (space) collapsed += ' ';
      space = false;
      collapsed += c;
    }
    if (!text.empty() && _is_space(text.front())) w.space();
    if (!collapsed.empty()) {
      std::string fence(_longest_run(collapsed, '`') + 1, '`');
      bool pad = collapsed.front() == '`' || collapsed.back() == '`';
      w.raw(fence + (pad ? " " : "") + collapsed + (pad ? " " : "") + fence);
    }
    if (space) w.space();
  }

  void link(Writer& w, const GumboNode* n, std::size_t depth) {
    const char* href = _attr(n->v.element, "href");
    ++link_depth_;
    std::string text = inline_of(n, depth);
    --link_depth_;
    std::string target = href ? std::string(unicode::strip(href)) : std::string();
    std::string lower = unicode::ascii_lower(target.substr(0, 11));
    if (target.empty() || target[0] == '#' || lower.rfind("javascript:", 0) == 0) {
      w.space();
      w.raw(text);
      w.space();
      return;
    }
    if (text.empty()) return;
    if (target.find_first_of(" ()<>") != std::string::npos) {
      std::string quoted;
      for (char c : target) {
        if (c == '<' || c == '>') quoted += '\\';
        quoted += c;
      }
      target = "<" + quoted + ">";
    }
    w.raw("[" + text + "](" + target + ")");
  }

  void image(Writer& w, const GumboElement& el) {
    const char* src = _attr(el, "src");
    const char* alt_attr = _attr(el, "alt");
    std::string alt;
    for (char c : std::string_view(alt_attr ? alt_attr : "")) {
      if (c == '[' || c == ']' || c == '\\') alt += '\\';
      alt += _is_space(c) ? ' ' : c;
    }
    std::string target = src ? std::string(unicode::strip(src)) : std::string();
    if (target.empty() || unicode::ascii_lower(target.substr(0, 5)) == "data:") {
      if (!alt.empty()) w.raw(alt);
      return;
    }
    if (target.find_first_of(" ()<>") != std::string::npos) target = "<" + target + ">";
    w.raw("![" + alt + "](" + target + ")");
  }

  void pre(Writer& w, const GumboNode* n) {
    std::string text = _plain_text(n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::string clean;
    clean.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] != '\r') clean += text[i];
    if (w.inline_only()) {
      w.text(clean);
      return;
    }
    std::string lang = language(n);
    std::string fence(std::max<std::size_t>(3, _longest_run(clean, '`') + 1), '`');
    w.block();
    w.raw_lines(fence + lang + "\n" + clean + "\n" + fence);
    w.block();
  }

  static std::string language_of(const GumboElement& el) {
    const char* cls = _attr(el, "class");
    if (!cls) return {};
    std::string_view c(cls);
    std::size_t pos = 0;
    while (pos < c.size()) {
      while (pos < c.size() && _is_space(c[pos])) ++pos;
      std::size_t end = pos;
      while (end < c.size() && !_is_space(c[end])) ++end;
      std::string_view word = c.substr(pos, end - pos);
      for (std::string_view p : {std::string_view("language-"), std::string_view("lang-")}) {
        if (word.size() > p.size() && word.substr(0, p.size()) == p) {
          std::string lang(word.substr(p.size()));
          if (lang.find('`') == std::string::npos) return lang;
        }
      }
      pos = end;
    }
    return {};
  }

  static std::string language(const GumboNode* pre) {
    std::string lang = language_of(pre->v.element);
    if (!lang.empty()) return lang;
    const GumboVector& kids = pre->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      auto* k = static_cast<const GumboNode*>(kids.data[i]);
      if (k->type == GUMBO_NODE_ELEMENT && k->v.element.tag == GUMBO_TAG_CODE)
        return language_of(k->v.element);
    }
    return {};
  }

  void list(Writer& w, const GumboNode* n, std::size_t depth) {
    const GumboElement& el = n->v.element;
    if (w.inline_only()) return children(w, n, depth);
    const bool ordered = el.tag == GUMBO_TAG_OL;
    long number = 1;
    if (ordered) {
      if (const char* start = _attr(el, "start")) {
        char* end = nullptr;
        long v = std::strtol(start, &end, 10);
        if (end != start && v >= 0 && v < 1000000000) number = v;
      }
    }
    w.block(list_depth_ > 0 ? 1 : 2);
    ++list_depth_;
    const GumboVector& kids = el.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      auto* k = static_cast<const GumboNode*>(kids.data[i]);
      if (k->type == GUMBO_NODE_ELEMENT && k->v.element.tag == GUMBO_TAG_LI) {
        std::string marker = ordered ? std::to_string(number++) + ". " : "- ";
        w.block(1);
        w.push_prefix(marker, std::string(marker.size(), ' '));
        children(w, k, depth + 1);
        w.pop_prefix();
        w.block(1);
      } else {
        node(w, k, depth + 1);  // text or stray elements between items
      }
    }
    --list_depth_;
    w.block(list_depth_ > 0 ? 1 : 2);
  }

  void collect_rows(const GumboNode* n, std::vector<const GumboNode*>& rows) {
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      auto* k = static_cast<const GumboNode*>(kids.data[i]);
      if (k->type != GUMBO_NODE_ELEMENT) continue;
      GumboTag t = k->v.element.tag;
      if (t == GUMBO_TAG_TR) rows.push_back(k);
      else if (t == GUMBO_TAG_THEAD || t == GUMBO_TAG_TBODY || t == GUMBO_TAG_TFOOT) collect_rows(k, rows);
    }
  }

  void table(Writer& w, const GumboNode* n, std::size_t depth) {
    if (w.inline_only() || cell_depth_ > 0) {
      // A table inside a cell or a link: its cells in a row.
      children(w, n, depth);
      return;
    }
    std::vector<const GumboNode*> rows;
    collect_rows(n, rows);
    std::vector<std::vector<std::string>> cells;
    std::size_t columns = 0;
    ++cell_depth_;
    for (const GumboNode* row : rows) {
      std::vector<std::string> line;
      const GumboVector& kids = row->v.element.children;
      for (unsigned i = 0; i < kids.length; ++i) {
        auto* k = static_cast<const GumboNode*>(kids.data[i]);
        if (k->type != GUMBO_NODE_ELEMENT) continue;
        if (k->v.element.tag != GUMBO_TAG_TD && k->v.element.tag != GUMBO_TAG_TH) continue;
        line.push_back(inline_of(k, depth + 2));
      }
      columns = std::max(columns, line.size());
      cells.push_back(std::move(line));
    }
    --cell_depth_;
    std::string caption;
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      auto* k = static_cast<const GumboNode*>(kids.data[i]);
      if (k->type == GUMBO_NODE_ELEMENT && k->v.element.tag == GUMBO_TAG_CAPTION)
        caption = inline_of(k, depth);
    }
    w.block();
    if (!caption.empty()) {
      w.raw(caption);
      w.block();
    }
    if (columns == 0) return;
    std::string text;
    auto add_row = [&](const std::vector<std::string>& line) {
      text += "|";
      for (std::size_t c = 0; c < columns; ++c) {
        text += " ";
        if (c < line.size()) text += line[c];
        text += " |";
      }
      text += "\n";
    };
    add_row(cells[0]);
    text += "|";
    for (std::size_t c = 0; c < columns; ++c) text += " --- |";
    text += "\n";
    for (std::size_t r = 1; r < cells.size(); ++r) add_row(cells[r]);
    text.pop_back();
    w.raw_lines(text);
    w.block();
  }

  int link_depth_ = 0;
  int cell_depth_ = 0;
  int list_depth_ = 0;
};

// Trailing blanks of every line off; blank lines at both ends off. In place: the Markdown of
// a large page is megabytes.
std::string _tidy(std::string md) {
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < md.size();) {
    std::size_t end = md.find('\n', pos);
    if (end == std::string::npos) end = md.size();
    std::size_t stop = end;
    while (stop > pos && (md[stop - 1] == ' ' || md[stop - 1] == '\t')) --stop;
    if (kept != pos) std::memmove(md.data() + kept, md.data() + pos, stop - pos);  // kept <= pos
    kept += stop - pos;
    if (end < md.size()) md[kept++] = '\n';
    pos = end + 1;
  }
  md.resize(kept);
  const std::size_t first = md.find_first_not_of('\n');
  if (first == std::string::npos) return {};
  md.resize(md.find_last_not_of('\n') + 1);
  md.erase(0, first);
  return md;
}

}  // namespace

KeptRoom::~KeptRoom() {
  for (unsigned slot = 0; slot < MAX_PIECES; ++slot) keep(slot, nullptr, 0);
}

std::pair<void*, std::size_t> KeptRoom::take(unsigned slot, std::size_t bytes) {
  Room& r = rooms_.at(slot);
  if (!r.mapped || r.bytes < bytes) return {nullptr, 0};
  return {std::exchange(r.mapped, nullptr), std::exchange(r.bytes, 0)};
}

void KeptRoom::keep(unsigned slot, void* mapped, std::size_t bytes) {
  Room& r = rooms_.at(slot);
  if (r.mapped) ::munmap(r.mapped, r.bytes);
  r = {mapped, bytes};
}

std::string convert(std::string_view html) {
  KeptRoom none;
  return convert(html, none);
}

std::string convert(std::string_view html, KeptRoom& kept, Pieces pieces) {
  Tree tree(html, kept, pieces);
  Writer w(false);
  w.reserve(html.size());  // the Markdown is rarely longer; untouched room costs no memory
  Renderer r;
  r.node(w, tree.document(), 0);
  return _tidy(w.take());
}

unsigned count_pieces(std::string_view html, Pieces pieces) {
  KeptRoom none;
  return Tree(html, none, pieces).pieces();
}

std::string decode_title_text(std::string_view text) {
  Parsed parsed(text.size());
  // As the content of a title element the text is read as RCDATA: references decoded, no
  // tags; and since no start tag came first, not even "</title>" ends it.
  _parse(parsed, text, GUMBO_TAG_TITLE);
  return _plain_text(parsed.output->root);
}

}  // namespace platform::html2md
