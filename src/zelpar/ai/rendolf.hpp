// The OpenAI relay client: one OpenAI request to the operator's relay function "rendolf".
//
// What callers may rely on: the contract of sarvik (sarvik.hpp) with these differences:
//  - the request record is {"call_params", "llm_model_name" (only when given)}, no family;
//  - the time-out follows the token count of "input" (a list of input items or a text);
//  - the texts name the "OpenAI proxy" ("User not authenticated. Cannot call OpenAI proxy.",
//    "OpenAI proxy timed out after <s>s", "Failed to call OpenAI proxy");
//  - the statistics event always names the family "OPENAI".
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <optional>
#include <string>

namespace zelpar::ai {

Async<Json> rendolf(Json call_params, std::optional<double> proxy_timeout = std::nullopt,
                    std::optional<std::string> llm_model_name = std::nullopt);

}  // namespace zelpar::ai
