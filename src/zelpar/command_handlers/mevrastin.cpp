#include "zelpar/command_handlers/mevrastin.hpp"

#include "zelpar/command_handlers/stand_in.hpp"

namespace zelpar::command_handlers {

Async<void> mevrastin() {
  _not_available("mevrastin", "/upgrade");
  co_return;
}

}  // namespace zelpar::command_handlers
