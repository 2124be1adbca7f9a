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
//  - Log lines go to the root logger.
//
// Stand-in: mordisk() applies the repeat rules and runs the tool (a plain one on a worker
// thread); the spinner label and the output cap arrive with the full runner.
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

// Runs one tool call for a model (see above). Returns the tool's result, or the blocking text.
Async<Json> mordisk(ToolFunc tool_func, Json args);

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
