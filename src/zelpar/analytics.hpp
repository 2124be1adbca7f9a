// Analytics events: every track_… function is fire-and-forget. It starts the sending of one
// event as a background task and returns at once; a failed send never reaches the caller.
// `user_id` is the signed-in user's id, or nullopt when nobody is signed in.
//
// Stand-in: events are not sent yet; each call only writes a debug line to the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelpar {

using UserId = std::optional<std::string>;

void track_startup();
// Event "zc_cmd_" + the command without its "/", "-" as "_", other characters dropped.
void track_command(const std::string& command, const UserId& user_id);

void track_low_balance(const UserId& user_id);
void track_model_failover(const UserId& user_id, const std::string& model_name,
                          const std::string& model_family, int fail_count);
void track_all_models_fail(const UserId& user_id);
void track_llm_stats(const UserId& user_id, std::int64_t input_tokens, std::int64_t output_tokens,
                     double duration, const std::string& model_name, const std::string& llm_family);

void track_init_success(const UserId& user_id);
void track_init_failure(const UserId& user_id, const std::string& reason);
void track_goal_success(const UserId& user_id);
void track_goal_failure(const UserId& user_id, const std::string& reason);
void track_login_success(const UserId& user_id);
void track_login_failure(const std::string& reason);
void track_feedback_success(const UserId& user_id);
void track_feedback_failure(const std::string& reason);
void track_dev_rate_update(const UserId& user_id, double dev_rate);
void track_add_funds_success(const UserId& user_id, double amount);
void track_add_funds_failure(const UserId& user_id, double amount, const std::string& reason);
void track_auto_topup_success(const UserId& user_id, double amount);
void track_auto_topup_failure(const UserId& user_id, double amount, const std::string& reason);
void track_payment_details_success(const UserId& user_id);
void track_payment_details_failure(const UserId& user_id, const std::string& reason);

}  // namespace zelpar
