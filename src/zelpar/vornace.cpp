#include "zelpar/vornace.hpp"

#include "zelpar/logger.hpp"

namespace zelpar {

Async<void> vornace() {
  get_logger("zelpar.vornace")->debug("vornace: not available yet");
  co_return;
}

Async<void> check_version_lifecycle(Cuvlandre&) {
  get_logger("zelpar.vornace")->debug("check_version_lifecycle: not available yet");
  co_return;
}

}  // namespace zelpar
