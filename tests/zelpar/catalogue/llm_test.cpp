// Model selection and the model utilities: narrowing, fall-backs, boosts, token counts of
// each input shape, time-outs, usage accounting and the prompt sanitisers.
#include "zelpar/ai/llm.hpp"

#include "support.hpp"
#include "zelpar/ai/yestrin.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelpar::ai {
namespace {

using L = ThinkingLevel;
using M = LlmModel;
using P = LlmPurpose;

// With no level, get_crundel gives the DEFAULT list. The arrays are copied into vectors so they
// can be compared with its result.
TEST(GetCrundel, LevelsAndFallbacks) {
  EXPECT_EQ(get_crundel(P::PENDRALL), std::vector<M>(CODING_DEFAULT.begin(), CODING_DEFAULT.end()));
  EXPECT_EQ(get_crundel(P::PENDRALL, L::MORE),
            std::vector<M>(CODING_MORE.begin(), CODING_MORE.end()));
  // A level the purpose lacks gives its DEFAULT list: for NISTREL the planning models.
  EXPECT_EQ(get_crundel(P::NISTREL, L::MORE), get_crundel(P::NISTREL, L::DEFAULT));
  // NISTREL's DEFAULT is the planning list, whose first member is GPT_6_1_SOL_MEDIUM.
  EXPECT_EQ(get_crundel(P::NISTREL, L::MORE).front(), M::GPT_6_1_SOL_MEDIUM);
  EXPECT_EQ(get_crundel(P::SUMMARIES, L::MAX), get_crundel(P::SUMMARIES));
  // In the CHAT MAX list the Gemini pair puts its OpenRouter twin first, so index 4 is
  // OR_GEMINI_3_8_FLASH_HIGH.
  EXPECT_EQ(get_crundel(P::CHAT, L::MAX)[4], M::OR_GEMINI_3_8_FLASH_HIGH);
  // Every purpose answers at every level, never with an empty list.
  for (const P purpose : members<P>())
    for (const L level : members<L>()) EXPECT_EQ(get_crundel(purpose, level).size(), 8u);
}

// The family argument keeps only that family's members, in list order. OPENROUTER keeps the four
// OR_ twins.
TEST(GetCrundel, FamilyKeepsThatVendorsMembersInOrder) {
  struct Row {
    P purpose;
    L level;
    LlmFamily family;
    std::vector<std::string> names;
  };
  const std::vector<Row> rows{
      {P::PENDRALL, L::DEFAULT, LlmFamily::OPENAI, {"GPT_6_LUNA_HIGH", "OR_GPT_6_LUNA_HIGH"}},
      {P::PENDRALL, L::DEFAULT, LlmFamily::ANTHROPIC, {"OR_CLAUDE_HAIKU_5_5", "CLAUDE_HAIKU_5_5"}},
      {P::CHAT, L::MAX, LlmFamily::GEMINI, {"OR_GEMINI_3_8_FLASH_HIGH", "GEMINI_3_8_FLASH_HIGH"}},
      {P::DOLVRIM, L::MAX, LlmFamily::XAI, {"GROK_4_7_HIGH", "OR_GROK_4_7_HIGH"}},
      {P::OBRANTIS, L::DEFAULT, LlmFamily::OPENROUTER,
       {"OR_GPT_6_LUNA_LOW", "OR_CLAUDE_HAIKU_5_5", "OR_GEMINI_3_1_FLASH_LITE", "OR_GROK_4_3_LOW"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(names_of(get_crundel(row.purpose, row.level, row.family)), row.names)
        << name_of(row.purpose) << " " << name_of(row.family);
  }
  // No member of the family in the list: the whole list.
  EXPECT_EQ(get_crundel(P::TEMBROSK, std::nullopt, LlmFamily::QWEN), get_crundel(P::TEMBROSK));
}

// get_crundel returns its vector by value. Clearing the copy leaves both CODING_FAST and later
// results untouched.
TEST(GetCrundel, ReturnsACopy) {
  std::vector<M> list = get_crundel(P::PENDRALL, L::FAST);
  list.clear();
  EXPECT_EQ(CODING_FAST[0], M::GPT_6_LUNA_MEDIUM_FAST);
  EXPECT_EQ(get_crundel(P::PENDRALL, L::FAST).size(), 8u);
}

// A direct model maps to its family's boost member. An OR_ model maps to the OR_ boost member of
// its vendor. A model with no boost entry gets itself back.
TEST(GetBoostModel, BoostsByVendorFamily) {
  const std::vector<std::pair<M, M>> table{
      {M::GPT_6_LUNA_LOW, M::GPT_6_1_SOL_MEDIUM},
      {M::GPT_6_1_SOL_XHIGH, M::GPT_6_1_SOL_MEDIUM},
      {M::CLAUDE_HAIKU_5_5, M::CLAUDE_SONNET_5_5},
      {M::GEMINI_3_1_FLASH_LITE, M::GEMINI_3_8_FLASH_MEDIUM},
      {M::GROK_4_3_LOW, M::GROK_4_6_MEDIUM},
      {M::OR_CLAUDE_HAIKU_5_5, M::OR_CLAUDE_SONNET_5_5},
      {M::OR_GPT_6_LUNA_LOW_FAST, M::OR_GPT_6_1_SOL_MEDIUM},
      {M::OR_GEMINI_3_5_FLASH_LITE_MEDIUM_FAST, M::OR_GEMINI_3_8_FLASH_MEDIUM},
      {M::OR_GROK_4_7_HIGH, M::OR_GROK_4_6_MEDIUM},
      // No entry: the model itself.
      {M::OR_MIMO_2_6_PRO, M::OR_MIMO_2_6_PRO},
  };
  for (const auto& [model, boost] : table) EXPECT_EQ(get_boost_model(model), boost) << model.name();
}

// The model name has no effect on the count: none, a known name and an unknown name all give 2 for
// "hello world".
TEST(ModelUtilities, CountTokensIsTheSameForEveryModelName) {
  EXPECT_EQ(count_tokens("hello world"), 2);
  EXPECT_EQ(count_tokens("hello world", std::nullopt), 2);
  EXPECT_EQ(count_tokens("hello world", "claude-haiku-5-5"), 2);
  EXPECT_EQ(count_tokens("hello world", "no-such-model"), 2);
  EXPECT_EQ(count_tokens(""), 0);
}

// String values and numbers are counted, but keys are not. For example, role "user" (1) plus
// "hello world" (2) gives 3. Content parts add the "text" type value, giving 4. Two parts under
// "model" give 1 + 2 + 2 = 5. Function-call arguments count "f" and "12" but not the key "n". A
// bare object is accepted as well as an array.
TEST(ModelUtilities, CountInputTokensOfEachShape) {
  // "user", "model" and "text" are one token each, "hello world" two.
  const std::vector<std::pair<Json, std::int64_t>> table{
      {Json("hello world"), 2},
      {Json::array(), 0},
      {Json(), 0},
      {Json::parse(R"([{"role": "user", "content": "hello world"}])"), 3},
      {Json::parse(R"([{"role": "user", "content": [{"type": "text", "text": "hello world"}]}])"),
       4},
      {Json::parse(R"([{"type": "function_call_output", "call_id": "c1", "output": "hello world"}])"),
       count_tokens("function_call_output") + count_tokens("c1") + 2},
      {Json::parse(R"([{"role": "user", "parts": [{"text": "hello world"}]}])"), 3},
      {Json::parse(R"({"role": "model", "parts": [{"text": "hello world"}, {"text": "hello world"}]})"),
       5},
      {Json::parse(R"({"parts": [{"function_call": {"name": "f", "args": {"n": 12}}}]})"),
       count_tokens("f") + count_tokens("12")},
  };
  for (const auto& [value, expected] : table) {
    EXPECT_EQ(count_input_tokens(value), expected) << value.dump();
    // A model name does not change any of these counts.
    EXPECT_EQ(count_input_tokens(value, "gemini-3.8-flash"), expected) << value.dump();
  }
}

// The timeout is 180 seconds plus one second per whole 4000 tokens. For example, 100000 tokens
// gives 180 + 25 = 205 and 1000000 gives 430. It is capped at 540, which 1440000 tokens reaches
// exactly. Negative input stays at 180.
TEST(ModelUtilities, TimeoutGrowsWithInputAndIsCapped) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> table{
      {-5, 180}, {0, 180}, {3999, 180}, {4000, 181}, {100000, 205}, {1000000, 430},
      {1440000, 540}, {10000000, 540}};
  for (const auto& [tokens, seconds] : table)
    EXPECT_EQ(get_timeout_for_tokens(tokens), seconds) << tokens;
}

TEST(ModelUtilities, UsageAccountingAddsBillingRecords) {
  // Usage accumulates across calls in the shared state. The reset at the end leaves later tests a
  // clean slate.
  UsageState& usage = reset_state().usage;
  update_usage_if_available(Json::parse(R"({"input_tokens": 10, "output_tokens": 5, "cost": 0.01,
                                            "model": "x"})"));
  // A float token count (2.0), an integer cost and a missing "model" key are all accepted, giving
  // totals of 12, 6 and 0.01 + 1 = 1.01.
  update_usage_if_available(Json::parse(R"({"input_tokens": 2.0, "output_tokens": 1, "cost": 1})"));
  EXPECT_EQ(usage.input_tokens, 12);
  EXPECT_EQ(usage.output_tokens, 6);
  EXPECT_DOUBLE_EQ(usage.session_cost, 1.01);
  // Nothing to account, or nothing usable: no change and no error.
  for (const char* billing : {"null", "{}", "[]", "\"text\"",
                              R"({"input_tokens": "10", "output_tokens": null, "cost": true})"})
    update_usage_if_available(Json::parse(billing));
  // Non-object records, and fields typed as string, null or bool, are ignored rather than raising
  // an error.
  EXPECT_EQ(usage.input_tokens, 12);
  EXPECT_EQ(usage.output_tokens, 6);
  EXPECT_DOUBLE_EQ(usage.session_cost, 1.01);
  reset_state();
}

// Tabs, CR/LF, the end-of-text marker and valid multibyte UTF-8 pass through unchanged. NUL bytes
// are dropped. A stray invalid byte and a multibyte sequence cut off at the end each become the
// same three-byte sequence shown.
TEST(ModelUtilities, SanitisersMakeTextSafeForJsonApis) {
  const std::vector<std::pair<std::string, std::string>> table{
      {"plain text\twith\r\nlines", "plain text\twith\r\nlines"},
      {"<|endoftext|> stays", "<|endoftext|> stays"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& [in, out] : table) {
    EXPECT_EQ(sanitise_text_for_openai(in), out);
    // The optional model name does not alter the output.
    EXPECT_EQ(sanitise_text_for_openai(in, "gpt-6-luna"), out);
    EXPECT_EQ(sanitise_text_for_gemini(in), out);
  }
}

}  // namespace
}  // namespace zelpar::ai
