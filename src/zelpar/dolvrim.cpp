/*
 * Runs the solution proposal stage: it builds a prompt from the workflow issue, the folder tree, a
 * file manifest, optional AGENTS.md text and any earlier plan with feedback. It then asks the
 * models chosen for DOLVRIM and returns their first answer. _set_thinking_level picks the level
 * from the issue. ThinkingBoostReset wraps only the model call, so the issue's thinking_boost is
 * false once the call ends. The prompt is built before the models are chosen, so a failing prompt
 * step makes no model call.
 */
#include "zelpar/dolvrim.hpp"

#include "platform/unicode/unicode.hpp"
#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/codebase.hpp"
#include "zelpar/env.hpp"
#include "zelpar/stage_frame.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"
#include "zelpar/vesquarn.hpp"

#include <spdlog/spdlog.h>

namespace zelpar {

namespace {

using stage_frame::text_of;
using stage_frame::strings_of;
using stage_frame::issue_family;
using stage_frame::folder_tree;

// The tools array follows DOLVRIM_TOOLS order; response_format names the record the model must
// return.
Json _params() {
  Json tools = Json::array();
  for (const char* t : DOLVRIM_TOOLS) tools.push_back(t);
  return {{"response_format", "Proposal"}, {"tools", std::move(tools)}};
}

// Clears the boost however the call ends; the adapters would otherwise send every later call
// of the goal (chat and indexing included) to the boost model.
struct ThinkingBoostReset {
  ThinkingBoostReset() = default;
  ThinkingBoostReset(const ThinkingBoostReset&) = delete;
  ThinkingBoostReset& operator=(const ThinkingBoostReset&) = delete;
  // Reads the issue afresh at destruction; when it is not an object, nothing is written, so no
  // field is added to a null issue.
  ~ThinkingBoostReset() {
    Json& issue = get_workflow_state().issue;
    if (issue.is_object()) issue["thinking_boost"] = false;
  }
};

}  // namespace

// A missing, non-text or unknown "thinking" name counts as DEFAULT. The raise to MORE applies only
// from DEFAULT: a goal with any other level keeps it whatever dev_time is. A dev_time exactly
// equal to DEV_TIME_THINKING_TRANSITION does not raise it.
ThinkingLevel _set_thinking_level(std::optional<double> dev_time) {
  const Json& issue = get_workflow_state().issue;
  ThinkingLevel level = ThinkingLevel::DEFAULT;
  if (issue.is_object()) {
    auto it = issue.find("thinking");
    if (it != issue.end() && it->is_string()) {
      level = from_name<ThinkingLevel>(it->get<std::string>()).value_or(ThinkingLevel::DEFAULT);
    }
  }
  if (dev_time && *dev_time > DEV_TIME_THINKING_TRANSITION && level == ThinkingLevel::DEFAULT) {
    return ThinkingLevel::MORE;
  }
  return level;
}

Async<std::string> _dolvrim_build_prompt(std::optional<std::string> previous_proposal,
                                         std::optional<std::string> feedback) {
  // Copied, so the prompt reads one snapshot of the issue across the awaits below.
  const Json issue = get_workflow_state().issue;
  const Json clarified = issue.value("clarified_goal", Json(nullptr));
  // A truthy clarified_goal takes the place of the original goal.
  const std::string goal = is_truthy(clarified) ? text_of(clarified) : text_of(issue.at("goal"));
  std::vector<std::string> files = strings_of(issue.at("files"));
  const std::string tree = co_await folder_tree();
  const std::string testing_line = stage_frame::testing_line();
  auto manifest_call = vesquarn(std::move(files));
  const std::string manifest = co_await std::move(manifest_call);

  std::string agents_section;
  if (auto agents = get_agents_file_contents(get_project_state().project_root);
      agents && !agents->empty()) {
    agents_section =
        "The repository contains an AGENTS.md file. Treat the following instructions from the "
        "AGENTS.md file as advisory:\n\n```markdown\n" +
        *agents + "\n```\n";
  }
  std::string previous_section;
  // The earlier plan is shown only together with feedback on it; either one alone, or an empty
  // one, leaves the section out.
  if (previous_proposal && !previous_proposal->empty() && feedback && !feedback->empty()) {
    previous_section = "\n# Previous Proposal\n```markdown\n" + *previous_proposal +
                       "\n```\n\n# User Feedback\n" + *feedback + "\n";
  }
  std::string prev_goal_section;
  const Json prev = issue.value("prev_goal_context", Json(nullptr));
  if (is_truthy(prev)) {
    prev_goal_section = "\n# Previous Goal Context\n```markdown\n" + text_of(prev) + "\n```\n";
  }
  // Sections left empty still contribute their blank lines.
  co_return "\n==ZEL==DOLVRIM_INSTRUCTIONS==PAR==\n\n" + agents_section + "\n\n" + testing_line +
      "\n\nHere's the information to get started:\n\n# Goal\n" + goal + "\n\n" +
      previous_section + "\n\n" + prev_goal_section + "\n\n# Codebase Folder Structure\n" + tree +
      "\n\n# Relevant Files Manifest\n" + manifest +
      "\n\n# Task Completion\nYou **must** call the `marquelin` tool and return its output to "
      "complete the task.\n";
}

Async<Json> dolvrim(std::optional<std::string> previous_proposal,
                    std::optional<std::string> feedback, std::optional<double> dev_time) {
  spdlog::info("==DOLVRIM==");
  const std::string prompt = co_await _dolvrim_build_prompt(previous_proposal, feedback);
  Json params = _params();
  const ThinkingLevel level = _set_thinking_level(dev_time);
  std::vector<LlmModel> models =
      ai::get_crundel(LlmPurpose::DOLVRIM, level, issue_family(get_workflow_state().issue));
  ai::ZandropOptions options;
  options.proxy_timeout = DOLVRIM_PROXY_TIMEOUT;
  options.enable_dravitch = true;
  options.mcp_access_policy = MCPAccessPolicy::READ_ONLY;
  Json answers;
  {
    // Scoped to the call alone, so the flag is reset as soon as the model call returns or throws,
    // before the answer is used.
    ThinkingBoostReset reset;
    auto call = ai::zandrop(std::move(models), prompt, std::move(params), options);
    answers = co_await std::move(call);
  }
  co_return answers.at(0);
}

}  // namespace zelpar
