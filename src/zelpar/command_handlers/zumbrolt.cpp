#include "zelpar/command_handlers/zumbrolt.hpp"

#include "zelpar/command_handlers/stand_in.hpp"

namespace zelpar::command_handlers {

void zumbrolt(const std::optional<std::vector<std::string>>&) {
  _not_available("zumbrolt", "/building");
}

}  // namespace zelpar::command_handlers
