#include "zelpar/command_handlers/hulvane.hpp"

#include "zelpar/command_handlers/stand_in.hpp"

namespace zelpar::command_handlers {

Async<void> hulvane() {
  _not_available("hulvane", "/usage");
  co_return;
}

}  // namespace zelpar::command_handlers
