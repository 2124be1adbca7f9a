/*
 * Validates, decodes, encodes, measures, case-maps, trims and splits UTF-8 text held in
 * std::string and std::string_view. All of it rests on one strict decoding step, _decode, which
 * checks each multi-byte sequence against Unicode's table of well-formed UTF-8. Callers then
 * choose how far to advance on a bad sequence. next_code_point, and everything built on it, moves
 * one byte and yields U+FFFD, so each malformed byte counts as one code point. replace_invalid and
 * drop_invalid skip the whole maximal subpart, and decode throws. Classification, case and width
 * come from utf8proc, with local exceptions for values above U+10FFFF and for ß.
 */
#include "platform/unicode/unicode.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace platform::unicode {

namespace {

// One decoding step. When ok is false, cp is REPLACEMENT_CHARACTER and length is the size of the
// bad subpart, from 1 up to 3 bytes.
struct Decoded {
  char32_t cp;
  std::size_t length;  // bytes consumed; for a malformed sequence its maximal subpart
  bool ok;
};

// One step of a strict decoder (Unicode's table of well-formed byte sequences). On a malformed
// sequence `length` is the maximal subpart, so that replacement matches Python's "replace".
Decoded _decode(std::string_view text, std::size_t pos) {
  // The caller must keep pos < text.size(); nothing here checks it.
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  // lo and hi bound only the second byte. E0 needs A0..BF (rejects overlong forms), ED needs
  // 80..9F (rejects surrogates), F0 needs 90..BF (overlong) and F4 needs 80..8F (caps at
  // U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5..FF can never start a sequence, so they are bad on
    // their own.
    return {REPLACEMENT_CHARACTER, 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // Truncated at the end: the length counts the lead byte plus the continuation bytes seen, so
    // "\xE2\x82" at the end gives length 2.
    if (pos + i >= text.size()) return {REPLACEMENT_CHARACTER, i, false};
    const auto b = static_cast<unsigned char>(text[pos + i]);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return {REPLACEMENT_CHARACTER, i, false};
    // For "é" = C3 A9: cp starts as 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

// A malformed byte in the set becomes U+FFFD, so it matches every malformed byte, and any real
// U+FFFD, in the text being trimmed.
std::u32string _code_points(std::string_view chars) {
  std::u32string out;
  for (std::size_t pos = 0; pos < chars.size();) out.push_back(next_code_point(chars, pos));
  return out;
}

// Byte offset where the code point ending just before `end` starts (malformed bytes are one
// code point each, as in the forward direction).
std::size_t _previous_start(std::string_view text, std::size_t end) {
  // A well-formed sequence is at most 4 bytes: try the longest candidate first.
  for (std::size_t back = std::min<std::size_t>(4, end); back > 1; --back) {
    const std::size_t start = end - back;
    Decoded d = _decode(text, start);
    if (d.ok && d.length == back) return start;
  }
  // No 2- to 4-byte well-formed sequence ends exactly at end, so the last byte stands alone. This
  // matches next_code_point's one-byte advance over bad input.
  return end - 1;
}

template <class Pred>
std::string_view _lstrip_if(std::string_view text, Pred pred) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    // The code point is decoded from a copy of pos, so when the predicate fails, pos still points
    // at that code point's start.
    if (!pred(next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

template <class Pred>
std::string_view _rstrip_if(std::string_view text, Pred pred) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = _previous_start(text, end);
    std::size_t p = start;
    if (!pred(next_code_point(text, p))) break;
    end = start;
  }
  return text.substr(0, end);
}

template <class Map>
std::string _map_case(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    Decoded d = _decode(text, pos);
    // A bad byte is copied and only one byte is skipped. The following bytes of a bad subpart are
    // tried again as starts of their own, so valid text after them is still mapped.
    if (!d.ok) {
      out.push_back(text[start]);  // keep malformed bytes as they are
      pos = start + 1;
      continue;
    }
    pos += d.length;
    // ASCII results are pushed directly; everything else goes through append_utf8, which throws if
    // the mapping returns a non-scalar value.
    if (d.cp < 0x80) {
      out.push_back(static_cast<char>(map(d.cp)));
    } else {
      append_utf8(out, map(d.cp));
    }
  }
  return out;
}

}  // namespace

DecodeError::DecodeError(std::string message, std::size_t offset_)
    : std::runtime_error(std::move(message)), offset(offset_) {}

bool is_valid_utf8(std::string_view text) { return find_invalid_utf8(text) == npos; }

std::size_t find_invalid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // ASCII bytes skip the full decoding step.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    Decoded d = _decode(text, pos);
    if (!d.ok) return pos;
    pos += d.length;
  }
  return npos;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  Decoded d = _decode(text, pos);
  // A bad sequence advances one byte, not its maximal subpart, so length, width, trimming and
  // splitlines count each malformed byte as one code point.
  pos += d.ok ? d.length : 1;
  return d.cp;
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    Decoded d = _decode(text, pos);
    if (!d.ok) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(text[pos]));
      // The message says "truncated" only when the bad subpart runs to the end of the text and has
      // more than the lead byte. "\xE2\x82" at the end is truncated; "\xE2\x28" fails at its
      // second byte with length 1.
      throw DecodeError("invalid UTF-8: byte " + std::string(hex) + " at offset " +
                            std::to_string(pos) +
                            (pos + d.length >= text.size() && d.length > 1
                                 ? " starts a truncated sequence"
                                 : " is not part of a well-formed sequence"),
                        pos);
    }
    out.push_back(d.cp);
    pos += d.length;
  }
  return out;
}

