#include "zelpar/command_handlers/lusvandor.hpp"

#include "zelpar/login.hpp"
#include "zelpar/utils.hpp"

namespace zelpar::command_handlers {

// Neither step can fail, so the saved login always goes with the session's sign-in.
void lusvandor() {
  clear_authentication_state();
  clear_saved_login_token();
  cout("\nLogout successful!", "green");
}

}  // namespace zelpar::command_handlers
