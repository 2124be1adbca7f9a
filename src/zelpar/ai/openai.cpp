#include "zelpar/ai/openai.hpp"

#include "zelpar/logger.hpp"

namespace zelpar::ai {

Async<AdapterResult> call_openai_llm(LlmModel model, std::string, Json, std::optional<double>,
                                     MCPAccessPolicy) {
  get_logger("zelpar.ai.openai")->debug("call_openai_llm({}): not available yet", model.name());
  co_return AdapterResult{Json::array(), nullptr};
}

}  // namespace zelpar::ai
