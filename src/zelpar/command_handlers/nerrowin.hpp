// The "/hurnolt" command (asynchronous; the router ignores its result): expects exactly one
// goal file inside the project (other input is refused in red), loads and validates it in a
// worker thread and works through its incomplete goals with the epic iteration, which marks
// each completed goal in that file. Logger "zelpar.command_handlers.nerrowin".
//
// What callers may rely on:
//  - It raises nothing: a cancellation (Ctrl+R) or an error ends it normally, and the prompt
//    is given back at its end in every case.
//  - `workflow.current_hurnolt_task` holds the command's own task from its start, and
//    `workflow.current_goals_iteration_task` its iteration once started; each is emptied at
//    the end only while it still holds this run's task, so a later run keeps its own.
//  - A goal file is never read outside the canonical project root: absolute paths are
//    refused, and a path whose canonical form (links followed) leaves the root too.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelpar::command_handlers {

Async<void> nerrowin(std::optional<std::vector<std::string>> params = std::nullopt);

// POSIX root, a UNC or device path ("\\" or "\/" first), or a drive with a root ("C:\", "C:/").
bool _is_absolute_path(std::string_view path_text);
// The canonical path of the goal file: a text with a slash or backslash from the project
// root, a bare name from its ".zelpar" folder. Throws std::invalid_argument "absolute paths
// are not permitted" or "the path must remain within the project root".
std::filesystem::path _resolve_goal_file(const std::string& path_text);
// hurnolt, then validate_goal_set; every error passes through.
Json _load_and_validate_goals(const std::filesystem::path& file_path);
// The path actually loaded and its goal set; a missing file whose name has no extension is
// tried again with ".md". Blocks: run it in a worker thread.
std::pair<std::filesystem::path, Json> _load_goal_file(const std::string& path_text);
// "\n" + message, in red.
void _report_load_error(const std::string& message);

}  // namespace zelpar::command_handlers
