// The lenient reader: what it accepts beyond RFC 8259, what it refuses, and member order.
#include "platform/json/lenient.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using platform::json::Json;
using platform::json::parse_lenient;

TEST(LenientJson, ReadsTheNonFiniteLiterals) {
  Json v = parse_lenient(R"({"a": NaN, "b": Infinity, "c": -Infinity, "d": [NaN]})");
  EXPECT_TRUE(std::isnan(v["a"].get<double>()));
  EXPECT_EQ(v["b"].get<double>(), INFINITY);
  EXPECT_EQ(v["c"].get<double>(), -INFINITY);
  EXPECT_TRUE(v["d"][0].is_number_float());
}

TEST(LenientJson, TheLaterDuplicateWinsAtTheFirstPlace) {
  Json v = parse_lenient(R"({"b": 1, "a": 2, "b": {"x": 3}, "c": 4, "a": 5})");
  std::string order;
  for (const auto& [name, value] : v.items()) order += name;
  EXPECT_EQ(order, "bac");
  EXPECT_EQ(v["b"], (Json{{"x", 3}}));
  EXPECT_EQ(v["a"], 5);
  // Names are compared after escapes are decoded.
  EXPECT_EQ(parse_lenient(R"({"\u0061": 1, "a": 2})").dump(), R"({"a":2})");
}

TEST(LenientJson, ReadsOrdinaryDocuments) {
  Json v = parse_lenient(" \t\r\n{\"s\": \"h\\u00e9\\ud83d\\ude00\\n\\\"/\\/\", \"i\": -12, \"u\": 18446744073709551615,"
                         " \"f\": 1.5e3, \"big\": 1e400, \"t\": true, \"n\": null, \"e\": [], \"o\": {}} ");
  EXPECT_EQ(v["s"], "hé😀\n\"//");
  EXPECT_TRUE(v["i"].is_number_integer());
  EXPECT_EQ(v["i"], -12);
  EXPECT_TRUE(v["u"].is_number_unsigned());
  EXPECT_EQ(v["f"], 1500.0);
  EXPECT_EQ(v["big"].get<double>(), INFINITY);
  EXPECT_EQ(v["e"], Json::array());
  EXPECT_EQ(v["o"], Json::object());
  EXPECT_EQ(parse_lenient("\"é\""), "é");
  EXPECT_EQ(parse_lenient("-0"), 0);
}

TEST(LenientJson, RefusesMalformedText) {
  const char* cases[] = {
      "",                       // empty
      "   ",                    // white space only
      "\xEF\xBB\xBF{}",         // byte-order mark
      "{} x",                   // trailing text
      "{\"a\": 1,}",            // trailing comma
      "[1, 2,]",
      "{'a': 1}",               // single quotes
      "{a: 1}",                 // bare name
      "nan",                    // case matters
      "+Infinity",
      "-NaN",
      "01",                     // leading zero
      "1.",                     // no fraction digits
      ".5",
      "1e",
      "\"tab\there\"",          // raw control character
      "\"\\x41\"",              // unknown escape
      "\"\\ud800\"",            // lone surrogate escape
      "\"\\udc00\\ud800\"",
      "\"\xC3\"",               // truncated UTF-8
      "\"\xED\xA0\x80\"",       // encoded surrogate
      "\"\xC0\xAF\"",           // overlong form
      "\"unterminated",
      "[1 2]",
      "{\"a\" 1}",
      "\xA0{}",                 // no-break space is not JSON white space
  };
  for (const char* text : cases) EXPECT_THROW(parse_lenient(text), platform::json::ParseError) << text;
}

TEST(LenientJson, TellsWhereTheTextWentWrong) {
  try {
    parse_lenient("{\n  \"a\": tru\n}");
    FAIL() << "no error";
  } catch (const platform::json::ParseError& e) {
    EXPECT_STREQ(e.what(), "malformed JSON: a value was expected at line 2, column 8");
  }
}

TEST(LenientJson, DepthBeyondTheLimitIsAParseErrorOfItsOwn) {
  std::string deep(600, '[');
  deep += std::string(600, ']');
  EXPECT_THROW(parse_lenient(deep), platform::json::DepthError);
  EXPECT_NO_THROW(parse_lenient(deep, 600));
  try {
    parse_lenient(deep);
  } catch (const platform::json::ParseError& e) {
    EXPECT_STREQ(e.what(), "JSON nested deeper than 500 levels");
  }
}

}  // namespace
