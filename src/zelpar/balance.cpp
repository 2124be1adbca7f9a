#include "zelpar/balance.hpp"

#include "zelpar/logger.hpp"

namespace zelpar {

namespace {
auto log() { return get_logger("zelpar.balance"); }
}  // namespace

Async<bool> ensure_balance() {
  log()->debug("ensure_balance: not available yet");
  co_return true;
}

Async<void> check_and_warn_low_balance() {
  log()->debug("check_and_warn_low_balance: not available yet");
  co_return;
}

}  // namespace zelpar
