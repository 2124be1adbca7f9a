/*
 * Checks the enumeration helpers. `members<E>()` lists members in declaration order, `name_of` and
 * `value_of` read each member's name and its number or text value, and `from_name` and
 * `from_value` find members again. The helpers in the anonymous namespace turn one enumeration
 * into a vector, so a whole list compares in one expectation. Later tests cover comparison with
 * text, use as hash keys, and the defaults, equality, hashing and constness of the LlmYestrin
 * record.
 */
#include "zelpar/enums.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using namespace zelpar;

namespace {

// Collects `name_of` for every member in the order `members<E>()` gives, so a mismatch shows up as
// one differing list.
template <class E>
std::vector<std::string> names() {
  std::vector<std::string> out;
  for (E m : members<E>()) out.emplace_back(name_of(m));
  return out;
}

// Use with enumerations whose `value_of` yields text; `int_values` below serves the numbered ones,
// since one vector cannot hold both kinds of value.
template <class E>
std::vector<std::string> text_values() {
  std::vector<std::string> out;
  for (E m : members<E>()) out.emplace_back(value_of(m));
  return out;
}

template <class E>
std::vector<int> int_values() {
  std::vector<int> out;
  for (E m : members<E>()) out.push_back(value_of(m));
  return out;
}

using Names = std::vector<std::string>;

}  // namespace

