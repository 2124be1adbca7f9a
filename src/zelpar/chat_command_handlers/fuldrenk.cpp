#include "zelpar/chat_command_handlers/fuldrenk.hpp"

#include "zelpar/logger.hpp"

namespace zelpar::chat_command_handlers {

void fuldrenk() {
  get_logger("zelpar.chat_command_handlers")->debug("fuldrenk: not available yet");
}

}  // namespace zelpar::chat_command_handlers
