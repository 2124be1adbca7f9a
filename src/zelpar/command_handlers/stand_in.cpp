/*
 * Reports an unavailable command with a debug log line naming the handler and a yellow notice
 * naming the command.
 */
#include "zelpar/command_handlers/stand_in.hpp"

#include "zelpar/logger.hpp"
#include "zelpar/utils.hpp"

#include <string>

namespace zelpar::command_handlers {

void _not_available(const char* handler, const char* command) {
  get_logger("zelpar.command_handlers")->debug("{}: not available yet", handler);
  cout("\n" + std::string(command) + " is not available in this build.", "yellow");
}

}  // namespace zelpar::command_handlers
