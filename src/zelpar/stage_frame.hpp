#pragma once
// What the planning and code-writing stages share when they build a prompt and its call:
// list values as text, the issue record's model family, the testing line and the folder tree.

#include "zelpar/enums.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zelpar::stage_frame {

// A text value as it is; anything else as its JSON text.
std::string text_of(const Json& value);
std::vector<std::string> strings_of(const Json& list);
// The issue record's "llm_family" member, when it names one.
std::optional<LlmFamily> issue_family(const Json& issue);
// "Testing command: `…`" for a configured test command, else "".
std::string testing_line();
// The project's folder tree with the folder summaries, one text.
Async<std::string> folder_tree();

}  // namespace zelpar::stage_frame
