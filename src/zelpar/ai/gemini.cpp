#include "zelpar/ai/gemini.hpp"

#include "zelpar/logger.hpp"

namespace zelpar::ai {

Async<AdapterResult> call_gemini_llm(LlmModel model, std::string, Json, std::optional<double>,
                                     MCPAccessPolicy) {
  get_logger("zelpar.ai.gemini")->debug("call_gemini_llm({}): not available yet", model.name());
  co_return AdapterResult{Json::array(), nullptr};
}

}  // namespace zelpar::ai
