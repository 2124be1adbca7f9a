/*
 * Asks a model, chosen for the ILVESTRA purpose and the issue's family, to rewrite the issue's
 * goal with its clarification answers, requesting a "ClarifiedGoal" answer. The prompt puts the
 * goal and the printed answers in fenced blocks and tells the model to finish through the
 * marquelin tool.
 */
#include "zelpar/ilvestra.hpp"

#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/utils.hpp"

#include "zelpar/stage_frame.hpp"

#include <spdlog/spdlog.h>

namespace zelpar {

namespace {

using stage_frame::text_of;
using stage_frame::issue_family;

}  // namespace

std::string _ilvestra_build_prompt(const Json& issue) {
  const std::string goal = text_of(issue.at("goal"));
  // A record without "clarification" reads as an empty list; one without "goal" makes at throw.
  const Json clarification = issue.value("clarification", Json::array());
  const std::string answers = print_clarification(clarification);
  return "\n==ZEL==ILVESTRA==PAR==\n\n## Inputs\n\n### Original Goal/Epic\n```\n" + goal +
         "\n```\n\n### Clarifications\n```\n" + answers +
         "\n```\n\n## Notes\nEnsure the goal/epic is self-contained and that delegated decisions "
         "are documented\n**only when they exist**.\n\n## Task Completion\nTo complete your "
         "task, you *must* call the `marquelin` tool and return\nits output as your final "
         "response.\n";
}

Async<std::string> ilvestra(Json issue) {
  spdlog::info("==ILVESTRA==");
  const std::string prompt = _ilvestra_build_prompt(issue);
  spdlog::debug("{}", log_quote(prompt));
  Json options = Json::object();
  options["response_format"] = "ClarifiedGoal";
  std::vector<LlmModel> models = ai::get_crundel(LlmPurpose::ILVESTRA, std::nullopt, issue_family(issue));
  auto call = ai::zandrop(std::move(models), prompt, std::move(options));
  const Json answers = co_await std::move(call);
  // Looked up before the answer is read: a record without "goal" fails even on a full answer.
  const Json goal = issue.at("goal");
  // Only the first answer is read, and at throws when the list is empty. An answer that is not an
  // object or lacks "clarified_goal" falls back to the goal.
  const Json& answer = answers.at(0);
  if (answer.is_object() && answer.contains("clarified_goal")) co_return text_of(answer["clarified_goal"]);
  co_return text_of(goal);
}

}  // namespace zelpar
