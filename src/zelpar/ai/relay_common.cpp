/*
 * Shared steps of the model relay clients: a sign-in check, a time-out chosen from the token
 * count, a timed relay call with its failures mapped, and extraction of the reply's payload with
 * its billing accounted. A client calls them in that order: require_sign_in, choose_timeout,
 * call_relay, then reply_payload or accounted_payload. No state is kept here; the auth token and
 * user id are read from the application state at each call.
 */
#include "zelpar/ai/relay_common.hpp"

#include "platform/http/http.hpp"
#include "zelpar/ai/llm.hpp"
#include "zelpar/analytics.hpp"
#include "zelpar/firebase.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace zelpar::ai::relay {

namespace {

double _now() {
  using namespace std::chrono;
  // Wall-clock seconds, so the measured duration follows any change to the system clock during a
  // call.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A token count of the billing record; none when it is missing or not a number.
std::optional<std::int64_t> _token_field(const Json& billing, const char* key) {
  auto it = billing.find(key);
  if (it == billing.end() || !it->is_number()) return std::nullopt;
  // A float count is truncated toward zero (12.9 gives 12); non-finite values and magnitudes over
  // 9e18 count as missing, which keeps the conversion inside the int64 range.
  if (it->is_number_float()) {
    double v = it->get<double>();
    if (!std::isfinite(v) || std::fabs(v) > 9.0e18) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  return it->get<std::int64_t>();
}

}  // namespace

void require_sign_in(const RelayNames& names) {
  const auto& token = get_state().auth.firebase_id_token;
  // An empty token counts the same as having none.
  if (!token || token->empty()) {
    throw LinkedError(fmt::format("User not authenticated. Cannot call {} proxy.", names.name));
  }
}

double choose_timeout(std::optional<double> proxy_timeout, std::int64_t token_count) {
  // A given value wins even when it is 0.
  if (proxy_timeout) return *proxy_timeout;
  return static_cast<double>(get_timeout_for_tokens(token_count));
}

std::string format_seconds(double seconds) {
  // For example, 60.0 gives "60", while 0.25, or a whole value of 1e16 that is past the bound,
  // takes fmt's shortest form.
  if (std::isfinite(seconds) && seconds == std::floor(seconds) &&
      std::fabs(seconds) < 9.0e15) {
    return std::to_string(static_cast<std::int64_t>(seconds));
  }
  return fmt::format("{}", seconds);
}

std::int64_t whole_seconds(double seconds) {
  // nearbyint rounds in the current mode, which is to-nearest-even unless changed.
  return static_cast<std::int64_t>(std::nearbyint(seconds));
}

std::int64_t input_tokens(const Json& request, std::string_view key) {
  const Json none = Json::array();
  auto it = request.find(key);
  return count_input_tokens(it != request.end() ? *it : none, token_model(request));
}

Async<RelayReply> call_relay(RelayNames names, FirebaseFunction function, Json payload,
                             double timeout_seconds) {
  TriggerOptions options;
  options.use_auth_token = true;
  options.timeout_seconds = timeout_seconds;
  // The clock starts before the call is created, and a duration is produced only when the call
  // succeeds.
  const double start = _now();
  Json reply;
  try {
    auto call = trigger_function(value_of(function), std::move(payload), options);
    reply = co_await std::move(call);
  } catch (const platform::http::TimeoutError&) {
    std::string message = fmt::format("{} proxy timed out after {}s", names.title_name,
                                      format_seconds(timeout_seconds));
    spdlog::warn("{}", message);
    throw ZelparTimeoutError(message, std::current_exception());
  } catch (const std::exception& e) {
    log_exception(*spdlog::default_logger(),
                  fmt::format("Error calling {} proxy function: {}", names.name, e.what()));
    throw LinkedError(fmt::format("Failed to call {} proxy", names.name),
                      std::current_exception());
  }
  co_return RelayReply{std::move(reply), whole_seconds(_now() - start)};
}

Json& reply_payload(const RelayNames& names, Json& reply) {
  if (!reply.is_object()) {
    throw LinkedError(fmt::format("Invalid reply from {} proxy: expected a record, got {}",
                                  names.name, reply.type_name()));
  }
  auto it = reply.find("payload");
  if (it == reply.end() || !it->is_object()) {
    throw LinkedError(
        fmt::format("Invalid reply from {} proxy: no \"payload\" record", names.name));
  }
  // The returned reference points into `reply`, which must outlive its use.
  return *it;
}

bool has_billing(const Json& billing) { return billing.is_object() && !billing.empty(); }

void account_usage(const Json& billing) {
  // An empty map or a non-map billing record is passed on as null.
  update_usage_if_available(has_billing(billing) ? billing : Json(nullptr));
}

void report_stats(const Json& billing, std::int64_t duration,
                  const std::optional<std::string>& llm_model_name, std::string_view llm_family) {
  if (!has_billing(billing)) return;
  track_llm_stats(get_state().auth.user_id, _token_field(billing, "input_tokens"),
                  _token_field(billing, "output_tokens"), duration, llm_model_name,
                  std::string(llm_family));
}

std::optional<std::string> token_model(const Json& request) {
  auto it = request.find("model");
  // A missing "model" counts as "gpt-4o", while a present but non-text one gives no model.
  if (it == request.end()) return std::string("gpt-4o");
  if (it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

Json accounted_payload(const RelayNames& names, RelayReply& answer,
                       const std::optional<std::string>& llm_model_name,
                       std::string_view llm_family) {
  Json& result = reply_payload(names, answer.reply);
  // The billing record is copied here because the payload is moved out below.
  const Json billing = result.value("zelpar_billing", Json(nullptr));
  account_usage(billing);
  report_stats(billing, answer.duration, llm_model_name, llm_family);
  // The payload is moved out of answer.reply, leaving a moved-from entry there.
  return std::move(result);
}

}  // namespace zelpar::ai::relay
