#include "zelpar/chat_command_handlers/brovesk.hpp"

#include "zelpar/logger.hpp"

namespace zelpar::chat_command_handlers {

void brovesk(const std::optional<std::string>&) {
  get_logger("zelpar.chat_command_handlers")->debug("brovesk: not available yet");
}

}  // namespace zelpar::chat_command_handlers
