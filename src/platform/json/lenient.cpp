/*
 * Reads JSON text by recursive descent over a string_view, with a position that only moves
 * forward. document skips white space, reads one value and requires the end of the text.
 * parse_value dispatches on the first character to the object, array, string, literal and number
 * readers, which call back into it for nested values. Depth counts arrays and objects only, and
 * enter checks it before any byte of the container is consumed. Every error goes through fail,
 * which turns the current position into a line and column inside a ParseError.
 */
#include "platform/json/lenient.hpp"

#include "platform/unicode/unicode.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>

namespace platform::json {
namespace {

class Reader {
 public:
  // text_ is only viewed, so the text must outlive the Reader; parse_lenient keeps both within one
  // expression.
  Reader(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

  // Empty text fails in parse_value's end check with "a value was expected". A byte-order mark is
  // not white space to skip_space, so a document that starts with one fails there too.
  Json document() {
    skip_space();
    Json value = parse_value(0);
    skip_space();
    if (pos_ != text_.size()) fail("unexpected text after the value");
    return value;
  }

 private:
  // Recounts from the start of the text up to pos_, so the cost falls only on the failure path.
  // Columns count characters, not bytes: UTF-8 continuation bytes (10xxxxxx) are skipped, so "é"
  // (0xC3 0xA9) moves the column by one.
  [[noreturn]] void fail(const std::string& what) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
        ++column;
      }
    }
    throw ParseError("malformed JSON: " + what + " at line " + std::to_string(line) + ", column " +
                     std::to_string(column));
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  // Only the four RFC 8259 white-space characters are skipped. A form feed or a non-breaking space
  // ends the skip and is then refused by whichever reader meets it.
  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // Never reads past the end: substr clips, so "tru" at the end of the text compares unequal and
  // returns false without moving.
  bool take_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A word that starts like a literal but differs (tru, nul) breaks out of the switch to the
  // shared failure. Strings, literals and numbers keep the depth of their container; only '{' and
  // '[' add one.
  Json parse_value(std::size_t depth) {
    if (at_end()) fail("a value was expected");
    switch (peek()) {
      case '{':
        return parse_object(depth + 1);
      case '[':
        return parse_array(depth + 1);
      case '"':
        return parse_string();
      case 't':
        if (take_word("true")) return true;
        break;
      case 'f':
        if (take_word("false")) return false;
        break;
      case 'n':
        if (take_word("null")) return nullptr;
        break;
      case 'N':
        if (take_word("NaN")) return std::numeric_limits<double>::quiet_NaN();
        break;
      case 'I':
        if (take_word("Infinity")) return std::numeric_limits<double>::infinity();
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number();
    }
    fail("a value was expected");
  }

  // Depth 1 is the outermost container, so with max_depth 500 the 501st nested '[' throws
  // DepthError, before its bracket is consumed.
  void enter(std::size_t depth) {
    if (depth > max_depth_)
      throw DepthError("JSON nested deeper than " + std::to_string(max_depth_) + " levels");
  }

