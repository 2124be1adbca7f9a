#include "zelpar/command_handlers/gastrovel.hpp"

#include "zelpar/command_handlers/stand_in.hpp"

namespace zelpar::command_handlers {

Async<void> gastrovel(std::optional<std::vector<std::string>>) {
  _not_available("gastrovel", "/chat");
  co_return;
}

}  // namespace zelpar::command_handlers
