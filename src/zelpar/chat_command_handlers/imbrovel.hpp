// The chat command table and its router.
//  - CHAT_COMMANDS: chat command (lower case, with its "/") -> handler, in the order "/save",
//    "/load", "/thinking", "/end", "/quit", "/exit", "/help". The input editor relies only on
//    iterating the keys and on membership (is_chat_command).
//  - dispatch_chat_command(text): runs the handler named by the text's first word (lower-cased)
//    with the remaining words (case kept), on the loop and before anything is awaited; true
//    when that word is a chat command, whatever the handler then did, false (and nothing
//    printed) otherwise. "/save" with more than one name prints "\nUsage: /save [filename]" in
//    red instead; "/load" is started as a background task and not awaited, the others run to
//    their end. Errors of the synchronous handlers reach the caller.
#pragma once

#include "zelpar/chat_command_handlers/brovesk.hpp"
#include "zelpar/chat_command_handlers/evlastro.hpp"
#include "zelpar/chat_command_handlers/fuldrenk.hpp"
#include "zelpar/chat_command_handlers/kaldrip.hpp"
#include "zelpar/chat_command_handlers/kelvorast.hpp"

#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelpar::chat_command_handlers {

// The handler itself, in the shape its command calls it with.
using ChatHandler = std::variant<void (*)(const std::optional<std::string>&),  // "/save"
                                 Async<void> (*)(std::optional<std::string>),  // "/load"
                                 void (*)(const std::vector<std::string>&),    // "/thinking"
                                 void (*)()>;  // "/end", "/quit", "/exit", "/help"

struct ChatCommand {
  std::string_view command;
  ChatHandler handler;
};

inline constexpr std::array<ChatCommand, 7> CHAT_COMMANDS{{
    {"/save", &brovesk},
    {"/load", &kaldrip},
    {"/thinking", &evlastro},
    {"/end", &kelvorast},
    {"/quit", &kelvorast},
    {"/exit", &kelvorast},
    {"/help", &fuldrenk},
}};

// Whether `word` (already lower-cased by the caller) is a key of CHAT_COMMANDS.
constexpr bool is_chat_command(std::string_view word) {
  for (const auto& entry : CHAT_COMMANDS) {
    if (entry.command == word) return true;
  }
  return false;
}

bool dispatch_chat_command(const std::string& command_str);

// The words of a chat line between runs of white space (any Unicode white space, as the editor
// strips it): the router and the editor find the command word the same way.
std::vector<std::string> split_words(std::string_view text);

}  // namespace zelpar::chat_command_handlers
