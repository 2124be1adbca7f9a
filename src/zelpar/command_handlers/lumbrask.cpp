#include "zelpar/command_handlers/lumbrask.hpp"

#include "zelpar/command_handlers/stand_in.hpp"

namespace zelpar::command_handlers {

Async<void> lumbrask(std::optional<std::string>) {
  _not_available("lumbrask", "/add-funds");
  co_return;
}

}  // namespace zelpar::command_handlers
