// The encoder against fixtures made by the reference encoder (fixtures/make_fixtures.sh).
#include "platform/bpe/bpe.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace bpe = platform::bpe;
using nlohmann::json;

namespace {

// One fixture case. valid_utf8 is true exactly when the fixture gave the bytes as "text" rather
// than "hex", so the hex cases are the ones expected to hold invalid UTF-8.
struct Case {
  std::string name;
  std::string text;  // the bytes to encode
  bool valid_utf8;
  std::vector<bpe::Token> tokens;
};

// Parsed once, on first use. A function-local static is initialised thread-safely, which the
// concurrent test relies on. A missing or malformed fixture file makes json::parse throw out of
// the first test that reads it.
const json& fixtures() {
  static const json data = [] {
    std::ifstream in(std::string(ZELPAR_SOURCE_DIR) + "/tests/platform/bpe/fixtures/o200k_cases.json");
    return json::parse(in);
  }();
  return data;
}

// Turns each pair of hex digits into one byte: "41ff" gives 'A' then 0xFF. A trailing odd digit is
// ignored, and a non-hex pair makes std::stoi throw.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Built once from fixtures() and shared by every test, so all tests read the same bytes and
// expected tokens.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = [] {
    std::vector<Case> out;
    for (const json& c : fixtures().at("cases")) {
      const bool has_text = c.contains("text");
      out.push_back({c.at("name").get<std::string>(),
                     has_text ? c.at("text").get<std::string>() : from_hex(c.at("hex")),
                     has_text, c.at("tokens").get<std::vector<bpe::Token>>()});
    }
    return out;
  }();
  return all;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Independent oracle for truncate(): the first n tokens' bytes without a trailing partial
// character.
std::string expected_cut(const std::vector<bpe::Token>& tokens, std::size_t n) {
  // n may exceed the token count; std::min clamps it so first() stays in range.
  std::string bytes = bpe::decode_bytes(std::span(tokens).first(std::min(n, tokens.size())));
  std::size_t start = bytes.size();
  while (start > 0 && is_continuation(static_cast<unsigned char>(bytes[start - 1]))) --start;
  // The bytes are empty or hold only continuation bytes, so there is no lead byte to judge and
  // they are returned as they are.
  if (start == 0) return bytes;
  const auto lead = static_cast<unsigned char>(bytes[start - 1]);
  const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // The tail after the lead is dropped with the lead when it is shorter than the lead announces.
  // For "a\xF0\x9F", start stops at 2 and lead 0xF0 needs 4, but only 2 bytes remain, so the
  // result is "a".
  if (bytes.size() - (start - 1) < need) bytes.resize(start - 1);
  return bytes;
}

}  // namespace

TEST(BpeReference, EncodesLikeTheReference) {
  // Requiring more than 200 cases keeps a missing or truncated fixture from passing with an empty
  // loop.
  ASSERT_GT(cases().size(), 200u);
  for (const Case& c : cases()) {
    EXPECT_EQ(bpe::encode(c.text), c.tokens) << c.name;
    // count() must agree with the length of encode()'s result.
    EXPECT_EQ(bpe::count(c.text), c.tokens.size()) << c.name;
  }
}

TEST(BpeReference, DecodeRestoresValidText) {
  for (const Case& c : cases()) {
    if (c.valid_utf8) {
      EXPECT_EQ(bpe::decode(c.tokens), c.text) << c.name;
      EXPECT_EQ(bpe::decode_bytes(c.tokens), c.text) << c.name;
    } else {
      // The U+FFFD reading encodes to the same tokens as the raw bytes.
      const std::string reading = bpe::decode(c.tokens);
      EXPECT_NE(reading.find("\xEF\xBF\xBD"), std::string::npos) << c.name;
      EXPECT_EQ(bpe::encode(reading), c.tokens) << c.name;
    }
  }
}

TEST(BpeReference, LongRunsCountLikeTheReference) {
  // Each run is its unit repeated "repeat" times and is built here rather than stored; only its
  // token count is checked.
  for (const json& run : fixtures().at("runs")) {
    std::string text;
    const std::string unit = run.at("unit");
    for (int i = 0; i < run.at("repeat").get<int>(); ++i) text += unit;
    EXPECT_EQ(bpe::count(text), run.at("count").get<std::size_t>()) << run.at("name");
  }
}

