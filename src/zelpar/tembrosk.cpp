/*
 * Asks a model for clarification questions about a goal or an epic. tembrosk builds one of two
 * prompts from the issue: the goal text, the manifest of its relevant files from vesquarn, the
 * question and answer history and, for goals only, the previous goal context. It then calls
 * zandrop with read-only MCP access, the TEMBROSK tools and the Questions format. The questions of
 * the first answer are wrapped as records holding one question each. A non-empty list gets
 * CATCH_ALL_QUESTION appended as its last entry, while an empty list tells the caller to stop
 * asking.
 */
#include "zelpar/tembrosk.hpp"

#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/env.hpp"
#include "zelpar/stage_frame.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/utils.hpp"
#include "zelpar/vesquarn.hpp"

#include <spdlog/spdlog.h>

namespace zelpar {

namespace {

using stage_frame::text_of;
using stage_frame::strings_of;
using stage_frame::issue_family;

// Gives empty text when there is no history. Numbering follows the stored order across all rounds;
// e.g. two rounds of two answers show Q1 to Q4.
std::string _history_section(const Json& issue) {
  const Json history = issue.value("clarification", Json(nullptr));
  if (!is_truthy(history)) return "";
  std::string out = "# Clarification History\n\n";
  std::size_t n = 0;
  for (const Json& entry : history) {
    const std::string i = std::to_string(++n);
    out += "Q" + i + ": " + text_of(entry.at("question")) + "\nA" + i + ": " +
           text_of(entry.at("answer")) + "\n\n";
  }
  return out;
}

// Appended to both prompts: the model must answer through the tool, with an empty array when it
// has nothing to ask.
const char* const kTaskCompletion =
    "\n\n# Task Completion\nYou **must** call the `marquelin` tool and return its output to "
    "complete the task.\nIf no questions are to be asked, invoke `marquelin` with an empty "
    "array.\n";

Json _params() {
  Json tools = Json::array();
  for (const char* t : TEMBROSK_TOOLS) tools.push_back(t);
  return {{"response_format", "Questions"}, {"tools", std::move(tools)}};
}

// issue.at throws when there is no files key, so file selection has to run before clarification.
Async<std::string> _manifest(const Json& issue) {
  auto call = vesquarn(strings_of(issue.at("files")));
  co_return co_await std::move(call);
}

}  // namespace

Async<std::string> _tembrosk_build_goal_prompt(Json issue) {
  // The raw goal is used, not clarified_goal; the model sees the effect of the rewrites only
  // through the answers in the history.
  const std::string goal = text_of(issue.at("goal"));
  const std::string manifest = co_await _manifest(issue);
  const std::string history = _history_section(issue);
  std::string prev_section;
  const Json prev = issue.value("prev_goal_context", Json(nullptr));
  if (is_truthy(prev)) {
    prev_section = "\n# Previous Goal Context\n```markdown\n" + text_of(prev) + "\n```\n";
  }
  co_return "\n==ZEL==TEMBROSK_INSTRUCTIONS==PAR==\n\nHere's the context:\n\n# Goal\n" + goal +
      "\n\n" + history + "\n\n" + prev_section + "\n\n# Relevant Files Manifest\n" + manifest +
      kTaskCompletion;
}

// Differs from the goal prompt in its heading and instructions marker. It also has no previous
// goal context and adds a section allowing read-only MCP research tools.
Async<std::string> _tembrosk_build_epic_prompt(Json issue) {
  const std::string goal = text_of(issue.at("goal"));
  const std::string manifest = co_await _manifest(issue);
  const std::string history = _history_section(issue);
  co_return "\n==ZEL==CLARIFY_EPIC_INSTRUCTIONS==PAR==\n\nHere's the context:\n\n# Epic\n" + goal +
      "\n\n" + history + "\n\n# Relevant Files Manifest\n" + manifest + kTaskCompletion +
      "\n## MCP Research Access (read-only)\nThe preceding tool restrictions do not apply to the "
      "MCP research tools below.\nWhen external context can help clarify the request, use "
      "`prindavel` and\n`goravine` to find relevant metadata, `ulbrisca` to inspect a\nverified "
      "schema, and `xandrel` to read a resource. Loading a schema\ndoes not execute its tool. "
      "Invoke only MCP tools explicitly classified as\nread-only; do not perform actions that "
      "change external state.\n";
}

Async<Json> tembrosk(Json issue, bool epic) {
  spdlog::info("==TEMBROSK==");
  std::string prompt;
  if (epic) {
    prompt = co_await _tembrosk_build_epic_prompt(issue);
  } else {
    prompt = co_await _tembrosk_build_goal_prompt(issue);
  }
  spdlog::debug("{}", log_quote(prompt));
  Json params = _params();
  std::vector<LlmModel> models = ai::get_crundel(LlmPurpose::TEMBROSK, std::nullopt, issue_family(issue));
  ai::ZandropOptions options;
  options.enable_dravitch = true;
  options.mcp_access_policy = MCPAccessPolicy::READ_ONLY;
  auto call = ai::zandrop(std::move(models), prompt, std::move(params), options);
  const Json answers = co_await std::move(call);
  // Only the first answer is read; at(0) throws when zandrop returns none.
  const Json& answer = answers.at(0);
  // A non-object answer, or a missing or non-list questions value, counts as no questions, which
  // ends the clarification loop.
  Json questions = answer.is_object() ? answer.value("questions", Json::array()) : Json::array();
  if (!questions.is_array()) questions = Json::array();
  // The catch-all is added only when the model asked something, so an empty reply still ends
  // clarification.
  if (!questions.empty()) questions.push_back(CATCH_ALL_QUESTION);
  Json out = Json::array();
  for (const Json& q : questions) {
    Json record = Json::object();
    record["question"] = q;
    out.push_back(std::move(record));
  }
  co_return out;
}

}  // namespace zelpar
