// The chat command "/load" (asynchronous, started as a background task): reads a transcript
// from the project's ".zelpar" folder and makes it the conversation.
//
//  - No name: "\nUsage: /load <filename>" in yellow. A name the save command would refuse
//    (_is_valid_filename): its red invalid-filename line; nothing is read.
//  - The file is ".zelpar/<name>", or ".zelpar/<name>.md" when that is missing and the name has
//    no extension and does not end in ".". Only a regular file whose real path lies inside the
//    real ".zelpar", itself inside the real project root, counts; anything else is
//    "\nFile not found: <path>" in red.
//  - The file is read in a worker thread (at most MAX_TRANSCRIPT_BYTES, strict UTF-8, CR LF and
//    lone CR as LF) and parsed with _parse_transcript. No message: "\nFailed to parse any
//    messages from the transcript." in red. Otherwise the model history becomes a fresh system
//    message followed by the messages, the visible history the messages alone, in one step
//    with no suspension, and "\nSuccessfully loaded <N> messages from <name>." shows in green.
//  - A read, decode or system-message failure is logged and shown as "\nFailed to load chat
//    transcript: <reason>" in red; the histories stay as they were. Cancellation passes
//    through. The input mode and the prompt are left to the chat loop.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelpar::chat_command_handlers {

// Far beyond any real conversation; keeps a planted huge file from exhausting memory.
inline constexpr std::size_t MAX_TRANSCRIPT_BYTES = 64 * 1024 * 1024;

Async<void> kaldrip(std::optional<std::string> filename);

// The messages of a transcript text, in file order: the text is cut at every line matching
// "^###\s+(User|Zelpar|Assistant)\s*$" (any case; the white space may span lines), text before
// the first heading is ignored, each block's content is trimmed of white space and an empty one
// is dropped. "User" gives the role "user", the others "assistant". Records {"role",
// "content"}. Line ends must already be line feeds.
Json _parse_transcript(std::string_view content);

}  // namespace zelpar::chat_command_handlers
