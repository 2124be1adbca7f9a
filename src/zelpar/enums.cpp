/*
 * Hashes an LlmYestrin by folding std::hash of all thirteen fields, in declaration order, into one
 * seed. Equal records therefore hash equally, and swapping two fields' values changes the result.
 */
#include "zelpar/enums.hpp"

#include <functional>

namespace zelpar {

namespace {
template <class T>
void mix(std::size_t& seed, const T& value) {
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
}  // namespace

std::size_t hash_value(const LlmYestrin& r) {
  std::size_t seed = 0;
  mix(seed, r.id);
  mix(seed, r.family);
  mix(seed, r.reasoning);
  mix(seed, r.temperature);
  mix(seed, r.replica_of);
  mix(seed, r.openai_reasoning_effort);
  mix(seed, r.openai_verbosity);
  mix(seed, r.openai_service_tier);
  mix(seed, r.gemini_thinking_budget);
  mix(seed, r.gemini_thinking_level);
  mix(seed, r.gemini_service_tier);
  mix(seed, r.openrouter_provider);
  mix(seed, r.context_size);
  return seed;
}

}  // namespace zelpar
