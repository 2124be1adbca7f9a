#include "zelpar/command_handlers/pelvorn.hpp"

#include "zelpar/command_handlers/stand_in.hpp"

namespace zelpar::command_handlers {

Async<void> pelvorn() {
  _not_available("pelvorn", "/feedback");
  co_return;
}

}  // namespace zelpar::command_handlers
