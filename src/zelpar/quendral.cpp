/*
 * Shortens an over-long epic text by asking the summaries-purpose models for one summary.
 * _quendral_build_prompt puts the text in a fenced block under a request sized by MAX_EPIC_LENGTH.
 * quendral sends the prompt through ai::zandrop and keeps the first answer of the returned array.
 * epic_text_for_goal_runs calls quendral only when the text's code-point length exceeds that
 * limit.
 */
#include "zelpar/quendral.hpp"

#include "platform/unicode/unicode.hpp"
#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/env.hpp"

#include <stdexcept>

namespace zelpar {

std::string _quendral_build_prompt(const std::string& epic_text) {
  return "Summarize the epic below in about " + std::to_string(MAX_EPIC_LENGTH) +
         " characters\nor less if feasible. Preserve its overall intent and the constraints.\n\n"
         "# Epic\n```\n" +
         epic_text + "\n```\n";
}

Async<std::string> quendral(std::string epic_text) {
  std::string prompt = _quendral_build_prompt(epic_text);
  // The purpose alone: a goal's family or thinking directive has no say over the summary.
  std::vector<LlmModel> models = ai::get_crundel(LlmPurpose::SUMMARIES);
  auto call = ai::zandrop(std::move(models), std::move(prompt));
  const Json answers = co_await std::move(call);
  // A non-array or empty result becomes null, so it falls through to the same invalid_argument as
  // a blank string.
  const Json answer = answers.is_array() && !answers.empty() ? answers.at(0) : Json(nullptr);
  if (answer.is_string()) {
    std::string summary(platform::unicode::strip(answer.get_ref<const std::string&>()));
    if (!summary.empty()) co_return summary;
  }
  throw std::invalid_argument("The epic summarizer returned an empty or invalid summary.");
}

Async<std::optional<std::string>> epic_text_for_goal_runs(std::optional<std::string> epic_text) {
  if (!epic_text) co_return std::nullopt;
  if (platform::unicode::length(*epic_text) <= static_cast<std::size_t>(MAX_EPIC_LENGTH)) {
    co_return epic_text;
  }
  co_return co_await quendral(std::move(*epic_text));
}

}  // namespace zelpar
