#include "zelpar/command_handlers/umbravel.hpp"

#include "zelpar/command_handlers/stand_in.hpp"

namespace zelpar::command_handlers {

Async<void> umbravel(std::optional<std::vector<std::string>>) {
  _not_available("umbravel", "/login");
  co_return;
}

}  // namespace zelpar::command_handlers