std::string replace_invalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    Decoded d = _decode(text, pos);
    if (d.ok) {
      out.append(text.substr(pos, d.length));
    } else {
      append_utf8(out, REPLACEMENT_CHARACTER);
    }
    // Advancing by the maximal subpart gives one U+FFFD per bad subpart: "\xE2\x82\x41" becomes
    // U+FFFD then "A".
    pos += d.length;
  }
  return out;
}

std::string drop_invalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    // Runs of ASCII need no decoding.
    std::size_t run = pos;
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    // A whole ASCII run is copied in one append.
    if (run > pos) {
      out.append(text.substr(pos, run - pos));
      pos = run;
      continue;
    }
    Decoded d = _decode(text, pos);
    if (d.ok) out.append(text.substr(pos, d.length));
    // A bad subpart is skipped over its full length and nothing is written.
    pos += d.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values above U+10FFFF are rejected before encoding, so the output is always
  // well-formed.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
    throw std::invalid_argument("not a Unicode scalar value: U+" + std::to_string(cp));
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9: 0xC0 | 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode(std::u32string_view text) {
  std::string out;
  // One byte per code point is only a lower bound; the string grows as needed.
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

std::size_t length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) next_code_point(text, pos);
  return n;
}

std::size_t byte_offset(std::string_view text, std::size_t index) {
  std::size_t pos = 0;
  // Stops at text.size() once the text runs out, whatever index is.
  for (std::size_t i = 0; i < index && pos < text.size(); ++i) next_code_point(text, pos);
  return pos;
}

std::string_view slice(std::string_view text, std::ptrdiff_t start,
                       std::optional<std::ptrdiff_t> stop) {
  // The code-point count is needed only to resolve negative indices; with non-negative ones the
  // text is walked once from the start.
  const bool needs_length = start < 0 || (stop && *stop < 0);
  const auto n = static_cast<std::ptrdiff_t>(needs_length ? length(text) : 0);
  auto clamp = [&](std::ptrdiff_t i) -> std::size_t {
    // With n = 5, -2 becomes 3, and -10 becomes max(0, -5) = 0. Indices past the end are clamped
    // later by byte_offset stopping at text.size().
    if (i < 0) i = std::max<std::ptrdiff_t>(0, i + n);
    return static_cast<std::size_t>(i);
  };
  const std::size_t from = byte_offset(text, clamp(start));
  if (!stop) return text.substr(from);
  const std::size_t s = clamp(start), e = clamp(*stop);
  // An empty or reversed range gives an empty view at from, still pointing into text.
  if (e <= s) return text.substr(from, 0);
  // Walk on from `from` rather than from the beginning again.
  const std::size_t to = from + byte_offset(text.substr(from), e - s);
  return text.substr(from, to - from);
}

bool is_space(char32_t cp) {
  // Python's str.isspace(): general category Zs or bidirectional class WS, B or S.
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The other spaces are the contiguous block U+2000..U+200A.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_word(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '_';
  }
  // Values above U+10FFFF are never passed to utf8proc.
  if (cp > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool is_line_break(char32_t cp) {
  switch (cp) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

char32_t to_lower(char32_t cp) {
  // Values above U+10FFFF come back unchanged instead of being passed to utf8proc.
  if (cp > 0x10FFFF) return cp;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

char32_t to_upper(char32_t cp) {
  if (cp > 0x10FFFF) return cp;
  // utf8proc maps ß to ẞ, which UnicodeData does not: keep it, as the simple mapping does.
  if (cp == 0xDF) return cp;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}

std::string lower(std::string_view text) { return _map_case(text, to_lower); }
std::string upper(std::string_view text) { return _map_case(text, to_upper); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Trims the left end first, then the right end of that view; both results point into text.
std::string_view strip(std::string_view text) { return rstrip(lstrip(text)); }
std::string_view lstrip(std::string_view text) { return _lstrip_if(text, is_space); }
std::string_view rstrip(std::string_view text) { return _rstrip_if(text, is_space); }

std::string_view strip(std::string_view text, std::string_view chars) {
  return rstrip(lstrip(text, chars), chars);
}
std::string_view lstrip(std::string_view text, std::string_view chars) {
  const std::u32string set = _code_points(chars);
  return _lstrip_if(text, [&](char32_t cp) { return set.find(cp) != std::u32string::npos; });
}
std::string_view rstrip(std::string_view text, std::string_view chars) {
  const std::u32string set = _code_points(chars);
  return _rstrip_if(text, [&](char32_t cp) { return set.find(cp) != std::u32string::npos; });
}

std::vector<std::string_view> splitlines(std::string_view text, bool keepends) {
  std::vector<std::string_view> lines;
  std::size_t line_start = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t cp = next_code_point(text, pos);
    if (!is_line_break(cp)) continue;
    // "a\r\nb" yields "a" then "b", or with keepends, "a\r\n" then "b". A lone CR ends a line by
    // itself.
    if (cp == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    lines.push_back(text.substr(line_start, (keepends ? pos : at) - line_start));
    line_start = pos;
  }
  // Text after the last break becomes a line. "a\n" gives just "a", and an empty text gives no
  // lines.
  if (line_start < text.size()) lines.push_back(text.substr(line_start));
  return lines;
}

int char_width(char32_t cp) {
  // Values above U+10FFFF take one column and are not passed to utf8proc.
  if (cp > 0x10FFFF) return 1;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
}

std::size_t width(std::string_view text) {
  std::size_t w = 0;
  for (std::size_t pos = 0; pos < text.size();)
    w += static_cast<std::size_t>(char_width(next_code_point(text, pos)));
  return w;
}

}  // namespace platform::unicode
