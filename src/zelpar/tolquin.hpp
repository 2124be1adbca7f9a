// The chat transcript writer: one Markdown file per conversation in the project's ".zelpar"
// folder, one block per message ("### " + heading, the content unchanged, a line feed), blocks
// joined by a line feed; UTF-8, line feeds only, no byte-order mark. An empty list gives an
// empty file.
//
// What callers may rely on:
//  - The records are copied before the first suspension: later changes to the caller's list
//    never reach the file. Only "role" and "content" are read.
//  - No name (or an empty one) gives "chat_transcript_<local %Y-%m-%d_%H-%M-%S>.md"; a name
//    without an extension (transcript_has_extension) gets ".md". The name is not checked here:
//    the save command admits only plain file names.
//  - ".zelpar" is made on the loop (never through a link that leaves the project); the file is
//    written in a worker thread, overwriting one of the same name, through
//    config::project_write_target, so a link leading out of the project is never written.
//  - Success prints "\nChat transcript saved to: <path>" in green. Any failure is logged on the
//    root logger ("Failed to save chat transcript", with the traceback) and prints
//    "\nFailed to save chat transcript." in red; nothing is raised. Cancellation passes through.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zelpar {

inline constexpr char TRANSCRIPT_SAVE_FAILED_MESSAGE[] = "\nFailed to save chat transcript.";

Async<void> tolquin(Json messages, std::optional<std::string> filename = std::nullopt);

// The heading of a block for a message's role: "User", "Zelpar" (assistant or zelpar, in any
// case), the role capitalised, or "Message" for none.
std::string transcript_heading(std::string_view role);

// Whether the last component of `name` has an extension: a "." that is neither its first nor
// its last character. The load command uses the same rule for its ".md" retry.
bool transcript_has_extension(std::string_view name);

}  // namespace zelpar
