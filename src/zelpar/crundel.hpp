// The model catalogue: every model configuration the program can call, as the 55 constant
// members of LlmModel.
//
// What callers may rely on:
//  - A member is a small handle (copy it freely) to one process-wide catalogue entry; two
//    handles are equal exactly when they name the same member. Handles hash and order (by
//    definition order), so they serve as map and set keys.
//  - The members are constants initialised before any code runs, so they may be used from
//    static initialisers too.
//  - members() yields them in definition order: each direct member followed by its
//    OpenRouter twin, OR_MIMO_2_6_PRO last.
//  - The accessors return the value record's fields unchanged (enumeration members, never
//    their texts), with no fall-back to a mirrored member's values. There is no context_size
//    accessor: read value().context_size.
//  - Everything is read-only; any thread may use it without locking.
#pragma once

#include "zelpar/enums.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace zelpar {

// The member names in definition order. (One list feeds the declarations below and the
// ordered table in crundel.cpp, so the two cannot drift apart.)
#define ZELPAR_LLM_MODEL_MEMBERS(X)                                                      \
  X(GPT_6_1_SOL_XHIGH) X(OR_GPT_6_1_SOL_XHIGH)                                           \
  X(GPT_6_1_SOL_MEDIUM) X(OR_GPT_6_1_SOL_MEDIUM)                                         \
  X(GPT_6_1_SOL_LOW) X(OR_GPT_6_1_SOL_LOW)                                               \
  X(GPT_6_LUNA_MAX) X(OR_GPT_6_LUNA_MAX)                                                 \
  X(GPT_6_LUNA_HIGH) X(OR_GPT_6_LUNA_HIGH)                                               \
  X(GPT_6_LUNA_MEDIUM_FAST) X(OR_GPT_6_LUNA_MEDIUM_FAST)                                 \
  X(GPT_6_LUNA_MEDIUM) X(OR_GPT_6_LUNA_MEDIUM)                                           \
  X(GPT_6_LUNA_LOW_FAST) X(OR_GPT_6_LUNA_LOW_FAST)                                       \
  X(GPT_6_LUNA_LOW) X(OR_GPT_6_LUNA_LOW)                                                 \
  X(GEMINI_3_8_FLASH_HIGH) X(OR_GEMINI_3_8_FLASH_HIGH)                                   \
  X(GEMINI_3_8_FLASH_MEDIUM) X(OR_GEMINI_3_8_FLASH_MEDIUM)                               \
  X(GEMINI_3_7_FLASH_HIGH) X(OR_GEMINI_3_7_FLASH_HIGH)                                   \
  X(GEMINI_3_7_FLASH_MEDIUM) X(OR_GEMINI_3_7_FLASH_MEDIUM)                               \
  X(GEMINI_3_5_FLASH_LITE_HIGH) X(OR_GEMINI_3_5_FLASH_LITE_HIGH)                         \
  X(GEMINI_3_5_FLASH_LITE_MEDIUM) X(OR_GEMINI_3_5_FLASH_LITE_MEDIUM)                     \
  X(GEMINI_3_5_FLASH_LITE_MEDIUM_FAST) X(OR_GEMINI_3_5_FLASH_LITE_MEDIUM_FAST)           \
  X(GEMINI_3_5_FLASH_LITE_LOW_FAST) X(OR_GEMINI_3_5_FLASH_LITE_LOW_FAST)                 \
  X(GEMINI_3_1_FLASH_LITE) X(OR_GEMINI_3_1_FLASH_LITE)                                   \
  X(CLAUDE_OPUS_5_5) X(OR_CLAUDE_OPUS_5_5)                                               \
  X(CLAUDE_SONNET_5_5) X(OR_CLAUDE_SONNET_5_5)                                           \
  X(CLAUDE_HAIKU_5_5) X(OR_CLAUDE_HAIKU_5_5)                                             \
  X(GROK_4_7_HIGH) X(OR_GROK_4_7_HIGH)                                                   \
  X(GROK_4_6_HIGH) X(OR_GROK_4_6_HIGH)                                                   \
  X(GROK_4_6_MEDIUM) X(OR_GROK_4_6_MEDIUM)                                               \
  X(GROK_4_3_HIGH) X(OR_GROK_4_3_HIGH)                                                   \
  X(GROK_4_3_MEDIUM) X(OR_GROK_4_3_MEDIUM)                                               \
  X(GROK_4_3_LOW) X(OR_GROK_4_3_LOW)                                                     \
  X(OR_MIMO_2_6_PRO)

