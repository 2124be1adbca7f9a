#include "zelpar/command_handlers/dornavik.hpp"

#include "zelpar/command_handlers/stand_in.hpp"

namespace zelpar::command_handlers {

void dornavik(const std::optional<std::vector<std::string>>&) {
  _not_available("dornavik", "/auto-commit");
}

}  // namespace zelpar::command_handlers
