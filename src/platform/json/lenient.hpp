// A JSON reader for documents people write by hand, with the reading rules Python's json
// module has (which configuration files in the wild were written against):
//  - RFC 8259 grammar, plus the number literals NaN, Infinity and -Infinity (read as doubles);
//  - a byte-order mark, like any other text before the value, is malformed;
//  - when a member name occurs twice in one object, the later value wins and the member keeps
//    the position of the first occurrence; member order is otherwise kept as written;
//  - text must be valid UTF-8; "\u" escapes must pair surrogates (a lone one is malformed);
//  - integers are int64, else uint64, else double; other numbers are doubles.
// Malformed text throws ParseError (json.hpp) naming the line and column; a document nested
// deeper than `max_depth` arrays and objects throws DepthError (json.hpp), a ParseError.
#pragma once

#include "platform/json/json.hpp"

#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace platform::json {

inline constexpr std::size_t LENIENT_MAX_DEPTH = MAX_DEPTH;

Json parse_lenient(std::string_view text, std::size_t max_depth = LENIENT_MAX_DEPTH);

}  // namespace platform::json
