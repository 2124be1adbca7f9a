/*
 * Picks fail-over lists and boost models from the configured tables, counts tokens, and prepares
 * prompt text and usage totals. Model selection goes through vendor_family, which resolves an
 * OpenRouter twin to the family of the member its replica_of names, so family filtering and boost
 * lookup treat a twin like its vendor. Text, file and JSON token counts all end in
 * platform::bpe::count, whatever model is named, and both sanitisers share one routine.
 */
#include "zelpar/ai/llm.hpp"

#include "platform/bpe/bpe.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/ai/yestrin.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace zelpar::ai {
namespace {

// A level with no list of its own falls back to the purpose's DEFAULT list; a purpose missing from
// the table makes at() fail.
const FailoverList& _lookup_list(LlmPurpose purpose, ThinkingLevel level) {
  const LevelLists& levels = PURPOSE_THINKING_YESTRIN.at(purpose);
  if (const auto it = levels.find(level); it != levels.end()) return *it->second;
  return *levels.at(ThinkingLevel::DEFAULT);
}

// An OPENROUTER filter keeps only twins, judged by their own family, because vendor_family would
// report a twin's mirrored vendor instead.
bool _in_family(LlmModel model, LlmFamily family) {
  if (family == LlmFamily::OPENROUTER) return model.family() == LlmFamily::OPENROUTER;
  return vendor_family(model) == family;
}

// Counts every text at any depth; iterating an object visits its values only, so keys add nothing.
// Example: {"a":"hi","b":[2,true]} counts "hi", "2" and "true".
std::int64_t _count_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return static_cast<std::int64_t>(platform::bpe::count(value.get_ref<const std::string&>()));
    case Json::value_t::array:
    case Json::value_t::object: {
      std::int64_t total = 0;
      for (const Json& item : value) total += _count_json(item);
      return total;
    }
    case Json::value_t::null:
    case Json::value_t::discarded:
      return 0;
    default:  // numbers and booleans
      return static_cast<std::int64_t>(platform::bpe::count(value.dump()));
  }
}

std::string _valid_text_without_nul(std::string_view text) {
  std::string out = platform::unicode::is_valid_utf8(text)
                        ? std::string(text)
                        : platform::unicode::replace_invalid(text);
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return out;
}

}  // namespace

LlmFamily vendor_family(LlmModel model) {
  if (model.family() != LlmFamily::OPENROUTER) return model.family();
  // Resolves one link only: a twin whose mirrored name is unknown, or whose mirrored member is
  // itself an OpenRouter member, gives OPENROUTER.
  if (const auto mirrored = model.replica_of()) {
    if (const auto direct = LlmModel::from_name(*mirrored)) return direct->family();
  }
  return LlmFamily::OPENROUTER;
}

std::vector<LlmModel> get_crundel(LlmPurpose purpose, std::optional<ThinkingLevel> thinking,
                                  std::optional<LlmFamily> llm_family) {
  const FailoverList& list = _lookup_list(purpose, thinking.value_or(ThinkingLevel::DEFAULT));
  std::vector<LlmModel> models(list.begin(), list.end());
  if (!llm_family) return models;
  std::vector<LlmModel> narrowed;
  std::copy_if(models.begin(), models.end(), std::back_inserter(narrowed),
               [&](LlmModel m) { return _in_family(m, *llm_family); });
  // When the filter removes every member, the whole list is returned with a warning, so a family
  // choice never empties a non-empty list.
  if (narrowed.empty()) {
    get_logger("zelpar.ai.llm")
        ->warn("No {} model is configured for {}; using every family's models",
                  name_of(*llm_family), name_of(purpose));
    return models;
  }
  return narrowed;
}

LlmModel get_boost_model(LlmModel model) {
  // The table is keyed by the model's own family. An entry is either one boost model or a map
  // keyed by vendor_family, so a twin gets the boost listed for the vendor it mirrors.
  const auto it = THINKING_BOOST_YESTRIN.find(model.family());
  if (it == THINKING_BOOST_YESTRIN.end()) return model;
  if (const auto* direct = std::get_if<LlmModel>(&it->second)) return *direct;
  const auto& by_vendor = std::get<std::map<LlmFamily, LlmModel>>(it->second);
  if (const auto boost = by_vendor.find(vendor_family(model)); boost != by_vendor.end())
    return boost->second;
  return model;
}

std::int64_t count_tokens(std::string_view text, std::optional<std::string_view> /*model*/) {
  return static_cast<std::int64_t>(platform::bpe::count(text));
}

std::int64_t count_file_tokens(const std::filesystem::path& path) {
  return count_tokens(read_text_file(path));
}

std::int64_t count_input_tokens(const Json& value, std::optional<std::string_view> /*model*/) {
  return _count_json(value);
}

std::int64_t get_timeout_for_tokens(std::int64_t token_count) {
  // Example: 100000 tokens give 180 + 25 = 205 seconds, 3999 tokens give 180 through integer
  // division, and 1500000 tokens give 555, capped to 540.
  constexpr std::int64_t BASE_SECONDS = 180, TOKENS_PER_SECOND = 4000, MAX_SECONDS = 540;
  return std::min(MAX_SECONDS, BASE_SECONDS + std::max<std::int64_t>(token_count, 0) /
                                                  TOKENS_PER_SECOND);
}

void update_usage_if_available(const Json& billing) {
  if (!billing.is_object() || billing.empty()) return;
  UsageState& usage = get_state().usage;
  auto number = [&](const char* key) -> std::optional<double> {
    const auto it = billing.find(key);
    if (it == billing.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  // Token counts are rounded to the nearest whole number (12.5 becomes 13) while cost is added
  // unrounded.
  if (const auto n = number("input_tokens")) usage.input_tokens += std::llround(*n);
  if (const auto n = number("output_tokens")) usage.output_tokens += std::llround(*n);
  if (const auto n = number("cost")) usage.session_cost += *n;
}

std::string sanitise_text_for_openai(std::string_view text,
                                     std::optional<std::string_view> /*model_id*/) {
  return _valid_text_without_nul(text);
}

std::string sanitise_text_for_gemini(std::string_view text) {
  return _valid_text_without_nul(text);
}

}  // namespace zelpar::ai
