/*
 * Pins the exact text that write_json gives for each WriteStyle: pretty with ASCII escapes,
 * compact with raw UTF-8 and ", " and ": " separators, and canonical with sorted keys and no
 * spaces. sample() builds one ordered value, shared by several tests, that holds a string with
 * multibyte characters, DEL, quotes and control bytes, floats on both sides of the switch to
 * exponent form, and empty containers. Other tests cover non-finite numbers, the fallback style
 * for invalid UTF-8 and binary values, scalars at the top level, and agreement with dump_file.
 */
#include "platform/json/json.hpp"
#include "platform/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace platform::json;
using OJson = nlohmann::ordered_json;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

OJson sample() {
  OJson v = OJson::object();
  // The string holds é (2 bytes), an emoji (4 bytes), DEL (0x7F) and the control byte 0x01.
  v["z"] = "caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F \"q\" \\ /\n\t\x01";
  // 1e16 is written with an exponent while 1e15 is not, and 3.0 keeps its ".0".
  v["a"] = OJson::array({1, -2, 3.0, 0.04, 1e16, 1e-05, 0.0001, 1e15, true, nullptr});
  v["m"] = OJson::object();
  v["e"] = OJson::array();
  return v;
}

TEST(JsonWriter, PrettyAsciiMatchesTheToolResultForm) {
  EXPECT_EQ(write_json(sample(), pretty_ascii_style()),
            "{\n"
            "  \"z\": \"caf\\u00e9 \\ud83d\\ude00 \\u007f \\\"q\\\" \\\\ /\\n\\t\\u0001\",\n"
            "  \"a\": [\n"
            "    1,\n    -2,\n    3.0,\n    0.04,\n    1e+16,\n    1e-05,\n    0.0001,\n"
            "    1000000000000000.0,\n    true,\n    null\n"
            "  ],\n"
            "  \"m\": {},\n"
            "  \"e\": []\n"
            "}");
}

TEST(JsonWriter, CompactRawKeepsNonAsciiAndDel) {
  // Raw style copies multibyte characters and DEL unchanged, but still escapes quotes, backslashes
  // and control characters.
  EXPECT_EQ(write_json(sample(), compact_raw_style()),
            "{\"z\": \"caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F \\\"q\\\" \\\\ /\\n\\t\\u0001\", "
            "\"a\": [1, -2, 3.0, 0.04, 1e+16, 1e-05, 0.0001, 1000000000000000.0, true, null], "
            "\"m\": {}, \"e\": []}");
}

TEST(JsonWriter, AsciiWithoutDelEscape) {
  WriteStyle s = pretty_ascii_style();
  // With escape_del off, DEL passes through raw while é is still escaped.
  s.escape_del = false;
  EXPECT_EQ(write_json(OJson("\x7F\xC3\xA9"), s), "\"\x7F\\u00e9\"");
}

TEST(JsonWriter, NonFiniteNumbersPerStyle) {
  const OJson v = OJson::array({NaN, INF, -INF, -0.0});
  // The non-finite values are written as bare literals, and -0.0 keeps its sign.
  EXPECT_EQ(write_json(v, compact_raw_style()), "[NaN, Infinity, -Infinity, -0.0]");
  EXPECT_EQ(write_json(v, pretty_ascii_style()), "[\n  NaN,\n  Infinity,\n  -Infinity,\n  -0.0\n]");
  // The canonical style has no form for NaN or infinities, so it throws instead.
  EXPECT_THROW(write_json(v, canonical_style()), WriteError);
  EXPECT_EQ(write_json(OJson::array({1.5, 2}), canonical_style()), "[1.5,2]");
}

