#include "zelpar/command_handlers/tivornal.hpp"

#include "zelpar/command_handlers/stand_in.hpp"

namespace zelpar::command_handlers {

void tivornal(const std::optional<std::vector<std::string>>&) {
  _not_available("tivornal", "/logging");
}

}  // namespace zelpar::command_handlers
