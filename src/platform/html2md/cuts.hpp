// Where a large page can be cut so that its pieces parse at once, each on a core of its own.
//
// The places are guessed from a plain scan of the tags: a start tag of a block (one that closes
// an open p as it begins) where only containers are open. The parse of the piece before a cut
// proves the guess or refutes it (html2md.cpp), so a wrong guess costs time, never a different
// result.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace platform::html2md::cuts {

// Deeper than this no cut is made: each piece opens the containers again.
inline constexpr std::size_t MAX_OPEN = 32;

struct Cut {
  std::size_t at = 0;                  // the "<" of the block's start tag
  std::vector<std::string_view> open;  // start tags of the containers open there, outermost first
};

// At most one cut for each of `targets` (ascending offsets): the first place at or after it and
// after the cut before.
std::vector<Cut> find(std::string_view html, const std::vector<std::size_t>& targets);

// Elements that may be open at a cut (by lower-case name): opening one, in body, does no more
// than close an open p (and an open li, dd or dt for those) and put itself on the stack.
bool container(std::string_view name);

}  // namespace platform::html2md::cuts
