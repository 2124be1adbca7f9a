// The closed vocabularies shared across the program, and LlmYestrin, the immutable
// description of one callable model.
//
// Every enumeration is an enum class with a table (see enum_table.hpp): name_of, value_of,
// from_name, from_value and members<E>() (declaration order). Three kinds of value:
//  - numbered 1, 2, 3, ... (InputMode, ThinkingLevel, LlmPurpose): identified by member and
//    name only, never by number;
//  - string-typed (MCPAccessPolicy, EpicIterationStatus): a member compares equal to its
//    value text (EpicIterationStatus::SUCCESS == "success");
//  - valued (the rest): a member never compares equal to its value; callers take value_of().
// Look-ups by name are exact: callers upper-case the user's text first.
#pragma once

#include "zelpar/enum_table.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace zelpar {

// ---- InputMode: what the editor does with keys and a submitted text ----------------------
enum class InputMode { COMMAND = 1, PICKER, WAITING_FOR_TEXT, WAITING_FOR_GOAL, MULTI_LINE, CHAT };
template <>
struct EnumTable<InputMode> {
  using E = InputMode;
  static constexpr std::array<EnumEntry<E, int>, 6> entries{{
      {E::COMMAND, "COMMAND", 1},
      {E::PICKER, "PICKER", 2},
      {E::WAITING_FOR_TEXT, "WAITING_FOR_TEXT", 3},
      {E::WAITING_FOR_GOAL, "WAITING_FOR_GOAL", 4},
      {E::MULTI_LINE, "MULTI_LINE", 5},
      {E::CHAT, "CHAT", 6},
  }};
};

// ---- MCPAccessPolicy (string-typed): which MCP tools one model call may invoke -------------
enum class MCPAccessPolicy { READ_ONLY, MUTATING_WITH_AUTHORIZATION };
template <>
struct EnumTable<MCPAccessPolicy> {
  using E = MCPAccessPolicy;
  static constexpr std::array<EnumEntry<E, std::string_view>, 2> entries{{
      {E::READ_ONLY, "READ_ONLY", "read_only"},
      {E::MUTATING_WITH_AUTHORIZATION, "MUTATING_WITH_AUTHORIZATION",
       "mutating_with_authorization"},
  }};
};

// ---- EpicIterationStatus (string-typed): outcome of working through an epic's goals --------
enum class EpicIterationStatus { SUCCESS, STOPPED, FAILED, CANCELLED };
template <>
struct EnumTable<EpicIterationStatus> {
  using E = EpicIterationStatus;
  static constexpr std::array<EnumEntry<E, std::string_view>, 4> entries{{
      {E::SUCCESS, "SUCCESS", "success"},
      {E::STOPPED, "STOPPED", "stopped"},
      {E::FAILED, "FAILED", "failed"},
      {E::CANCELLED, "CANCELLED", "cancelled"},
  }};
};

// The two string-typed enumerations stand in for their value text.
constexpr bool operator==(MCPAccessPolicy member, std::string_view text) {
  return value_of(member) == text;
}
constexpr bool operator==(EpicIterationStatus member, std::string_view text) {
  return value_of(member) == text;
}

// ---- FirebaseFunction (valued): the operator's cloud functions -----------------------------
enum class FirebaseFunction {
  GET_PAYMENT_DETAILS,
  STRIPE_WEBHOOK,
  TAKE_PAYMENT,
  ENSURE_USER_ACCOUNT,
  ANALYTICS,
  RENDOLF,
  ZORVIL,
  SARVIK,
};
template <>
struct EnumTable<FirebaseFunction> {
  using E = FirebaseFunction;
  static constexpr std::array<EnumEntry<E, std::string_view>, 8> entries{{
      {E::GET_PAYMENT_DETAILS, "GET_PAYMENT_DETAILS", "get_payment_details"},
      {E::STRIPE_WEBHOOK, "STRIPE_WEBHOOK", "stripe_webhook"},
      {E::TAKE_PAYMENT, "TAKE_PAYMENT", "take_payment"},
      {E::ENSURE_USER_ACCOUNT, "ENSURE_USER_ACCOUNT", "ensure_user_account"},
      {E::ANALYTICS, "ANALYTICS", "analytics"},
      {E::RENDOLF, "RENDOLF", "rendolf"},
      {E::ZORVIL, "ZORVIL", "zorvil"},
      {E::SARVIK, "SARVIK", "sarvik"},
  }};
};

