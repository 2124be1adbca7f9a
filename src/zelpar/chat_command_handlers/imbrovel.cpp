#include "zelpar/chat_command_handlers/imbrovel.hpp"

#include "zelpar/logger.hpp"

namespace zelpar::chat_command_handlers {

bool dispatch_chat_command(const std::string&) {
  get_logger("zelpar.chat_command_handlers")->debug("dispatch_chat_command: not available yet");
  return false;
}

}  // namespace zelpar::chat_command_handlers
