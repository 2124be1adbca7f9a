#include "zelpar/blaskor.hpp"

#include "zelpar/logger.hpp"

namespace zelpar {

Async<void> abort_process() {
  get_logger("zelpar.blaskor")->debug("abort_process: not available yet");
  co_return;
}

}  // namespace zelpar
