// JSON reading and writing for files the program owns: strict reading, the one file format
// we write (indent 2, member order kept, non-ASCII as \u escapes, no final newline), and
// atomic replacement of a file.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::json {

using Json = nlohmann::ordered_json;

struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses a whole document. Refuses a UTF-8 byte-order mark and invalid UTF-8 (ParseError).
Json parse_strict(std::string_view text);

// The indented, ASCII-escaped form every settings file is written in.
std::string dump_file(const Json& value);

// Replaces `path` with `bytes` through a temporary file in the same folder and rename(), so a
// reader sees the old or the new content, never a mix. An existing file keeps its mode; a new
// one gets `mode` when given. Throws std::system_error.
void atomic_write(const std::filesystem::path& path, std::string_view bytes,
                  std::optional<std::filesystem::perms> mode = std::nullopt);

}  // namespace platform::json