  // After a ',' the loop demands a quoted name, so a trailing comma as in {"a":1,} fails with the
  // member-name message.
  Json parse_object(std::size_t depth) {
    enter(depth);
    ++pos_;  // {
    Json object = Json::object();
    detail::ObjectBuilder members(object);
    skip_space();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return object;
    }
    for (;;) {
      skip_space();
      if (at_end() || peek() != '"') fail("a member name in double quotes was expected");
      std::string name = parse_string_text();
      skip_space();
      if (at_end() || peek() != ':') fail("':' was expected");
      ++pos_;
      skip_space();
      // An existing member stays where it is: the later value lands in its place.
      Json value = parse_value(depth);
      // The value is read in full before slot is asked for, so the reference that slot returns is
      // used at once, with no other call on this builder in between.
      members.slot(std::move(name)) = std::move(value);
      skip_space();
      if (at_end()) fail("',' or '}' was expected");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return object;
      }
      fail("',' or '}' was expected");
    }
  }

  // The first element after '[' or ',' is read without looking ahead, so [1,] fails inside
  // parse_value with "a value was expected".
  Json parse_array(std::size_t depth) {
    enter(depth);
    ++pos_;  // [
    Json array = Json::array();
    skip_space();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return array;
    }
    for (;;) {
      skip_space();
      array.push_back(parse_value(depth));
      skip_space();
      if (at_end()) fail("',' or ']' was expected");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return array;
      }
      fail("',' or ']' was expected");
    }
  }

  Json parse_string() { return parse_string_text(); }

  // Reads exactly four hex digits of either case and moves past them only on success; with fewer
  // than four bytes left it fails before reading any.
  char32_t hex4() {
    if (text_.size() - pos_ < 4) fail("four hexadecimal digits were expected");
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_ + i];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= c - '0';
      else if (c >= 'a' && c <= 'f') value |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') value |= c - 'A' + 10;
      else fail("four hexadecimal digits were expected");
    }
    pos_ += 4;
    return value;
  }

  // One well-formed UTF-8 sequence starting at pos_, copied to `out`. A lead byte of 0x80 or
  // more starts a sequence of at least two bytes, and next_code_point steps over a malformed
  // one a single byte at a time.
  void copy_utf8(std::string& out) {
    // The span from pos_ to end is copied byte for byte, so valid input reaches out unchanged.
    std::size_t end = pos_;
    unicode::next_code_point(text_, end);
    if (end - pos_ < 2) fail("invalid UTF-8");
    out.append(text_.substr(pos_, end - pos_));
    pos_ = end;
  }

  // Called with pos_ on the opening quote; returns with pos_ past the closing one. Raw bytes below
  // 0x20, tab and newline included, are refused, so those characters must be escaped.
  std::string parse_string_text() {
    ++pos_;  // "
    std::string out;
    for (;;) {
      if (at_end()) fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("control character in a string");
      if (c >= 0x80) {
        copy_utf8(out);
        continue;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) fail("unterminated string");
      char e = peek();
      ++pos_;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") fail("unpaired surrogate escape");
            pos_ += 2;
            char32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("unpaired surrogate escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail("unpaired surrogate escape");
          }
          unicode::append_utf8(out, cp);
          break;
        }
        default:
          // Steps back so that the reported column is that of the letter after the backslash.
          --pos_;
          fail("invalid escape");
      }
    }
  }

  // Follows the RFC number grammar: a leading 0 stands alone, so in 012 only 0 is read and the
  // caller then refuses the 1 as unexpected text. A '.' or an exponent needs at least one digit
  // after it.
  Json parse_number() {
    std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
      // Only Infinity may carry a sign; -NaN fails on the missing digit.
      if (take_word("Infinity")) return -std::numeric_limits<double>::infinity();
    }
    auto digits = [this] {
      std::size_t n = 0;
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        ++pos_;
        ++n;
      }
      return n;
    };
    if (at_end()) fail("a digit was expected");
    if (peek() == '0') {
      ++pos_;
    } else if (digits() == 0) {
      fail("a digit was expected");
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      ++pos_;
      integral = false;
      if (digits() == 0) fail("a digit was expected after '.'");
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      integral = false;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (digits() == 0) fail("a digit was expected in the exponent");
    }
    std::string_view token = text_.substr(start, pos_ - start);
    // Integers are tried as int64 first, then uint64. 9223372036854775808 comes back unsigned, and
    // 18446744073709551616 overflows both and falls through to a double. -0 reads as the integer
    // 0.
    if (integral) {
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(token.data(), token.data() + token.size(), v);
        if (r.ec == std::errc() && r.ptr == token.data() + token.size()) return v;
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(token.data(), token.data() + token.size(), v);
        if (r.ec == std::errc() && r.ptr == token.data() + token.size()) {
          if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(v);
          return v;
        }
      }
    }
    // Out-of-range values become infinities or zeros, as strtod makes them.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod_l needs a NUL-terminated string. The "C" locale keeps '.' as the decimal point
    // whatever locale the process has set.
    std::string copy(token);
    return strtod_l(copy.c_str(), nullptr, c_locale);
  }

  std::string_view text_;
  std::size_t max_depth_;
  // Index of the next unread byte; it only moves forward.
  std::size_t pos_ = 0;
};

}  // namespace

Json parse_lenient(std::string_view text, std::size_t max_depth) {
  return Reader(text, max_depth).document();
}

}  // namespace platform::json
