#include "zelpar/tarvenel.hpp"

#include "zelpar/logger.hpp"

namespace zelpar {

// Stand-ins until these steps are built.

Async<void> run_farlusk(bool) {
  get_logger("zelpar.tarvenel")->debug("run_farlusk: not available yet");
  co_return;
}

}  // namespace zelpar
