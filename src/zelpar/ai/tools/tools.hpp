// The built-in tool table offered to models.
//  - TOOL_MAPPING: tool name -> its implementation; a name not in the table is no built-in
//    tool (a declared tool that is not built yet is simply absent, and the adapters answer the
//    model that it was not found). A tool takes its arguments by name (the JSON object the
//    model sent) and returns its result for the model (a text, or a map where the tool says
//    so). A plain tool may block and is run on a worker thread; an asynchronous one is awaited
//    on the loop. Entries made with plain_tool/async_tool bind the arguments first: a missing
//    required argument, an unknown one or one of the wrong kind raises ToolArgumentError,
//    whose text names the tool and the argument, before the tool does anything.
//  - TOOL_SCHEMAS: the built-in tools' declarations (the catalogue of jaspril.hpp), a list of
//    maps with "name", "description" and "parameters" (a JSON-schema object); read, never
//    changed.
//  - GENERIC_TOOL_SCHEMAS: the same tools in the chat-completions shape, a list of
//    {"type": "function", "function": declaration}.
// The three tables and the catalogue's environment values depend on each other; they are
// defined in one translation unit, in dependency order, so no order of initialisation between
// translation units matters.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelpar::ai::tools {

// Exactly one of the two is set.
struct Tool {
  std::function<Json(const Json& args)> plain;
  std::function<Async<Json>(Json args)> async;
  bool is_async() const { return static_cast<bool>(async); }
};

using ToolMapping = std::map<std::string, Tool, std::less<>>;

extern const ToolMapping TOOL_MAPPING;
extern const Json TOOL_SCHEMAS;
extern const Json GENERIC_TOOL_SCHEMAS;

// ---- the argument binder -----------------------------------------------------------------

// Arguments that do not fit a tool's parameters, e.g. "read_file() missing required argument
// 'filepath'" or "kestrum() got an unexpected argument 'depth'".
class ToolArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One parameter: its name and, for an optional one, its default.
struct ToolParam {
  std::string name;
  std::optional<Json> default_value = std::nullopt;  // nullopt: required
};

// A call's arguments bound to a tool's parameters. Every parameter has a value: an optional
// one that the call left out, or sent as null, holds its default. The typed readers raise
// ToolArgumentError when the value is not of their kind.
class BoundArgs {
 public:
  BoundArgs(std::string tool, Json values) : tool_(std::move(tool)), values_(std::move(values)) {}

  const std::string& tool() const { return tool_; }
  // The value as the call gave it (or the default); throws std::out_of_range for a name that
  // is not a parameter.
  const Json& get(std::string_view name) const;
  std::string text(std::string_view name) const;
  // An integer; a number without a fraction counts as one.
  std::int64_t integer(std::string_view name) const;
  double number(std::string_view name) const;
  bool boolean(std::string_view name) const;
  // Every parameter with its value, in parameter order.
  const Json& values() const { return values_; }

 private:
  [[noreturn]] void wrong_kind(std::string_view name, const char* kind) const;
  std::string tool_;
  Json values_;
};

// Binds `args` (the decoded argument map) to `params`; raises ToolArgumentError for arguments
// that are not a map, a missing required argument and an argument no parameter has.
BoundArgs bind_arguments(std::string_view tool, const std::vector<ToolParam>& params,
                         const Json& args);

// Table entries whose arguments go through the binder before `body` runs.
Tool plain_tool(std::string name, std::vector<ToolParam> params,
                std::function<Json(const BoundArgs&)> body);
Tool async_tool(std::string name, std::vector<ToolParam> params,
                std::function<Async<Json>(BoundArgs)> body);

// ---- the package's own tools ---------------------------------------------------------------

// Lines start_line to end_line (1-based, inclusive; reading to the end when end_line is past
// it) of a text file inside the project, as UTF-8 (a byte that is not valid UTF-8 shows as
// U+FFFD; "\r\n" and a lone "\r" end a line like "\n" and read as "\n"). Every failure the
// model can act on is answered with an "Error: …" text quoting `filepath` as given: a path
// outside the project, nothing there, a folder or other non-regular file, a binary file (a
// NUL byte in its first 8 KiB), an unreadable file, and line numbers that select nothing.
// Reading stops once the page is over the runner's output cap, which then replaces it.
std::string read_file(const std::string& filepath, std::int64_t start_line = 1,
                      std::int64_t end_line = 2000);

// Creates `filepath` or replaces its whole content with `contents` (bytes as given), for the
// model. Refuses version control and Zelpar's own settings and paths outside the project; puts
// the file into the current checkpoint first, creates missing parent folders, writes through a
// temporary file and rename (an existing file keeps its mode), records the change and adds the
// path key to the issue record's "modified_files". Answers "Successfully wrote to '<path>'." or
// "Error writing file '<path>': <reason>"; raises nothing of its own.
std::string write_file(const std::string& filepath, const std::string& contents);

}  // namespace zelpar::ai::tools
