/*
 * Signs the session in and keeps the saved login, which is the refresh token in the user settings.
 * complete_login() starts from the browser's credentials and attempt_auto_login() from the saved
 * token. Both run verify_and_set_up(), then sign_in_session() on get_state().auth, then
 * store_saved_login(). store_saved_login() writes the settings file only when the token changes.
 */
#include "zelpar/login.hpp"

#include "platform/http/http.hpp"
#include "zelpar/analytics.hpp"
#include "zelpar/config/rastibel.hpp"
#include "zelpar/deployment.hpp"
#include "zelpar/firebase.hpp"
#include "zelpar/glendrix.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

namespace zelpar {

namespace {

spdlog::logger& logger() { return *get_logger("zelpar.login"); }

bool non_empty_text(const Json& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

bool present(const std::optional<std::string>& text) { return text.has_value() && !text->empty(); }

// The settings' "login" map, made a map when it is missing or not one.
Json& login_block() {
  Json& settings = get_state().user_settings;
  if (!settings.is_object()) settings = Json::object();
  Json& login = settings["login"];
  if (!login.is_object()) {
    login = Json::object();
    // A "login" value that is missing or is not a map is replaced by a map that keeps the
    // automatic sign-in on.
    login["auto"] = true;
  }
  return login;
}

void save_settings() {
  // A failed write is logged and not raised, so a sign-in that has already been confirmed stays in
  // effect.
  try {
    config::save_user_settings(get_state().user_settings);
  } catch (const std::exception& e) {
    log_exception(logger(), std::string("Unable to save the saved login: ") + e.what());
  }
}

void store_saved_login(const std::optional<std::string>& refresh_token) {
  Json& login = login_block();
  if (present(refresh_token)) {
    // The same token is already saved, so nothing is written.
    if (login.value("token", Json()) == Json(*refresh_token)) return;
    login["token"] = *refresh_token;
  } else {
    // There is no token to remove, so the file is left untouched.
    if (!login.contains("token")) return;
    login.erase("token");
  }
  save_settings();
}

std::optional<std::string> text_field(const Json& record, const char* key) {
  // Only string values count: a number or null under `key` gives none.
  if (record.is_object() && record.contains(key) && record[key].is_string())
    return record[key].get<std::string>();
  return std::nullopt;
}

// The account checks of a fresh ID token: the identity service confirms `user_id` for it and
// the account is set up. Returns the e-mail of the lookup.
Async<std::string> verify_and_set_up(std::string user_id, std::string id_token,
                                     std::string fallback_email) {
  // The account is set up before the lookup, and either failure leaves the session untouched.
  if (!co_await set_up_user_account(user_id, id_token))
    throw ZelparError("The user account could not be set up.");
  Json record = co_await get_auth_user_data(id_token);
  std::optional<std::string> email = text_field(record, "email");
  // complete_login() passes the posted e-mail as the fallback and the automatic sign-in passes "",
  // so a lookup without an e-mail gives that value.
  co_return present(email) ? *email : fallback_email;
}

void sign_in_session(const std::string& user_id, const std::string& email,
                     const std::string& id_token, const std::optional<std::string>& refresh_token) {
  AuthState& auth = get_state().auth;
  auth.user_id = user_id;
  auth.user_email = email;
  auth.firebase_id_token = id_token;
  // An empty refresh token is kept as none.
  auth.firebase_refresh_token = present(refresh_token) ? refresh_token : std::nullopt;
}

// Gives the prompt back when it goes out of scope, if start-up took it.
struct PromptBack {
  // Taken from auto_login_pending() at the start of attempt_auto_login().
  bool owed;
  ~PromptBack() {
    if (owed) receive_command();
  }
};

}  // namespace

bool is_logged_in() {
  const AuthState& auth = get_state().auth;
  return present(auth.firebase_id_token) && present(auth.user_id);
}

bool auto_login_pending(const Json& user_settings) {
  if (!user_settings.is_object()) return false;
  auto it = user_settings.find("login");
  if (it == user_settings.end() || !it->is_object()) return false;
  // A missing "auto" counts as true.
  const bool automatic = !it->contains("auto") || is_truthy((*it)["auto"]);
  return automatic && it->contains("token");
}

std::pair<std::optional<Json>, std::optional<int>> extract_credentials(const Json& result) {
  std::optional<Json> credentials;
  std::optional<int> port;
  if (result.is_object()) {
    auto c = result.find("credentials");
    if (c != result.end() && is_truthy(*c)) credentials = *c;
    auto p = result.find("port");
    // A port that is not an integer, such as "8080" as text, counts as no port, which
    // login_failure_message() reads as a server that never started.
    if (p != result.end() && p->is_number_integer()) port = p->get<int>();
  }
  return {std::move(credentials), port};
}

std::string login_failure_message(std::optional<int> chosen_port) {
  if (!chosen_port) return "\nUnable to start the local login server. Please try /login again.";
  return "\nLogin was not completed in the browser. Please try /login again.";
}

std::optional<std::string> sign_in_unavailable_message() {
  if (api_key_usable()) return std::nullopt;
  std::string why;
  try {
    // get_deployment() may throw, and then its message becomes the reason.
    why = "the deployment file " + get_deployment()->source.string() + " holds placeholders for the operator's keys";
  } catch (const std::exception& e) {
    why = e.what();
  }
  return "\nSign-in is not set up: " + escape_control_characters(why) +
         ". Set ZELPAR_DEPLOYMENT to your deployment file, or see Zelpar work against a local stand-in with "
         "scripts/try.";
}

Async<void> complete_login(Json user_creds) {
  // The credentials are checked before any network call, so bad input costs no request.
  if (!user_creds.is_object()) throw ZelparError("The sign-in returned no credentials.");
  std::optional<std::string> user_id = text_field(user_creds, "user_id");
  std::optional<std::string> id_token = text_field(user_creds, "id_token");
  if (!present(user_id) || !present(id_token))
    throw ZelparError("The sign-in returned incomplete credentials.");
  std::optional<std::string> refresh_token = text_field(user_creds, "refresh_token");
  std::string posted_email = text_field(user_creds, "email").value_or("");

  std::string email = co_await verify_and_set_up(*user_id, *id_token, posted_email);
  // The session is filled only after verification succeeds, so an earlier exception leaves nobody
  // signed in.
  sign_in_session(*user_id, email, *id_token, refresh_token);
  // Without a refresh token of this account, an older one would sign the next start into
  // whichever account it belongs to.
  store_saved_login(refresh_token);
  cout("\nLogged in as " + escape_control_characters(email) + ".", "green");
  track_login_success(user_id);
}

void clear_authentication_state() {
  AuthState& auth = get_state().auth;
  auth.user_id.reset();
  auth.user_email.reset();
  auth.firebase_id_token.reset();
  auth.firebase_refresh_token.reset();
}

bool clear_saved_login_token() {
  try {
    Json& settings = get_state().user_settings;
    // The token is removed from the settings held in memory even when the write below fails.
    if (!settings.is_object()) settings = Json::object();
    auto it = settings.find("login");
    if (it != settings.end() && it->is_object()) it->erase("token");
    return config::save_user_settings(settings);
  } catch (const std::exception& e) {
    log_exception(logger(), std::string("Unable to remove the saved login: ") + e.what());
  }
  return false;
}

Async<void> attempt_auto_login() {
  logger().debug("attempt_auto_login: looking for a saved login");
  // Built before any check, so its destructor gives the prompt back on every co_return and on
  // every exception that leaves this coroutine.
  PromptBack prompt{auto_login_pending(get_state().user_settings)};
  const Json& settings = get_state().user_settings;
  if (!settings.is_object()) co_return;
  // A copy is taken, so later changes to the settings do not alter the values being read.
  const Json login = settings.value("login", Json());
  if (!login.is_object()) co_return;
  if (login.contains("auto") && !is_truthy(login["auto"])) co_return;
  // A token that is empty or not a string ends the attempt quietly, yet the prompt is still given
  // back when auto_login_pending() held.
  if (!login.contains("token") || !non_empty_text(login["token"])) co_return;
  const std::string saved = login["token"].get<std::string>();

  bool refused = false;
  try {
    Json reply;
    try {
      reply = co_await refresh_id_token(saved);
    } catch (const platform::http::StatusError& e) {
      // Only a 4xx answer marks the token as refused; the outer handler deals with every failure.
      refused = e.status_code >= 400 && e.status_code < 500;
      throw;
    }
    std::optional<std::string> id_token = text_field(reply, "id_token");
    if (!present(id_token)) throw ZelparError("The token service answered without an ID token.");
    std::optional<std::string> refresh_token = text_field(reply, "refresh_token");
    std::optional<std::string> user_id = text_field(reply, "user_id");
    // When the refresh reply names no user, the lookup's "localId" is used instead.
    if (!present(user_id)) {
      Json record = co_await get_auth_user_data(*id_token);
      user_id = text_field(record, "localId");
    }
    if (!present(user_id)) throw ZelparError("The token service named no user.");
    std::string email = co_await verify_and_set_up(*user_id, *id_token, "");
    // The token service may answer without a new refresh token, and then the saved one is kept.
    if (!present(refresh_token)) refresh_token = saved;
    sign_in_session(*user_id, email, *id_token, refresh_token);
    store_saved_login(refresh_token);
    logger().info("Signed in automatically from the saved login.");
  } catch (const std::exception& e) {
    logger().warn("Automatic login failed: {}", escape_control_characters(e.what()));
    // Clears what an earlier sign-in left in the session, so the user is signed out.
    clear_authentication_state();
    // Only a token the identity service refused is gone for good; after a network failure
    // the next start tries it again.
    if (refused) clear_saved_login_token();
    cout("\nAutomatic login failed. Use /login to sign in.", "yellow");
  }
}

}  // namespace zelpar
