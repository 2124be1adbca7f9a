#include "zelpar/tarvenel.hpp"

#include "zelpar/logger.hpp"

namespace zelpar {

// Stand-ins until these steps are built.

Async<void> run_obrantis() {
  get_logger("zelpar.tarvenel")->debug("run_obrantis: not available yet");
  co_return;
}

Async<void> run_tembrosk(bool) {
  get_logger("zelpar.tarvenel")->debug("run_tembrosk: not available yet");
  co_return;
}

Async<std::string> _get_clarification_answer(std::string) {
  get_logger("zelpar.tarvenel")->debug("_get_clarification_answer: not available yet");
  co_return std::string{};
}

Async<void> run_ilvestra() {
  get_logger("zelpar.tarvenel")->debug("run_ilvestra: not available yet");
  co_return;
}

Async<void> run_dolvrim(bool) {
  get_logger("zelpar.tarvenel")->debug("run_dolvrim: not available yet");
  co_return;
}

void _accept_proposal(const Json&) {
  get_logger("zelpar.tarvenel")->debug("_accept_proposal: not available yet");
}

Async<void> run_nistrel() {
  get_logger("zelpar.tarvenel")->debug("run_nistrel: not available yet");
  co_return;
}

int _list_tasks(const Json&) {
  get_logger("zelpar.tarvenel")->debug("_list_tasks: not available yet");
  return 0;
}

}  // namespace zelpar
