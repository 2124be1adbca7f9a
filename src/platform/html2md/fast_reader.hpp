// A fast reader for the pages most sites serve: it builds, in one pass with no token objects,
// exactly the tree gumbo builds, for documents that keep to the common forms (tags that nest or
// close as the standard implies, tables in their own structure, head content, character
// references, inline svg and math, templates). Anything else — misnested formatting that the
// adoption agency would mend, text that tables would foster out, HTML inside svg or math,
// framesets, select, NUL bytes, invalid UTF-8 — makes it give up, and the caller parses with
// gumbo instead. gumbo stays the parser of record; this is only its fast path, and where the
// standard has a long table (character references, svg attribute names, doctypes' quirks modes)
// the reader asks gumbo rather than keep a copy that could differ.
//
// The tree is made of gumbo's own node structs, so the renderer walks either. Nodes and their
// strings live in the tree's memory; `original_tag` and the attributes' original pieces point
// into the input (a page with CR line ends: the tree's normalised copy of it), which must outlive
// the tree. `parent`, `index_within_parent`, `children`, `tag`, `tag_namespace`, attribute
// names, values and namespaces, text and the document's doctype fields are what gumbo gives;
// source positions and parse flags are not set.
#pragma once

#include <gumbo.h>

#include <cstddef>
#include <memory_resource>
#include <string_view>

namespace platform::html2md {

// Large blocks come mapped with their pages already present: a 5 MiB page's tree fills about
// 80 MB of fresh memory, and one call that maps it all is far cheaper than a page fault for
// every 4 KiB. Small blocks come from the heap.
class PrefaultedMemory final : public std::pmr::memory_resource {
 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

struct FastTree {
  PrefaultedMemory pages;
  std::pmr::monotonic_buffer_resource memory{&pages};
  GumboNode* document = nullptr;
};

// Reads `html` into `tree`. False when the page leaves the forms this reader knows; the tree
// is then unusable and the page must go to gumbo.
bool read_fast(std::string_view html, FastTree& tree);

}  // namespace platform::html2md
