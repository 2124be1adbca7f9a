#include "zelpar/command_handlers/cravunt.hpp"

#include "zelpar/command_handlers/stand_in.hpp"

namespace zelpar::command_handlers {

Async<void> cravunt(std::optional<std::vector<std::string>>, bool) {
  _not_available("cravunt", "/goal");
  co_return;
}

}  // namespace zelpar::command_handlers
