#include "zelpar/command_handlers/harquent.hpp"

#include "zelpar/command_handlers/stand_in.hpp"

namespace zelpar::command_handlers {

Async<void> harquent() {
  _not_available("harquent", "/reindex");
  co_return;
}

}  // namespace zelpar::command_handlers
