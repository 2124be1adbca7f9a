// The shell tools' result texts and the two function-tool shapes of the declaration table.
//  - shell_error / process_shell_output: the JSON text a shell tool hands back to the model,
//    two-space indented, pure ASCII, keys in the record's order, no final line break.
//    shell_error's record is {"command", "stdout": "", "stderr": err_msg, "returncode": null,
//    "error": true}; process_shell_output writes the run record it is given whole. A value the
//    writer cannot write raises (the shell tools catch it).
//  - generic_shim: each declaration, deep-copied, as {"type": "function", "function": it}.
//  - openai_shim: each declaration, deep-copied, flattened behind a first key "type":
//    "function" (a declaration's own "type" replaces the value, the key keeps its place);
//    an element that is not a map raises std::invalid_argument.
// All are plain functions without state or logging; the results share nothing with their
// argument.
#pragma once

#include "zelpar/json.hpp"

#include <string>
#include <string_view>

namespace zelpar::ai::tools {

std::string shell_error(std::string_view command, std::string_view err_msg);
std::string process_shell_output(const Json& output);

Json generic_shim(const Json& tool_schemas);
Json openai_shim(const Json& tool_schemas);
// One element of openai_shim's result.
Json _openai_function_tool(const Json& declaration);

}  // namespace zelpar::ai::tools
