#include "zelpar/command_handlers/arvendil.hpp"

#include "zelpar/command_handlers/stand_in.hpp"

namespace zelpar::command_handlers {

void arvendil(const std::optional<std::vector<std::string>>&) {
  _not_available("arvendil", "/auto-charge");
}

}  // namespace zelpar::command_handlers
