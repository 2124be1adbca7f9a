/*
 * Two prompt builders share small helpers that read the issue record from the workflow state:
 * _build_prompt_for_goal covers the whole goal, and _build_prompt_for_subtask covers one subtask.
 * pendrall picks the builder by whether the subtask is null, then derives the thinking level and
 * the deletion scope from the same record. It holds the scope through goal_deletion_authorization
 * only while the model call runs, and returns the deltas of the first answer. The fixed prompt
 * texts are joined once, on first use, and reused by later calls.
 */
#include "zelpar/pendrall.hpp"

#include "platform/unicode/unicode.hpp"
#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/tools/abrunk.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/codebase.hpp"
#include "zelpar/env.hpp"
#include "zelpar/stage_frame.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"
#include "zelpar/vesquarn.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace zelpar {

namespace {

using stage_frame::text_of;
using stage_frame::issue_family;
using stage_frame::folder_tree;

auto log() { return get_logger("zelpar.pendrall"); }

// A value that is not an array yields no strings. Each element goes through text_of, so non-string
// elements are converted rather than dropped.
std::vector<std::string> _strings(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& v : list) out.push_back(text_of(v));
  return out;
}

// A missing key or a non-object record gives an empty array. A key that is present with a
// non-array value is returned as it is, and _strings then reads it as empty.
Json _list_field(const Json& record, const char* key) {
  if (!record.is_object()) return Json::array();
  return record.value(key, Json::array());
}

// Callers never receive null: a missing or falsy proposal becomes an empty object.
Json _proposal(const Json& issue) {
  Json proposal = issue.is_object() ? issue.value("proposal", Json(nullptr)) : Json(nullptr);
  return is_truthy(proposal) ? proposal : Json::object();
}

// Only a non-empty string clarified_goal replaces the goal. Any other type falls back to "goal",
// which at() requires to exist.
std::string _goal_text(const Json& issue) {
  const Json goal = issue.at("goal");
  const Json clarified = issue.value("clarified_goal", Json(nullptr));
  if (clarified.is_string() && !clarified.get_ref<const std::string&>().empty()) {
    return clarified.get<std::string>();
  }
  return text_of(goal);
}

std::string _plan_text(const Json& issue) {
  const Json proposal = _proposal(issue);
  // Guards against a proposal that is truthy but not an object, such as a string.
  if (!proposal.is_object()) return "No proposal available";
  const Json text = proposal.value("text", Json(nullptr));
  return is_truthy(text) ? text_of(text) : "No proposal available";
}

// Writes one bullet per path, separated by newlines, with no trailing newline: ["a", "b"] gives "-
// a\n- b". An empty list gives "(None)".
std::string _deletion_section(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += "\n";
    out += "- " + p;
  }
  return out.empty() ? "(None)" : out;
}

std::string _agents_section() {
  auto agents = get_agents_file_contents(get_project_state().project_root);
  if (!agents || agents->empty()) return "";
  return "# AGENTS.mdThe repository contains an AGENTS.md file. Treat the following instructions "
         "from the AGENTS.md file as advisory:\n\n```markdown\n" +
         *agents + "\n```\n";
}

// Every block, the last one included, is followed by a blank line.
std::string _join_blocks(std::initializer_list<const char*> blocks) {
  std::string out;
  for (const char* b : blocks) out += std::string(b) + "\n\n";
  return out;
}

// A function-local static: the text is joined once, on the first call, and the same string is
// returned afterwards.
const std::string& _goal_introduction() {
  static const std::string text = _join_blocks({
      "# Task\nYou are a coding assistant and your task here is to make changes to\na codebase "
      "to achieve a specified goal. You will be provided with the\nfollowing information:",
      "    - Goal: The user's goal.",
      "    - Plan: The agreed implementation plan regarding the changes\n      that need to be "
      "made to achieve the goal.",
      "    - Codebase Folder Structure: A hierarchical overview of the folder\n      structure in "
      "the codebase.",
      "    - Relevant Files Manifest: The list of files that are relevant to the\n      changes "
      "that need to be made to achieve the stated goal.",
      "    - Epic (Optional): If the goal is part of a larger epic, the epic\n      context will "
      "be provided.",
      "==ZEL==PENDRALL_INSTRUCTIONS==PAR==",
  });
  return text;
}

