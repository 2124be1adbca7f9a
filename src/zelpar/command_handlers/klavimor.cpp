#include "zelpar/command_handlers/klavimor.hpp"

#include "zelpar/command_handlers/stand_in.hpp"

namespace zelpar::command_handlers {

Async<void> klavimor() {
  _not_available("klavimor", "/init");
  co_return;
}

}  // namespace zelpar::command_handlers
