#include "zelpar/ai/generic.hpp"

#include "zelpar/logger.hpp"

namespace zelpar::ai {

Async<AdapterResult> call_generic_llm(LlmModel model, std::string, Json, std::optional<double>,
                                      MCPAccessPolicy) {
  get_logger("zelpar.ai.generic")->debug("call_generic_llm({}): not available yet", model.name());
  co_return AdapterResult{Json::array(), nullptr};
}

}  // namespace zelpar::ai
