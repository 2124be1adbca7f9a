// What both readers do with hostile documents: nesting at and past the limit, numbers out of
// range, a NUL byte, trailing text, and objects far wider than any file we write.
#include "platform/json/json.hpp"
#include "platform/json/lenient.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace platform::json;

namespace {

// Pairs a label with a reader, so that each limit test runs the same cases through both parsers.
struct NamedReader {
  const char* name;
  std::function<Json(std::string_view)> read;
};

const NamedReader READERS[] = {
    {"strict", [](std::string_view t) { return parse_strict(t); }},
    {"lenient", [](std::string_view t) { return parse_lenient(t); }},
};

// nested(2, true) gives {"k":{"k":1}} and nested(2, false) gives [[1]].
std::string nested(std::size_t depth, bool objects) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"k\":" : "[";
  text += "1";
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

TEST(JsonLimits, NestingAtTheLimitReadsAndOnePastIsADepthError) {
  for (const auto& reader : READERS) {
    for (bool objects : {false, true}) {
      SCOPED_TRACE(std::string(reader.name) + (objects ? " objects" : " arrays"));
      Json at_limit = reader.read(nested(MAX_DEPTH, objects));
      // The input has no white space, so the compact dump has exactly its length when nothing was
      // lost.
      EXPECT_EQ(at_limit.dump().size(), nested(MAX_DEPTH, objects).size());
      EXPECT_THROW(reader.read(nested(MAX_DEPTH + 1, objects)), DepthError);
      // A line of 100,000 levels is refused as quickly, without touching the stack.
      try {
        // The error text names the same fixed limit however far past it the input goes.
        reader.read(nested(100000, objects));
        ADD_FAILURE() << "accepted";
      } catch (const ParseError& e) {
        // DepthError is caught here as a ParseError.
        EXPECT_STREQ(e.what(), "JSON nested deeper than 500 levels");
      }
    }
  }
}

TEST(JsonLimits, StrictReaderTurnsEveryLibraryFailureIntoAParseError) {
  const char* cases[] = {
      "[1e400]",                             // out of range, not a syntax error in the library
      "{\"id\": -1e999}",                    //
      "{\"login\":{\"auto\":true}}\0junk",   // NUL then anything
      "{\"login\":{\"auto\":true}}\0",       //
      "{} {}",                               // a second value
      "{} x",                                //
  };
  // The lengths are given explicitly because the third and fourth texts hold a NUL byte:
  // {"login":{"auto":true}} is 23 bytes, plus the NUL makes 24, plus "junk" makes 28.
  const std::size_t lengths[] = {7, 14, 28, 24, 5, 4};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string_view text(cases[i], lengths[i]);
    // Only the first 20 characters go into the trace message.
    SCOPED_TRACE(std::string(text.substr(0, 20)));
    EXPECT_THROW(parse_strict(text), ParseError);
  }
  // Surrounding white space, including a final newline, is accepted.
  EXPECT_EQ(parse_strict(" {\"a\": [1, 2.5, -3, \"x\", null, true]} \n").dump(),
            R"({"a":[1,2.5,-3,"x",null,true]})");
}

TEST(JsonLimits, WideObjectsKeepOrderAndTheLaterDuplicateInPlace) {
  std::string text = "{";
  // This builds members m0 to m79999, then repeats m5 and m40000, so the size must stay 80000.
  for (int i = 0; i < 80000; ++i) text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"m5\":\"again\",\"m40000\":{\"inner\":1}}";
  for (const auto& reader : READERS) {
    SCOPED_TRACE(reader.name);
    Json wide = reader.read(text);
    ASSERT_EQ(wide.size(), 80000u);
    auto it = wide.begin();
    EXPECT_EQ(it.key(), "m0");
    // Five steps from m0 reach m5 in its first place, now holding the later value "again".
    std::advance(it, 5);
    EXPECT_EQ(it.key(), "m5");
    EXPECT_EQ(*it, "again");
    EXPECT_EQ(wide["m40000"]["inner"], 1);
    // The last key is still m79999, because the duplicates replaced values in place and appended
    // nothing.
    EXPECT_EQ((--wide.end()).key(), "m79999");
  }
  // Small objects take the same path.
  EXPECT_EQ(parse_strict(R"({"b":1,"a":2,"b":3})").dump(), R"({"b":3,"a":2})");
}

TEST(JsonLimits, TheObjectBuilderAlsoGrowsAnObjectThatIsLargeAlready) {
  for (int existing : {0, 10, 100, 5000}) {
    SCOPED_TRACE(existing);
    Json object = Json::object();
    for (int i = 0; i < existing; ++i) object["k" + std::to_string(i)] = i;
    // With existing = 10, slot() overwrites k0 to k9 with -i and appends k10 to k3009, giving size
    // 3010 and last key k3009.
    detail::ObjectBuilder members(object);
    for (int i = 0; i < existing + 3000; ++i) members.slot("k" + std::to_string(i)) = -i;
    ASSERT_EQ(object.size(), static_cast<std::size_t>(existing + 3000));
    EXPECT_EQ(object.begin().key(), "k0");
    EXPECT_EQ(object["k7"], -7);
    EXPECT_EQ((--object.end()).key(), "k" + std::to_string(existing + 2999));
  }
}

}  // namespace
