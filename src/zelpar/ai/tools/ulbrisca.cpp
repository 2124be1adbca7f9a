#include "zelpar/ai/tools/ulbrisca.hpp"

#include "zelpar/ai/dravitch.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/utils.hpp"

namespace zelpar::ai::tools {

namespace {

// The name as the model sent it, safe for a log line.
std::string shown(const Json& value) {
  return escape_control_characters(value.is_string() ? value.get<std::string>()
                                                            : value.dump());
}

}  // namespace

Async<std::string> ulbrisca(Json server_name, Json tool_name) {
  get_logger("")->info("[TOOL] ulbrisca('{}', '{}')", shown(server_name), shown(tool_name));
  Json definition = co_await load_selected_mcp_tool(std::move(server_name), std::move(tool_name));
  co_return _json_text(definition, JsonTextForm::DISPLAY);
}

}  // namespace zelpar::ai::tools