// ---- OpenAI options (valued) ---------------------------------------------------------------
enum class OpenAIReasoningEffort { NONE, MINIMAL, LOW, MEDIUM, HIGH, XHIGH, MAX };
template <>
struct EnumTable<OpenAIReasoningEffort> {
  using E = OpenAIReasoningEffort;
  static constexpr std::array<EnumEntry<E, std::string_view>, 7> entries{{
      {E::NONE, "NONE", "none"},
      {E::MINIMAL, "MINIMAL", "minimal"},
      {E::LOW, "LOW", "low"},
      {E::MEDIUM, "MEDIUM", "medium"},
      {E::HIGH, "HIGH", "high"},
      {E::XHIGH, "XHIGH", "xhigh"},
      {E::MAX, "MAX", "max"},
  }};
};

enum class OpenAIVerbosity { LOW, MEDIUM, HIGH };
template <>
struct EnumTable<OpenAIVerbosity> {
  using E = OpenAIVerbosity;
  static constexpr std::array<EnumEntry<E, std::string_view>, 3> entries{{
      {E::LOW, "LOW", "low"},
      {E::MEDIUM, "MEDIUM", "medium"},
      {E::HIGH, "HIGH", "high"},
  }};
};

enum class OpenAIServiceTier { AUTO, DEFAULT, FLEX, SCALE, PRIORITY, FAST, ULTRAFAST };
template <>
struct EnumTable<OpenAIServiceTier> {
  using E = OpenAIServiceTier;
  static constexpr std::array<EnumEntry<E, std::string_view>, 7> entries{{
      {E::AUTO, "AUTO", "auto"},
      {E::DEFAULT, "DEFAULT", "default"},
      {E::FLEX, "FLEX", "flex"},
      {E::SCALE, "SCALE", "scale"},
      {E::PRIORITY, "PRIORITY", "priority"},
      {E::FAST, "FAST", "fast"},
      {E::ULTRAFAST, "ULTRAFAST", "ultrafast"},
  }};
};

// ---- Gemini options (valued) ---------------------------------------------------------------
// The budget is sent as is: 0 turns thinking off (a real setting, not an absent one), -1 lets
// the model choose.
enum class GeminiThinkingBudget { DISABLED = 0, AUTOMATIC = -1 };
template <>
struct EnumTable<GeminiThinkingBudget> {
  using E = GeminiThinkingBudget;
  static constexpr std::array<EnumEntry<E, int>, 2> entries{{
      {E::DISABLED, "DISABLED", 0},
      {E::AUTOMATIC, "AUTOMATIC", -1},
  }};
};

enum class GeminiThinkingLevel { MINIMAL, LOW, MEDIUM, HIGH };
template <>
struct EnumTable<GeminiThinkingLevel> {
  using E = GeminiThinkingLevel;
  static constexpr std::array<EnumEntry<E, std::string_view>, 4> entries{{
      {E::MINIMAL, "MINIMAL", "minimal"},
      {E::LOW, "LOW", "low"},
      {E::MEDIUM, "MEDIUM", "medium"},
      {E::HIGH, "HIGH", "high"},
  }};
};

enum class GeminiServiceTier { PRIORITY, STANDARD, FLEX, BATCH };
template <>
struct EnumTable<GeminiServiceTier> {
  using E = GeminiServiceTier;
  static constexpr std::array<EnumEntry<E, std::string_view>, 4> entries{{
      {E::PRIORITY, "PRIORITY", "priority"},
      {E::STANDARD, "STANDARD", "standard"},
      {E::FLEX, "FLEX", "flex"},
      {E::BATCH, "BATCH", "batch"},
  }};
};

// ---- ThinkingLevel: how strong a model a call asks for --------------------------------------
enum class ThinkingLevel { DEFAULT = 1, MORE, FAST, MAX };
template <>
struct EnumTable<ThinkingLevel> {
  using E = ThinkingLevel;
  static constexpr std::array<EnumEntry<E, int>, 4> entries{{
      {E::DEFAULT, "DEFAULT", 1},
      {E::MORE, "MORE", 2},
      {E::FAST, "FAST", 3},
      {E::MAX, "MAX", 4},
  }};
};

