// JSON reading and writing for files the program owns: strict reading, the one file format
// we write (indent 2, member order kept, non-ASCII as \u escapes, no final newline), and
// atomic replacement of a file.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstddef>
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

// The indented, ASCII-escaped form every settings file is written in (dump(2, ' ', true)).
// A string that is not valid UTF-8 throws nlohmann::json::type_error rather than being written.
std::string dump_file(const Json& value);

// Replaces `path` with `bytes` through a temporary file in the same folder (created
// exclusively, flushed with fsync) and rename(), so a reader sees the old or the new content,
// never a mix, and a failure leaves the old file and no temporary file behind. An existing
// file keeps its permission bits; a new one gets exactly `mode` when given, else the usual
// 0666 minus the umask. A symbolic link is written through: its target is replaced and the
// link stays. Throws std::system_error.
void atomic_write(const std::filesystem::path& path, std::string_view bytes,
                  std::optional<std::filesystem::perms> mode = std::nullopt);

// The system calls atomic_write makes that can fail half-way; tests derive from it to make
// one of them fail. Each behaves like the call it is named after (errno set on failure).
struct FileOps {
  virtual ~FileOps() = default;
  virtual ssize_t write(int fd, const void* data, std::size_t size);
  virtual int fsync(int fd);
  virtual int rename(const char* from, const char* to);
};
FileOps& default_file_ops();
void atomic_write(const std::filesystem::path& path, std::string_view bytes,
                  std::optional<std::filesystem::perms> mode, FileOps& ops);

}  // namespace platform::json
