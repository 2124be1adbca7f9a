// The chat command "/save": checks the optional file name, copies the conversation as the
// developer saw it (visible_jovrenta) and starts the transcript writer (tolquin) as a
// background task, so the chat prompt is back at once; the writer reports the outcome.
//
//  - A name that fails _is_valid_filename: "\nInvalid filename. Use only letters, numbers,
//    '_', '-' and '.'." in red, before the history is looked at.
//  - An empty visible history: "\nNo chat history to save." in yellow.
//  - The copy is taken before returning: later chat turns do not reach the file.
//  - A failure to copy or to start the writer: logged, "\nFailed to schedule chat transcript
//    save." in red.
#pragma once

#include "platform/regex/regex.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelpar::chat_command_handlers {

// ASCII letters and digits, "_", "." and "-", nothing else; matched against the whole name.
extern const platform::regex::Regex VALID_FILENAME_PATTERN;

inline constexpr char INVALID_FILENAME_MESSAGE[] =
    "\nInvalid filename. Use only letters, numbers, '_', '-' and '.'.";

// A plain file name inside ".zelpar": matches VALID_FILENAME_PATTERN and is not "." or "..".
// The load command holds names to the same rule.
bool _is_valid_filename(std::string_view filename);

void brovesk(const std::optional<std::string>& filename = std::nullopt);

}  // namespace zelpar::chat_command_handlers