TEST(JsonWriter, CanonicalSortsKeysByCodePointAtEveryLevel) {
  OJson v = OJson::object();
  v["b"] = 1;
  // Keys sort by code point: "B" (0x42) comes before "a" (0x61), and é (U+00E9) comes after every
  // ASCII key.
  v["\xC3\xA9"] = 2;  // U+00E9 after every ASCII key
  v["B"] = OJson::object({{"y", 1}, {"x", OJson::array({OJson::object({{"d", 1}, {"c", 2}})})}});
  v["a"] = "\xC3\xA9";
  EXPECT_EQ(write_json(v, canonical_style()),
            "{\"B\":{\"x\":[{\"c\":2,\"d\":1}],\"y\":1},\"a\":\"\xC3\xA9\",\"b\":1,\"\xC3\xA9\":2}");
  // The unsorted styles keep member order.
  EXPECT_EQ(write_json(v, compact_raw_style()).substr(0, 6), "{\"b\": ");
}

TEST(JsonWriter, TextFallbackForValuesWithoutJsonForm) {
  // 0xFF is not valid UTF-8; the fallback style writes it as U+FFFD.
  const OJson bad = OJson::object({{"k", std::string("a\xFF" "b")}});
  EXPECT_THROW(write_json(bad, pretty_ascii_style()), WriteError);
  EXPECT_EQ(write_json(bad, pretty_ascii_fallback_style()), "{\n  \"k\": \"a\\ufffdb\"\n}");
  const OJson bin = OJson::binary({1, 2});
  EXPECT_THROW(write_json(bin, compact_raw_style()), WriteError);
  // A binary value falls back to a string holding its own compact dump.
  EXPECT_EQ(write_json(bin, pretty_ascii_fallback_style()),
            "\"{\\\"bytes\\\":[1,2],\\\"subtype\\\":null}\"");
}

TEST(JsonWriter, NoFinalLineBreakAndScalarsAtTop) {
  EXPECT_EQ(write_json(OJson::object(), pretty_ascii_style()), "{}");
  EXPECT_EQ(write_json(OJson(42), pretty_ascii_style()), "42");
  // The largest uint64 is written exactly, not through a double.
  EXPECT_EQ(write_json(OJson(std::numeric_limits<std::uint64_t>::max()), compact_raw_style()),
            "18446744073709551615");
  // A nlohmann::json object keeps its keys sorted, so "a" comes out first even in a style that
  // keeps member order.
  EXPECT_EQ(write_json(nlohmann::json::parse(R"({"b":1,"a":[2]})"), compact_raw_style()),
            "{\"a\": [2], \"b\": 1}");
}

// The settings-file form is unchanged and agrees with the writer wherever both apply; only
// floats from 1e15 to 1e16 differ (the file form keeps nlohmann's exponent there).
TEST(JsonWriter, SettingsFileFormAgreesWithPrettyAscii) {
  OJson v = sample();
  // Index 7 is the 1e15 element, the one value where the two forms differ.
  v["a"].erase(7);
  EXPECT_EQ(dump_file(v), write_json(v, pretty_ascii_style()));
  // dump_file keeps nlohmann's exponent form, where write_json gives 1000000000000000.0.
  EXPECT_EQ(dump_file(OJson(1e15)), "1e+15");
  EXPECT_EQ(dump_file(OJson::object({{"x", OJson::array({1, OJson::object()})}})),
            "{\n  \"x\": [\n    1,\n    {}\n  ]\n}");
}

}  // namespace

namespace {

TEST(JsonWriter, FloatsAsPythonWritesThem) {
  // These are the shortest round-trip digits, with ".0" on whole numbers; the exponent form
  // applies from 1e16 up and below 1e-4, with a sign and at least two exponent digits.
  const std::pair<double, const char*> cases[] = {
      {3.0, "3.0"},        {0.04, "0.04"},      {1e16, "1e+16"},          {1e15, "1000000000000000.0"},
      {1e-05, "1e-05"},    {0.0001, "0.0001"},  {1.5e-07, "1.5e-07"},     {123.456, "123.456"},
      {-2.5, "-2.5"},      {0.0, "0.0"},        {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},  {0.1 + 0.2, "0.30000000000000004"},           {1234567890123456.0, "1234567890123456.0"},
      {12345678901234567890.0, "1.2345678901234567e+19"},                {100.0, "100.0"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(write_json(OJson(d), compact_raw_style()), text) << text;
}

}  // namespace
