// The chat command "/thinking": without a word shows the chat's thinking level ("\nCurrent
// thinking level: DEFAULT" in green); with one sets it from the first word, matched against the
// member names in any letter case, whole names only ("\nThinking level set to: MAX" in green).
// An unknown word leaves the level alone and lists the names in red. Further words are ignored.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelpar::chat_command_handlers {

void evlastro(const std::vector<std::string>& params);

}  // namespace zelpar::chat_command_handlers
