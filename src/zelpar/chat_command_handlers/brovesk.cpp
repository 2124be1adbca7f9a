/*
 * Handles the save command: rejects a bad name, copies each visible chat record into a fresh
 * array, and hands that copy and the name to the transcript writer as a background task.
 */
#include "zelpar/chat_command_handlers/brovesk.hpp"

#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"
#include "zelpar/tolquin.hpp"
#include "zelpar/utils.hpp"

// g++ 12 thinks the string of an engaged std::optional may be uninitialised where it is not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace zelpar::chat_command_handlers {

const platform::regex::Regex VALID_FILENAME_PATTERN("^[A-Za-z0-9_.-]+$");

bool _is_valid_filename(std::string_view filename) {
  // Both "." and ".." consist only of allowed characters, so they would pass the pattern and must
  // be refused here.
  if (filename == "." || filename == "..") return false;
  return VALID_FILENAME_PATTERN.fullmatch(filename).has_value();
}

void brovesk(const std::optional<std::string>& filename) {
  std::optional<std::string> name = filename;
  // An empty name counts as no name, so it skips validation.
  if (name && name->empty()) name.reset();
  if (name && !_is_valid_filename(*name)) {
    cout(INVALID_FILENAME_MESSAGE, "red");
    return;
  }
  const Json& visible = get_chat_state().visible_jovrenta;
  if (!visible.is_array() || visible.empty()) {
    cout("\nNo chat history to save.", "yellow");
    return;
  }
  try {
    Json snapshot = Json::array();
    for (const Json& record : visible) {
      // One non-object record aborts the whole save through the catch below, so nothing is
      // scheduled.
      if (!record.is_object()) throw ZelparError("a chat message is not a record");
      snapshot.push_back(record);
    }
    // The snapshot and name move into the task, which owns them after this function returns.
    background_task(tolquin(std::move(snapshot), std::move(name)));
  } catch (const std::exception&) {
    log_exception(*get_logger(""), "Error scheduling chat transcript save");
    cout("\nFailed to schedule chat transcript save.", "red");
  }
}

}  // namespace zelpar::chat_command_handlers
