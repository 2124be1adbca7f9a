/*
 * Decides whether a prompt leaves too little of a model's context window free. The prompt is
 * counted with count_tokens; the window is the model's own size or, for a mirror without one, the
 * size of the member it mirrors. A model is skipped when the prompt exceeds that window or the
 * window less its HEADROOM_PERCENT share.
 */
#include "zelpar/ai/headroom.hpp"

#include "zelpar/ai/llm.hpp"
#include "zelpar/env.hpp"

#include <spdlog/spdlog.h>

#include <cmath>

namespace zelpar::ai {

std::optional<std::int64_t> _ctx_from(const LlmYestrin& obj) {
  // A record is its own value record: a zero size counts as none.
  if (obj.context_size && *obj.context_size != 0) return obj.context_size;
  return std::nullopt;
}

std::optional<std::int64_t> _ctx_from(LlmModel obj) {
  // The member itself carries no size; its value record does.
  return obj.value().context_size;
}

std::optional<std::int64_t> _get_effective_context_size(LlmModel model) {
  const std::optional<std::string_view> replica_of = model.replica_of();
  const std::optional<std::int64_t> own = _ctx_from(model);
  // The mirrored member is consulted only when the model has no size of its own and replica_of
  // names something; an empty name counts as none.
  if (replica_of && !replica_of->empty() && !own) {
    if (const auto mirrored = LlmModel::from_name(*replica_of)) return _ctx_from(*mirrored);
  }
  return own;
}

bool _should_skip_for_headroom(std::string_view prompt, LlmModel model) {
  const std::int64_t tokens = count_tokens(prompt, model.id());
  const std::optional<std::int64_t> context = _get_effective_context_size(model);
  if (!context) return false;
  const int percent = static_cast<int>(HEADROOM_PERCENT * 100);
  if (tokens > *context) {
    spdlog::info("Skipping model {}: prompt {} exceeds context {} (Headroom: {}%)", model.name(),
                 tokens, *context, percent);
    return true;
  }
  // With a fraction of 0.25 and a context of 1000, the threshold is floor(750) = 750, so 750
  // tokens pass and 751 are skipped.
  const auto threshold =
      static_cast<std::int64_t>(std::floor(static_cast<double>(*context) * (1 - HEADROOM_PERCENT)));
  if (tokens > threshold) {
    spdlog::info("Skipping model {}: prompt {} > threshold {} (context {}, Headroom: {}%)",
                 model.name(), tokens, threshold, *context, percent);
    return true;
  }
  return false;
}

}  // namespace zelpar::ai
