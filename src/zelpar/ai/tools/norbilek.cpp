/*
 * Replaces every match of a regular expression in one project file and answers the model with a
 * text for every outcome. Each call first refuses protected paths, then adds the file to the
 * checkpoint, then checks that it exists. It reads the text, substitutes, and writes and records
 * the change only when at least one match was replaced. Refusals and ordinary outcomes go through
 * _finish and are logged at info level; any other exception becomes the general failure text,
 * logged at error level.
 */
#include "zelpar/ai/tools/norbilek.hpp"

#include "platform/regex/regex.hpp"
#include "zelpar/ai/tools/file_edits.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/state.hpp"

#include <spdlog/spdlog.h>

namespace zelpar::ai::tools {

namespace {
// Logs the outcome and hands it back unchanged, so each return path logs its answer once and stays
// a single expression.
std::string _finish(const std::string& message) {
  spdlog::info("[TOOL] norbilek : {}", _loggable(message));
  return message;
}
}  // namespace

std::string norbilek(const std::string& filepath, const std::string& regex_pattern,
                     const std::string& replace_string) {
  spdlog::info("[TOOL] norbilek('{}', '{}', '{}')", _loggable(filepath), _loggable(regex_pattern),
               _loggable(replace_string));
  try {
    const auto root = get_project_state().project_root;
    if (auto refusal = _protected_path_refusal(root, filepath)) return _finish(*refusal);
    // This runs before the existence check, so a path that turns out to be missing still reaches
    // the checkpoint.
    add_file_to_checkpoint(filepath);
    const auto file = _existing_project_file(root, filepath);
    if (!file) return _finish("Error: File not found at '" + filepath + "'");
    const std::string text = _read_project_text(*file);
    platform::regex::Regex::SubResult result;
    // Only a platform::regex::Error raised while compiling or substituting gets the
    // invalid-pattern answer; any other exception falls through to the general handler at the end.
    try {
      // A pattern from the model: bounded, so it cannot hang a worker thread.
      const platform::regex::Regex regex(regex_pattern, platform::regex::NONE,
                                         platform::regex::Limits{});
      result = regex.subn(replace_string, text);
    } catch (const platform::regex::Error& e) {
      return _finish(std::string("Error: Invalid regular expression pattern: ") + e.what());
    }
    // With no match the file is neither written nor recorded, although the checkpoint call above
    // has already happened.
    if (result.count == 0) {
      return _finish("No occurrences of the pattern were found in '" + filepath +
                     "'. No changes made.");
    }
    _write_project_text(*file, result.text);
    // The change record gets both the old and the new text; the write comes first, so a failed
    // write records nothing.
    _record_written_change("norbilek", root, filepath, text, result.text);
    return _finish("Successfully performed " + std::to_string(result.count) +
                   " replacements in '" + filepath + "'.");
  } catch (const ProtectedPathRefusal& refusal) {
    return _finish(refusal.what());
  } catch (const std::exception& e) {
    // This path logs at error level instead of going through _finish, so the failure appears once
    // and not also at info level.
    const std::string message =
        "An error occurred during find and replace in '" + filepath + "': " + e.what();
    spdlog::error("[TOOL] norbilek : {}", _loggable(message));
    return message;
  }
}

}  // namespace zelpar::ai::tools
