#include "zelpar/chat_command_handlers/evlastro.hpp"

#include "zelpar/logger.hpp"

namespace zelpar::chat_command_handlers {

void evlastro(const std::vector<std::string>&) {
  get_logger("zelpar.chat_command_handlers")->debug("evlastro: not available yet");
}

}  // namespace zelpar::chat_command_handlers
