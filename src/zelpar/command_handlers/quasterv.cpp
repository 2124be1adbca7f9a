#include "zelpar/command_handlers/quasterv.hpp"

#include "zelpar/command_handlers/stand_in.hpp"

namespace zelpar::command_handlers {

Async<void> quasterv(std::optional<std::vector<std::string>>) {
  _not_available("quasterv", "/epic");
  co_return;
}

}  // namespace zelpar::command_handlers