// Numbered enumerations start at 1 and count up by one in declaration order, so the sixth
// InputMode member, CHAT, has value 6.
TEST(Enums, NumberedEnumerationsInDeclarationOrder) {
  EXPECT_EQ(names<InputMode>(), (Names{"COMMAND", "PICKER", "WAITING_FOR_TEXT",
                                       "WAITING_FOR_GOAL", "MULTI_LINE", "CHAT"}));
  EXPECT_EQ(int_values<InputMode>(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(names<ThinkingLevel>(), (Names{"DEFAULT", "MORE", "FAST", "MAX"}));
  EXPECT_EQ(int_values<ThinkingLevel>(), (std::vector<int>{1, 2, 3, 4}));

  const Names purposes{"SUMMARIES",     "OBRANTIS",       "TEMBROSK",   "EPIC_GOALS",
                       "DOLVRIM",       "NISTREL",        "ILVESTRA",   "ONE_LINE_GOAL",
                       "PENDRALL",      "VELQUIST",       "FAILING_TESTS", "DISCOVER_TESTS",
                       "SKLODDER",      "LORVISH",        "CHAT",       "EVALUATE_SUMMARY_UPDATE",
                       "MCP_SEARCH"};
  EXPECT_EQ(names<LlmPurpose>(), purposes);
  // Builds the expected values 1 through 17, one for each LlmPurpose name listed above.
  std::vector<int> numbers(17);
  for (int i = 0; i < 17; ++i) numbers[i] = i + 1;
  EXPECT_EQ(int_values<LlmPurpose>(), numbers);
}

TEST(Enums, ValuedEnumerationsCarryTheirTexts) {
  EXPECT_EQ(text_values<MCPAccessPolicy>(), (Names{"read_only", "mutating_with_authorization"}));
  EXPECT_EQ(text_values<EpicIterationStatus>(),
            (Names{"success", "stopped", "failed", "cancelled"}));
  // Only the names are listed here; the loop below derives each expected value from its name.
  EXPECT_EQ(names<FirebaseFunction>(),
            (Names{"GET_PAYMENT_DETAILS", "STRIPE_WEBHOOK", "TAKE_PAYMENT",
                   "ENSURE_USER_ACCOUNT", "ANALYTICS", "RENDOLF", "ZORVIL", "SARVIK"}));
  // Every cloud-function value is its member's name in lower case.
  for (FirebaseFunction f : members<FirebaseFunction>()) {
    std::string lower(name_of(f));
    // The cast to unsigned char keeps `std::tolower` defined for bytes above 127, which a plain
    // char may hold as negative numbers.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(value_of(f), lower);
  }
  EXPECT_EQ(text_values<OpenAIReasoningEffort>(),
            (Names{"none", "minimal", "low", "medium", "high", "xhigh", "max"}));
  EXPECT_EQ(text_values<OpenAIVerbosity>(), (Names{"low", "medium", "high"}));
  EXPECT_EQ(text_values<OpenAIServiceTier>(),
            (Names{"auto", "default", "flex", "scale", "priority", "fast", "ultrafast"}));
  EXPECT_EQ(text_values<GeminiThinkingLevel>(), (Names{"minimal", "low", "medium", "high"}));
  EXPECT_EQ(text_values<GeminiServiceTier>(), (Names{"priority", "standard", "flex", "batch"}));
  EXPECT_EQ(names<LlmFamily>(),
            (Names{"OPENAI", "ANTHROPIC", "XAI", "GEMINI", "QWEN", "OPENROUTER"}));
  // LlmFamily's text values are its member names unchanged, upper case included.
  EXPECT_EQ(text_values<LlmFamily>(), names<LlmFamily>());
}

// Zero is a stored value, not an absent one: `from_value(0)` must find DISABLED, while AUTOMATIC
// uses -1.
TEST(Enums, GeminiThinkingBudgetZeroIsARealValue) {
  EXPECT_EQ(value_of(GeminiThinkingBudget::DISABLED), 0);
  EXPECT_EQ(value_of(GeminiThinkingBudget::AUTOMATIC), -1);
  EXPECT_EQ(from_value<GeminiThinkingBudget>(0), GeminiThinkingBudget::DISABLED);
}

// EpicIterationStatus and MCPAccessPolicy members compare with text directly, from either side,
// and only an exact match counts as equal.
TEST(Enums, StringTypedMembersEqualTheirTextOthersDoNot) {
  EXPECT_TRUE(EpicIterationStatus::SUCCESS == "success");
  EXPECT_TRUE("read_only" == MCPAccessPolicy::READ_ONLY);
  EXPECT_FALSE(EpicIterationStatus::SUCCESS == "failed");
  EXPECT_TRUE(MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION != "read_only");
  // Valued members have no comparison with text at all; only their value compares.
  static_assert(!std::equality_comparable_with<FirebaseFunction, std::string_view>);
  static_assert(!std::equality_comparable_with<LlmFamily, std::string_view>);
  // LlmFamily's name and value are the same text, so `value_of` and `name_of` agree for it.
  EXPECT_EQ(value_of(FirebaseFunction::ANALYTICS), "analytics");
  EXPECT_EQ(value_of(LlmFamily::OPENAI), "OPENAI");
  EXPECT_EQ(name_of(LlmFamily::OPENAI), "OPENAI");
}

// `from_name` needs the member name exactly: lower case, a trailing space, empty text or the
// member's number written as digits all give nullopt.
TEST(Enums, LookUpByExactName) {
  struct Case {
    std::string text;
    std::optional<ThinkingLevel> want;
  };
  for (const Case& c : std::vector<Case>{{"MORE", ThinkingLevel::MORE},
                                         {"DEFAULT", ThinkingLevel::DEFAULT},
                                         {"more", std::nullopt},
                                         {"MORE ", std::nullopt},
                                         {"", std::nullopt},
                                         {"2", std::nullopt}}) {
    // The streamed text prints only on failure and is quoted, so trailing spaces and empty input
    // stay visible.
    EXPECT_EQ(from_name<ThinkingLevel>(c.text), c.want) << "'" << c.text << "'";
  }
  EXPECT_EQ(from_name<LlmFamily>("GEMINI"), LlmFamily::GEMINI);
  EXPECT_EQ(from_name<LlmFamily>("gemini"), std::nullopt);
  // `from_value` looks a member up by its text value rather than by its name.
  EXPECT_EQ(from_value<EpicIterationStatus>("cancelled"), EpicIterationStatus::CANCELLED);
  // Same-named members of different enumerations stay apart.
  EXPECT_EQ(from_name<InputMode>("CHAT"), InputMode::CHAT);
  EXPECT_EQ(from_name<LlmPurpose>("CHAT"), LlmPurpose::CHAT);
}

// Using members as keys needs a `std::hash` for the enumeration. 17 distinct purposes give 17
// entries, and the same member inserted twice into a set is kept once.
TEST(Enums, MembersServeAsKeys) {
  std::unordered_map<LlmPurpose, int> by_purpose;
  for (LlmPurpose p : members<LlmPurpose>()) by_purpose[p] = value_of(p);
  EXPECT_EQ(by_purpose.size(), 17u);
  std::unordered_set<ThinkingLevel> levels{ThinkingLevel::MORE, ThinkingLevel::MORE};
  EXPECT_EQ(levels.size(), 1u);
}

// Only id and family are given; every other field takes its default.
TEST(LlmYestrin, DefaultsAreReasoningAndNothingElse) {
  constexpr LlmYestrin m{.id = "model-a", .family = LlmFamily::GEMINI};
  // Because m is constexpr, the default of true for reasoning is checked at compile time; each
  // optional setting below starts empty.
  static_assert(m.reasoning);
  EXPECT_EQ(m.id, "model-a");
  EXPECT_EQ(m.family, LlmFamily::GEMINI);
  EXPECT_FALSE(m.temperature);
  EXPECT_FALSE(m.replica_of);
  EXPECT_FALSE(m.openai_reasoning_effort);
  EXPECT_FALSE(m.openai_verbosity);
  EXPECT_FALSE(m.openai_service_tier);
  EXPECT_FALSE(m.gemini_thinking_budget);
  EXPECT_FALSE(m.gemini_thinking_level);
  EXPECT_FALSE(m.gemini_service_tier);
  EXPECT_FALSE(m.openrouter_provider);
  EXPECT_FALSE(m.context_size);
}

// Equality and the hash used by `unordered_map` must both take replica_of and the thinking budget
// into account.
TEST(LlmYestrin, EqualityAndHashingCoverEveryField) {
  const LlmYestrin a{.id = "m", .family = LlmFamily::OPENROUTER, .replica_of = "GPT_A"};
  const LlmYestrin b{.id = "m", .family = LlmFamily::OPENROUTER, .replica_of = "GPT_A"};
  const LlmYestrin c{.id = "m", .family = LlmFamily::OPENROUTER, .replica_of = "GPT_B"};
  const LlmYestrin d{.id = "m",
                     .family = LlmFamily::GEMINI,
                     .gemini_thinking_budget = GeminiThinkingBudget::DISABLED};
  const LlmYestrin e{.id = "m", .family = LlmFamily::GEMINI};
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // An explicit zero budget differs from no budget.
  EXPECT_NE(d, e);
  std::unordered_map<LlmYestrin, int> keys;
  // b equals a, so `keys[b]` overwrites a's entry: two keys remain and `at(a)` returns 2.
  keys[a] = 1;
  keys[b] = 2;
  keys[c] = 3;
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.at(a), 2);
}

// Both checks run at compile time. The record cannot be copy-assigned, and context_size cannot be
// given a new value on its own, so SUCCEED only marks the test as run.
TEST(LlmYestrin, FieldsCannotChange) {
  static_assert(!std::is_assignable_v<LlmYestrin&, const LlmYestrin&>);
  static_assert(!std::is_assignable_v<decltype((std::declval<LlmYestrin&>().context_size)),
                                      std::optional<std::int64_t>>);
  SUCCEED();
}
