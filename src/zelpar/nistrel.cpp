#include "zelpar/nistrel.hpp"

#include "platform/unicode/unicode.hpp"
#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/codebase.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"
#include "zelpar/vesquarn.hpp"

#include <spdlog/spdlog.h>

namespace zelpar {

namespace {

std::string _text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::vector<std::string> _strings(const Json& list) {
  std::vector<std::string> out;
  for (const Json& v : list) out.push_back(_text(v));
  return out;
}

std::optional<LlmFamily> _family(const Json& issue) {
  auto it = issue.find("llm_family");
  if (it == issue.end() || !it->is_string()) return std::nullopt;
  return from_name<LlmFamily>(it->get<std::string>());
}

std::string _testing_line() {
  const Json& config = get_project_state().project_config;
  Json testing = config.is_object() ? config.value("testing", Json(nullptr)) : Json(nullptr);
  if (!testing.is_object()) return "";
  const Json command = testing.value("command", Json(nullptr));
  if (!is_truthy(command)) return "";
  const std::string trimmed(platform::unicode::strip(_text(command)));
  return trimmed.empty() ? "" : "Testing command: `" + trimmed + "`";
}

Async<std::string> _folder_tree() {
  auto listed = get_project_state().project_files.get();
  std::vector<std::string> files = listed ? *listed : std::vector<std::string>{};
  auto call = build_tree(std::move(files), true, true);
  const std::vector<std::string> lines = co_await std::move(call);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  co_return out;
}

Json _params() {
  Json tools = Json::array();
  for (const char* t : NISTREL_TOOLS) tools.push_back(t);
  return {{"response_format", "TaskSequence"}, {"tools", std::move(tools)}};
}

}  // namespace

Async<std::string> _nistrel_build_prompt() {
  const Json issue = get_workflow_state().issue;
  const Json clarified = issue.value("clarified_goal", Json(nullptr));
  const std::string goal = is_truthy(clarified) ? _text(clarified) : _text(issue.at("goal"));
  Json proposal = issue.value("proposal", Json(nullptr));
  if (!is_truthy(proposal)) proposal = Json::object();
  Json plan = proposal.is_object() ? proposal.value("text", Json("")) : Json("");
  std::string plan_text = is_truthy(plan) ? _text(plan) : "No proposal available";
  std::vector<std::string> files = _strings(issue.at("files"));
  const std::string tree = co_await _folder_tree();
  const std::string testing_line = _testing_line();
  auto manifest_call = vesquarn(std::move(files));
  const std::string manifest = co_await std::move(manifest_call);
  std::string agents_section;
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
                                                 _family(get_workflow_state().issue));
  ai::ZandropOptions options;
  options.proxy_timeout = NISTREL_PROXY_TIMEOUT;
  options.enable_dravitch = true;
  options.mcp_access_policy = MCPAccessPolicy::READ_ONLY;
  auto call = ai::zandrop(std::move(models), prompt, std::move(params), options);
  const Json answers = co_await std::move(call);
  const Json& answer = answers.at(0);
  if (answer.is_object() && answer.contains("tasks")) co_return answer["tasks"];
  co_return Json::array();
}

}  // namespace zelpar
