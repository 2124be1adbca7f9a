// Which models each kind of call tries, in order. Within every list the OpenAI pair comes
// first (direct member first), then the Anthropic pair (OpenRouter twin first), then the
// Gemini and xAI pairs.
#include "zelpar/ai/yestrin.hpp"

namespace zelpar::ai {

namespace {
using M = LlmModel;
}  // namespace

// The baseline list: high-effort Luna, Haiku 5.5, high Flash Lite 3.5 and high Grok 4.3.
constexpr FailoverList DEFAULT_MODELS{
    M::GPT_6_LUNA_HIGH,    M::OR_GPT_6_LUNA_HIGH,        M::OR_CLAUDE_HAIKU_5_5,
    M::CLAUDE_HAIKU_5_5,   M::GEMINI_3_5_FLASH_LITE_HIGH, M::OR_GEMINI_3_5_FLASH_LITE_HIGH,
    M::GROK_4_3_HIGH,      M::OR_GROK_4_3_HIGH,
};
// The table cells hold pointers, so this compile-time copy gives CODING_DEFAULT an address of its
// own, apart from DEFAULT_MODELS.
constexpr FailoverList CODING_DEFAULT = DEFAULT_MODELS;  // equal, but a list of its own
// Medium-fast Luna and Flash Lite, with the low Grok 4.3 pair.
constexpr FailoverList CODING_FAST{
    M::GPT_6_LUNA_MEDIUM_FAST,
    M::OR_GPT_6_LUNA_MEDIUM_FAST,
    M::OR_CLAUDE_HAIKU_5_5,
    M::CLAUDE_HAIKU_5_5,
    M::GEMINI_3_5_FLASH_LITE_MEDIUM_FAST,
    M::OR_GEMINI_3_5_FLASH_LITE_MEDIUM_FAST,
    M::GROK_4_3_LOW,
    M::OR_GROK_4_3_LOW,
};
// Sol medium, Sonnet and Grok 4.6 medium; here the xAI pair comes before the Gemini pair.
constexpr FailoverList CODING_MORE{
    M::GPT_6_1_SOL_MEDIUM,      M::OR_GPT_6_1_SOL_MEDIUM, M::OR_CLAUDE_SONNET_5_5,
    M::CLAUDE_SONNET_5_5,       M::GROK_4_6_MEDIUM,       M::OR_GROK_4_6_MEDIUM,
    M::GEMINI_3_8_FLASH_MEDIUM, M::OR_GEMINI_3_8_FLASH_MEDIUM,
};
// The strongest coding tier: xhigh Sol, Opus, Grok 4.7 high, then Gemini 3.8 Flash high.
constexpr FailoverList CODING_MAX{
    M::GPT_6_1_SOL_XHIGH,     M::OR_GPT_6_1_SOL_XHIGH, M::OR_CLAUDE_OPUS_5_5,
    M::CLAUDE_OPUS_5_5,       M::GROK_4_7_HIGH,        M::OR_GROK_4_7_HIGH,
    M::GEMINI_3_8_FLASH_HIGH, M::OR_GEMINI_3_8_FLASH_HIGH,
};

namespace {

// Low Luna, the Gemini 3.1 Flash Lite pair without an effort suffix, and low Grok 4.3. The seven
// LIGHT_ cells are copies of it.
constexpr FailoverList LIGHT_MODELS{
    M::GPT_6_LUNA_LOW,        M::OR_GPT_6_LUNA_LOW, M::OR_CLAUDE_HAIKU_5_5,
    M::CLAUDE_HAIKU_5_5,      M::GEMINI_3_1_FLASH_LITE, M::OR_GEMINI_3_1_FLASH_LITE,
    M::GROK_4_3_LOW,          M::OR_GROK_4_3_LOW,
};
// Every member runs at medium effort.
constexpr FailoverList TEMBROSK_DEFAULT{
    M::GPT_6_LUNA_MEDIUM,
    M::OR_GPT_6_LUNA_MEDIUM,
    M::OR_CLAUDE_HAIKU_5_5,
    M::CLAUDE_HAIKU_5_5,
    M::GEMINI_3_5_FLASH_LITE_MEDIUM,
    M::OR_GEMINI_3_5_FLASH_LITE_MEDIUM,
    M::GROK_4_3_MEDIUM,
    M::OR_GROK_4_3_MEDIUM,
};
// DEFAULT_MODELS with the Gemini and xAI pairs lowered to medium; equally, TEMBROSK_DEFAULT with
// high-effort Luna.
constexpr FailoverList DOLVRIM_DEFAULT{
    M::GPT_6_LUNA_HIGH,
    M::OR_GPT_6_LUNA_HIGH,
    M::OR_CLAUDE_HAIKU_5_5,
    M::CLAUDE_HAIKU_5_5,
    M::GEMINI_3_5_FLASH_LITE_MEDIUM,
    M::OR_GEMINI_3_5_FLASH_LITE_MEDIUM,
    M::GROK_4_3_MEDIUM,
    M::OR_GROK_4_3_MEDIUM,
};
// The members of CODING_MORE, with the Gemini pair before the xAI pair.
constexpr FailoverList PLANNING_MODELS{
    M::GPT_6_1_SOL_MEDIUM,      M::OR_GPT_6_1_SOL_MEDIUM,      M::OR_CLAUDE_SONNET_5_5,
    M::CLAUDE_SONNET_5_5,       M::GEMINI_3_8_FLASH_MEDIUM,    M::OR_GEMINI_3_8_FLASH_MEDIUM,
    M::GROK_4_6_MEDIUM,         M::OR_GROK_4_6_MEDIUM,
};
// Differs from LIGHT_MODELS only in the OpenAI pair, which runs at medium instead of low.
constexpr FailoverList DISCOVER_TESTS_DEFAULT{
    M::GPT_6_LUNA_MEDIUM,     M::OR_GPT_6_LUNA_MEDIUM, M::OR_CLAUDE_HAIKU_5_5,
    M::CLAUDE_HAIKU_5_5,      M::GEMINI_3_1_FLASH_LITE, M::OR_GEMINI_3_1_FLASH_LITE,
    M::GROK_4_3_LOW,          M::OR_GROK_4_3_LOW,
};
// Differs from TEMBROSK_DEFAULT only in the xAI pair, which runs at low instead of medium.
constexpr FailoverList CHAT_DEFAULT{
    M::GPT_6_LUNA_MEDIUM,
    M::OR_GPT_6_LUNA_MEDIUM,
    M::OR_CLAUDE_HAIKU_5_5,
    M::CLAUDE_HAIKU_5_5,
    M::GEMINI_3_5_FLASH_LITE_MEDIUM,
    M::OR_GEMINI_3_5_FLASH_LITE_MEDIUM,
    M::GROK_4_3_LOW,
    M::OR_GROK_4_3_LOW,
};
// Low-fast Luna and Flash Lite with the low Grok 4.3 pair, the lightest chat tier.
constexpr FailoverList CHAT_FAST{
    M::GPT_6_LUNA_LOW_FAST,
    M::OR_GPT_6_LUNA_LOW_FAST,
    M::OR_CLAUDE_HAIKU_5_5,
    M::CLAUDE_HAIKU_5_5,
    M::GEMINI_3_5_FLASH_LITE_LOW_FAST,
    M::OR_GEMINI_3_5_FLASH_LITE_LOW_FAST,
    M::GROK_4_3_LOW,
    M::OR_GROK_4_3_LOW,
};
// Differs from PLANNING_MODELS only in the OpenAI pair, which uses Sol at low instead of medium.
constexpr FailoverList CHAT_MORE{
    M::GPT_6_1_SOL_LOW,         M::OR_GPT_6_1_SOL_LOW, M::OR_CLAUDE_SONNET_5_5,
    M::CLAUDE_SONNET_5_5,       M::GEMINI_3_8_FLASH_MEDIUM, M::OR_GEMINI_3_8_FLASH_MEDIUM,
    M::GROK_4_6_MEDIUM,         M::OR_GROK_4_6_MEDIUM,
};
// Unlike the other MAX lists: OpenRouter Gemini first, Gemini before xAI, Grok 4.6.
constexpr FailoverList CHAT_MAX{
    M::GPT_6_1_SOL_XHIGH,        M::OR_GPT_6_1_SOL_XHIGH, M::OR_CLAUDE_OPUS_5_5,
    M::CLAUDE_OPUS_5_5,          M::OR_GEMINI_3_8_FLASH_HIGH, M::GEMINI_3_8_FLASH_HIGH,
    M::GROK_4_6_HIGH,            M::OR_GROK_4_6_HIGH,
};

// Cells that equal a named list but must be lists of their own: one object per cell.
constexpr FailoverList PLANNING_EPIC_GOALS = PLANNING_MODELS;
constexpr FailoverList PLANNING_DOLVRIM = PLANNING_MODELS;
constexpr FailoverList PLANNING_NISTREL = PLANNING_MODELS;
constexpr FailoverList EPIC_GOALS_MAX = CODING_MAX;
// DOLVRIM's FAST and MAX cells use the coding lists' members, but through copies, unlike the four
// coding purposes' cells.
constexpr FailoverList DOLVRIM_FAST = CODING_FAST;
constexpr FailoverList DOLVRIM_MAX = CODING_MAX;
constexpr FailoverList NISTREL_MAX = CODING_MAX;
// Seven light purposes use LIGHT_MODELS' members, each through its own copy.
constexpr FailoverList LIGHT_MCP_SEARCH = LIGHT_MODELS;
constexpr FailoverList LIGHT_SUMMARIES = LIGHT_MODELS;
constexpr FailoverList LIGHT_EVALUATE_SUMMARY_UPDATE = LIGHT_MODELS;
constexpr FailoverList LIGHT_OBRANTIS = LIGHT_MODELS;
constexpr FailoverList LIGHT_ILVESTRA = LIGHT_MODELS;
constexpr FailoverList LIGHT_FAILING_TESTS = LIGHT_MODELS;
constexpr FailoverList LIGHT_ONE_LINE_GOAL = LIGHT_MODELS;

using L = ThinkingLevel;
using P = LlmPurpose;

}  // namespace

// Keyed by the boosted model's family. Each direct boost member is the matching member of
// CODING_MORE. Example: an OpenRouter model mirroring a Claude model goes through OPENROUTER, then
// ANTHROPIC, to OR_CLAUDE_SONNET_5_5.
const std::map<LlmFamily, BoostEntry> THINKING_BOOST_YESTRIN{
    {LlmFamily::OPENAI, M::GPT_6_1_SOL_MEDIUM},
    {LlmFamily::ANTHROPIC, M::CLAUDE_SONNET_5_5},
    {LlmFamily::GEMINI, M::GEMINI_3_8_FLASH_MEDIUM},
    {LlmFamily::XAI, M::GROK_4_6_MEDIUM},
    {LlmFamily::OPENROUTER, std::map<LlmFamily, LlmModel>{
                                {LlmFamily::OPENAI, M::OR_GPT_6_1_SOL_MEDIUM},
                                {LlmFamily::ANTHROPIC, M::OR_CLAUDE_SONNET_5_5},
                                {LlmFamily::GEMINI, M::OR_GEMINI_3_8_FLASH_MEDIUM},
                                {LlmFamily::XAI, M::OR_GROK_4_6_MEDIUM},
                            }},
};

// A purpose maps only the levels it lists. The four coding purposes, DOLVRIM and CHAT have all
// four levels; EPIC_GOALS and NISTREL have DEFAULT and MAX; the rest have DEFAULT alone. Example:
// P::NISTREL at L::MAX gives NISTREL_MAX, a copy of CODING_MAX.
const std::map<LlmPurpose, LevelLists> PURPOSE_THINKING_YESTRIN{
    {P::MCP_SEARCH, {{L::DEFAULT, &LIGHT_MCP_SEARCH}}},
    {P::SUMMARIES, {{L::DEFAULT, &LIGHT_SUMMARIES}}},
    {P::EVALUATE_SUMMARY_UPDATE, {{L::DEFAULT, &LIGHT_EVALUATE_SUMMARY_UPDATE}}},
    {P::OBRANTIS, {{L::DEFAULT, &LIGHT_OBRANTIS}}},
    {P::TEMBROSK, {{L::DEFAULT, &TEMBROSK_DEFAULT}}},
    {P::ILVESTRA, {{L::DEFAULT, &LIGHT_ILVESTRA}}},
    {P::EPIC_GOALS, {{L::DEFAULT, &PLANNING_EPIC_GOALS}, {L::MAX, &EPIC_GOALS_MAX}}},
    {P::DOLVRIM,
     {{L::DEFAULT, &DOLVRIM_DEFAULT},
      {L::FAST, &DOLVRIM_FAST},
      {L::MORE, &PLANNING_DOLVRIM},
      {L::MAX, &DOLVRIM_MAX}}},
    {P::NISTREL, {{L::DEFAULT, &PLANNING_NISTREL}, {L::MAX, &NISTREL_MAX}}},
    {P::PENDRALL,
     {{L::DEFAULT, &CODING_DEFAULT},
      {L::FAST, &CODING_FAST},
      {L::MORE, &CODING_MORE},
      {L::MAX, &CODING_MAX}}},
    {P::FAILING_TESTS, {{L::DEFAULT, &LIGHT_FAILING_TESTS}}},
    {P::DISCOVER_TESTS, {{L::DEFAULT, &DISCOVER_TESTS_DEFAULT}}},
    {P::SKLODDER,
     {{L::DEFAULT, &CODING_DEFAULT},
      {L::FAST, &CODING_FAST},
      {L::MORE, &CODING_MORE},
      {L::MAX, &CODING_MAX}}},
    {P::LORVISH,
     {{L::DEFAULT, &CODING_DEFAULT},
      {L::FAST, &CODING_FAST},
      {L::MORE, &CODING_MORE},
      {L::MAX, &CODING_MAX}}},
    {P::VELQUIST,
     {{L::DEFAULT, &CODING_DEFAULT},
      {L::FAST, &CODING_FAST},
      {L::MORE, &CODING_MORE},
      {L::MAX, &CODING_MAX}}},
    {P::ONE_LINE_GOAL, {{L::DEFAULT, &LIGHT_ONE_LINE_GOAL}}},
    {P::CHAT,
     {{L::DEFAULT, &CHAT_DEFAULT},
      {L::FAST, &CHAT_FAST},
      {L::MORE, &CHAT_MORE},
      {L::MAX, &CHAT_MAX}}},
};

}  // namespace zelpar::ai
