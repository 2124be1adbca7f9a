// The multi-vendor relay client: one chat-completions request of the multi-vendor adapter to
// the operator's relay function "sarvik".
//
// What callers may rely on:
//  - One request per call, nothing retried; no state between calls, so any number may run at
//    once. `call_params` is sent as given inside {"llm_family", "call_params",
//    "llm_model_name" (only when given)}.
//  - Nobody signed in: LinkedError "User not authenticated. Cannot call generic proxy.",
//    before anything is counted or sent.
//  - Without `proxy_timeout` the time-out follows the input's size (the token count of
//    "messages" for the "model", "gpt-4o" when none is named).
//  - Failures of the request: ZelparTimeoutError "Generic proxy timed out after <s>s" or
//    LinkedError "Failed to call generic proxy", the underlying error as cause (an HTTP status
//    error, e.g. 402, stays reachable there). Cancellation passes untouched.
//  - The result is the reply's "payload" as received, its "zelpar_billing" left inside; a
//    non-empty billing record is added to the session's usage counters and reported as the
//    "zc_llm_stats" event. A reply without a "payload" record fails with nothing accounted.
#pragma once

#include "zelpar/enums.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <optional>
#include <string>

namespace zelpar::ai {

Async<Json> sarvik(LlmFamily llm_family, Json call_params,
                   std::optional<double> proxy_timeout = std::nullopt,
                   std::optional<std::string> llm_model_name = std::nullopt);

}  // namespace zelpar::ai
