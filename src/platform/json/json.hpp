// JSON reading and writing for files the program owns: strict reading, the one file format
// we write (indent 2, member order kept, non-ASCII as \u escapes, no final newline), and
// atomic replacement of a file.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::json {

using Json = nlohmann::ordered_json;

struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A document nested deeper than a reader allows. Copying, dumping or comparing a value
// recurses once per level, so every reader of outside text stops at MAX_DEPTH.
struct DepthError : ParseError {
  using ParseError::ParseError;
};

inline constexpr std::size_t MAX_DEPTH = 500;

// Parses a whole document. Refuses a UTF-8 byte-order mark, invalid UTF-8, a NUL byte and
// anything but white space after the value (ParseError), and nesting deeper than `max_depth`
// arrays and objects (DepthError). Every failure of the JSON library, a number out of range
// included, comes out as ParseError. Objects are built in time linear in their size; of two
// equal member names the later value wins at the first one's place.
Json parse_strict(std::string_view text, std::size_t max_depth = MAX_DEPTH);

namespace detail {
// Appends members to an object under construction without the linear search that
// operator[] makes per member (quadratic in a wide object). Duplicates still land in place.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(Json& object);
  ~ObjectBuilder();
  ObjectBuilder(ObjectBuilder&&) noexcept;
  ObjectBuilder& operator=(ObjectBuilder&&) noexcept;
  // The slot for member `name` (null for a new member), valid until the next call.
  Json& slot(std::string name);

 private:
  Json* object_;
  struct Index;
  std::unique_ptr<Index> index_;
};
}  // namespace detail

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
  virtual int renameat(int from_dir, const char* from, int to_dir, const char* to);
};
FileOps& default_file_ops();
// The name of a new temporary file beside `name`: hidden, unique to this process and call,
// and short enough for the file system whatever the length of `name`.
std::string temporary_name(std::string_view name);
void atomic_write(const std::filesystem::path& path, std::string_view bytes,
                  std::optional<std::filesystem::perms> mode, FileOps& ops);

}  // namespace platform::json
