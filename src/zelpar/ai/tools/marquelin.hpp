// The final-answer tool, for a call that reaches it as an ordinary tool (the adapters
// normally take a call of "marquelin" as the answer without running it): logs
// "[TOOL] marquelin(<arguments>)" on the root logger and gives the arguments back as JSON
// text, two-space indented, keys in the order given, pure ASCII (\u escapes from U+007F up),
// NaN and Infinity written as such, no final line break. Any names are accepted; a value the
// writer cannot write raises after the log line. Plain and stateless: any thread.
#pragma once

#include "zelpar/json.hpp"

#include <string>

namespace zelpar::ai::tools {

std::string marquelin(const Json& args);

}  // namespace zelpar::ai::tools
