// Goal text to issue record: the inline "#" directives are found, removed from the goal and
// turned into the record's flags, levels and patterns.
//
// What callers may rely on:
//  - istrol(text) returns a new issue record with, in this order: "goal", "files" ([]),
//    "focus" (["**"] when none given), "ignore", "modified_files" ([] : a list without
//    repeats), "deltas" ([]), the ten switches and "thinking", "llm_family", "directives",
//    then "user_lists" ({"focus", "ignore"}: copies, so later changes of the record's lists do
//    not reach them). "thinking" holds a ThinkingLevel name ("DEFAULT" when none), "llm_family"
//    an LlmFamily name or null, as the command-line flags give them.
//  - "directives" lists every occurrence as typed, repeats included, in order of appearance.
//  - Letter case is ignored; no word boundary is needed on either side ("#testing" holds
//    "#test"); a value ends at the first ")" (no nesting).
//  - Only the two warnings of process_thinking and process_llm_family are printed (yellow).
//  - Everything is synchronous and keeps no state; call from the event loop (cout).
#pragma once

#include "platform/regex/regex.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/env.hpp"
#include "zelpar/json.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelpar {

// Every directive pattern of GOAL_DIRECTIVE_REGEX in table order as one case-insensitive
// alternation: at one place the first directive of the table wins.
extern const platform::regex::Regex _COMPILED_DIRECTIVE_PATTERN;

Json istrol(std::string_view user_input);
Json parse_user_input(std::string_view user_input);

// `text` with every match of every pattern removed, pattern after pattern in table order, and
// the result trimmed after each pattern (inner white space is kept).
std::string strip_all_directives(std::string_view text,
                                 std::span<const GoalDirectivePattern> directives =
                                     GOAL_DIRECTIVE_REGEX);

// Whether "#<directive>" occurs anywhere (a prefix test: "#commits" holds "commit").
bool has_directive(std::string_view text, std::string_view directive);

// The trimmed, non-empty values of every "#<directive>(value)" occurrence, left to right.
std::vector<std::string> extract_patterns(std::string_view text, std::string_view directive);

// The last valid level / family among the values (upper-cased; families trimmed first); each
// invalid value prints one yellow warning and changes nothing.
std::optional<ThinkingLevel> process_thinking(const std::vector<std::string>& patterns);
std::optional<LlmFamily> process_llm_family(const std::vector<std::string>& patterns);

// The permission directives ("#yolo", "#full-auto") removed from a text a model wrote, in
// every spelling has_directive recognises (any letter case, no word boundary), until none is
// left: a removal that closes up a new occurrence is removed too. `removed` holds each
// occurrence as it was written, in order.
struct StrippedPermissions {
  std::string text;
  std::vector<std::string> removed;
};
StrippedPermissions strip_permission_directives(std::string_view text);

}  // namespace zelpar
