// What the three model relay clients (sarvik, rendolf, zorvil) share: the sign-in pre-check,
// the token count and the choice of time-out, the sealed call with its failure mapping and
// duration, and the accounting of the billing record. Internal to the relay clients; holds
// no state.
//
// Failure mapping of the call (the only step that is mapped):
//  - the HTTPS time-out: warning "<Name> proxy timed out after <seconds>s" on the root logger
//    and ZelparTimeoutError with that text, the time-out error as its cause;
//  - any other failure: error log "Error calling <name> proxy function: <text>" with the
//    traceback, then LinkedError "Failed to call <name> proxy" with the failure as its cause
//    (an HTTP status error stays reachable there, 402 included);
//  - Cancelled passes untouched.
#pragma once

#include "zelpar/enums.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelpar::ai::relay {

// How a relay is named in its texts: "generic" / "Generic", "OpenAI", "Gemini".
struct RelayNames {
  std::string_view name;        // inside a sentence
  std::string_view title_name;  // at the start of one
};

// LinkedError "User not authenticated. Cannot call <name> proxy." unless an ID token is set.
void require_sign_in(const RelayNames& names);

// `proxy_timeout` when given (0 included), else get_timeout_for_tokens(token_count).
double choose_timeout(std::optional<double> proxy_timeout, std::int64_t token_count);

// The token count of the request's `key` entry (an empty list when absent), counted for the
// request's token_model.
std::int64_t input_tokens(const Json& request, std::string_view key);

// The seconds as the time-out message writes them: whole values without a fraction ("60"),
// others in their shortest form ("0.25").
std::string format_seconds(double seconds);

// Seconds rounded to the nearest whole number, an exact half to the even neighbour.
std::int64_t whole_seconds(double seconds);

struct RelayReply {
  Json reply;              // the decoded reply record
  std::int64_t duration;   // whole seconds spent in the call
};

// One sealed, signed-in POST of `payload` to the relay function, mapped as above.
Async<RelayReply> call_relay(RelayNames names, FirebaseFunction function, Json payload,
                             double timeout_seconds);

// The reply's "payload" record; LinkedError "Invalid reply from <name> proxy: …" when the
// reply is not a record or its payload is missing or not a record.
Json& reply_payload(const RelayNames& names, Json& reply);

// True for a billing record worth accounting: a non-empty map.
bool has_billing(const Json& billing);

// update_usage_if_available with the record when it has_billing, else with null.
void account_usage(const Json& billing);

// track_llm_stats for a billing record that has_billing; nothing otherwise. Missing or
// non-numeric token counts are sent as 0 and a missing model name as "".
void report_stats(const Json& billing, std::int64_t duration,
                  const std::optional<std::string>& llm_model_name, std::string_view llm_family);

// The model a request names for token counting: its "model" text, "gpt-4o" when absent.
std::optional<std::string> token_model(const Json& request);

// For the relays whose result is the payload as received: the reply_payload of
// `answer.reply`, after its "zelpar_billing" entry went through account_usage and
// report_stats (with the call's duration, `llm_model_name` and `llm_family`).
Json accounted_payload(const RelayNames& names, RelayReply& answer,
                       const std::optional<std::string>& llm_model_name,
                       std::string_view llm_family);

}  // namespace zelpar::ai::relay
