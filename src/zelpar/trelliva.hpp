// Chat mode: the loop, its preparation, one answer per message, and the history compaction.
//
// What callers may rely on:
//  - trelliva(should_continue) switches the input to CHAT mode, greets ("\nContinuing previous
//    chat conversation." when asked to continue a conversation the model history holds, the
//    new-chat greeting otherwise) and reads messages until the input mode leaves CHAT. Chat
//    commands go to dispatch_chat_command; a command-mode command (a key of the command help
//    table, or a command the router knows) is refused; anything else is one answer. Every wait
//    of a message (the preparation at the first input, the balance check, the answer) runs as a
//    task held in chat.current_chat_task, so Ctrl+R stops the message at any moment after it
//    was sent (no model is asked after the reset) without cancelling the loop itself.
//    It returns when chat mode ends: "/end" (and "/quit", "/exit"), Ctrl+R, the launch-goal
//    tool (ZelparAbortChat: nothing printed, the prompt left to the hand-over) or an
//    insufficient balance (red line, "Chat session ended.", low-balance event, the prompt
//    back). A reset that comes after a submit, even in the same burst of keys, stops that
//    message: no model is asked once chat mode is over. A cancellation that
//    reaches the loop while it waits for input ends chat mode without an error; other errors
//    leave the call.
//  - A new conversation is prepared (prep_chat) at the first non-empty input, whatever it is.
//  - An answered message adds two records to both histories (user, then assistant); the model
//    history alone starts with the system message and alone is compacted.
//  - Runs on the event loop; the token counts of compaction too (record by record).
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <optional>
#include <string>
#include <utility>

namespace zelpar {

inline constexpr char CHAT_INPUT_PLACEHOLDER[] =
    "Enter your chat message here (Ctrl+S/Ctrl+Enter to submit, /end to end the chat)";
// What a message gets when the model gave no answer.
inline constexpr char CHAT_FALLBACK_RESPONSE[] =
    "Sorry, I couldn't generate a response. Please try again.";
inline constexpr char CHAT_GREETING[] = "How can I help?";

// `should_continue`: go on with the existing conversation instead of starting a fresh one.
Async<void> trelliva(bool should_continue = false);

// New histories: the model history holds the system message and the greeting, the visible
// one the greeting; the thinking level becomes DEFAULT. Errors pass to the caller.
Async<void> prep_chat();
// The chat's system message: the instructions, where the readme is, the codebase listing.
Async<std::string> build_chat_system_message();

// One answer to the message the model history ends with: the answer text, or the fallback
// text when the model gave none or failed. Lets Cancelled and ZelparAbortChat through, and the
// errors of compaction.
Async<std::string> respond_to_user(std::string user_message);

// ---- compaction ---------------------------------------------------------------------------

// Over CHAT_TOKEN_THRESHOLD tokens: the tool traffic removed, then, still over it and with at
// least CHAT_MIN_MESSAGES user and assistant records, one block summarised. A "content" that
// is missing, null or not text counts as the empty text.
Async<void> compact_jovrenta_if_needed();
void _remove_tool_messages();
Async<void> _perform_compaction();

// (start, end), both inclusive, a "user" record at start and an "assistant" one at end; both
// empty when no block qualifies. A record without "role" throws.
using CompactionBlock = std::pair<std::optional<long>, std::optional<long>>;
CompactionBlock _select_compaction_block(const Json& history, long target_count);

// The model's summary of `messages`, or nothing (empty answer, or a failed call, logged).
Async<std::optional<std::string>> _generate_summary(Json messages);

// The sum of count_tokens over the records' texts.
long long _count_history_tokens(const Json& history);

}  // namespace zelpar
