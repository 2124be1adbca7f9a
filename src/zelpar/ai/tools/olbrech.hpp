// The web search tool: a query answered by a vendor model with web grounding, through the
// operator's relays.
//
// What callers may rely on:
//  - olbrech() asks the Gemini relay first (Google Search grounding and URL context) and only
//    when that raises, the OpenAI relay (the vendor's built-in web search tool), one after the
//    other, each with RELAY_TIMEOUT seconds. It returns one text: "Query: <query>\n\n<answer>",
//    on the Gemini path followed by "\n\nSources:\n" and one "- [title](uri)\n" per distinct
//    grounding uri; "Query: <query>\n\nNo results found." when there is no answer; "Web
//    search failed" when both paths raised. Only cancellation passes through it.
//  - It logs through the logger "zelpar.ai.tools.olbrech".
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <optional>
#include <string>
#include <utility>

namespace zelpar::ai::tools {

inline constexpr double RELAY_TIMEOUT = 60.0;

Async<std::string> olbrech(std::string query);

// (result text, billing record or null); every failure is raised.
Async<std::pair<std::string, Json>> _gemini_olbrech(std::string query);
Async<std::pair<std::string, Json>> _openai_olbrech(std::string query);

// The result text of a generate-content reply as zorvil returns it.
std::string _gemini_result_with_sources(const Json& response, const std::string& query);
// The result text of an OpenAI reply as rendolf returns it; raises for output items or
// content elements that are not records and for a message whose content is null or empty.
std::string _openai_result_with_sources(const Json& response, const std::string& query);

// Test seam: the relay time-out of both paths (RELAY_TIMEOUT unless lowered); nullopt restores
// the default.
void _set_relay_timeout_for_tests(std::optional<double> seconds);

}  // namespace zelpar::ai::tools