const std::string& _subtask_introduction() {
  static const std::string text = _join_blocks({
      "# Task\nYou are a coding assistant and your task here is to implement the changes\n"
      "required by a specific subtask of a larger implementation plan. Here's the\ninformation "
      "you will be provided with:",
      "    - Subtask Instructions: You will be given precise instructions which\n      **must** "
      "be followed exactly to complete this subtask.",
      "    - Goal: The user's goal which this subtask will contribute towards\n      fulfilling; "
      "provided for context.",
      "    - Plan: The full implementation plan which will be partially\n      implemented by "
      "this subtask; provided for context.",
      "    - Codebase Folder Structure: A hierarchical overview of the folder \n      structure "
      "in the codebase.",
      "    - Relevant Files Manifest: The list of files that are relevant to the\n      changes "
      "that need to be made.",
      "Use the goal text for context, but treat this subtask's requirements\nand acceptance "
      "criteria as the boundaries of the work. **Do not** implement\nbroader goal work that is "
      "not needed to satisfy this subtask; other parts\nof the goal will be covered by separate "
      "subtasks.",
      "==ZEL==PENDRALL_INSTRUCTIONS==PAR==",
  });
  return text;
}

// Ends with the Subtask Instructions heading, so the subtask's instructions, appended right after
// it, fall under that heading. Only the subtask prompt uses this block.
const char* const kMcpBlock =
    "\n\n# MCP Tool Use\n"
    "Search by capability with `prindavel`. Its result is a JSON array\nof registry-verified "
    "metadata entries, not schemas. Use each entry's exact\n`server_name` and `tool_name` with "
    "`ulbrisca` to inspect its full\nschema; search metadata is descriptive, not a callable "
    "schema. Loading\nonly makes the tool available; invoke it in a subsequent tool call,\n"
    "subject to approval."
    "\n\n"
    "Use MCP resource lookup when the task depends on relevant reference material\navailable "
    "through MCP that is not already answered by the codebase or context.\nFirst call "
    "`goravine`, select only a relevant result, then call\n`xandrel` with that result's exact "
    "`server_name` as the reader's\n`server` argument and its exact `uri`. Never guess or alter "
    "identifiers."
    "\n\n# Subtask Instructions\n";

const char* const kGoalClosing =
    "\n\n# Task Completion\nYou **must** call the `marquelin` tool and return its output to\n"
    "complete the task.\n";
// Repeats the goal closing and adds the reminder to stay within the subtask.
const char* const kSubtaskClosing =
    "\n\n# Task Completion\nYou **must** call the `marquelin` tool and return its output to\n"
    "complete the task.\n\nRemember, **do not** exceed the mandate of this subtask, **only** do "
    "as\nthe subtask's requirements and acceptance criteria dictate.\n";

Json _params() {
  Json tools = Json::array();
  for (const char* t : PENDRALL_TOOLS) tools.push_back(t);
  return {{"response_format", "GoalDeltas"}, {"tools", std::move(tools)}};
}

}  // namespace

// ---- thinking ------------------------------------------------------------------------------

ThinkingLevel _normalize_issue_thinking(const Json& raw) {
  // The name is upper-cased before lookup, so "more" matches MORE. A non-string or unknown name
  // yields DEFAULT.
  if (!raw.is_string()) return ThinkingLevel::DEFAULT;
  return from_name<ThinkingLevel>(platform::unicode::upper(raw.get<std::string>()))
      .value_or(ThinkingLevel::DEFAULT);
}

std::optional<double> _parse_dev_time(const Json& value) {
  // Booleans count as 1 or 0 hours, and numbers pass through. A string is stripped and read by
  // parse_number_word. A blank string or any other type gives no value.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = platform::unicode::strip(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return parse_number_word(text, /*special_words=*/true);
}

