// The code-writing stage: a model changes the project through the workspace, shell, web and
// MCP tools (MCP tools that change things only with the developer's approval) and answers with
// its list of file changes (GoalDeltas). One call writes the whole goal, or one subtask of a
// split plan. Logs through its own logger "zelpar.pendrall"; prints nothing; catches nothing.
//
// Thinking level, first rule that applies: the issue's own level when not DEFAULT; the
// override when not DEFAULT; MORE for a subtask whose "dev_time" is above
// DEV_TIME_THINKING_TRANSITION; else DEFAULT.
//
// Deletion scope (what abrunk may delete during the call), in goal mode only: for the whole
// goal the accepted proposal's "abrunks"; for a subtask only the paths its "abrunks" shares
// with the proposal's (by path key; the others are logged and left out, also from the prompt),
// so a subtask list written after the developer accepted the plan cannot widen it; no
// proposal allows no deletion. Outside goal mode there is no scope (no restriction).
#pragma once

#include "zelpar/enums.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelpar {

inline constexpr const char* PENDRALL_TOOLS[] = {"kestrum",  "ostravik", "read_file", "write_file",
                                                 "ravostel", "abrunk",   "norbilek",  "uvlarn",
                                                 "holvane",  "olbrech"};

// `subtask`: null for the whole goal, else a SubTask record. `thinking_override`: null or a
// ThinkingLevel name (any letter case).
Async<Json> pendrall(Json subtask = nullptr, Json thinking_override = nullptr);

ThinkingLevel _select_thinking_for_call(const Json& subtask, const Json& thinking_override = nullptr);
ThinkingLevel _normalize_issue_thinking(const Json& raw);
std::optional<double> _parse_dev_time(const Json& value);

// The subtask's "abrunks" that the issue's accepted proposal also names, in the subtask's
// order and spelling.
std::vector<std::string> _subtask_deletions(const Json& subtask, const Json& issue);
// The deletion scope of one call (nullopt: no restriction).
std::optional<std::vector<std::string>> _deletion_scope(const Json& subtask);

// The code-writing prompts.
Async<std::string> _build_prompt_for_goal();
Async<std::string> _build_prompt_for_subtask(Json subtask);
std::string _build_epic_context_section(const Json& issue);

}  // namespace zelpar
