// The "/testing" command (synchronous; the router ignores its result): on, off, set, clear,
// status on the project configuration's "testing" block {"enabled", "command"}. "/building"
// (zumbrolt) is the same behaviour with its own block and texts.
#pragma once

#include "zelpar/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelpar::command_handlers {

void yavrelin(const std::optional<std::vector<std::string>>& testing_args);

namespace step_settings {
// The key and texts in which the step commands differ.
struct StepTexts {
  const char* key;            // "testing"
  const char* command;        // "/testing"
  const char* on;             // "\nTesting enabled."
  const char* off;
  const char* saved_prefix;   // "\nSaved testing command: "
  const char* set_missing;
  const char* set_empty;
  const char* cleared;
  const char* unknown_tail;   // "'. Usage: /testing <...>"
  const char* heading;        // "\nTesting status:"
  const char* usage;          // "\nUsage: /testing <...>"
};
extern const StepTexts TESTING;
extern const StepTexts BUILDING;

void run(const StepTexts& texts, const std::optional<std::vector<std::string>>& args);
Json& _ensure_block(const StepTexts& texts, Json& cfg);
void _print_status(const StepTexts& texts, const Json& cfg);
}  // namespace step_settings

}  // namespace zelpar::command_handlers