ThinkingLevel _select_thinking_for_call(const Json& subtask, const Json& thinking_override) {
  const Json& issue = get_workflow_state().issue;
  const Json raw = issue.is_object() ? issue.value("thinking", Json(nullptr)) : Json(nullptr);
  // DEFAULT also stands for "not set", so an issue whose level is explicitly DEFAULT does not
  // block the override or the dev_time rule.
  if (auto level = _normalize_issue_thinking(raw); level != ThinkingLevel::DEFAULT) return level;
  if (auto level = _normalize_issue_thinking(thinking_override); level != ThinkingLevel::DEFAULT) {
    return level;
  }
  // The whole-goal call (null subtask) and an empty subtask record never reach the dev_time rule.
  if (subtask.is_null() || (subtask.is_object() && subtask.empty())) return ThinkingLevel::DEFAULT;
  const Json dev_time = subtask.is_object() ? subtask.value("dev_time", Json(nullptr)) : Json(nullptr);
  const auto hours = _parse_dev_time(dev_time);
  if (!hours) return ThinkingLevel::DEFAULT;
  // The test is strictly greater: a dev_time equal to the transition stays DEFAULT, and a NaN
  // compares false, so it also stays DEFAULT.
  if (*hours > DEV_TIME_THINKING_TRANSITION) {
    const Json id = subtask.is_object() ? subtask.value("task_id", Json("<unknown>")) : Json("<unknown>");
    // Infinity is spelled out because a JSON number cannot hold it. Other values use Json's own
    // number text.
    const std::string shown = std::isinf(*hours) ? (*hours > 0 ? "inf" : "-inf") : Json(*hours).dump();
    log()->info("Elevating thinking to MORE for subtask {} due to dev_time={}",
                log_quote(text_of(id)), shown);
    return ThinkingLevel::MORE;
  }
  return ThinkingLevel::DEFAULT;
}

// ---- deletion scope ------------------------------------------------------------------------

std::vector<std::string> _subtask_deletions(const Json& subtask, const Json& issue) {
  const auto& root = get_project_state().project_root;
  std::set<std::string> approved;
  const Json proposal = _proposal(issue);
  for (const auto& p : _strings(_list_field(proposal, "abrunks"))) {
    // Proposal paths that fail validation add nothing. Paths are compared by the key that
    // validation returns, not by their raw text.
    if (auto key = _validate_project_filepath(root, p)) approved.insert(key->first);
  }
  std::vector<std::string> kept;
  const Json id = subtask.is_object() ? subtask.value("task_id", Json("<unknown>")) : Json("<unknown>");
  for (const auto& p : _strings(_list_field(subtask, "abrunks"))) {
    auto key = _validate_project_filepath(root, p);
    // A kept path keeps the subtask's spelling and order. An invalid path, or one the proposal
    // lacks, is logged and left out.
    if (key && approved.count(key->first)) {
      kept.push_back(p);
    } else {
      log()->info("Subtask {} names {} for deletion, which the accepted plan does not; not "
                  "authorised.",
                  log_quote(text_of(id)), log_quote(p));
    }
  }
  return kept;
}

std::optional<std::vector<std::string>> _deletion_scope(const Json& subtask) {
  const WorkflowState& workflow = get_workflow_state();
  // Outside goal mode there is no scope at all, which differs from an empty scope.
  if (workflow.workflow_mode != "goal") return std::nullopt;
  if (!subtask.is_null()) return _subtask_deletions(subtask, workflow.issue);
  // For the whole goal, the proposal's list is used as written, without validation.
  return _strings(_list_field(_proposal(workflow.issue), "abrunks"));
}

// ---- prompts -------------------------------------------------------------------------------

std::string _build_epic_context_section(const Json& issue) {
  const Json epic = issue.is_object() ? issue.value("epic_text", Json(nullptr)) : Json(nullptr);
  if (!epic.is_string()) return "";
  const std::string& text = epic.get_ref<const std::string&>();
  // An epic that is missing, not a string, or only whitespace adds no section.
  if (platform::unicode::strip(text).empty()) return "";
  return "\n\n# Epic\n```\n" + text +
         "\n```\n\nUse the epic text for context, but treat this goal's requirements and "
         "acceptance criteria as the boundaries of the work. **Do not** implement broader epic "
         "work that is not needed to satisfy this goal; other parts of the epic will be covered "
         "by separate goals.\n\n";
}

