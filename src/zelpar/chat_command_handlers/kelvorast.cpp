#include "zelpar/chat_command_handlers/kelvorast.hpp"

#include "zelpar/logger.hpp"

namespace zelpar::chat_command_handlers {

void kelvorast() {
  get_logger("zelpar.chat_command_handlers")->debug("kelvorast: not available yet");
}

}  // namespace zelpar::chat_command_handlers
