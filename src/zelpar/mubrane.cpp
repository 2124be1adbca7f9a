/*
 * Turns the workflow's goal into a one-line commit summary. mubrane prefers a non-empty clarified
 * goal, strips every GOAL_DIRECTIVE_REGEX match, and wraps the result between the two fixed prompt
 * halves for the ONE_LINE_GOAL models. Each failure has a fallback: an empty processed goal
 * returns the goal, and an unusable or blank answer returns the processed goal. Any exception
 * returns the goal read again through _goal_text.
 */
#include "zelpar/mubrane.hpp"

#include "platform/regex/regex.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/env.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/stage_frame.hpp"
#include "zelpar/state.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <optional>
#include <vector>

namespace zelpar {

namespace re = platform::regex;

namespace {

constexpr std::string_view _PROMPT_BEFORE =
    "\nYou are an AI assistant tasked with generating very concise, single-line summaries\n"
    "of user goals for commit messages. The summary should capture the essence of the goal\n"
    "in a human-readable format, suitable for the first line of a commit message.\n\n"
    "Constraints:\n\n"
    "  - The summary should be 80 characters or less.\n\n"
    "  - The summary should be a continuous single line.\n\n"
    "Here is the goal to summarize:\n\n"
    "```\n";
constexpr std::string_view _PROMPT_AFTER =
    "\n```\n\nPlease provide only the single-line summary, nothing else.\n";
// Ties the fixed prompt halves to their exact lengths, so editing either string needs these counts
// updated or the build fails.
static_assert(_PROMPT_BEFORE.size() == 401 && _PROMPT_AFTER.size() == 65);

// The goal as typed: the fallback of every failure (empty when the record has none).
std::string _goal_text() {
  const Json& issue = get_workflow_state().issue;
  // A non-object issue, a missing goal or a null goal give an empty string instead of a lookup.
  if (!issue.is_object() || !issue.contains("goal") || issue["goal"].is_null()) return "";
  return stage_frame::text_of(issue["goal"]);
}

}  // namespace

// Patterns apply case-insensitively in table order, each to the output of the ones before, and
// every match is removed; the result is stripped at both ends.
std::string _strip_all_directives(std::string_view text) {
  std::string out(text);
  for (const auto& d : GOAL_DIRECTIVE_REGEX)
    out = re::compile(d.pattern, re::IGNORECASE).sub("", out);
  return std::string(platform::unicode::strip(out));
}

std::string build_one_line_goal_prompt(std::string_view processed_goal) {
  std::string prompt(_PROMPT_BEFORE);
  prompt += processed_goal;
  prompt += _PROMPT_AFTER;
  return prompt;
}

Async<std::string> mubrane() {
  spdlog::info("==MUBRANE==");
  std::string processed;
  std::string prompt;
  try {
    const Json& issue = get_workflow_state().issue;
    const std::string goal = issue.at("goal").get<std::string>();
    const Json clarified = issue.value("clarified_goal", Json(nullptr));
    // A clarified goal counts only as a non-empty string; null, another type or "" fall back to
    // the goal.
    const bool use_clarified = clarified.is_string() && !clarified.get_ref<const std::string&>().empty();
    processed = _strip_all_directives(use_clarified ? clarified.get<std::string>() : goal);
    if (processed.empty()) {
      spdlog::warn("Processed goal is empty. Using original goal.");
      co_return goal;
    }
    prompt = build_one_line_goal_prompt(processed);
  } catch (const std::exception& e) {
    log_exception(*spdlog::default_logger(),
                  std::string("Error building prompt for one-line goal summary: ") + e.what());
    co_return _goal_text();
  }

  std::string failure;
  try {
    std::vector<LlmModel> models = ai::get_crundel(
        LlmPurpose::ONE_LINE_GOAL, std::nullopt,
        stage_frame::issue_family(get_workflow_state().issue));
    auto call = ai::zandrop(std::move(models), prompt);
    const Json answers = co_await std::move(call);
    // Usable means a non-empty list whose first element is neither null nor an empty string. A
    // non-string first element passes this test and is rejected by the throw below.
    const bool usable = answers.is_array() && !answers.empty() && !answers[0].is_null() &&
                        !(answers[0].is_string() && answers[0].get_ref<const std::string&>().empty());
    if (!usable) {
      spdlog::warn("LLM did not return a valid summary. Using processed goal.");
      co_return processed;
    }
    const Json& answer = answers[0];
    if (!answer.is_string())
      throw ZelparError(std::string("the summary is no text but ") + answer.type_name());
    spdlog::info("Generated one-line goal: {}", log_quote(answer.get_ref<const std::string&>()));
    std::string title(platform::unicode::strip(answer.get_ref<const std::string&>()));
    if (!title.empty()) co_return title;
    spdlog::warn("LLM returned an empty or invalid summary after optimization. Using processed goal.");
    co_return processed;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Reached only from the catch. The fallback is the goal as typed, not the processed one.
  spdlog::error("Error calling LLM for one-line goal summary: {}", log_quote(failure));
  co_return _goal_text();
}

}  // namespace zelpar
