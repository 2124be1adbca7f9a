/*
 * Tests decoding of byte strings into UTF-8 text under an encoding label, where the outcome is the
 * text, an unknown label, or invalid bytes. The table covers several spellings of each label,
 * bytes that a code page leaves undefined, multi-byte encodings cut off mid-character, empty
 * input, and labels carrying conversion options or a newline. A second test feeds input large
 * enough to need many rounds of conversion.
 */
#include "platform/unicode/encoding.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace platform::unicode;

namespace {

// Flattens a result to one string so each table row can state its expected outcome, including the
// text only for OK.
std::string outcome(const Decoded& d) {
  switch (d.outcome) {
    case DecodeOutcome::OK: return "ok:" + d.text;
    case DecodeOutcome::UNKNOWN_LABEL: return "unknown";
    case DecodeOutcome::INVALID_BYTES: return "invalid";
  }
  return "?";
}

}  // namespace

TEST(Encoding, DecodesStrictlyByLabel) {
  struct Case {
    std::string bytes, label, expected;
  };
  // Label spellings that differ in case, hyphens, underscores and spaces still match, as the utf-8
  // and latin-1 rows show; a byte order mark is kept as text, and option suffixes or a trailing
  // newline make the label unknown.
  const Case cases[] = {
      {"caf\xc3\xa9", "utf-8", "ok:café"},
      {"caf\xc3\xa9", "UTF8", "ok:café"},
      {"caf\xc3\xa9", "utf_8", "ok:café"},
      {"\xef\xbb\xbfx", "utf-8", "ok:\xef\xbb\xbfx"},  // the mark stays
      {"caf\xe9", "utf-8", "invalid"},
      {"\xed\xa0\x80", "utf-8", "invalid"},  // a surrogate
      {"ab\xe4\xb8", "utf-8", "invalid"},    // cut off
      {"caf\xe9", "latin-1", "ok:café"},
      {"caf\xe9", "ISO-8859-1", "ok:café"},
      {"caf\xe9", "latin1", "ok:café"},
      {"caf\xe9", "Latin 1", "ok:café"},
      {"\x80\xff", "iso8859-1", "ok:\xc2\x80\xc3\xbf"},
      {"\x80", "cp1252", "ok:€"},
      {"\x80", "windows-1252", "ok:€"},
      {"\x81", "cp1252", "invalid"},  // undefined in the code page
      {"\xe9", "ascii", "invalid"},
      {"abc", "us-ascii", "ok:abc"},
      {"\xa4", "iso-8859-15", "ok:€"},
      {"\xc1", "koi8-r", "ok:а"},
      {"\x82\xa0", "shift_jis", "ok:あ"},
      {"\x82\xa0", "Shift-JIS", "ok:あ"},
      {"\x82", "shift_jis", "invalid"},  // half a character at the end
      {"\xa4\xa2", "euc-jp", "ok:あ"},
      {"\xc4\xe3", "gbk", "ok:你"},
      {std::string("\0a", 2), "utf-16be", "ok:a"},
      {"", "utf-8", "ok:"},
      {"", "cp1252", "ok:"},
      {"abc", "no-such-encoding", "unknown"},
      {"abc", "", "unknown"},
      // iconv's own options are never read from a label.
      {"caf\xe9", "ascii//TRANSLIT", "unknown"},
      {"caf\xe9", "utf-8//IGNORE", "unknown"},
      {"abc", "utf-8\n", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(decode_bytes(std::string_view(c.bytes.data(), c.bytes.size()), c.label)),
              c.expected)
        << c.label;
  }
  EXPECT_TRUE(is_known_encoding("UTF-8"));
  EXPECT_TRUE(is_known_encoding("cp1252"));
  EXPECT_FALSE(is_known_encoding("x-nonsense"));
  EXPECT_FALSE(is_known_encoding("ascii//TRANSLIT"));
}

TEST(Encoding, LargeInputsCrossTheConversionBuffer) {
  std::string bytes;
  // Each pair decodes to 5 UTF-8 bytes, 2 for é and 3 for €, hence 100000 * 5.
  for (int i = 0; i < 100000; ++i) bytes += "\xe9\x80";  // "é€" in cp1252
  auto d = decode_bytes(bytes, "cp1252");
  ASSERT_EQ(d.outcome, DecodeOutcome::OK);
  EXPECT_EQ(d.text.size(), 100000u * 5);
  EXPECT_EQ(d.text.substr(0, 5), "é€");
  // One undefined byte at the very end still fails the whole 200001-byte input.
  bytes += "\x81";
  EXPECT_EQ(decode_bytes(bytes, "cp1252").outcome, DecodeOutcome::INVALID_BYTES);
}
