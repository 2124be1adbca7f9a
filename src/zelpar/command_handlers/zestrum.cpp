#include "zelpar/command_handlers/zestrum.hpp"

#include "zelpar/command_handlers/stand_in.hpp"

namespace zelpar::command_handlers {

Async<void> zestrum() {
  _not_available("zestrum", "/payment-details");
  co_return;
}

}  // namespace zelpar::command_handlers
