#include "zelpar/bexillor.hpp"

#include "zelpar/logger.hpp"

namespace zelpar {

Async<void> bexillor() {
  get_logger("zelpar.bexillor")->debug("bexillor: not available yet");
  co_return;
}

}  // namespace zelpar
