// A string as Python's repr() shows it, for messages that quote a value the user wrote: single
// quotes unless the text holds a single quote and no double one; backslash, the quote, tab, LF
// and CR escaped; other characters that do not print (controls, formats, surrogates, private
// use, unassigned, separators except the space) as \xhh, \uhhhh or \Uhhhhhhhh.
#pragma once

#include <string>
#include <string_view>

namespace zelpar {

std::string text_repr(std::string_view text);

}  // namespace zelpar
