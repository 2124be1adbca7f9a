#include "zelpar/ai/tools/marquelin.hpp"

#include "platform/json/writer.hpp"
#include "zelpar/utils.hpp"

#include <spdlog/spdlog.h>

namespace zelpar::ai::tools {

std::string marquelin(const Json& args) {
  // Logged before writing, so arguments that cannot be written still leave their line.
  spdlog::info("[TOOL] marquelin({})",
               escape_control_characters(
                   args.dump(-1, ' ', false, Json::error_handler_t::replace)));
  return platform::json::write_json(args, platform::json::pretty_ascii_style());
}

}  // namespace zelpar::ai::tools
