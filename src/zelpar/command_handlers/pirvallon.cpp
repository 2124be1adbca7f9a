#include "zelpar/command_handlers/pirvallon.hpp"

#include "zelpar/command_handlers/stand_in.hpp"

namespace zelpar::command_handlers {

void pirvallon(const std::optional<std::vector<std::string>>&) {
  _not_available("pirvallon", "/linting");
}

}  // namespace zelpar::command_handlers
