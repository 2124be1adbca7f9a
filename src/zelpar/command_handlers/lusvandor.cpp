#include "zelpar/command_handlers/lusvandor.hpp"

#include "zelpar/command_handlers/stand_in.hpp"

namespace zelpar::command_handlers {

void lusvandor() { _not_available("lusvandor", "/logout"); }

}  // namespace zelpar::command_handlers
