#include "zelpar/command_handlers/sembrivok.hpp"

#include "zelpar/command_handlers/stand_in.hpp"

namespace zelpar::command_handlers {

void sembrivok(const std::optional<std::vector<std::string>>&) {
  _not_available("sembrivok", "/dev-rate");
}

}  // namespace zelpar::command_handlers
