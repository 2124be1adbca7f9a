/*
 * Finds the inline "#" directives of a goal text in several passes over the same input: one
 * combined regex collects every occurrence as typed, prefix searches set the switches, value
 * searches gather the parenthesised values, and every table pattern is then removed to leave the
 * goal. istrol copies those fields into a new issue record with empty working lists.
 * strip_permission_directives works on its own, on text a model wrote.
 */
#include "zelpar/istrol.hpp"

#include "platform/unicode/unicode.hpp"
#include "zelpar/utils.hpp"

#include <algorithm>
#include <utility>

namespace zelpar {

namespace re = platform::regex;
namespace uni = platform::unicode;

namespace {

// Patterns "a" and "b" give "(?i)(?:a|b)"; table order decides which alternative is tried first.
std::string _combined_pattern() {
  std::string pattern = "(?i)(?:";
  bool first = true;
  for (const auto& d : GOAL_DIRECTIVE_REGEX) {
    if (!first) pattern += "|";
    pattern += d.pattern;
    first = false;
  }
  return pattern + ")";
}

Json _names(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

}  // namespace

const re::Regex _COMPILED_DIRECTIVE_PATTERN(_combined_pattern());

std::string strip_all_directives(std::string_view text,
                                 std::span<const GoalDirectivePattern> directives) {
  std::string out(text);
  for (const auto& d : directives) {
    // Each pattern is compiled on every call. Trimming after each pass removes white space that
    // one removal uncovered before the next pattern runs.
    out = re::compile(d.pattern, re::IGNORECASE).sub("", out);
    out = std::string(uni::strip(out));
  }
  return out;
}

bool has_directive(std::string_view text, std::string_view directive) {
  // The directive is inserted into the pattern unescaped, so it must be a plain name; "#no-commit"
  // does not contain "#commit", so the negated switches stay apart from the plain ones.
  return re::compile("#" + std::string(directive), re::IGNORECASE).search(text).has_value();
}

std::vector<std::string> extract_patterns(std::string_view text, std::string_view directive) {
  const re::Regex pattern =
      re::compile("#" + std::string(directive) + R"(\(\s*([^)]+?)\s*\))", re::IGNORECASE);
  std::vector<std::string> values;
  for (const auto& m : pattern.find_all(text)) {
    std::string value(uni::strip(m.group(1)));
    if (!value.empty()) values.push_back(std::move(value));
  }
  return values;
}

std::optional<ThinkingLevel> process_thinking(const std::vector<std::string>& patterns) {
  std::optional<ThinkingLevel> result;
  for (const auto& p : patterns) {
    // Values are upper-cased before the name lookup, so any letter case of a level name finds it.
    const std::string name = uni::upper(p);
    if (auto level = from_name<ThinkingLevel>(name)) {
      result = *level;
    } else {
      cout("\nInvalid #thinking value: " + name, "yellow");
    }
  }
  return result;
}

std::optional<LlmFamily> process_llm_family(const std::vector<std::string>& patterns) {
  std::optional<LlmFamily> result;
  for (const auto& p : patterns) {
    const std::string name = uni::upper(uni::strip(p));
    if (name.empty()) continue;
    if (auto family = from_name<LlmFamily>(name)) {
      result = *family;
    } else {
      cout("\nInvalid #llm-family value: " + name, "yellow");
    }
  }
  return result;
}

Json parse_user_input(std::string_view user_input) {
  Json directives = Json::array();
  for (const auto& m : _COMPILED_DIRECTIVE_PATTERN.find_all(user_input)) {
    directives.push_back(std::string(m.group(0)));
  }
  std::vector<std::string> focus = extract_patterns(user_input, "focus");
  const std::vector<std::string> ignore = extract_patterns(user_input, "ignore");
  const std::vector<std::string> thinking = extract_patterns(user_input, "thinking");
  const std::vector<std::string> family = extract_patterns(user_input, "llm-family");

  // Focus values are deduplicated keeping first occurrences in order, so ["a", "b", "a"] becomes
  // ["a", "b"]; ignore values keep their repeats.
  std::vector<std::string> unique_focus;
  for (auto& f : focus) {
    if (std::find(unique_focus.begin(), unique_focus.end(), f) == unique_focus.end()) {
      unique_focus.push_back(std::move(f));
    }
  }

  Json result = Json::object();
  result["goal"] = strip_all_directives(user_input, GOAL_DIRECTIVE_REGEX);
  result["full_auto"] = has_directive(user_input, "full-auto");
  result["commit"] = has_directive(user_input, "commit");
  result["no_commit"] = has_directive(user_input, "no-commit");
  result["thinking"] = name_of(process_thinking(thinking).value_or(ThinkingLevel::DEFAULT));
  const auto llm_family = process_llm_family(family);
  result["llm_family"] = llm_family ? Json(name_of(*llm_family)) : Json(nullptr);
  result["focus"] = _names(unique_focus);
  result["ignore"] = _names(ignore);
  result["directives"] = std::move(directives);
  result["clarify"] = has_directive(user_input, "clarify");
  result["no_clarify"] = has_directive(user_input, "no-clarify");
  result["yolo"] = has_directive(user_input, "yolo");
  result["test"] = has_directive(user_input, "test");
  result["no_test"] = has_directive(user_input, "no-test");
  result["build"] = has_directive(user_input, "build");
  result["no_build"] = has_directive(user_input, "no-build");
  return result;
}

Json istrol(std::string_view user_input) {
  Json parsed = parse_user_input(user_input);
  Json issue = Json::object();
  issue["goal"] = parsed["goal"];
  issue["files"] = Json::array();
  // An empty focus list becomes ["**"] both here and in "user_lists" below.
  issue["focus"] = parsed["focus"].empty() ? Json::array({"**"}) : parsed["focus"];
  issue["ignore"] = parsed["ignore"];
  issue["modified_files"] = Json::array();
  issue["deltas"] = Json::array();
  for (const char* key : {"full_auto", "clarify", "no_clarify", "commit", "no_commit", "yolo",
                          "thinking", "llm_family", "directives", "test", "no_test", "build",
                          "no_build"}) {
    issue[key] = parsed[key];
  }
  // Json values are copied, so the record's lists and these never share storage.
  issue["user_lists"] = {
      {"focus", parsed["focus"].empty() ? Json::array({"**"}) : parsed["focus"]},
      {"ignore", parsed["ignore"]}};
  return issue;
}

StrippedPermissions strip_permission_directives(std::string_view text) {
  static const re::Regex permission("#(?:yolo|full-auto)", re::IGNORECASE);
  StrippedPermissions out{std::string(text), {}};
  // Each pass removes every occurrence, then searches again: "#yo#yololo" loses "#yolo" at offset
  // 3 and closes up to "#yolo", which the second pass removes, so removed holds "#yolo" twice.
  // Every pass shortens the text, so the loop ends.
  for (;;) {
    const std::vector<re::Match> found = permission.find_all(out.text);
    if (found.empty()) return out;
    for (const auto& m : found) out.removed.emplace_back(m.group(0));
    out.text = permission.sub("", out.text);
  }
}

}  // namespace zelpar
