/*
 * Reads the issue record from the workflow state and builds one prompt from it: the goal, the
 * accepted proposal text and the file list, plus the folder tree, the testing line and a manifest
 * of those files. That prompt goes to the NISTREL models, and only the first answer's tasks come
 * back. nistrel awaits _nistrel_build_prompt before it picks the models, so the whole prompt is
 * ready before any model is chosen.
 */
#include "zelpar/nistrel.hpp"

#include "platform/unicode/unicode.hpp"
#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/codebase.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"
#include "zelpar/vesquarn.hpp"

#include "zelpar/stage_frame.hpp"

#include <spdlog/spdlog.h>

namespace zelpar {

namespace {

using stage_frame::text_of;
using stage_frame::strings_of;
using stage_frame::issue_family;
using stage_frame::folder_tree;

// Tools are listed in NISTREL_TOOLS order, and the call asks for a TaskSequence answer.
Json _params() {
  Json tools = Json::array();
  for (const char* t : NISTREL_TOOLS) tools.push_back(t);
  return {{"response_format", "TaskSequence"}, {"tools", std::move(tools)}};
}

}  // namespace

Async<std::string> _nistrel_build_prompt() {
  // A copy, not a reference: the whole prompt comes from one snapshot even if the session changes
  // during the awaits below.
  const Json issue = get_workflow_state().issue;
  const Json clarified = issue.value("clarified_goal", Json(nullptr));
  const std::string goal = is_truthy(clarified) ? text_of(clarified) : text_of(issue.at("goal"));
  Json proposal = issue.value("proposal", Json(nullptr));
  // A falsy proposal becomes an empty object, and a proposal that is not an object yields no plan.
  // Both cases end up printing "No proposal available".
  if (!is_truthy(proposal)) proposal = Json::object();
  Json plan = proposal.is_object() ? proposal.value("text", Json("")) : Json("");
  std::string plan_text = is_truthy(plan) ? text_of(plan) : "No proposal available";
  std::vector<std::string> files = strings_of(issue.at("files"));
  const std::string tree = co_await folder_tree();
  const std::string testing_line = stage_frame::testing_line();
  auto manifest_call = vesquarn(std::move(files));
  const std::string manifest = co_await std::move(manifest_call);
  std::string agents_section;
  // The section is added only when the file exists and is non-empty. Otherwise it stays an empty
  // string, and the blank lines around it remain in the prompt.
  if (auto agents = get_agents_file_contents(get_project_state().project_root);
      agents && !agents->empty()) {
    agents_section =
        "# AGENTS.mdThe repository contains an AGENTS.md file. Treat the following instructions "
        "from the AGENTS.md file as advisory:\n\n```markdown\n" +
        *agents + "\n```\n";
  }
  co_return "\n==ZEL==NISTREL==PAR==\n\n" + agents_section + "\n\n" + testing_line +
      "\n\n# Goal\n" + goal + "\n\n# Plan\n```markdown\n" + plan_text +
      "\n```\n\n# Codebase Folder Structure\n" + tree + "\n\n# Relevant Files Manifest\n" +
      manifest +
      "\n\n# Task Completion\nYou **must** call the `marquelin` tool and return its output to\n"
      "complete the task.\n";
}

Async<Json> nistrel() {
  spdlog::info("==NISTREL==");
  const std::string prompt = co_await _nistrel_build_prompt();
  Json params = _params();
  std::vector<LlmModel> models = ai::get_crundel(LlmPurpose::NISTREL, ThinkingLevel::MORE,
                                                 issue_family(get_workflow_state().issue));
  ai::ZandropOptions options;
  options.proxy_timeout = NISTREL_PROXY_TIMEOUT;
  options.enable_dravitch = true;
  options.mcp_access_policy = MCPAccessPolicy::READ_ONLY;
  auto call = ai::zandrop(std::move(models), prompt, std::move(params), options);
  const Json answers = co_await std::move(call);
  // Only the first answer is read, even when several models were asked.
  const Json& answer = answers.at(0);
  if (answer.is_object() && answer.contains("tasks")) co_return answer["tasks"];
  co_return Json::array();
}

}  // namespace zelpar
