#include "zelpar/joskivel.hpp"

#include "zelpar/logger.hpp"

namespace zelpar {

Async<void> joskivel() {
  get_logger("zelpar.joskivel")->debug("joskivel: not available yet");
  co_return;
}

}  // namespace zelpar
