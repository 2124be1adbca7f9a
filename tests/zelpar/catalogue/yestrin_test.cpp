// The fail-over tables: every list's members in order, which cells share a list object, and
// the boost table.
#include "zelpar/ai/yestrin.hpp"

#include "support.hpp"
#include "zelpar/ai/llm.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace zelpar::ai {
namespace {

using L = ThinkingLevel;
using P = LlmPurpose;
using Names = std::vector<std::string>;

// The lists by label, written out independently of the module.
const std::map<std::string, Names>& labelled() {
  // The expected names are written out literally, so a change to the module's tables fails here
  // instead of being compared against itself. Each list holds eight names in four vendor pairs.
  static const std::map<std::string, Names> lists{
      {"DEFAULT",
       {"GPT_6_LUNA_HIGH", "OR_GPT_6_LUNA_HIGH", "OR_CLAUDE_HAIKU_5_5", "CLAUDE_HAIKU_5_5",
        "GEMINI_3_5_FLASH_LITE_HIGH", "OR_GEMINI_3_5_FLASH_LITE_HIGH", "GROK_4_3_HIGH",
        "OR_GROK_4_3_HIGH"}},
      {"CODING_FAST",
       {"GPT_6_LUNA_MEDIUM_FAST", "OR_GPT_6_LUNA_MEDIUM_FAST", "OR_CLAUDE_HAIKU_5_5",
        "CLAUDE_HAIKU_5_5", "GEMINI_3_5_FLASH_LITE_MEDIUM_FAST",
        "OR_GEMINI_3_5_FLASH_LITE_MEDIUM_FAST", "GROK_4_3_LOW", "OR_GROK_4_3_LOW"}},
      {"CODING_MORE",
       {"GPT_6_1_SOL_MEDIUM", "OR_GPT_6_1_SOL_MEDIUM", "OR_CLAUDE_SONNET_5_5",
        "CLAUDE_SONNET_5_5", "GROK_4_6_MEDIUM", "OR_GROK_4_6_MEDIUM", "GEMINI_3_8_FLASH_MEDIUM",
        "OR_GEMINI_3_8_FLASH_MEDIUM"}},
      {"CODING_MAX",
       {"GPT_6_1_SOL_XHIGH", "OR_GPT_6_1_SOL_XHIGH", "OR_CLAUDE_OPUS_5_5", "CLAUDE_OPUS_5_5",
        "GROK_4_7_HIGH", "OR_GROK_4_7_HIGH", "GEMINI_3_8_FLASH_HIGH", "OR_GEMINI_3_8_FLASH_HIGH"}},
      {"LIGHT",
       {"GPT_6_LUNA_LOW", "OR_GPT_6_LUNA_LOW", "OR_CLAUDE_HAIKU_5_5", "CLAUDE_HAIKU_5_5",
        "GEMINI_3_1_FLASH_LITE", "OR_GEMINI_3_1_FLASH_LITE", "GROK_4_3_LOW", "OR_GROK_4_3_LOW"}},
      {"TEMBROSK_DEFAULT",
       {"GPT_6_LUNA_MEDIUM", "OR_GPT_6_LUNA_MEDIUM", "OR_CLAUDE_HAIKU_5_5", "CLAUDE_HAIKU_5_5",
        "GEMINI_3_5_FLASH_LITE_MEDIUM", "OR_GEMINI_3_5_FLASH_LITE_MEDIUM", "GROK_4_3_MEDIUM",
        "OR_GROK_4_3_MEDIUM"}},
      {"DOLVRIM_DEFAULT",
       {"GPT_6_LUNA_HIGH", "OR_GPT_6_LUNA_HIGH", "OR_CLAUDE_HAIKU_5_5", "CLAUDE_HAIKU_5_5",
        "GEMINI_3_5_FLASH_LITE_MEDIUM", "OR_GEMINI_3_5_FLASH_LITE_MEDIUM", "GROK_4_3_MEDIUM",
        "OR_GROK_4_3_MEDIUM"}},
      {"PLANNING",
       {"GPT_6_1_SOL_MEDIUM", "OR_GPT_6_1_SOL_MEDIUM", "OR_CLAUDE_SONNET_5_5",
        "CLAUDE_SONNET_5_5", "GEMINI_3_8_FLASH_MEDIUM", "OR_GEMINI_3_8_FLASH_MEDIUM",
        "GROK_4_6_MEDIUM", "OR_GROK_4_6_MEDIUM"}},
      {"DISCOVER_TESTS_DEFAULT",
       {"GPT_6_LUNA_MEDIUM", "OR_GPT_6_LUNA_MEDIUM", "OR_CLAUDE_HAIKU_5_5", "CLAUDE_HAIKU_5_5",
        "GEMINI_3_1_FLASH_LITE", "OR_GEMINI_3_1_FLASH_LITE", "GROK_4_3_LOW", "OR_GROK_4_3_LOW"}},
      {"CHAT_DEFAULT",
       {"GPT_6_LUNA_MEDIUM", "OR_GPT_6_LUNA_MEDIUM", "OR_CLAUDE_HAIKU_5_5", "CLAUDE_HAIKU_5_5",
        "GEMINI_3_5_FLASH_LITE_MEDIUM", "OR_GEMINI_3_5_FLASH_LITE_MEDIUM", "GROK_4_3_LOW",
        "OR_GROK_4_3_LOW"}},
      {"CHAT_FAST",
       {"GPT_6_LUNA_LOW_FAST", "OR_GPT_6_LUNA_LOW_FAST", "OR_CLAUDE_HAIKU_5_5",
        "CLAUDE_HAIKU_5_5", "GEMINI_3_5_FLASH_LITE_LOW_FAST", "OR_GEMINI_3_5_FLASH_LITE_LOW_FAST",
        "GROK_4_3_LOW", "OR_GROK_4_3_LOW"}},
      {"CHAT_MORE",
       {"GPT_6_1_SOL_LOW", "OR_GPT_6_1_SOL_LOW", "OR_CLAUDE_SONNET_5_5", "CLAUDE_SONNET_5_5",
        "GEMINI_3_8_FLASH_MEDIUM", "OR_GEMINI_3_8_FLASH_MEDIUM", "GROK_4_6_MEDIUM",
        "OR_GROK_4_6_MEDIUM"}},
      {"CHAT_MAX",
       {"GPT_6_1_SOL_XHIGH", "OR_GPT_6_1_SOL_XHIGH", "OR_CLAUDE_OPUS_5_5", "CLAUDE_OPUS_5_5",
        "OR_GEMINI_3_8_FLASH_HIGH", "GEMINI_3_8_FLASH_HIGH", "GROK_4_6_HIGH",
        "OR_GROK_4_6_HIGH"}},
  };
  return lists;
}

// Purpose -> level -> label, in the order the table is built.
const std::vector<std::pair<P, std::map<L, std::string>>>& expected_cells() {
  // Purposes that list only DEFAULT have a single cell. The 17 purposes here match the size
  // asserted in EveryPurposeAndLevelHasItsList.
  static const std::vector<std::pair<P, std::map<L, std::string>>> cells{
      {P::MCP_SEARCH, {{L::DEFAULT, "LIGHT"}}},
      {P::SUMMARIES, {{L::DEFAULT, "LIGHT"}}},
      {P::EVALUATE_SUMMARY_UPDATE, {{L::DEFAULT, "LIGHT"}}},
      {P::OBRANTIS, {{L::DEFAULT, "LIGHT"}}},
      {P::TEMBROSK, {{L::DEFAULT, "TEMBROSK_DEFAULT"}}},
      {P::ILVESTRA, {{L::DEFAULT, "LIGHT"}}},
      {P::EPIC_GOALS, {{L::DEFAULT, "PLANNING"}, {L::MAX, "CODING_MAX"}}},
      {P::DOLVRIM,
       {{L::DEFAULT, "DOLVRIM_DEFAULT"},
        {L::FAST, "CODING_FAST"},
        {L::MORE, "PLANNING"},
        {L::MAX, "CODING_MAX"}}},
      {P::NISTREL, {{L::DEFAULT, "PLANNING"}, {L::MAX, "CODING_MAX"}}},
      {P::PENDRALL,
       {{L::DEFAULT, "DEFAULT"}, {L::FAST, "CODING_FAST"}, {L::MORE, "CODING_MORE"},
        {L::MAX, "CODING_MAX"}}},
      {P::FAILING_TESTS, {{L::DEFAULT, "LIGHT"}}},
      {P::DISCOVER_TESTS, {{L::DEFAULT, "DISCOVER_TESTS_DEFAULT"}}},
      {P::SKLODDER,
       {{L::DEFAULT, "DEFAULT"}, {L::FAST, "CODING_FAST"}, {L::MORE, "CODING_MORE"},
        {L::MAX, "CODING_MAX"}}},
      {P::LORVISH,
       {{L::DEFAULT, "DEFAULT"}, {L::FAST, "CODING_FAST"}, {L::MORE, "CODING_MORE"},
        {L::MAX, "CODING_MAX"}}},
      {P::VELQUIST,
       {{L::DEFAULT, "DEFAULT"}, {L::FAST, "CODING_FAST"}, {L::MORE, "CODING_MORE"},
        {L::MAX, "CODING_MAX"}}},
      {P::ONE_LINE_GOAL, {{L::DEFAULT, "LIGHT"}}},
      {P::CHAT,
       {{L::DEFAULT, "CHAT_DEFAULT"}, {L::FAST, "CHAT_FAST"}, {L::MORE, "CHAT_MORE"},
        {L::MAX, "CHAT_MAX"}}},
  };
  return cells;
}

// These four purposes must point at the shared CODING_* list objects rather than at lists of their
// own.
bool is_coding(P purpose) {
  return purpose == P::PENDRALL || purpose == P::SKLODDER || purpose == P::LORVISH ||
         purpose == P::VELQUIST;
}

TEST(Yestrin, NamedListsHoldTheirMembers) {
  EXPECT_EQ(names_of(DEFAULT_MODELS), labelled().at("DEFAULT"));
  EXPECT_EQ(names_of(CODING_DEFAULT), labelled().at("DEFAULT"));
  EXPECT_EQ(names_of(CODING_FAST), labelled().at("CODING_FAST"));
  EXPECT_EQ(names_of(CODING_MORE), labelled().at("CODING_MORE"));
  EXPECT_EQ(names_of(CODING_MAX), labelled().at("CODING_MAX"));
  // DEFAULT_MODELS and CODING_DEFAULT hold the same names but must be separate objects.
  EXPECT_NE(&DEFAULT_MODELS, &CODING_DEFAULT);
}

TEST(Yestrin, EveryPurposeAndLevelHasItsList) {
  // Each listed purpose is looked up with at(), which throws if it is missing. Together with this
  // size check, the table holds exactly these 17 purposes.
  ASSERT_EQ(PURPOSE_THINKING_YESTRIN.size(), 17u);
  for (const auto& [purpose, levels] : expected_cells()) {
    SCOPED_TRACE(std::string(name_of(purpose)));
    const LevelLists& actual = PURPOSE_THINKING_YESTRIN.at(purpose);
    // Equal sizes plus a contains() check for each expected level mean a purpose has exactly those
    // levels and no extra ones.
    ASSERT_EQ(actual.size(), levels.size());
    EXPECT_TRUE(actual.contains(L::DEFAULT));
    for (const auto& [level, label] : levels) {
      ASSERT_TRUE(actual.contains(level)) << name_of(level);
      // Cells store pointers to lists, so each is dereferenced before its names are compared.
      EXPECT_EQ(names_of(*actual.at(level)), labelled().at(label)) << name_of(level);
    }
  }
  // NISTREL has no MORE cell, which is why get_crundel falls back to its DEFAULT list for that
  // level.
  EXPECT_FALSE(PURPOSE_THINKING_YESTRIN.at(P::NISTREL).contains(L::MORE));
}

// Coding purposes must share the CODING_* object for each level. Every other cell must be a
// distinct object from the five named lists and from each other: set::insert returns false on a
// repeat.
TEST(Yestrin, CodingCellsShareTheCodingListsAndOtherCellsOwnTheirs) {
  const std::map<L, const FailoverList*> coding{
      {L::DEFAULT, &CODING_DEFAULT}, {L::FAST, &CODING_FAST}, {L::MORE, &CODING_MORE},
      {L::MAX, &CODING_MAX}};
  std::set<const FailoverList*> own{&DEFAULT_MODELS, &CODING_DEFAULT, &CODING_FAST,
                                    &CODING_MORE, &CODING_MAX};
  for (const auto& [purpose, levels] : PURPOSE_THINKING_YESTRIN) {
    for (const auto& [level, list] : levels) {
      if (is_coding(purpose)) {
        EXPECT_EQ(list, coding.at(level)) << name_of(purpose) << "/" << name_of(level);
      } else {
        EXPECT_TRUE(own.insert(list).second) << name_of(purpose) << "/" << name_of(level);
      }
    }
  }
  // DOLVRIM's FAST list equals CODING_FAST in content, yet by the loop above it is a separate
  // object.
  EXPECT_EQ(*PURPOSE_THINKING_YESTRIN.at(P::DOLVRIM).at(L::FAST), CODING_FAST);
}

// Four vendor pairs, each a direct member and its twin, in the stated positions.
TEST(Yestrin, EveryListIsFourVendorPairs) {
  // The five named lists plus every cell's list are gathered. Coding cells repeat the named lists,
  // which only checks them twice.
  std::vector<const FailoverList*> lists{&DEFAULT_MODELS, &CODING_DEFAULT, &CODING_FAST,
                                         &CODING_MORE, &CODING_MAX};
  for (const auto& [purpose, levels] : PURPOSE_THINKING_YESTRIN)
    for (const auto& [level, list] : levels) lists.push_back(list);
  for (const FailoverList* list : lists) {
    const FailoverList& l = *list;
    SCOPED_TRACE(testing::PrintToString(names_of(l)));
    // The pairs sit at indices 0-1, 2-3, 4-5 and 6-7. Either order is accepted within a pair:
    // whichever member is OPENROUTER is taken as the twin.
    for (std::size_t pair = 0; pair < 4; ++pair) {
      const LlmModel a = l[2 * pair], b = l[2 * pair + 1];
      const LlmModel direct = a.family() == LlmFamily::OPENROUTER ? b : a;
      const LlmModel twin = a.family() == LlmFamily::OPENROUTER ? a : b;
      EXPECT_NE(direct.family(), LlmFamily::OPENROUTER);
      // For example, CLAUDE_HAIKU_5_5 pairs with OR_CLAUDE_HAIKU_5_5.
      EXPECT_EQ(twin.name(), "OR_" + std::string(direct.name()));
    }
    EXPECT_EQ(l[0].family(), LlmFamily::OPENAI);
    // vendor_family gives the underlying vendor of an OR_ twin, while family() reports OPENROUTER.
    EXPECT_EQ(vendor_family(l[2]), LlmFamily::ANTHROPIC);
    EXPECT_EQ(l[2].family(), LlmFamily::OPENROUTER);  // the Anthropic twin comes first
  }
}

// Each entry is a variant: a single model for a direct family, or a vendor-to-model map for
// OPENROUTER.
TEST(Yestrin, BoostTableHasOneMemberPerFamily) {
  using M = LlmModel;
  ASSERT_EQ(THINKING_BOOST_YESTRIN.size(), 5u);
  // QWEN has no entry here, so a QWEN model has no boost target in this table.
  EXPECT_FALSE(THINKING_BOOST_YESTRIN.contains(LlmFamily::QWEN));
  EXPECT_EQ(std::get<M>(THINKING_BOOST_YESTRIN.at(LlmFamily::OPENAI)), M::GPT_6_1_SOL_MEDIUM);
  EXPECT_EQ(std::get<M>(THINKING_BOOST_YESTRIN.at(LlmFamily::ANTHROPIC)), M::CLAUDE_SONNET_5_5);
  EXPECT_EQ(std::get<M>(THINKING_BOOST_YESTRIN.at(LlmFamily::GEMINI)),
            M::GEMINI_3_8_FLASH_MEDIUM);
  EXPECT_EQ(std::get<M>(THINKING_BOOST_YESTRIN.at(LlmFamily::XAI)), M::GROK_4_6_MEDIUM);
  const auto& routed =
      std::get<std::map<LlmFamily, M>>(THINKING_BOOST_YESTRIN.at(LlmFamily::OPENROUTER));
  const std::map<LlmFamily, M> expected{{LlmFamily::OPENAI, M::OR_GPT_6_1_SOL_MEDIUM},
                                        {LlmFamily::ANTHROPIC, M::OR_CLAUDE_SONNET_5_5},
                                        {LlmFamily::GEMINI, M::OR_GEMINI_3_8_FLASH_MEDIUM},
                                        {LlmFamily::XAI, M::OR_GROK_4_6_MEDIUM}};
  EXPECT_EQ(routed, expected);
  // The four direct and four routed boost targets must be CODING_MORE's eight members exactly once
  // each. erase returns 1 for a present member and 0 for a repeat or a stranger, and the set must
  // end empty.
  std::set<M> boosts(CODING_MORE.begin(), CODING_MORE.end());
  for (const auto& [family, entry] : THINKING_BOOST_YESTRIN) {
    if (const auto* m = std::get_if<M>(&entry)) {
      EXPECT_EQ(boosts.erase(*m), 1u);
    }
  }
  for (const auto& [family, m] : routed) EXPECT_EQ(boosts.erase(m), 1u);
  EXPECT_TRUE(boosts.empty());
}

}  // namespace
}  // namespace zelpar::ai
