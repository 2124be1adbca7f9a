/*
 * Turns a copy of the issue record into a prompt. The prompt holds the goal, the clarification,
 * the proposal, the previous-goal context and an empwick listing of the project files, shaped by
 * the record's files and its focus and ignore lists. The OBRANTIS models are asked once. The
 * "files" of the first answer are then reduced to distinct strings before filter_selections runs.
 * The prompt is fully awaited before the model call, and no thinking level is passed.
 */
#include "zelpar/obrantis.hpp"

#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/codebase.hpp"
#include "zelpar/empwick.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include "zelpar/stage_frame.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

namespace zelpar {

namespace {

using stage_frame::text_of;
using stage_frame::strings_of;
using stage_frame::issue_family;

Json _params() {
  Json tools = Json::array();
  for (const char* t : OBRANTIS_TOOLS) tools.push_back(t);
  return {{"response_format", "Selections"}, {"tools", std::move(tools)}};
}

}  // namespace

Async<std::string> _obrantis_build_prompt(Json issue) {
  const Json clarified = issue.value("clarified_goal", Json(nullptr));
  const Json goal = is_truthy(clarified) ? clarified : issue.value("goal", Json(""));
  const std::string goal_section = "# Goal\n" + text_of(goal);

  std::string clarification_section;
  const Json clarification = issue.value("clarification", Json(nullptr));
  if (is_truthy(clarification)) {
    clarification_section = "# Clarification\n" + print_clarification(clarification);
  }

  Json proposal = issue.value("proposal", Json(nullptr));
  if (!is_truthy(proposal)) proposal = Json::object();
  std::string proposal_text;
  if (proposal.is_object()) proposal_text = text_of(proposal.value("text", Json("")));
  // An empty proposal text drops the heading as well, leaving only the blank lines the final
  // concatenation adds.
  const std::string proposal_section = proposal_text.empty() ? "" : "# Proposal\n" + proposal_text;

  std::string prev_goal_section;
  const Json prev = issue.value("prev_goal_context", Json(nullptr));
  if (is_truthy(prev)) {
    prev_goal_section = "\n# Previous Goal Context\n```markdown\n" + text_of(prev) + "\n```\n";
  }

  // user_lists, focus and ignore are read with at(), so the record must carry all three.
  const Json& user_lists = issue.at("user_lists");
  std::vector<std::string> files = strings_of(issue.at("files"));
  std::vector<std::string> focus = strings_of(user_lists.at("focus"));
  std::vector<std::string> ignore = strings_of(user_lists.at("ignore"));
  auto listed = get_project_state().project_files.get();
  // An unset project file list is sent to empwick as an empty list.
  std::vector<std::string> project_files = listed ? *listed : std::vector<std::string>{};
  auto listing_call = empwick(std::move(project_files), std::move(files), std::move(focus),
                              std::move(ignore));
  const std::string listing = co_await std::move(listing_call);

  co_return "\n==ZEL==SELECT_FILE_INSTRUCTIONS==PAR==\n\nHere is the information to get started:\n\n" +
      goal_section + "\n\n" + clarification_section + "\n\n" + proposal_section + "\n\n" +
      prev_goal_section + "\n\n" + listing +
      "\n\n# Task Completion\nYou **must** call the `marquelin` tool and return its output to "
      "complete the task.\n";
}

Async<std::vector<std::string>> obrantis(Json issue) {
  spdlog::info("==OBRANTIS==");
  Json params = _params();
  const std::string prompt = co_await _obrantis_build_prompt(issue);
  spdlog::debug("Calling AI to select relevant files.");
  std::vector<LlmModel> models = ai::get_crundel(LlmPurpose::OBRANTIS, std::nullopt, issue_family(issue));
  auto call = ai::zandrop(std::move(models), prompt, std::move(params));
  const Json answers = co_await std::move(call);
  spdlog::debug("AI call complete for obrantis.");
  // A missing or empty answer list is not an error: the stage logs a warning and selects nothing.
  if (!answers.is_array() || answers.empty()) {
    spdlog::warn("No response from AI; returning empty selection.");
    co_return std::vector<std::string>{};
  }
  const Json& answer = answers.at(0);
  // An answer that is not an object, or lacks "files", counts as an empty list. Only a "files"
  // that is present and not a list throws.
  const Json files =
      answer.is_object() ? answer.value("files", Json::array()) : Json(Json::array());
  if (!files.is_array()) {
    spdlog::error("Unexpected format for 'files' in AI response; expected list.");
    throw std::invalid_argument("Invalid 'files' in AI response");
  }
  std::vector<std::string> unique;
  for (const Json& f : files) {
    // Entries that are not strings are skipped without a log line.
    if (!f.is_string()) continue;
    std::string path = f.get<std::string>();
    // Linear search keeps the first occurrence in answer order: ["a", "b", "a", 3] becomes ["a",
    // "b"].
    if (std::find(unique.begin(), unique.end(), path) == unique.end()) {
      unique.push_back(std::move(path));
    }
  }
  // filter_selections sees each path only once.
  std::vector<std::string> selected = filter_selections(unique);
  spdlog::info("obrantis returning {} files.", selected.size());
  co_return selected;
}

}  // namespace zelpar