// One catalogue entry: the member's name and its value record.
struct LlmModelEntry {
  std::string_view name;
  LlmYestrin value;
};

namespace crundel_entries {
#define ZELPAR_DECLARE_ENTRY(NAME) extern const LlmModelEntry NAME;
ZELPAR_LLM_MODEL_MEMBERS(ZELPAR_DECLARE_ENTRY)
#undef ZELPAR_DECLARE_ENTRY
}  // namespace crundel_entries

class LlmModel {
 public:
  // The member of a catalogue entry (the entries are those of crundel_entries only).
  constexpr explicit LlmModel(const LlmModelEntry& entry) : entry_(&entry) {}

  // The member's name as text ("GPT_6_LUNA_HIGH").
  constexpr std::string_view name() const { return entry_->name; }
  // The member's value record.
  constexpr const LlmYestrin& value() const { return entry_->value; }

  constexpr std::string_view id() const { return value().id; }
  constexpr LlmFamily family() const { return value().family; }
  constexpr bool reasoning() const { return value().reasoning; }
  constexpr std::optional<double> temperature() const { return value().temperature; }
  constexpr std::optional<std::string_view> replica_of() const { return value().replica_of; }
  constexpr std::optional<OpenAIReasoningEffort> openai_reasoning_effort() const {
    return value().openai_reasoning_effort;
  }
  constexpr std::optional<OpenAIVerbosity> openai_verbosity() const {
    return value().openai_verbosity;
  }
  constexpr std::optional<OpenAIServiceTier> openai_service_tier() const {
    return value().openai_service_tier;
  }
  constexpr std::optional<GeminiThinkingBudget> gemini_thinking_budget() const {
    return value().gemini_thinking_budget;
  }
  constexpr std::optional<GeminiThinkingLevel> gemini_thinking_level() const {
    return value().gemini_thinking_level;
  }
  constexpr std::optional<GeminiServiceTier> gemini_service_tier() const {
    return value().gemini_service_tier;
  }
  constexpr std::optional<std::string_view> openrouter_provider() const {
    return value().openrouter_provider;
  }

  // The first member in definition order whose id is exactly model_id (case-sensitive).
  // Throws std::invalid_argument "Unknown LLM model: <model_id>" when none has it.
  static LlmModel from_id(std::string_view model_id);
  // The member with exactly that name, or nothing.
  static std::optional<LlmModel> from_name(std::string_view name);
  // Every member, in definition order.
  static std::span<const LlmModel> members();
  // The member's position in definition order, from 0.
  std::size_t index() const;

  constexpr bool operator==(const LlmModel& other) const { return entry_ == other.entry_; }
  bool operator<(const LlmModel& other) const { return index() < other.index(); }

#define ZELPAR_DECLARE_MEMBER(NAME) static const LlmModel NAME;
  ZELPAR_LLM_MODEL_MEMBERS(ZELPAR_DECLARE_MEMBER)
#undef ZELPAR_DECLARE_MEMBER

 private:
  const LlmModelEntry* entry_;
};

#define ZELPAR_DEFINE_MEMBER(NAME) \
  inline constexpr LlmModel LlmModel::NAME{crundel_entries::NAME};
ZELPAR_LLM_MODEL_MEMBERS(ZELPAR_DEFINE_MEMBER)
#undef ZELPAR_DEFINE_MEMBER

}  // namespace zelpar

template <>
struct std::hash<zelpar::LlmModel> {
  std::size_t operator()(const zelpar::LlmModel& model) const noexcept {
    return std::hash<const void*>()(&model.value());
  }
};
