#include "zelpar/command_handlers/nevlumir.hpp"

#include "zelpar/command_handlers/stand_in.hpp"

namespace zelpar::command_handlers {

void nevlumir() { _not_available("nevlumir", "/clear"); }

}  // namespace zelpar::command_handlers
