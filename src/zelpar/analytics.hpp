// Analytics events: every track_… function is fire-and-forget. It starts the delivery of one
// event as a background task and returns at once; a failed delivery is one WARNING line in
// the general log and never reaches the caller. `user_id` is the one the caller passes (the
// signed-in user's id, or nullopt when nobody is signed in); this module never reads the
// session record. No identity token travels with an event.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zelpar {

using UserId = std::optional<std::string>;

void track_startup();
// Event "zc_cmd_" + sanitise_command(command).
void track_command(const std::string& command, const UserId& user_id);

void track_low_balance(const UserId& user_id);
void track_model_failover(const UserId& user_id, const std::string& model_name,
                          const std::string& model_family, int fail_count);
void track_all_models_fail(const UserId& user_id);
// A missing token count or model name goes out as null; `duration` is whole seconds.
void track_llm_stats(const UserId& user_id, std::optional<std::int64_t> input_tokens,
                     std::optional<std::int64_t> output_tokens, std::int64_t duration,
                     std::optional<std::string> model_name, std::string llm_family);

void track_init_success(const UserId& user_id);
void track_init_failure(const UserId& user_id, const std::string& reason);
void track_goal_success(const UserId& user_id);
void track_goal_failure(const UserId& user_id, const std::string& reason);
void track_login_success(const UserId& user_id);
void track_login_failure(const std::string& reason);
void track_feedback_success(const UserId& user_id);
void track_feedback_failure(const std::string& reason);
// `dev_rate` is a number or a text holding one; it is sent rounded to two decimals as a
// floating-point number. Anything else sends nothing.
void track_dev_rate_update(const UserId& user_id, const Json& dev_rate);
void track_add_funds_success(const UserId& user_id, double amount);
// Both members are always sent, a missing one as null.
void track_add_funds_failure(const UserId& user_id, std::optional<double> amount,
                             std::optional<std::string> reason);
// "amount" (and "reason") only when given.
void track_auto_topup_success(const UserId& user_id, std::optional<double> amount);
void track_auto_topup_failure(const UserId& user_id, std::optional<double> amount,
                              std::optional<std::string> reason);
void track_payment_details_success(const UserId& user_id);
void track_payment_details_failure(const UserId& user_id, const std::string& reason);

// The payload of one event: "measurement_id", "client_id", "events" [{"name", "params"}], and
// "user_id" only when one is given.
Json analytics_payload(const std::string& event_name, const UserId& user_id, Json params);
// Deliveries in flight on one event loop at a time; later ones wait for a free place.
inline constexpr std::size_t MAX_ANALYTICS_DELIVERIES = 16;

// Delivers one event through the "analytics" function, without an identity token, once fewer
// than MAX_ANALYTICS_DELIVERIES of the loop's deliveries are in flight. Never raises but
// Cancelled: a failure is logged as a WARNING with its trace.
Async<void> send_to_google_analytics(std::string event_name, UserId user_id = std::nullopt,
                                     std::optional<Json> params = std::nullopt);
// "-" as "_", leading "/" removed, then everything but [a-z0-9_] dropped.
std::string sanitise_command(const std::string& command);

}  // namespace zelpar
