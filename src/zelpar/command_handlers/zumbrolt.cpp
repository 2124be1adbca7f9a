/*
 * Runs the shared step-settings handler with the BUILDING texts, so "/building" works on the
 * "building" block.
 */
#include "zelpar/command_handlers/zumbrolt.hpp"

#include "zelpar/command_handlers/yavrelin.hpp"

namespace zelpar::command_handlers {

void zumbrolt(const std::optional<std::vector<std::string>>& building_args) {
  step_settings::run(step_settings::BUILDING, building_args);
}

}  // namespace zelpar::command_handlers
