/*
 * Shared helpers for prompt building: text_of and strings_of turn JSON values into text,
 * issue_family reads the issue's model family, testing_line formats the configured test command
 * from the project config, and folder_tree renders the cached project file list through build_tree
 * as a single newline-joined text.
 */
#include "zelpar/stage_frame.hpp"

#include "platform/unicode/unicode.hpp"
#include "zelpar/codebase.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

namespace zelpar::stage_frame {

std::string text_of(const Json& value) {
  // Text values are returned as they are, and anything else as its JSON dump; for example, 42
  // becomes "42" and null becomes "null".
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::vector<std::string> strings_of(const Json& list) {
  std::vector<std::string> out;
  for (const Json& v : list) out.push_back(text_of(v));
  return out;
}

std::optional<LlmFamily> issue_family(const Json& issue) {
  auto it = issue.find("llm_family");
  // A missing or non-text entry gives nullopt; from_name decides the result for a text entry.
  if (it == issue.end() || !it->is_string()) return std::nullopt;
  return from_name<LlmFamily>(it->get<std::string>());
}

std::string testing_line() {
  const Json& config = get_project_state().project_config;
  Json testing = config.is_object() ? config.value("testing", Json(nullptr)) : Json(nullptr);
  if (!testing.is_object()) return "";
  const Json command = testing.value("command", Json(nullptr));
  if (!is_truthy(command)) return "";
  // For example, "  pytest  " gives "Testing command: `pytest`", while a missing, falsy or
  // whitespace-only command gives "".
  const std::string trimmed(platform::unicode::strip(text_of(command)));
  return trimmed.empty() ? "" : "Testing command: `" + trimmed + "`";
}

Async<std::string> folder_tree() {
  auto listed = get_project_state().project_files.get();
  // A file list that has not been set yet gives an empty tree input.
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

}  // namespace zelpar::stage_frame
