#include "zelpar/login.hpp"

#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

namespace zelpar {

bool is_logged_in() {
  const auto& token = get_state().auth.firebase_id_token;
  return token.has_value() && !token->empty();
}

Async<void> attempt_auto_login() {
  get_logger("zelpar.login")->debug("attempt_auto_login: not available yet");
  receive_command();
  co_return;
}

}  // namespace zelpar
