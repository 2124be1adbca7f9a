// Sign-in state, the saved login and the automatic sign-in at start-up.
//
// What callers may rely on:
//  - is_logged_in(): the session holds a non-empty ID token and a non-empty user id.
//  - The saved login is the refresh token under "login"."token" of the user settings
//    ("~/.zelpar.json", kept at mode 0600 by config::save_user_settings); "login"."auto"
//    false (missing counts as true) turns the automatic sign-in off.
//  - complete_login() confirms the posted user id for the posted ID token with the identity
//    service and sets the account up before anything is stored; any exception means nobody
//    was signed in by it.
//  - clear_authentication_state() and clear_saved_login_token() never raise;
//    clear_saved_login_token() answers whether the settings file was written without the token.
//  - attempt_auto_login() raises only cancellation; it gives the command prompt back
//    (receive_command()) on every way out exactly when auto_login_pending() held for the
//    user settings, the condition under which start-up disabled the editor.
//  - No token reaches a log line or the screen.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <optional>
#include <string>
#include <utility>

namespace zelpar {

bool is_logged_in();

// True when the user settings ask for an automatic sign-in: their "login" map has "auto"
// missing or true and the key "token", whatever its value.
bool auto_login_pending(const Json& user_settings);

// From the browser sign-in's {"credentials", "port"}: the credentials (none when there are
// none) and the port (none when the server never started).
std::pair<std::optional<Json>, std::optional<int>> extract_credentials(const Json& result);

// The red line of a browser sign-in without credentials.
std::string login_failure_message(std::optional<int> chosen_port);
// The red line for a deployment that cannot sign anyone in (its key missing or a placeholder),
// naming the file and how to go on; none when the key is usable.
std::optional<std::string> sign_in_unavailable_message();

// Signs the session in with the credentials the sign-in page posted ("user_id", "email",
// "id_token", "refresh_token"), prints "\nLogged in as <e-mail>." in green and saves the
// refresh token as the saved login (or removes an earlier one when none came).
Async<void> complete_login(Json user_creds);

void clear_authentication_state();
// False when the settings file could not be written (logged): the next start may still find
// the saved login there.
bool clear_saved_login_token();

Async<void> attempt_auto_login();

}  // namespace zelpar
