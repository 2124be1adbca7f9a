// What the file-changing tools (write_file, ravostel, norbilek, abrunk) share.
//  - _protected_path_refusal: the answer for a path the tools must never change, by the one
//    rule of protected_paths.hpp (a ".git" segment at any depth, ".zelpar" and ".zelparrc" at
//    the root, any letter case), applied to the path as written and to its real location, so
//    a link cannot lead there. nullopt otherwise, also for a path without a key or one that
//    does not resolve (the later steps answer those).
//  - _open_project_file: the entry a path names, reached beneath the project root (links
//    inside it followed, the last one too unless follow_last is false), so that a folder
//    swapped for a link after the checks cannot lead the read, write or delete out of the
//    project or into a protected folder. Throws ProjectPathError (checkpoints.hpp) with the
//    reason, and ProtectedPathRefusal when the real location is protected.
//  - _existing_project_file: the same for the edit tools, nullopt when the path names no
//    existing regular file (missing, a folder, a link to nothing, a part on the way missing or
//    no folder).
//  - _read_project_text: the whole file as strict UTF-8 with CR LF and lone CR read as LF;
//    throws on invalid UTF-8 or a read failure.
//  - _write_project_text: replaces a file's content through a temporary file made and renamed
//    in the file's own folder (removed on every failure), keeping its mode; refuses a file the
//    user may not write.
//  - _add_to_modified_files: adds a path key to the issue record's "modified_files" (a list
//    without repeats) on the event loop's thread, which owns the session record, and waits
//    until it is in place; throws when the record has no such list.
//  - _record_written_change: after a write, the checkpoint's change log and the path key in
//    "modified_files". A failure there is logged at error level, never raised: the file has
//    changed, and an error answer would make the model apply a non-idempotent edit twice.
#pragma once

#include "platform/json/beneath.hpp"
#include "zelpar/exceptions.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelpar::ai::tools {

// Its message is the refusal text, the tools' answer as it stands.
class ProtectedPathRefusal : public ZelparError {
 public:
  using ZelparError::ZelparError;
};

std::optional<std::string> _protected_path_refusal(const std::filesystem::path& project_root,
                                                   const std::string& filepath);
platform::json::BeneathEntry _open_project_file(const std::filesystem::path& project_root,
                                                const std::string& filepath,
                                                bool follow_last = true);
std::optional<platform::json::BeneathEntry> _existing_project_file(
    const std::filesystem::path& project_root, const std::string& filepath);

std::string _read_project_text(const platform::json::BeneathEntry& file);
// The whole file's bytes, as they are.
std::string _read_project_bytes(const platform::json::BeneathEntry& file);
void _write_project_text(const platform::json::BeneathEntry& file, std::string_view text);
void _add_to_modified_files(const std::string& key);
void _record_written_change(std::string_view tool, const std::filesystem::path& project_root,
                            const std::string& filepath, const std::string& before,
                            const std::string& after);

// Outside text for a log line: control characters escaped, tabs kept.
std::string _loggable(std::string_view text);

}  // namespace zelpar::ai::tools
