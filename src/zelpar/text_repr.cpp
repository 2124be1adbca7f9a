/*
 * Produces a Python-repr-style quoted form of a UTF-8 string. It walks the text one code point at
 * a time, backslash-escapes the chosen quote, the backslash, tab, LF and CR, and writes every
 * other code point that _is_printable rejects as a hex escape sized to its value.
 */
#include "zelpar/text_repr.hpp"

#include "platform/unicode/unicode.hpp"

#include <utf8proc.h>

#include <cstdio>

namespace zelpar {

namespace {

bool _is_printable(char32_t cp) {
  // The space is a Zs separator, so it must pass before the category switch, which rejects every
  // separator.
  if (cp == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string text_repr(std::string_view text) {
  namespace uni = platform::unicode;
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // "it's" gets double quotes and needs no escape; text holding both quote kinds keeps single
  // quotes and escapes its single quotes.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = uni::next_code_point(text, pos);
    if (cp == U'\\' || cp == static_cast<char32_t>(quote)) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (!_is_printable(cp)) {
      char buf[16];
      if (cp < 0x100) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      else if (cp < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      uni::append_utf8(out, cp);
    }
  }
  out += quote;
  return out;
}

}  // namespace zelpar
