#include "zelpar/ai/sarvik.hpp"

#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/relay_common.hpp"

#include <utility>

namespace zelpar::ai {

namespace {
constexpr relay::RelayNames _NAMES{"generic", "Generic"};
}  // namespace

Async<Json> sarvik(LlmFamily llm_family, Json call_params, std::optional<double> proxy_timeout,
                   std::optional<std::string> llm_model_name) {
  relay::require_sign_in(_NAMES);
  const Json no_messages = Json::array();
  auto messages = call_params.find("messages");
  const std::int64_t token_count =
      count_input_tokens(messages != call_params.end() ? *messages : no_messages,
                         relay::token_model(call_params));
  const double timeout = relay::choose_timeout(proxy_timeout, token_count);

  const std::string family(name_of(llm_family));
  Json payload = Json::object();
  payload["llm_family"] = family;
  payload["call_params"] = std::move(call_params);
  if (llm_model_name) payload["llm_model_name"] = *llm_model_name;

  auto call = relay::call_relay(_NAMES, FirebaseFunction::SARVIK, std::move(payload), timeout);
  relay::RelayReply answer = co_await std::move(call);
  Json& result = relay::reply_payload(_NAMES, answer.reply);
  const Json billing = result.value("zelpar_billing", Json(nullptr));
  relay::account_usage(billing);
  relay::report_stats(billing, answer.duration, llm_model_name, family);
  co_return std::move(result);
}

}  // namespace zelpar::ai
