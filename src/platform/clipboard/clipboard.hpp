// The system clipboard, read through the desktop's clipboard programs.
//
// What callers may rely on:
//  - read_text() asks, in this order, "wl-paste" (Wayland), "xclip" and "xsel" (X11), each
//    found on PATH and started directly (never through a shell), with no input and its
//    error output discarded. The first that exits with status 0 within the time-out gives
//    the text; a program that is missing, fails or is too slow is killed if need be and the
//    next one is asked.
//  - The text is returned as the program wrote it (no newline added or removed), with
//    malformed UTF-8 replaced by U+FFFD. An empty clipboard that a program reports with
//    status 0 is the empty text.
//  - When none of them answers, ClipboardUnavailable is thrown.
//  - It blocks for up to `timeout_seconds` per program: call it from a worker thread.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace platform::clipboard {

struct ClipboardUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr double DEFAULT_TIMEOUT_SECONDS = 1.0;

// The programs asked, in order, with their arguments.
const std::vector<std::vector<std::string>>& reader_commands();

std::string read_text(double timeout_seconds = DEFAULT_TIMEOUT_SECONDS);

}  // namespace platform::clipboard
