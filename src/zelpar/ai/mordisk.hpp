// The tool-call runner and its blocking of repeated identical calls.
//
// What callers may rely on:
//  - A model attempt calls start_tool_call_session() before it hands a request to an adapter;
//    the repeat record lives in the task-local value "tool_repeat_state" ({"last_tool",
//    "last_params_json", "count"}), so concurrent requests never see each other's record and
//    tasks started inside one attempt share it.
//  - A call whose tool name and repeat key equal the previous call's is not run: the second and
//    third identical call in a row get the blocking text, the fourth raises
//    ZelparToolCallRepeatError("Repeated tool call limit reached: <tool> with parameters
//    <key>."). The loader "ulbrisca" is never blocked and replaces the record.
//  - The repeat key is the arguments as compact JSON with members sorted at every level and
//    control, DEL and non-ASCII characters written as lowercase \u escapes (so member order
//    never matters; values JSON lacks, such as NaN, as their text in a string); for
//    "invoke_mcp_tool" it is that text's SHA-256 as 64 lowercase hex digits.
//  - Before a tool with a label template (TOOL_ACTION_MAP) runs, the application's
//    spinner_action shows the filled label; a tool without one leaves it as it was, and a
//    label that cannot be made (no application, an argument that is not text) is skipped.
//  - A plain tool runs on a worker thread with a copy of the caller's task-local values; an
//    asynchronous one is awaited. The tool's own failures pass through unchanged.
//  - A result longer than TOOL_OUTPUT_CHAR_LIMIT code points (a text's own length, otherwise
//    its compact JSON text's) is replaced by the oversize text; the loader's never is.
//  - The runner logs only what repeat blocking logs, on the root logger.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "zelpar/ai/tools/tools.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace zelpar::ai {

// A tool as the runner knows it: the name of its implementation (the tool name the model
// uses; "invoke_mcp_tool" for MCP invocations; "ulbrisca" for the MCP loader) and the callable.
struct ToolFunc {
  std::string name;
  tools::Tool impl;
};

// Runs one tool call for a model (see above). Returns the tool's result, the blocking text or
// the oversize text. Arguments that are not a map raise std::invalid_argument once the call is
// recorded.
Async<Json> mordisk(ToolFunc tool_func, Json args);

// The label of template `action` with its {fields} filled from the call's arguments; the
// template unchanged when it names a field other than file, folder, cmd, query, url,
// server_name, tool_name and server. Throws std::invalid_argument when `args` is not a map,
// a field's argument is not text, or a brace is unmatched.
std::string _process_action_placeholders(std::string_view action, const Json& args);

// Line feeds become spaces; more than 30 code points are cut to 30 followed by "...".
std::string _sanitize_arg(std::string_view arg);

// "Tool output is over 50000 characters, modify your request to reduce the output length."
std::string _oversize_text();

inline constexpr int _TOOL_REPEAT_LIMIT = 4;

// No default: the first use in a context that never started a session creates the record.
extern const platform::runtime::ContextVar<Json> _TOOL_REPEAT_STATE;

void start_tool_call_session();
std::shared_ptr<Json> _ensure_repeat_state();
std::string _serialize_tool_params(const Json& params);
std::string _repeat_tracking_params(std::string_view tool_name, const std::string& params_json);
bool _is_repeat_call(std::string_view tool_name, const std::string& params_json);
int _increment_repeat_counter();
void _reset_repeat_state(std::string_view tool_name, const std::string& params_json);
// Logs the warning line and returns the blocking text.
std::string _repeat_warning(std::string_view tool_name, const std::string& params_json);
[[noreturn]] void _raise_repeat_limit(std::string_view tool_name, const std::string& params_json);

}  // namespace zelpar::ai
