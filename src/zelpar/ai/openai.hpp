// The OpenAI adapter: turns a prompt, the canonical history, the offered tools and a response
// format (all in `params`) into requests through the OpenAI relay, the twin of the multi-
// vendor adapter, and runs the model's tool loop to an answer.
//
// Result: (answers, usage). answers is a list of at most one element: the reply text, the
// argument map of a valid final answer, or nothing when the tool loop's budget ran out; usage
// is the relay's usage record ("input_tokens", "output_tokens", "cost") or null.
//
// Stand-in: no request is made; the result is (no answers, null).
#pragma once

#include "zelpar/crundel.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <optional>
#include <string>
#include <utility>

namespace zelpar::ai {

using AdapterResult = std::pair<Json, Json>;  // (answers, usage)

// `params` is the caller's request-parameter map or null; `proxy_timeout` is in seconds.
Async<AdapterResult> call_openai_llm(
    LlmModel model, std::string prompt, Json params = nullptr,
    std::optional<double> proxy_timeout = std::nullopt,
    MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

}  // namespace zelpar::ai
