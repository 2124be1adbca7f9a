/*
 * Tests the UTF-8 helpers: validation reporting the offset of the first bad byte, strict decoding
 * and encoding, replacing or removing bad sequences, counting and slicing by code point, character
 * classes, case mapping, stripping, line splitting and display width. The strict operations throw
 * and say where the input failed. The lenient ones treat a stray byte as one unit, replacing,
 * dropping or keeping it.
 */
#include "platform/unicode/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace platform::unicode;

TEST(Unicode, Utf8Validation) {
  struct Case {
    std::string text;
    std::size_t first_bad;
  };
  // npos means valid; otherwise the value is the offset where the bad sequence begins, such as 1
  // for the surrogate after x.
  const Case cases[] = {
      {"plain", npos},
      {"é中😀", npos},
      {"a\xff", 1},
      {"\xc0\xaf", 0},          // overlong "/"
      {"x\xed\xa0\x80", 1},     // a surrogate
      {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
      {"ab\xe4\xb8", 2},        // truncated at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_invalid_utf8(c.text), c.first_bad) << c.text;
    EXPECT_EQ(is_valid_utf8(c.text), c.first_bad == npos);
  }
  // decode is strict: the sequence cut off at offset 2 throws DecodeError, and both its offset
  // field and its message name that position.
  try {
    decode("ab\xe4\xb8");
    FAIL();
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.offset, 2u);
    EXPECT_NE(std::string(e.what()).find("offset 2"), std::string::npos) << e.what();
  }
}

TEST(Unicode, DecodeEncodeRoundTripAndReplacement) {
  const std::string text = "aé中😀";
  EXPECT_EQ(decode(text), (std::u32string{U'a', U'é', U'中', U'😀'}));
  EXPECT_EQ(encode(decode(text)), text);
  // Encoding a surrogate code point is refused.
  EXPECT_THROW(encode(std::u32string{char32_t(0xD800)}), std::invalid_argument);
  // One U+FFFD per maximal bad subpart, as Python's errors="replace".
  EXPECT_EQ(replace_invalid("a\xe2\x82" "b\xed\xa0\x80" "c\xf0\x9f\x98"),
            "a\uFFFDb\uFFFD\uFFFD\uFFFDc\uFFFD");
  // The dropping form leaves the same subparts out and keeps what is valid, line breaks too.
  EXPECT_EQ(drop_invalid("a\xe2\x82" "b\xed\xa0\x80" "c\xf0\x9f\x98"), "abc");
  // The stray byte goes, while the newline, the two-byte character and CRLF stay.
  EXPECT_EQ(drop_invalid("x\xff\n\xc3\xa9\r\n" + text), "x\n\xc3\xa9\r\n" + text);
  // Starting at the stray byte, one replacement character comes back and pos moves past that
  // single byte, to 2.
  std::size_t pos = 1;
  EXPECT_EQ(next_code_point("a\xff" "b", pos), REPLACEMENT_CHARACTER);
  EXPECT_EQ(pos, 2u);
}

TEST(Unicode, CountAndSliceByCodePoint) {
  const std::string s = "aé中😀";
  EXPECT_EQ(length(s), 4u);
  EXPECT_EQ(length("a\xff" "b"), 3u);  // a stray byte counts as one
  EXPECT_EQ(byte_offset(s, 2), 3u);
  // A code-point index past the end clamps to the string's byte size.
  EXPECT_EQ(byte_offset(s, 99), s.size());
  EXPECT_EQ(slice(s, 1, 3), "é中");
  // Negative indices count from the end, and a start before the beginning clamps to 0; a start
  // after the stop or past the end gives an empty string.
  EXPECT_EQ(slice(s, -2), "中😀");
  EXPECT_EQ(slice(s, -10, 2), "aé");
  EXPECT_EQ(slice(s, 2, 1), "");
  EXPECT_EQ(slice(s, 0, -1), "aé中");
  EXPECT_EQ(slice(s, 9), "");
}

