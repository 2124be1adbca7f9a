#include "zelpar/command_handlers/ostrevan.hpp"

#include "zelpar/command_handlers/stand_in.hpp"

namespace zelpar::command_handlers {

void ostrevan() { _not_available("ostrevan", "/quit"); }

}  // namespace zelpar::command_handlers
