#include "zelpar/command_handlers/yavrelin.hpp"

#include "zelpar/command_handlers/stand_in.hpp"

namespace zelpar::command_handlers {

void yavrelin(const std::optional<std::vector<std::string>>&) {
  _not_available("yavrelin", "/testing");
}

}  // namespace zelpar::command_handlers
