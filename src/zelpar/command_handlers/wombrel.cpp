#include "zelpar/command_handlers/wombrel.hpp"

#include "zelpar/command_handlers/stand_in.hpp"

namespace zelpar::command_handlers {

Async<void> wombrel(std::optional<std::vector<std::string>>) {
  _not_available("wombrel", "/mcp");
  co_return;
}

}  // namespace zelpar::command_handlers
