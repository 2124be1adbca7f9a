// The built-in tool table offered to models.
//  - TOOL_MAPPING: tool name -> its implementation; a name not in the table is no built-in
//    tool. A tool takes its arguments by name (the JSON object the model sent) and returns
//    its result for the model (a text, or a map where the tool says so). A plain tool may
//    block and is run on a worker thread; an asynchronous one is awaited on the loop.
//  - TOOL_SCHEMAS: the built-in tools' declarations, a list of maps with at least "name",
//    "description" and "parameters" (a JSON-schema object); read, never changed.
//  - GENERIC_TOOL_SCHEMAS: the same tools in the chat-completions shape, a list of
//    {"type": "function", "function": {"name", ...}}.
//
// Stand-in: the tables are empty until the tools land.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <functional>
#include <map>
#include <string>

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

// Creates `filepath` or replaces its whole content with `contents` (bytes as given), for the
// model. Refuses version control and Zelpar's own settings and paths outside the project; puts
// the file into the current checkpoint first, creates missing parent folders, writes through a
// temporary file and rename (an existing file keeps its mode), records the change and adds the
// path key to the issue record's "modified_files". Answers "Successfully wrote to '<path>'." or
// "Error writing file '<path>': <reason>"; raises nothing of its own.
std::string write_file(const std::string& filepath, const std::string& contents);

}  // namespace zelpar::ai::tools
