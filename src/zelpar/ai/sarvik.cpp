/*
 * Sends one chat-completions request through the relay. It checks sign-in, picks a time-out, wraps
 * the parameters with the family and an optional model name, and awaits the reply. It then returns
 * the reply's accounted payload.
 */
#include "zelpar/ai/sarvik.hpp"

#include "zelpar/ai/relay_common.hpp"

#include <utility>

namespace zelpar::ai {

namespace {
constexpr relay::RelayNames _NAMES{"generic", "Generic"};
}  // namespace

Async<Json> sarvik(LlmFamily llm_family, Json call_params, std::optional<double> proxy_timeout,
                   std::optional<std::string> llm_model_name) {
  relay::require_sign_in(_NAMES);
  const double timeout =
      relay::choose_timeout(proxy_timeout, relay::input_tokens(call_params, "messages"));

  // The family text is kept because it goes into the request and into the accounting of the reply.
  const std::string family(name_of(llm_family));
  Json payload = Json::object();
  payload["llm_family"] = family;
  payload["call_params"] = std::move(call_params);
  if (llm_model_name) payload["llm_model_name"] = *llm_model_name;

  auto call = relay::call_relay(_NAMES, FirebaseFunction::SARVIK, std::move(payload), timeout);
  relay::RelayReply answer = co_await std::move(call);
  co_return relay::accounted_payload(_NAMES, answer, llm_model_name, family);
}

}  // namespace zelpar::ai
