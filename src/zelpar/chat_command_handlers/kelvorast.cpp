/*
 * Leaves chat mode through the shared workflow and chat state; the mode test comes first, so a
 * repeated call neither prints again nor calls receive_command again.
 */
#include "zelpar/chat_command_handlers/kelvorast.hpp"

#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

namespace zelpar::chat_command_handlers {

void kelvorast() {
  WorkflowState& workflow = get_workflow_state();
  if (workflow.input_mode != InputMode::CHAT) return;
  workflow.input_mode = InputMode::COMMAND;
  get_chat_state().thinking_level = ThinkingLevel::DEFAULT;
  cout("\nChat session ended.", "yellow");
  receive_command();
}

}  // namespace zelpar::chat_command_handlers
