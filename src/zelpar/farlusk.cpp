/*
 * Builds the epic decomposition prompt and asks a model for a goal set. The prompt combines the
 * epic from the workflow issue (clarified goal, else goal), the folder tree, a manifest of the
 * issue's files, an optional AGENTS section and the refinement sections. The models are chosen for
 * the epic-goals purpose and the issue's family. The first answer then has permission directives
 * stripped from each goal text before it is returned.
 */
#include "zelpar/farlusk.hpp"

#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/istrol.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/stage_frame.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"
#include "zelpar/vesquarn.hpp"

#include <utility>
#include <vector>

namespace zelpar {

namespace {

using stage_frame::issue_family;
using stage_frame::strings_of;
using stage_frame::text_of;

// The tool list is copied from FARLUSK_TOOLS in order; "response_format" names the schema the
// model-call layer expects back.
Json _params() {
  Json tools = Json::array();
  for (const char* t : FARLUSK_TOOLS) tools.push_back(t);
  return {{"response_format", "EpicGoals"}, {"tools", std::move(tools)}};
}

std::string _previous_goals_json(const Json& previous_goals) {
  try {
    return previous_goals.dump(2, ' ', true);
  } catch (const Json::type_error&) {
    // Text that is not UTF-8 is the one thing the writer refuses; show it repaired.
    return previous_goals.dump(2, ' ', true, Json::error_handler_t::replace);
  }
}

}  // namespace

std::array<std::string, 3> _build_refinement_sections(const std::optional<Json>& previous_goals,
                                                      const std::optional<std::string>& feedback) {
  // Each section stays an empty string when its input is absent. The instructions appear when
  // either input is given, so feedback alone also asks for a revised complete set.
  std::string goals_section;
  if (previous_goals) {
    goals_section = "\n# Previous Goal Set\n```json\n" + _previous_goals_json(*previous_goals) +
                    "\n```\n";
  }
  std::string feedback_section;
  if (feedback) feedback_section = "\n# User Feedback\n" + *feedback + "\n";
  std::string instructions;
  if (previous_goals || feedback) {
    instructions =
        "If previous goals and feedback are provided, revise the complete goal set in response "
        "to the feedback. Return every goal in the new set, not only changed goals. If the "
        "feedback contradicts the epic, prioritize the epic.";
  }
  return {std::move(goals_section), std::move(feedback_section), std::move(instructions)};
}

Async<std::string> _farlusk_build_prompt(std::optional<Json> previous_goals,
                                         std::optional<std::string> feedback) {
  const Json issue = get_workflow_state().issue;
  const Json clarified = issue.value("clarified_goal", Json(nullptr));
  // A null, missing or otherwise falsy clarified goal falls back to "goal"; at() throws when
  // "goal" is missing.
  const std::string epic = is_truthy(clarified) ? text_of(clarified) : text_of(issue.at("goal"));
  std::vector<std::string> files = strings_of(issue.at("files"));
  const std::string tree = co_await stage_frame::folder_tree();
  auto manifest_call = vesquarn(std::move(files));
  const std::string manifest = co_await std::move(manifest_call);
  std::string agents_section;
  // An absent or empty AGENTS file leaves the section empty.
  if (auto agents = get_agents_file_contents(get_project_state().project_root);
      agents && !agents->empty()) {
    agents_section = "# AGENTS.md\nTreat these repository instructions as advisory:\n\n```markdown\n" +
                     *agents + "\n```\n";
  }
  const auto [goals_section, feedback_section, instructions] =
      _build_refinement_sections(previous_goals, feedback);
  // Separators are added even around empty sections, so missing parts leave only extra blank
  // lines.
  co_return "\n==ZEL==DECOMPOSE_EPIC_TO_GOALS==PAR==\n\n" + agents_section + "\n\n# Epic\n" + epic +
      "\n\n" + goals_section + "\n\n" + feedback_section + "\n\n" + instructions +
      "\n\n# Codebase Folder Structure\n" + tree + "\n\n# Relevant Files Manifest\n" + manifest +
      "\n\n# Task Completion\nYou **must** call `marquelin` and return its output to complete "
      "the task.\n";
}

Json _strip_model_permission_directives(Json goal_set) {
  // Anything not shaped as an object with a "goals" array is returned untouched, as are goals
  // without a string "text".
  if (!goal_set.is_object()) return goal_set;
  auto goals = goal_set.find("goals");
  if (goals == goal_set.end() || !goals->is_array()) return goal_set;
  std::vector<std::string> removed;
  for (Json& goal : *goals) {
    if (!goal.is_object()) continue;
    auto text = goal.find("text");
    if (text == goal.end() || !text->is_string()) continue;
    StrippedPermissions stripped = strip_permission_directives(text->get_ref<const std::string&>());
    if (stripped.removed.empty()) continue;
    *text = std::move(stripped.text);
    // Removed names are gathered in goal order with duplicates kept, so two goals each holding
    // "#yolo" print "#yolo, #yolo".
    removed.insert(removed.end(), stripped.removed.begin(), stripped.removed.end());
  }
  if (!removed.empty()) {
    std::string names;
    for (const auto& r : removed) names += (names.empty() ? "" : ", ") + r;
    cout("\nRemoved permission directives the model wrote into the proposed goals: " + names,
         "yellow");
  }
  return goal_set;
}

Async<Json> farlusk(std::optional<Json> previous_goals, std::optional<std::string> feedback) {
  get_logger("zelpar.farlusk")->info("==FARLUSK==");
  std::string prompt = co_await _farlusk_build_prompt(std::move(previous_goals), std::move(feedback));
  Json params = _params();
  std::vector<LlmModel> models =
      ai::get_crundel(LlmPurpose::EPIC_GOALS, std::nullopt, issue_family(get_workflow_state().issue));
  ai::ZandropOptions options;
  options.proxy_timeout = FARLUSK_PROXY_TIMEOUT;
  options.enable_dravitch = true;
  // MCP tools are limited to read-only access.
  options.mcp_access_policy = MCPAccessPolicy::READ_ONLY;
  auto call = ai::zandrop(std::move(models), std::move(prompt), std::move(params), options);
  Json answers = co_await std::move(call);
  // Only the first answer is used; at(0) throws when the answer array is empty.
  co_return _strip_model_permission_directives(std::move(answers.at(0)));
}

}  // namespace zelpar
