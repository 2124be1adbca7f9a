// The client of the operator's cloud services: the sealed cloud-function call, the ID token's
// lifetime, the identity service, account set-up and the document database.
//
// What callers may rely on:
//  - Every request uses a connection of its own; nothing is cached, pooled or retried, and
//    every setting is read from the deployment settings at each call.
//  - Failures of the HTTPS layer pass unchanged and stay distinct: platform::http::TimeoutError,
//    TransportError, StatusError (status_code, body; 402 and 404 matter to callers) and
//    DecodeError. The module's own failures are ZelparError. Cancellation passes through.
//  - Base addresses are https, except that an address the deployment file gives whole (no
//    "{region}"/"{project_id}" placeholders) may be plain http on 127.0.0.1 (the local
//    stand-in of the tests); anything else is refused with ZelparError.
//  - User and document ids must match [A-Za-z0-9_-]{1,128}; they are percent-encoded into
//    the address, and anything else is refused before a request is made.
//  - Keys, tokens and sealed bodies are never logged.
//  - Everything runs on the event loop; the session's auth record is read and written there.
#pragma once

#include "platform/http/http.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelpar {

// ---- addresses -------------------------------------------------------------------------

// "https://{region}-{project}.<functions domain>", no trailing slash.
std::string get_functions_base_url();
// The documents root: "<database host>/v1/projects/<project>/databases/(default)/documents".
std::string get_firestore_base_url();

// ---- cloud functions -------------------------------------------------------------------

// Reply caps, counted on the decoded bytes: a reply past its cap fails the call.
inline constexpr std::size_t MAX_RELAY_REPLY_BYTES = 64 * 1024 * 1024;
inline constexpr std::size_t MAX_IDENTITY_REPLY_BYTES = 4 * 1024 * 1024;

// The optional arguments of trigger_function; callers set the ones they need by name.
struct TriggerOptions {
  bool use_auth_token = false;
  // The token to send when use_auth_token is set; none: the session's, refreshed first.
  std::optional<std::string> id_token;
  // Header name → text value, merged in order (same name, any case: the value is replaced).
  std::optional<Json> additional_headers;
  double timeout_seconds = 30.0;
  bool encrypt = true;
  std::size_t max_body_bytes = MAX_RELAY_REPLY_BYTES;
};

// One POST to the cloud function `firebase_function` (the value of a FirebaseFunction
// member); returns its reply parsed as JSON. With `encrypt` the whole body is the standard
// Base64 text of the libsodium sealed box of the payload's compact JSON, sent raw.
// The asynchronous functions of this module take their arguments by value, so the returned
// awaitable may be started as a task after the caller's temporaries are gone.
Async<Json> trigger_function(std::string_view firebase_function, Json payload,
                             TriggerOptions options = {});

// The sealed body: Base64 of crypto_box_seal(compact JSON, relay public key).
// ZelparError "Failed to encrypt request payload: …".
std::string _sealed_box_encrypt(const Json& payload);
// The request trigger_function sends once the bearer token is known (none: no
// Authorization header). Seals the body; throws as _sealed_box_encrypt does.
platform::http::Request _function_request(std::string_view firebase_function,
                                          const Json& payload,
                                          const std::optional<std::string>& bearer_token,
                                          const TriggerOptions& options);

// ---- the ID token's lifetime -----------------------------------------------------------

inline constexpr long long TOKEN_REFRESH_THRESHOLD_SECONDS = 300;

// The "exp" claim of a JWT-shaped token in seconds since the epoch; 0 when unreadable.
long long get_token_expiry(std::string_view token);
// True when fewer than TOKEN_REFRESH_THRESHOLD_SECONDS remain at `now` (seconds).
bool _needs_refresh(std::string_view token, long long now);
// Exchanges a refresh token at the identity service's token endpoint; the reply unchanged.
Async<Json> refresh_id_token(std::string refresh_token);
// Refreshes the session's ID token when it expires within 300 seconds. A failed refresh (a
// reply without an ID token included) prints "\nToken refresh failed. Please log in again."
// in red and clears the ID token, user id and refresh token. Callers that arrive while a
// refresh is in flight wait for that one. Raises nothing but cancellation.
Async<void> ensure_valid_token();

// ---- identity service ------------------------------------------------------------------

Async<Json> auth_sign_in(std::string email, std::string password);
Async<Json> auth_sign_up(std::string email, std::string password);
Async<Json> send_password_reset_email(std::string email);
Async<Json> verify_email(std::string id_token);
// The first record of the lookup reply's "users"; ZelparError "No user data found for the
// provided idToken." when there is none.
Async<Json> get_auth_user_data(std::string id_token);

// ---- account set-up --------------------------------------------------------------------

// True when both "users/<id>" and "billing/<id>" exist and are complete; nothing (no answer)
// otherwise. Fails only by cancellation.
Async<std::optional<bool>> probe_existing_user_account(std::string user_id, std::string id_token);
// Calls "ensure_user_account" with the given token; true on a well-formed success reply,
// else ZelparError "User account initialization was unsuccessful." or "… returned an invalid
// response.".
Async<bool> ensure_user_account(std::string id_token);
// The set-up sequence after sign-in: the user id comes from the token's account lookup (a
// mismatch with `user_id` is refused with ZelparError), a complete account is left alone,
// otherwise ensure_user_account runs. True when the account is ready.
Async<bool> set_up_user_account(std::string user_id, std::string id_token);

// The field checks. `fields` is a document's "fields" map; a failed read is a null document.
bool _is_complete_existing_account(const Json& user_document, const Json& billing_document,
                                   const std::string& user_id);
bool _has_valid_user_fields(const Json& fields, const std::string& user_id);
bool _has_valid_billing_fields(const Json& fields, const std::string& user_id);
bool _has_valid_balance_field(const Json& fields, const std::string& field_name);
bool _has_non_empty_string_field(const Json& fields, const std::string& field_name);
bool _has_non_empty_timestamp_field(const Json& fields, const std::string& field_name);

// ---- document database -----------------------------------------------------------------

// `document_path` is "<collection>/<id>"; field maps are in the database's typed-value
// encoding and pass unexamined.
Async<Json> get_document(std::string document_path, std::string id_token);
// No id (or an empty one): the database chooses it.
Async<Json> create_document(std::string collection, std::optional<std::string> document_id,
                            Json data, std::string id_token);
// Writes only the named fields (an update mask of data's keys). An empty map is refused.
Async<Json> update_document(std::string document_path, Json data, std::string id_token);
// Replaces the whole document by `data`.
Async<Json> overwrite_document(std::string document_path, Json data, std::string id_token);
Async<Json> delete_document(std::string document_path, std::string id_token);
// The document's "fields" map itself (not a copy), or null when there is none.
const Json* _get_document_fields(const Json& document);

// True for ids the client sends: [A-Za-z0-9_-]{1,128}.
bool is_valid_document_id(std::string_view id);

}  // namespace zelpar