TEST(Bpe, SpecialTokenTextsArePlainText) {
  // Special-token spellings in input are encoded as ordinary text and split into several tokens.
  // Only the special ids themselves decode to those spellings.
  const auto tokens = bpe::encode("<|endoftext|><|endofprompt|>");
  EXPECT_GT(tokens.size(), 2u);
  for (bpe::Token t : tokens) {
    EXPECT_NE(t, bpe::ENDOFTEXT);
    EXPECT_NE(t, bpe::ENDOFPROMPT);
  }
  const std::vector<bpe::Token> special{bpe::ENDOFTEXT, bpe::ENDOFPROMPT};
  EXPECT_EQ(bpe::decode(special), "<|endoftext|><|endofprompt|>");
}

TEST(Bpe, DecodeReplacesPartialCharactersAndRejectsUnknownIds) {
  // A rare character split over byte tokens: each window alone is not valid UTF-8.
  const std::string text = "\xF0\x9F\xA6\x9C";  // U+1F99C, several byte-level tokens
  const auto tokens = bpe::encode(text);
  ASSERT_GT(tokens.size(), 1u);
  // The first token alone holds an incomplete character, so decode() gives one U+FFFD, while
  // decode_bytes() of all the tokens gives back the exact bytes.
  EXPECT_EQ(bpe::decode(std::span(tokens).first(1)), "\xEF\xBF\xBD");
  EXPECT_EQ(bpe::decode_bytes(tokens), text);
  const std::vector<bpe::Token> unknown{200000};
  EXPECT_THROW(bpe::decode(unknown), std::invalid_argument);
  // An empty token list decodes to the empty text.
  EXPECT_EQ(bpe::decode(std::vector<bpe::Token>{}), "");
}

TEST(Bpe, TruncateCutsAtTokenBoundaries) {
  EXPECT_EQ(bpe::truncate("hello world", 1), "hello");
  EXPECT_EQ(bpe::truncate("hello world", 0), "");
  EXPECT_EQ(bpe::truncate("hello world", 99), "hello world");
  EXPECT_EQ(bpe::truncate("", 3), "");
  for (const Case& c : cases()) {
    if (!c.valid_utf8) continue;
    // n runs one past the token count to check that a cut beyond the end gives the whole text.
    for (std::size_t n = 0; n <= c.tokens.size() + 1; ++n) {
      const std::string cut = bpe::truncate(c.text, n);
      ASSERT_EQ(cut, expected_cut(c.tokens, n)) << c.name << " n=" << n;
      // Every cut must be a prefix of the original text.
      ASSERT_EQ(c.text.compare(0, cut.size(), cut), 0) << c.name;
    }
  }
  // Invalid input is cut in its U+FFFD reading.
  EXPECT_EQ(bpe::truncate("ab\xFF", 5), "ab\xEF\xBF\xBD");
}

TEST(Bpe, LongRunsOfOneCharacterTakeLinearTime) {
  for (const char c : {'a', 'A', '!', ' ', '\n', '7'}) {
    const std::string run(100000, c);
    const auto start = std::chrono::steady_clock::now();
    const std::size_t n = bpe::count(run);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(n, 0u);
    // Quadratic merging takes tens of seconds here; linear merging well under one.
    EXPECT_LT(seconds, 3.0) << "run of '" << c << "'";
  }
  // 100000 bytes in 12500 tokens is eight bytes per token on average.
  EXPECT_EQ(bpe::count(std::string(100000, 'a')), 12500u);  // reference count
}

TEST(Bpe, ConcurrentCallersGetTheSameResults) {
  std::vector<std::thread> threads;
  // Each thread has its own counter and is the only one to write it, so the counts need no locking
  // before join().
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int round = 0; round < 3; ++round)
        for (const Case& c : cases())
          if (bpe::encode(c.text) != c.tokens) ++mismatches[t];
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}
