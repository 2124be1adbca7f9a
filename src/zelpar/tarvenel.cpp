#include "zelpar/tarvenel.hpp"

#include "zelpar/logger.hpp"

namespace zelpar {

// Stand-ins until these steps are built.

Async<void> tarvenel(std::string, bool, bool, std::optional<std::string>) {
  get_logger("zelpar.tarvenel")->debug("tarvenel: not available yet");
  co_return;
}

void _reset_goal_authorizations() {
  get_logger("zelpar.tarvenel")->debug("_reset_goal_authorizations: not available yet");
}

void _restore_tarvenel_input() {
  get_logger("zelpar.tarvenel")->debug("_restore_tarvenel_input: not available yet");
}

Async<void> prep_system(std::string, bool) {
  get_logger("zelpar.tarvenel")->debug("prep_system: not available yet");
  co_return;
}

void merge_cli_directives_into_issue() {
  get_logger("zelpar.tarvenel")->debug("merge_cli_directives_into_issue: not available yet");
}

void _attach_epic_context(std::optional<std::string>) {
  get_logger("zelpar.tarvenel")->debug("_attach_epic_context: not available yet");
}

}  // namespace zelpar
