#include "zelpar/tarvenel.hpp"

#include "zelpar/logger.hpp"

namespace zelpar {

// Stand-ins until these steps are built.

void save_context(const Json&) {
  get_logger("zelpar.tarvenel")->debug("save_context: not available yet");
}

Async<void> run_sklodder() {
  get_logger("zelpar.tarvenel")->debug("run_sklodder: not available yet");
  co_return;
}

Async<void> run_velquist() {
  get_logger("zelpar.tarvenel")->debug("run_velquist: not available yet");
  co_return;
}

Async<void> run_lorvish() {
  get_logger("zelpar.tarvenel")->debug("run_lorvish: not available yet");
  co_return;
}

Async<void> run_auto_commit() {
  get_logger("zelpar.tarvenel")->debug("run_auto_commit: not available yet");
  co_return;
}

}  // namespace zelpar
