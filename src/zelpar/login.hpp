// Sign-in state and the automatic sign-in at start-up.
//  - is_logged_in(): true when the session holds a non-empty ID token.
//  - attempt_auto_login(): signs in with the saved login of the user settings, filling the
//    session's auth record on success; whatever the outcome it gives the command prompt back
//    (receive_command()) when it ends, because start-up may have left the input disabled
//    with "Logging you in".
//
// Stand-in: attempt_auto_login() signs nobody in; it only gives the prompt back.
#pragma once

#include "zelpar/exceptions.hpp"

namespace zelpar {

bool is_logged_in();
Async<void> attempt_auto_login();

}  // namespace zelpar
