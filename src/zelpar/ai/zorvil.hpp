// The Gemini relay client: one generate-content request to the operator's relay function
// "zorvil", answered in the generate-content reply shape with the relay's billing record.
//
// What callers may rely on: the contract of sarvik (sarvik.hpp) with these differences:
//  - the request record is the caller's request itself (params_to_dict of it) with
//    "llm_model_name" added when given; the caller's map is never changed;
//  - the time-out follows the token count of "contents" plus that of a non-empty
//    "config"/"system_instruction", counted for the request's "model" ("gpt-4o" when none);
//  - the texts name the "Gemini proxy"; the statistics event names the family "GEMINI";
//  - the result is (reply, billing record or null): "sdk_http_response" and "zelpar_billing"
//    are taken out of the relay's payload, the rest is checked against the reply shape
//    (_generate_content_response). The usage is accounted before that check, so a reply that
//    fails it has been billed but reports no statistics event.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <optional>
#include <string>
#include <utility>

namespace zelpar::ai {

using ZorvilResult = std::pair<Json, Json>;  // (reply, billing record or null)

Async<ZorvilResult> zorvil(Json params, std::optional<double> proxy_timeout = std::nullopt,
                           std::optional<std::string> llm_model_name = std::nullopt);

// A new map of plain JSON data (keys, order and null values kept). Raises (and logs at error
// level) std::invalid_argument "Input must be a dictionary, but got <type>" for a non-map and
// "Unsupported type found during conversion: <type>" for a value JSON cannot carry (bytes).
Json params_to_dict(const Json& params);
Json _recursive_convert(const Json& obj);

// The payload as a generate-content reply: every known field (candidates with their content,
// parts, function calls, finish reason and grounding metadata; usage metadata; model version;
// …) must have its type, null standing for unset; other fields are kept as they are. Raises
// std::invalid_argument "Invalid generate-content reply: …" naming each field that fails.
Json _generate_content_response(Json payload);

}  // namespace zelpar::ai
