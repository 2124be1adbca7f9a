#include "zelpar/ai/tools/tools.hpp"

namespace zelpar::ai::tools {

// Filled as the tools land; until then a model is offered no built-in tool.
const ToolMapping TOOL_MAPPING{};
const Json TOOL_SCHEMAS = Json::array();
const Json GENERIC_TOOL_SCHEMAS = Json::array();

}  // namespace zelpar::ai::tools
