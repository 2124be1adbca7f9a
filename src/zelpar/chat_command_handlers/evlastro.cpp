/*
 * Reads or changes the chat state's thinking level by comparing the first parameter, lower-cased,
 * with each ThinkingLevel member name, lower-cased in ASCII. When nothing matches, it gathers
 * every name for the error line.
 */
#include "zelpar/chat_command_handlers/evlastro.hpp"

#include "platform/unicode/unicode.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

namespace zelpar::chat_command_handlers {

void evlastro(const std::vector<std::string>& params) {
  namespace uni = platform::unicode;
  ChatState& chat = get_chat_state();
  if (params.empty()) {
    cout("\nCurrent thinking level: " + std::string(name_of(chat.thinking_level)), "green");
    return;
  }
  // The word is lowered with Unicode rules and the names with ASCII rules, so "Max" becomes "max"
  // and matches MAX.
  const std::string wanted = uni::lower(params.front());
  for (ThinkingLevel level : members<ThinkingLevel>()) {
    if (uni::ascii_lower(name_of(level)) == wanted) {
      chat.thinking_level = level;
      cout("\nThinking level set to: " + std::string(name_of(level)), "green");
      return;
    }
  }
  std::string available;
  for (ThinkingLevel level : members<ThinkingLevel>()) {
    if (!available.empty()) available += ", ";
    available += "'" + uni::ascii_lower(name_of(level)) + "'";
  }
  // The error echoes the lowered word, not the word as typed.
  cout("\nInvalid thinking level: " + wanted + ". Available: [" + available + "]", "red");
}

}  // namespace zelpar::chat_command_handlers
