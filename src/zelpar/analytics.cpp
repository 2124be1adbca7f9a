#include "zelpar/analytics.hpp"

#include "zelpar/logger.hpp"

namespace zelpar {

namespace {
void _not_available(const char* event) {
  get_logger("zelpar.analytics")->debug("{}: not available yet", event);
}
}  // namespace

void track_startup() { _not_available("track_startup"); }
void track_command(const std::string&, const UserId&) { _not_available("track_command"); }
void track_low_balance(const UserId&) { _not_available("track_low_balance"); }
void track_model_failover(const UserId&, const std::string&, const std::string&, int) {
  _not_available("track_model_failover");
}
void track_all_models_fail(const UserId&) { _not_available("track_all_models_fail"); }
void track_llm_stats(const UserId&, std::int64_t, std::int64_t, double, const std::string&,
                     const std::string&) {
  _not_available("track_llm_stats");
}
void track_init_success(const UserId&) { _not_available("track_init_success"); }
void track_init_failure(const UserId&, const std::string&) { _not_available("track_init_failure"); }
void track_goal_success(const UserId&) { _not_available("track_goal_success"); }
void track_goal_failure(const UserId&, const std::string&) { _not_available("track_goal_failure"); }
void track_login_success(const UserId&) { _not_available("track_login_success"); }
void track_login_failure(const std::string&) { _not_available("track_login_failure"); }
void track_feedback_success(const UserId&) { _not_available("track_feedback_success"); }
void track_feedback_failure(const std::string&) { _not_available("track_feedback_failure"); }
void track_dev_rate_update(const UserId&, double) { _not_available("track_dev_rate_update"); }
void track_add_funds_success(const UserId&, double) { _not_available("track_add_funds_success"); }
void track_add_funds_failure(const UserId&, double, const std::string&) {
  _not_available("track_add_funds_failure");
}
void track_auto_topup_success(const UserId&, double) { _not_available("track_auto_topup_success"); }
void track_auto_topup_failure(const UserId&, double, const std::string&) {
  _not_available("track_auto_topup_failure");
}
void track_payment_details_success(const UserId&) {
  _not_available("track_payment_details_success");
}
void track_payment_details_failure(const UserId&, const std::string&) {
  _not_available("track_payment_details_failure");
}

}  // namespace zelpar
