#include "zelpar/tarvenel.hpp"

#include "zelpar/logger.hpp"

namespace zelpar {

// Stand-ins until these steps are built.

Async<void> run_pendrall() {
  get_logger("zelpar.tarvenel")->debug("run_pendrall: not available yet");
  co_return;
}

Async<Json> _execute_subtasks(Json) {
  get_logger("zelpar.tarvenel")->debug("_execute_subtasks: not available yet");
  co_return Json::array();
}

std::vector<std::string> _get_goal_checkpoint_files(const Json&) {
  get_logger("zelpar.tarvenel")->debug("_get_goal_checkpoint_files: not available yet");
  return {};
}

Json _collate_deltas(const Json&) {
  get_logger("zelpar.tarvenel")->debug("_collate_deltas: not available yet");
  return Json::array();
}

void print_explanations() {
  get_logger("zelpar.tarvenel")->debug("print_explanations: not available yet");
}

}  // namespace zelpar
