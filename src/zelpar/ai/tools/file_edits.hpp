// What the file-changing tools (write_file, ravostel, norbilek, abrunk) share.
//  - _protected_path_refusal: the answer for a path the tools must never change: the
//    version-control folder, Zelpar's own settings folder and the project configuration file
//    (first segment ".git" or ".zelpar", or the key ".zelparrc", in any letter case; the key
//    of the real location counts too, so a link cannot lead there). nullopt otherwise,
//    also for a path without a key (the containment test answers that).
//  - _read_project_text: the whole file as strict UTF-8 with CR LF and lone CR read as LF;
//    throws on invalid UTF-8 or a read failure.
//  - _write_project_text: replaces a file's content through a temporary file and rename,
//    keeping its mode; refuses a file the user may not write.
//  - _add_to_modified_files: adds a path key to the issue record's "modified_files" (a list
//    without repeats) on the event loop's thread, which owns the session record, and waits
//    until it is in place; throws when the record has no such list.
//  - _record_written_change: after a write, the checkpoint's change log and the path key in
//    "modified_files". A failure there is logged at error level, never raised: the file has
//    changed, and an error answer would make the model apply a non-idempotent edit twice.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelpar::ai::tools {

std::optional<std::string> _protected_path_refusal(const std::filesystem::path& project_root,
                                                   const std::string& filepath);
std::string _read_project_text(const std::filesystem::path& location);
// The whole file's bytes, as they are.
std::string _read_project_bytes(const std::filesystem::path& location);
void _write_project_text(const std::filesystem::path& location, std::string_view text);
void _add_to_modified_files(const std::string& key);
void _record_written_change(std::string_view tool, const std::filesystem::path& project_root,
                            const std::string& filepath, const std::string& before,
                            const std::string& after);

// Outside text for a log line: control characters escaped, tabs kept.
std::string _loggable(std::string_view text);

}  // namespace zelpar::ai::tools
