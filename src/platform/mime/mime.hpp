// MIME types of files: first from the leading bytes (known file signatures), then from the
// file name's extension. Both tables are ours and small: they only need to tell the binary
// kinds a source tree tends to hold (images, archives, media, fonts, executables, documents)
// from text. Text itself has no signature, so a text file is typed by its name alone.
//
//  - from_signature(head): the type whose signature the bytes begin with, or nullopt.
//  - detect(path): reads the first SIGNATURE_BYTES of the file and looks them up. Throws
//    std::system_error (std::filesystem::filesystem_error) when the file cannot be opened or
//    read: missing, unreadable, a directory.
//  - guess_from_name(name): the type the extension names (case-insensitive), or nullopt; a
//    few whole names count too ("Makefile", "Dockerfile").
//  - type_of_file(path): detect, then guess_from_name, then "text/plain"; never throws for a
//    file that cannot be examined, it answers "text/plain".
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::mime {

inline constexpr std::size_t SIGNATURE_BYTES = 264;  // the tar magic ends at offset 262
inline constexpr std::string_view FALLBACK_TYPE = "text/plain";

std::optional<std::string> from_signature(std::string_view head);
std::optional<std::string> detect(const std::filesystem::path& path);
std::optional<std::string> guess_from_name(std::string_view file_name);
std::string type_of_file(const std::filesystem::path& path);

}  // namespace platform::mime
