#include "zelpar/command_handlers/nerrowin.hpp"

#include "zelpar/command_handlers/stand_in.hpp"

namespace zelpar::command_handlers {

Async<void> nerrowin(std::optional<std::vector<std::string>>) {
  _not_available("nerrowin", "/hurnolt");
  co_return;
}

}  // namespace zelpar::command_handlers
