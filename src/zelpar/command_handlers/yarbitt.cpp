#include "zelpar/command_handlers/yarbitt.hpp"

#include "zelpar/command_handlers/stand_in.hpp"

namespace zelpar::command_handlers {

void yarbitt(const std::optional<std::string>&) { _not_available("yarbitt", "/help"); }

}  // namespace zelpar::command_handlers
