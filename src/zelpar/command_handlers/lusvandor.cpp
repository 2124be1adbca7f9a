/*
 * Clears the in-memory sign-in before touching the saved token, so this session ends signed out
 * even when the settings file cannot be rewritten.
 */
#include "zelpar/command_handlers/lusvandor.hpp"

#include "zelpar/login.hpp"
#include "zelpar/utils.hpp"

namespace zelpar::command_handlers {

void lusvandor() {
  clear_authentication_state();
  if (!clear_saved_login_token()) {
    cout("\nLogout failed: this session is signed out, but the saved login could not be removed "
         "from ~/.zelpar.json, so the next start may sign in again.",
         "red");
    return;
  }
  cout("\nLogout successful!", "green");
}

}  // namespace zelpar::command_handlers
