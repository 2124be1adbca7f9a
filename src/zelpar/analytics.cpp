/*
 * Reports usage events to an analytics function without making callers wait. Each track_ function
 * builds a small params map and hands it to _send, which starts a background task running
 * send_to_google_analytics. That task first waits for a permit from a semaphore owned by the
 * current loop, bounded by MAX_ANALYTICS_DELIVERIES. It then builds the measurement payload, logs
 * it and triggers the analytics function; any exception ends as a warning.
 */
#include "zelpar/analytics.hpp"

#include "zelpar/enums.hpp"
#include "zelpar/env.hpp"
#include "zelpar/firebase.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/utils.hpp"

#include "platform/runtime/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <utility>

namespace zelpar {

namespace {

// The deliveries one loop lets run at once; the others wait their turn, in order. Without a
// bound a burst of events starts every transfer together, and curl then opens all their
// connections inside one call on the loop (a thousand took most of a second).
class DeliverySlots : public boost::asio::execution_context::service {
 public:
  // The key boost::asio::use_service needs to find this service on a context.
  static inline boost::asio::execution_context::id id;
  // The semaphore starts with MAX_ANALYTICS_DELIVERIES permits.
  explicit DeliverySlots(boost::asio::io_context& io)
      : boost::asio::execution_context::service(io), slots(MAX_ANALYTICS_DELIVERIES) {}
  // Nothing to stop: the semaphore is destroyed with the service when the context goes.
  void shutdown() override {}
  platform::runtime::AsyncSemaphore slots;
};

// Owned by the loop itself, so the waiters and permits die with it, never outlive it.
platform::runtime::AsyncSemaphore& delivery_slots() {
  // use_service creates the service on first use for this io_context, so each loop gets its own
  // semaphore.
  return boost::asio::use_service<DeliverySlots>(platform::runtime::loop()).slots;
}

// Starts the delivery and returns: the caller never waits for the network.
void _send(std::string event_name, UserId user_id, std::optional<Json> params = std::nullopt) {
  // A debug line at queue time; the info line with the payload comes only once a slot is won.
  get_logger("zelpar.analytics")->debug("Queued analytics event '{}'", event_name);
  // Built before event_name is moved into the task.
  std::string task_name = "analytics " + event_name;
  background_task(send_to_google_analytics(std::move(event_name), std::move(user_id),
                                           std::move(params)),
                  std::move(task_name));
}

// An empty optional becomes JSON null, so the key is still sent.
Json _nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A rate as a double: a number as is, a text holding a plain decimal number (blanks around
// it ignored). nullopt otherwise.
std::optional<double> _rate_value(const Json& rate) {
  // A text is trimmed and a leading '+' skipped, then the whole rest must parse: " 1.5 " gives
  // 1.5, while "1.5x", "" and "+" give nullopt. Texts such as "inf" parse and are filtered by the
  // caller.
  if (rate.is_number()) return rate.get<double>();
  if (!rate.is_string()) return std::nullopt;
  const std::string& text = rate.get_ref<const std::string&>();
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  if (b == e) return std::nullopt;
  const char* first = text.data() + b;
  const char* last = text.data() + e;
  if (*first == '+') ++first;
  double out = 0;
  auto res = std::from_chars(first, last, out, std::chars_format::general);
  if (res.ec != std::errc{} || res.ptr != last) return std::nullopt;
  return out;
}

}  // namespace

Json analytics_payload(const std::string& event_name, const UserId& user_id, Json params) {
  // Any non-map, such as null, becomes an empty map, so "params" is always a record.
  if (!params.is_object()) params = Json::object();
  Json event = Json::object();
  event["name"] = event_name;
  event["params"] = std::move(params);
  Json payload = Json::object();
  payload["measurement_id"] = GA_MEASUREMENT_ID();
  payload["client_id"] = "zelpar_console";
  payload["events"] = Json::array({std::move(event)});
  // user_id is added only when present; anonymous events carry just client_id.
  if (user_id) payload["user_id"] = *user_id;
  return payload;
}

Async<void> send_to_google_analytics(std::string event_name, UserId user_id,
                                     std::optional<Json> params) {
  // The try covers slot waiting, payload building and the trigger, so a std::exception from any of
  // them is logged and never leaves the background task.
  try {
    // Released however the delivery ends, a cancellation or the frame's destruction included.
    auto slot = co_await delivery_slots().scoped();
    Json payload = analytics_payload(event_name, user_id, params ? std::move(*params) : Json::object());
    // The replace handler keeps invalid UTF-8 from throwing during the dump, and control
    // characters are escaped so the payload stays on one log line.
    spdlog::info("Sending analytics event '{}' with payload: {}", event_name,
                 escape_control_characters(payload.dump(-1, ' ', false, Json::error_handler_t::replace)));
    TriggerOptions options;  // no identity token: events go out signed in or not
    auto call = trigger_function(value_of(FirebaseFunction::ANALYTICS), std::move(payload), options);
    co_await std::move(call);
  } catch (const std::exception& e) {
    spdlog::warn("Failed to send analytics event '{}': {}\n{}", event_name, e.what(),
                 format_traceback(std::current_exception()));
  }
}

// Turns "-" into "_", drops leading "/", then keeps only a–z, 0–9 and "_". For example, "/my-cmd!"
// becomes "my_cmd", and "/Foo" becomes "oo" because capitals are dropped. A command with nothing
// left gives the name "zc_cmd_".
std::string sanitise_command(const std::string& command) {
  std::string s = command;
  for (char& c : s)
    if (c == '-') c = '_';
  std::size_t start = 0;
  while (start < s.size() && s[start] == '/') ++start;
  std::string out;
  for (std::size_t i = start; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') out += c;
  }
  return out;
}

void track_startup() { _send("zc_startup", std::nullopt); }
void track_command(const std::string& command, const UserId& user_id) {
  _send("zc_cmd_" + sanitise_command(command), user_id);
}
void track_low_balance(const UserId& user_id) { _send("zc_low_balance", user_id); }
void track_model_failover(const UserId& user_id, const std::string& model_name,
                          const std::string& model_family, int fail_count) {
  Json params = Json::object();
  params["model_name"] = model_name;
  params["model_family"] = model_family;
  params["fail_count"] = fail_count;
  _send("zc_model_failover", user_id, std::move(params));
}
void track_all_models_fail(const UserId& user_id) { _send("zc_all_models_fail", user_id); }
void track_llm_stats(const UserId& user_id, std::optional<std::int64_t> input_tokens,
                     std::optional<std::int64_t> output_tokens, std::int64_t duration,
                     std::optional<std::string> model_name, std::string llm_family) {
  Json params = Json::object();
  // Missing token counts are sent as null, not left out.
  params["input_tokens"] = input_tokens ? Json(*input_tokens) : Json(nullptr);
  params["output_tokens"] = output_tokens ? Json(*output_tokens) : Json(nullptr);
  params["duration"] = duration;
  params["model_name"] = _nullable(model_name);
  params["llm_family"] = std::move(llm_family);
  _send("zc_llm_stats", user_id, std::move(params));
}
void track_init_success(const UserId& user_id) { _send("zc_init_success", user_id); }
void track_init_failure(const UserId& user_id, const std::string& reason) {
  _send("zc_init_fail", user_id, Json{{"reason", reason}});
}
void track_goal_success(const UserId& user_id) { _send("zc_goal_success", user_id); }
void track_goal_failure(const UserId& user_id, const std::string& reason) {
  _send("zc_goal_fail", user_id, Json{{"reason", reason}});
}
void track_login_success(const UserId& user_id) { _send("zc_login_success", user_id); }
void track_login_failure(const std::string& reason) {
  _send("zc_login_fail", std::nullopt, Json{{"reason", reason}});
}
void track_feedback_success(const UserId& user_id) { _send("zc_feedback_success", user_id); }
void track_feedback_failure(const std::string& reason) {
  _send("zc_feedback_fail", std::nullopt, Json{{"reason", reason}});
}
void track_dev_rate_update(const UserId& user_id, const Json& dev_rate) {
  const std::optional<double> rate = _rate_value(dev_rate);
  // Nothing is sent for an absent, unparsable or non-finite rate; otherwise it is rounded, so
  // "3.14159" is sent as 3.14.
  if (!rate || !std::isfinite(*rate)) return;
  Json params = Json::object();
  params["dev_rate"] = round_to_two_decimals(*rate);
  _send("zc_dev_rate_update", user_id, std::move(params));
}
void track_add_funds_success(const UserId& user_id, double amount) {
  _send("zc_add_funds_success", user_id, Json{{"amount", amount}});
}
void track_add_funds_failure(const UserId& user_id, std::optional<double> amount,
                             std::optional<std::string> reason) {
  Json params = Json::object();
  // Both keys are always present here, null when unknown, unlike the auto top-up events below,
  // which leave absent values out.
  params["amount"] = amount ? Json(*amount) : Json(nullptr);
  params["reason"] = _nullable(reason);
  _send("zc_add_funds_fail", user_id, std::move(params));
}
void track_auto_topup_success(const UserId& user_id, std::optional<double> amount) {
  Json params = Json::object();
  if (amount) params["amount"] = *amount;
  _send("zc_auto_top_up_success", user_id, std::move(params));
}
void track_auto_topup_failure(const UserId& user_id, std::optional<double> amount,
                              std::optional<std::string> reason) {
  Json params = Json::object();
  if (amount) params["amount"] = *amount;
  if (reason) params["reason"] = *reason;
  _send("zc_auto_top_up_failure", user_id, std::move(params));
}
void track_payment_details_success(const UserId& user_id) {
  _send("zc_payment_details_success", user_id);
}
void track_payment_details_failure(const UserId& user_id, const std::string& reason) {
  _send("zc_payment_details_fail", user_id, Json{{"reason", reason}});
}

}  // namespace zelpar
