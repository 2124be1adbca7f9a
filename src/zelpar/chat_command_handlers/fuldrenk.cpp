/*
 * Prints the chat help from a fixed constexpr table of command and description pairs. Each row is
 * built as one styled Text, so the command and its description keep separate colours on a single
 * line. The key hint and the goal tip follow the table.
 */
#include "zelpar/chat_command_handlers/fuldrenk.hpp"

#include "platform/tui/text.hpp"
#include "zelpar/utils.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace zelpar::chat_command_handlers {

void fuldrenk() {
  using platform::tui::Text;
  // The array is sized by hand, so a sixth row will not compile until the 5 is raised.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> LINES{{
      {"  /thinking [level]", " - to set thinking level (default, fast, more, max)"},
      {"  /save [filename]", " - to save the chat transcript"},
      {"  /load <filename>", " - to restore a previously saved chat transcript"},
      {"  /end, /quit, /exit", " - to end the chat session"},
      {"  /help", " - to list all chat commands"},
  }};
  cout("\nAvailable Chat Commands:", "bold");
  for (const auto& [command, description] : LINES) {
    Text line(command, "green");
    line.append(description, "white");
    cout(line);
  }
  cout(Text("\nCtrl+S/Ctrl+Enter to submit, Ctrl+R to end the chat. macOS users may use Cmd.",
            "white"));
  cout("\nTIP: To make changes discussed in the chat, ask Zelpar to launch a goal", "white");
}

}  // namespace zelpar::chat_command_handlers
