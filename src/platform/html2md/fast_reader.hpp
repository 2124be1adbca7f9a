// A fast reader for the pages most sites serve: it builds, in one pass with no token objects,
// exactly the tree gumbo builds, for documents that keep to the common forms (tags that nest or
// close as the standard implies, tables in their own structure, head content, character
// references, inline svg and math, templates). Anything else — misnested formatting that the
// adoption agency would mend, text that tables would foster out, HTML inside svg or math,
// framesets, select, NUL bytes, invalid UTF-8 — makes it give up, and the caller parses with
// gumbo instead. gumbo stays the parser of record; this is only its fast path, and where the
// standard has a long table (named references, svg attribute names, doctypes' quirks modes)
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

#include <memory_resource>
#include <string_view>

namespace platform::html2md {

struct FastTree {
  std::pmr::monotonic_buffer_resource memory;
  GumboNode* document = nullptr;
};

// Reads `html` into `tree`. False when the page leaves the forms this reader knows; the tree
// is then unusable and the page must go to gumbo.
bool read_fast(std::string_view html, FastTree& tree);

}  // namespace platform::html2md