TEST(Unicode, ClassesFollowPython) {
  // U+001C and U+0085 count as space, while the zero-width space, U+180E and the byte order mark
  // do not.
  for (char32_t c : {U' ', U'\t', U'\n', U'\x1c', U'\x85', U'\xa0', U'\u2003', U'\u2028', U'\u3000'})
    EXPECT_TRUE(is_space(c)) << unsigned(c);
  for (char32_t c : {U'x', U'\u200b', U'\u180e', U'_', U'\ufeff'}) EXPECT_FALSE(is_space(c)) << unsigned(c);
  // Word characters include digits of other scripts, a Roman numeral and superscript two, but not
  // a combining accent or the middle dot.
  for (char32_t c : {U'a', U'Z', U'_', U'7', U'é', U'中', U'\u0663', U'\u2167', U'\u00b2'})
    EXPECT_TRUE(is_word(c)) << unsigned(c);
  for (char32_t c : {U'-', U' ', U'\u0301', U'😀', U'\u00b7'}) EXPECT_FALSE(is_word(c)) << unsigned(c);
}

TEST(Unicode, CaseMappingIsSimple) {
  // The mapping works one code point at a time, so the final Σ lowers to σ.
  EXPECT_EQ(lower("ÀÉΣ ABC"), "àéσ abc");
  EXPECT_EQ(upper("àéσß abc"), "ÀÉΣß ABC");  // ß has no one-character upper case
  EXPECT_EQ(lower("\u0130"), "i");            // simple mapping of İ
  EXPECT_EQ(lower("A\xff" "B"), "a\xff" "b");  // stray bytes kept
  EXPECT_EQ(to_lower(U'Ω'), U'ω');
}

TEST(Unicode, StripLikePython) {
  EXPECT_EQ(strip(" \t\u3000x y\u2003 \n"), "x y");
  EXPECT_EQ(lstrip("\u00a0 x "), "x ");
  EXPECT_EQ(rstrip(" x\u2029"), " x");
  EXPECT_EQ(strip(" \u200b "), "\u200b");  // zero-width space is not white space
  EXPECT_EQ(strip("   "), "");
  // With a character set given, each end loses any of those characters until another character
  // appears.
  EXPECT_EQ(strip("xxhixy", "xy"), "hi");
  EXPECT_EQ(strip("éaé", "é"), "a");
  // The stray byte is kept; only the trailing space is removed.
  EXPECT_EQ(rstrip("a\xff ", " "), "a\xff");
}

TEST(Unicode, Splitlines) {
  using V = std::vector<std::string_view>;
  // CRLF, a lone CR, U+001C, U+2028 and LF each end a line, and a final break adds no empty line.
  EXPECT_EQ(splitlines("a\r\nb\rc\x1c" "d\u2028" "e\n"), (V{"a", "b", "c", "d", "e"}));
  // With keepends the break characters stay on their lines.
  EXPECT_EQ(splitlines("a\r\nb\n", true), (V{"a\r\n", "b\n"}));
  EXPECT_EQ(splitlines(""), V{});
  // A lone newline is one empty line, whereas empty input gives no lines.
  EXPECT_EQ(splitlines("\n"), V{""});
  EXPECT_EQ(splitlines("x\n\ny"), (V{"x", "", "y"}));
}

TEST(Unicode, DisplayWidth) {
  struct Case {
    const char* text;
    std::size_t width;
  };
  const Case cases[] = {
      {"abc", 3},
      {"中文", 4},                  // CJK wide
      {"😀", 2},                    // emoji
      {"e\u0301", 1},               // combining accent takes no column
      {"a\u200bb", 2},              // zero-width space
      {"Ａ", 2},                    // full-width Latin
      {"\x1b", 0},                  // control
      {"a\xff", 2},                 // a stray byte shows as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(width(c.text), c.width) << c.text;
  EXPECT_EQ(char_width(U'中'), 2);
  EXPECT_EQ(char_width(U'\u0301'), 0);
  EXPECT_EQ(char_width(U'x'), 1);
}
