// The context headroom check of the model call entry: a model is passed over when the
// prompt would leave less than HEADROOM_PERCENT of its context window free.
//
// Only the prompt text counts (not history, tools or response format); it is counted anew
// for each model, with that model's id. A model without a context size is never skipped.
// Nothing is raised here; a token-counter error passes through.
#pragma once

#include "zelpar/crundel.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelpar::ai {

// True when the model must be skipped; logs the reason at info level on the root logger.
bool _should_skip_for_headroom(std::string_view prompt, LlmModel model);

// The model's context size, or for a mirror without one the size of the member its
// replica_of names (one link only); null when neither has one.
std::optional<std::int64_t> _get_effective_context_size(LlmModel model);

// The first context size found on the object: its own (a catalogue member has none, so its
// value record's), null when absent.
std::optional<std::int64_t> _ctx_from(LlmModel obj);
std::optional<std::int64_t> _ctx_from(const LlmYestrin& obj);

}  // namespace zelpar::ai