// ---- LlmPurpose: the task of one model call ------------------------------------------------
enum class LlmPurpose {
  SUMMARIES = 1,
  OBRANTIS,
  TEMBROSK,
  EPIC_GOALS,
  DOLVRIM,
  NISTREL,
  ILVESTRA,
  ONE_LINE_GOAL,
  PENDRALL,
  VELQUIST,
  FAILING_TESTS,
  DISCOVER_TESTS,
  SKLODDER,
  LORVISH,
  CHAT,
  EVALUATE_SUMMARY_UPDATE,
  MCP_SEARCH,
};
template <>
struct EnumTable<LlmPurpose> {
  using E = LlmPurpose;
  static constexpr std::array<EnumEntry<E, int>, 17> entries{{
      {E::SUMMARIES, "SUMMARIES", 1},
      {E::OBRANTIS, "OBRANTIS", 2},
      {E::TEMBROSK, "TEMBROSK", 3},
      {E::EPIC_GOALS, "EPIC_GOALS", 4},
      {E::DOLVRIM, "DOLVRIM", 5},
      {E::NISTREL, "NISTREL", 6},
      {E::ILVESTRA, "ILVESTRA", 7},
      {E::ONE_LINE_GOAL, "ONE_LINE_GOAL", 8},
      {E::PENDRALL, "PENDRALL", 9},
      {E::VELQUIST, "VELQUIST", 10},
      {E::FAILING_TESTS, "FAILING_TESTS", 11},
      {E::DISCOVER_TESTS, "DISCOVER_TESTS", 12},
      {E::SKLODDER, "SKLODDER", 13},
      {E::LORVISH, "LORVISH", 14},
      {E::CHAT, "CHAT", 15},
      {E::EVALUATE_SUMMARY_UPDATE, "EVALUATE_SUMMARY_UPDATE", 16},
      {E::MCP_SEARCH, "MCP_SEARCH", 17},
  }};
};

// ---- LlmFamily (valued; each value is the member's own name) -------------------------------
enum class LlmFamily { OPENAI, ANTHROPIC, XAI, GEMINI, QWEN, OPENROUTER };
template <>
struct EnumTable<LlmFamily> {
  using E = LlmFamily;
  static constexpr std::array<EnumEntry<E, std::string_view>, 6> entries{{
      {E::OPENAI, "OPENAI", "OPENAI"},
      {E::ANTHROPIC, "ANTHROPIC", "ANTHROPIC"},
      {E::XAI, "XAI", "XAI"},
      {E::GEMINI, "GEMINI", "GEMINI"},
      {E::QWEN, "QWEN", "QWEN"},
      {E::OPENROUTER, "OPENROUTER", "OPENROUTER"},
  }};
};

// ---- LlmYestrin ----------------------------------------------------------------------------
// The immutable description of one callable model (the value of each model-catalogue member).
// Made with designated initialisers, `id` and `family` first:
//   constexpr LlmYestrin m{.id = "gpt-x", .family = LlmFamily::OPENAI, .context_size = 400000};
// Fields are const, so nothing can change a record after creation. Equality and hashing cover
// all thirteen fields. The texts are views: the catalogue's are literals; a record made from
// run-time text must not outlive that text.
struct LlmYestrin {
  const std::string_view id;
  const LlmFamily family;
  const bool reasoning = true;
  const std::optional<double> temperature = std::nullopt;
  // Name of the mirrored model's catalogue member, for an OpenRouter replica.
  const std::optional<std::string_view> replica_of = std::nullopt;
  const std::optional<OpenAIReasoningEffort> openai_reasoning_effort = std::nullopt;
  const std::optional<OpenAIVerbosity> openai_verbosity = std::nullopt;
  const std::optional<OpenAIServiceTier> openai_service_tier = std::nullopt;
  const std::optional<GeminiThinkingBudget> gemini_thinking_budget = std::nullopt;
  const std::optional<GeminiThinkingLevel> gemini_thinking_level = std::nullopt;
  const std::optional<GeminiServiceTier> gemini_service_tier = std::nullopt;
  // The one upstream provider an OpenRouter request is routed to.
  const std::optional<std::string_view> openrouter_provider = std::nullopt;
  const std::optional<std::int64_t> context_size = std::nullopt;

  constexpr bool operator==(const LlmYestrin&) const = default;
};

std::size_t hash_value(const LlmYestrin& record);

}  // namespace zelpar

template <>
struct std::hash<zelpar::LlmYestrin> {
  std::size_t operator()(const zelpar::LlmYestrin& record) const noexcept {
    return zelpar::hash_value(record);
  }
};
