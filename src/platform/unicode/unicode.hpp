// Unicode text helpers on utf8proc, with the meanings of Python's str methods where the two
// could differ. Text is UTF-8 in std::string / std::string_view.
//
// What callers may rely on:
//  - Functions that take text never fail on malformed UTF-8 unless they say so: a byte that
//    does not start a well-formed sequence counts as one code point of its own (U+FFFD for
//    classification and width) and is kept unchanged by case mapping, trimming and slicing.
//  - Case mapping is the simple one-to-one mapping of UnicodeData.txt, character by character.
//    It differs from Python's full mapping for a few characters: "ß".upper() is "ß" here
//    (Python: "SS"), "İ".lower() is "i" (Python: "i̇"), and a final capital sigma lowers to
//    "σ" (Python: "ς" at the end of a word). On ASCII the results are identical.
//  - is_space is Python's str.isspace(); is_word is Python's `\w`: letters, numbers (Nd, Nl,
//    No) and "_"; combining marks are not word characters, as in Python.
//  - Widths are terminal columns: 0 for combining marks, zero-width and control characters,
//    2 for East Asian wide and full-width characters and emoji, 1 otherwise. A text's width is
//    the sum of its code points' widths.
//  - Views returned point into the argument.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::unicode {

inline constexpr std::size_t npos = std::string_view::npos;
inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// ---- UTF-8 ----------------------------------------------------------------------------

// Malformed UTF-8 (for decode); `offset` is the byte where the bad sequence starts.
struct DecodeError : std::runtime_error {
  DecodeError(std::string message, std::size_t offset);
  std::size_t offset;
};

bool is_valid_utf8(std::string_view text);
// Byte offset of the first malformed sequence, or npos. Overlong forms, surrogates and code
// points above U+10FFFF are malformed.
std::size_t find_invalid_utf8(std::string_view text);
// The code point starting at `pos`, advancing `pos` past it; a malformed sequence yields
// U+FFFD and advances one byte. `pos` must be < text.size().
char32_t next_code_point(std::string_view text, std::size_t& pos);
// Strict decoding; throws DecodeError with the offset and a description.
std::u32string decode(std::string_view text);
// Every malformed sequence replaced by U+FFFD (one per maximal bad subpart, as Python's
// errors="replace" does).
std::string replace_invalid(std::string_view text);
// Every malformed sequence left out (Python's errors="ignore"); valid text comes back as is.
std::string drop_invalid(std::string_view text);
// Encoding; surrogates and values above U+10FFFF throw std::invalid_argument.
std::string encode(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);

// ---- code points: counting and slicing -------------------------------------------------

// Number of code points.
std::size_t length(std::string_view text);
// Byte offset of code point `index` (text.size() when index >= length).
std::size_t byte_offset(std::string_view text, std::size_t index);
// Python's text[start:stop] by code-point index; negative indices count from the end and
// out-of-range indices are clamped.
std::string_view slice(std::string_view text, std::ptrdiff_t start,
                       std::optional<std::ptrdiff_t> stop = std::nullopt);

// ---- character classes ------------------------------------------------------------------

bool is_space(char32_t cp);
bool is_word(char32_t cp);
// The line boundaries of Python's str.splitlines(): LF, CR, VT, FF, FS, GS, RS, NEL, LS, PS.
bool is_line_break(char32_t cp);

// ---- case -------------------------------------------------------------------------------

char32_t to_lower(char32_t cp);
char32_t to_upper(char32_t cp);
std::string lower(std::string_view text);
std::string upper(std::string_view text);
// Only A-Z / a-z change: for keys, option values and names that are ASCII by definition.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// ---- trimming and lines -------------------------------------------------------------------

// Python's str.strip(), lstrip(), rstrip(): Unicode white space (is_space).
std::string_view strip(std::string_view text);
std::string_view lstrip(std::string_view text);
std::string_view rstrip(std::string_view text);
// The same with an explicit set of code points to remove (given as UTF-8 text).
std::string_view strip(std::string_view text, std::string_view chars);
std::string_view lstrip(std::string_view text, std::string_view chars);
std::string_view rstrip(std::string_view text, std::string_view chars);

// Python's str.splitlines(keepends): CR LF counts as one break; a final break adds no line.
std::vector<std::string_view> splitlines(std::string_view text, bool keepends = false);

// ---- display width ----------------------------------------------------------------------

int char_width(char32_t cp);
std::size_t width(std::string_view text);

}  // namespace platform::unicode
