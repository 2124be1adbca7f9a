/*
 * The OpenAI relay client: it checks sign-in, counts the tokens of the request's "input" for the
 * time-out, wraps the call parameters with the optional model name, calls the RENDOLF relay
 * function, then accounts the reply's billing record and returns its payload. These are the same
 * steps as relay::accounted_payload, with the OpenAI family.
 */
#include "zelpar/ai/rendolf.hpp"

#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/relay_common.hpp"
#include "zelpar/enums.hpp"

#include <utility>

namespace zelpar::ai {

namespace {
constexpr relay::RelayNames _NAMES{"OpenAI", "OpenAI"};
}  // namespace

Async<Json> rendolf(Json call_params, std::optional<double> proxy_timeout,
                    std::optional<std::string> llm_model_name) {
  relay::require_sign_in(_NAMES);
  const Json no_input = Json::array();
  auto input = call_params.find("input");
  // Counted before call_params is moved into the payload; a request without "input" counts as an
  // empty list.
  const std::int64_t token_count = count_input_tokens(
      input != call_params.end() ? *input : no_input, relay::token_model(call_params));
  const double timeout = relay::choose_timeout(proxy_timeout, token_count);

  Json payload = Json::object();
  payload["call_params"] = std::move(call_params);
  // With no model name, the payload carries no "llm_model_name" key.
  if (llm_model_name) payload["llm_model_name"] = *llm_model_name;

  auto call = relay::call_relay(_NAMES, FirebaseFunction::RENDOLF, std::move(payload), timeout);
  relay::RelayReply answer = co_await std::move(call);
  Json& result = relay::reply_payload(_NAMES, answer.reply);
  const Json billing = result.value("zelpar_billing", Json(nullptr));
  relay::account_usage(billing);
  relay::report_stats(billing, answer.duration, llm_model_name, name_of(LlmFamily::OPENAI));
  // Moves the payload out of the reply record, which is not used afterwards.
  co_return std::move(result);
}

}  // namespace zelpar::ai
