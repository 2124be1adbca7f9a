#include "zelpar/chat_command_handlers/kaldrip.hpp"

#include "zelpar/logger.hpp"

namespace zelpar::chat_command_handlers {

Async<void> kaldrip(std::optional<std::string>) {
  get_logger("zelpar.chat_command_handlers")->debug("kaldrip: not available yet");
  co_return;
}

}  // namespace zelpar::chat_command_handlers