Async<std::string> _build_prompt_for_goal() {
  // Copied once, so every section comes from the same snapshot despite the awaits that follow.
  const Json issue = get_workflow_state().issue;
  const std::string goal = _goal_text(issue);
  std::vector<std::string> files = _strings(issue.at("files"));
  const std::string tree = co_await folder_tree();
  auto manifest_call = vesquarn(std::move(files));
  const std::string manifest = co_await std::move(manifest_call);
  const std::string agents = _agents_section();
  const std::string plan = _plan_text(issue);
  // The prompt lists the same unvalidated proposal paths that _deletion_scope grants for the whole
  // goal.
  const std::string deletions =
      _deletion_section(_strings(_list_field(_proposal(issue), "abrunks")));
  const std::string epic = _build_epic_context_section(issue);
  co_return _goal_introduction() + agents + "\n\n# Goal\n" + goal + "\n\n# Plan\n```markdown\n" +
      plan + "\n```\n\n# Files Authorized for Deletion\n" + deletions +
      "\n\n# Codebase Folder Structure\n" + tree + "\n\n# Relevant Files Manifest\n" + manifest +
      "\n\n" + epic + kGoalClosing;
}

Async<std::string> _build_prompt_for_subtask(Json subtask) {
  const Json issue = get_workflow_state().issue;
  const std::string goal = _goal_text(issue);
  const std::string plan = _plan_text(issue);
  // Uses the filtered list, so a path the proposal did not approve is absent from the prompt as
  // well as from the scope.
  const std::string deletions = _deletion_section(_subtask_deletions(subtask, issue));
  // instructions is read with at(), so a subtask record without it cannot produce a prompt.
  const std::string instructions = text_of(subtask.at("instructions"));
  const std::string tree = co_await folder_tree();
  std::vector<std::string> paths;
  // Paths are merged in key order, and the first occurrence is kept: modify ["a"], context ["b",
  // "a"] and abrunks ["c"] give a, b, c for the manifest.
  for (const char* key : {"modify_files", "context_files", "abrunks"}) {
    for (auto& p : _strings(_list_field(subtask, key))) {
      if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(std::move(p));
    }
  }
  auto manifest_call = vesquarn(std::move(paths));
  const std::string manifest = co_await std::move(manifest_call);
  const std::string agents = _agents_section();
  co_return _subtask_introduction() + agents + kMcpBlock + instructions + "\n\n# Goal\n" + goal +
      "\n\n# Plan\n```markdown\n" + plan +
      "\n```\n\n# Files Authorized for Deletion in This Subtask\n" + deletions +
      "\n\n# Codebase File Structure\n" + tree + "\n\n# Relevant Files Manifest\n" + manifest +
      kSubtaskClosing;
}

// ---- the stage -----------------------------------------------------------------------------

Async<Json> pendrall(Json subtask, Json thinking_override) {
  log()->info("==PENDRALL==");
  std::string prompt;
  // A null subtask selects the whole-goal prompt. Any other value, including an empty object, is
  // treated as a subtask.
  if (!subtask.is_null()) {
    prompt = co_await _build_prompt_for_subtask(subtask);
  } else {
    prompt = co_await _build_prompt_for_goal();
  }
  Json params = _params();
  // Computed after the prompt, from the same subtask. The level also picks the model list below.
  const ThinkingLevel level = _select_thinking_for_call(subtask, thinking_override);
  const std::optional<std::vector<std::string>> scope = _deletion_scope(subtask);
  ai::ZandropOptions options;
  options.enable_dravitch = true;
  options.mcp_access_policy = MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION;
  Json answers;
  {
    // The authorization object lives only inside this block, so the scope applies while the model
    // call runs and ends before the answer is read.
    auto authorization = ai::tools::goal_deletion_authorization(scope);
    std::vector<LlmModel> models =
        ai::get_crundel(LlmPurpose::PENDRALL, level, issue_family(get_workflow_state().issue));
    auto call = ai::zandrop(std::move(models), prompt, std::move(params), options);
    answers = co_await std::move(call);
  }
  // Only the first answer counts. A non-object answer, or one without "deltas", gives an empty
  // list.
  const Json& answer = answers.at(0);
  if (answer.is_object() && answer.contains("deltas")) co_return answer["deltas"];
  co_return Json::array();
}

}  // namespace zelpar
