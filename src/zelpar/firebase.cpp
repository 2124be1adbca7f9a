/*
 * Builds and sends the HTTPS requests for cloud-function calls, identity-service calls, ID-token
 * refreshes and document reads and writes. Every base address is re-read from the deployment
 * settings and checked by checked_base on each call, and every user or document id is validated
 * before it is percent-encoded into a path. trigger gets a bearer token, which may mean refreshing
 * the session through ensure_valid_token. It builds the request, sealed or plain, on a worker
 * thread and then sends it. ensure_valid_token shares one refresh task through a static slot and
 * writes the session's auth record. Account set-up looks up the token's user, reads the users and
 * billing documents concurrently, and calls the ensure-account function only when that probe does
 * not confirm a complete account.
 */
#include "zelpar/firebase.hpp"

#include "platform/unicode/unicode.hpp"
#include "zelpar/deployment.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/env.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/quorvint.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <sodium.h>

#include <cctype>
#include <cmath>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace zelpar {

namespace http = platform::http;
namespace rt = platform::runtime;

namespace {

// Looked up by name on each call; every log line of this module goes to the "zelpar.firebase"
// logger.
std::shared_ptr<spdlog::logger> logger() { return get_logger("zelpar.firebase"); }

bool iequals(std::string_view a, std::string_view b) {
  // Used for header names. The size test comes first, so std::equal never reads past the end of b.
  // The lambda takes unsigned char so that std::tolower never sees a negative value.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// A base address from the deployment settings, checked and without a trailing slash.
std::string checked_base(std::string url, const char* setting, bool given_whole) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto parts = http::parse_url(url);
  // A string that does not parse and one that parses with an empty host are refused alike.
  if (!parts || parts->host.empty())
    throw ZelparError(std::string("The deployment setting \"") + setting +
                      "\" is not a valid address.");
  // https is accepted with any host.
  if (parts->scheme == "https") return url;
  // The local stand-in of the tests: only an address the file spells out, only on loopback.
  if (parts->scheme == "http" && given_whole && (parts->host == "127.0.0.1" || parts->host == "::1"))
    return url;
  // Reached for any other scheme, for http to a non-loopback host, and for http when the address
  // was built from placeholders (given_whole false).
  throw ZelparError(std::string("The deployment setting \"") + setting +
                    "\" must be an https address.");
}

// The identity address is always treated as given whole, so plain http is accepted there only on
// loopback.
std::string identity_base_url() {
  return checked_base(get_deployment()->identity_base_url, "identity_base_url", true);
}

std::string token_base_url() {
  return checked_base(get_deployment()->token_base_url, "token_base_url", true);
}

// "collection/id" with both parts checked and encoded for the address.
std::string encoded_document_path(const std::string& document_path) {
  // Only the first slash splits the path. "users/a/b" gives the collection "users" and the id
  // "a/b", which is then refused because "/" is not an allowed id character.
  auto slash = document_path.find('/');
  if (slash == std::string::npos)
    throw ZelparError("Refusing the document path \"" + document_path +
                      "\": expected a collection and a document id.");
  std::string collection = document_path.substr(0, slash);
  std::string id = document_path.substr(slash + 1);
  if (!is_valid_document_id(collection) || !is_valid_document_id(id))
    throw ZelparError("Refusing the document path \"" + document_path +
                      "\": ids may hold only letters, digits, \"_\" and \"-\".");
  return http::percent_encode(collection) + "/" + http::percent_encode(id);
}

std::string encoded_collection(const std::string& collection) {
  if (!is_valid_document_id(collection))
    throw ZelparError("Refusing the collection name \"" + collection + "\".");
  return http::percent_encode(collection);
}

// No body is set; the ID token rides in the Authorization header.
http::Request document_request(http::Method method, std::string url, const std::string& id_token) {
  http::Request r;
  r.method = method;
  r.url = std::move(url);
  http::set_bearer_token(r, id_token);
  return r;
}

// Each path ends in "?key=", so appending the encoded API key completes the query, as in
// "/v1/accounts:lookup?key=<encoded key>". The base address is checked on every call.
http::Request identity_request(const std::string& path, Json body) {
  http::Request r;
  r.method = http::Method::POST;
  r.url = identity_base_url() + path + http::percent_encode(quorvint::FIREBASE_API_KEY());
  r.body = http::json_body(body);
  return r;
}

// Blank means empty after Unicode stripping, so "   " counts as blank.
bool is_blank(const std::string& text) { return platform::unicode::strip(text).empty(); }

// The one typed value under `field_name` whose only key is `type`, when it holds text.
const std::string* single_text(const Json& fields, const std::string& field_name, const char* type) {
  // The typed value must have exactly one key: {"stringValue":"a","x":1} yields null. The pointer
  // returned points into `fields` and is valid only while that Json lives unchanged.
  if (!fields.is_object()) return nullptr;
  auto it = fields.find(field_name);
  if (it == fields.end() || !it->is_object() || it->size() != 1) return nullptr;
  auto value = it->find(type);
  if (value == it->end() || !value->is_string()) return nullptr;
  return &value->get_ref<const std::string&>();
}

// Accepts surrounding whitespace, one optional sign and at least one ASCII digit. " -12 " passes,
// while "+", "1.0" and "" fail.
bool is_decimal_integer(std::string_view text) {
  text = platform::unicode::strip(text);
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// With all three cleared, ensure_valid_token returns at once and trigger refuses session-token
// calls until a new sign-in.
void clear_session(AuthState& auth) {
  auth.firebase_id_token = std::nullopt;
  auth.user_id = std::nullopt;
  auth.firebase_refresh_token = std::nullopt;
}

// A present but empty string counts as absent.
bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

// The refresh in flight, shared by every caller that finds the token near expiry.
std::optional<rt::Task>& refresh_in_flight() {
  static std::optional<rt::Task> task;
  return task;
}

// The refresh token is taken by value, so the comparisons below test against the token this
// refresh started with, not whatever the session holds by then.
Async<void> refresh_session(std::string refresh_token) {
  AuthState& auth = get_state().auth;
  try {
    Json reply = co_await refresh_id_token(refresh_token);
    // Signed out or in again meanwhile: this reply belongs to a session that is gone.
    if (auth.firebase_refresh_token != refresh_token) co_return;
    // Only a JSON object with a non-empty string "id_token" is accepted; anything else goes to the
    // failure path below.
    if (!reply.is_object() || !reply.contains("id_token") || !reply["id_token"].is_string() ||
        reply["id_token"].get_ref<const std::string&>().empty())
      throw ZelparError("the token service answered without an ID token");
    auth.firebase_id_token = reply["id_token"].get<std::string>();
    // A reply without a string "refresh_token" leaves the session with none, and later
    // ensure_valid_token calls then return without refreshing.
    auth.firebase_refresh_token = reply.contains("refresh_token") && reply["refresh_token"].is_string()
                                      ? std::optional<std::string>(reply["refresh_token"].get<std::string>())
                                      : std::nullopt;
  } catch (const std::exception& e) {
    // The same staleness test applies on failure, so a failed refresh of a replaced session never
    // clears the new one.
    if (auth.firebase_refresh_token != refresh_token) co_return;
    logger()->warn("Token refresh failed: {}", e.what());
    cout("\nToken refresh failed. Please log in again.", "red");
    clear_session(auth);
  }
}

// sodium_init runs once per process and its result is cached. If it failed, every call throws, not
// just the first.
void sodium_ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = sodium_init() >= 0; });
  if (!ok) throw std::runtime_error("libsodium could not be initialised");
}

}  // namespace

// ---- addresses -------------------------------------------------------------------------

std::string get_functions_base_url() {
  auto d = get_deployment();
  // A "{" means the address is a template filled in by functions_url(), such as one holding
  // "{region}". A template is not given whole, so only https passes.
  bool whole = d->functions_base_url.find('{') == std::string::npos;
  return checked_base(d->functions_url(), "functions_base_url", whole);
}

std::string get_firestore_base_url() {
  // The host is checked first; the project id is then percent-encoded and the fixed documents path
  // is appended.
  std::string host = checked_base(get_deployment()->firestore_base_url, "firestore_base_url", true);
  return host + "/v1/projects/" + http::percent_encode(quorvint::FIREBASE_PROJECT_ID()) +
         "/databases/(default)/documents";
}

// ---- cloud functions -------------------------------------------------------------------

namespace {

// Rebuilds the value recursively, passing strings and object keys through replace_invalid when
// they are not valid UTF-8. Numbers, booleans and null come back unchanged.
Json _with_valid_utf8(const Json& value) {
  namespace uni = platform::unicode;
  auto text = [](const std::string& s) { return uni::is_valid_utf8(s) ? s : uni::replace_invalid(s); };
  if (value.is_string()) return text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(_with_valid_utf8(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[text(key)] = _with_valid_utf8(item);
    return out;
  }
  return value;
}

// The compact JSON of a payload. Outside text in it (a file name, a tool's output) may hold
// bytes that are not UTF-8: they go as U+FFFD, as the screen shows them, rather than failing
// every call that carries them.
std::string _payload_json(const Json& payload) {
  try {
    return payload.dump(-1, ' ', true);
  } catch (const Json::type_error& e) {
    if (e.id != 316) throw;  // 316: invalid UTF-8
  }
  // The repairing second pass runs only when the first dump failed on invalid UTF-8; any other
  // type_error was rethrown above.
  return _with_valid_utf8(payload).dump(-1, ' ', true);
}

}  // namespace

// Each failure inside, whether from libsodium set-up, key decoding or sealing, is rethrown as one
// ZelparError that keeps the original exception as its cause.
std::string _sealed_box_encrypt(const Json& payload) {
  try {
    sodium_ready();
    const std::string plain = _payload_json(payload);
    const std::string key_b64 = SEALED_BOX_SERVER_PUBLIC_KEY_B64();
    // One byte larger than the Base64 text, so the decoded key, always shorter than its Base64
    // text, cannot overflow it.
    std::vector<unsigned char> key(key_b64.size() + 1);
    std::size_t key_len = 0;
    if (sodium_base642bin(key.data(), key.size(), key_b64.data(), key_b64.size(), nullptr,
                          &key_len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
      throw std::runtime_error("the server public key is not valid Base64");
    // A key that decodes but to the wrong size is refused before sealing.
    if (key_len != crypto_box_PUBLICKEYBYTES)
      throw std::runtime_error("Invalid server public key length; expected 32 bytes");
    // A sealed box is the plaintext length plus crypto_box_SEALBYTES: a 100-byte payload seals to
    // 100 + crypto_box_SEALBYTES bytes.
    std::vector<unsigned char> sealed(plain.size() + crypto_box_SEALBYTES);
    if (crypto_box_seal(sealed.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), key.data()) != 0)
      throw std::runtime_error("sealing failed");
    // sodium_base64_encoded_len counts the terminating NUL, which is trimmed below.
    std::string out(sodium_base64_encoded_len(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), sealed.data(), sealed.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
  } catch (const std::exception& e) {
    throw ZelparError(std::string("Failed to encrypt request payload: ") + e.what(),
                      std::current_exception());
  }
}

http::Request _function_request(std::string_view firebase_function, const Json& payload,
                                const std::optional<std::string>& bearer_token,
                                const TriggerOptions& options) {
  // The name may hold only lowercase letters, digits and "_", so "Ensure-User" or an empty name is
  // refused before any address is built.
  if (firebase_function.empty() ||
      firebase_function.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789") !=
          std::string_view::npos)
    throw ZelparError("Unknown cloud function \"" + std::string(firebase_function) + "\".");

  http::Fields headers;
  // The encrypted auth key header always comes first, and the bearer header follows only when a
  // token is known.
  headers.emplace_back(AUTH_HEADER_NAME, ENCRYPTED_AUTH_KEY());
  if (bearer_token) headers.emplace_back("Authorization", "Bearer " + *bearer_token);
  // Replaces the value of the first header whose name matches case-insensitively, else appends. An
  // additional "authorization" header therefore overrides the bearer token.
  auto set = [&headers](const std::string& name, std::string value) {
    for (auto& [key, old] : headers) {
      if (iequals(key, name)) {
        old = std::move(value);
        return;
      }
    }
    headers.emplace_back(name, std::move(value));
  };

  http::Request r;
  r.method = http::Method::POST;
  r.url = get_functions_base_url() + "/" + API_VERSION + "_" + std::string(firebase_function);
  // A JSON null is treated like no additional headers at all.
  if (options.additional_headers && !options.additional_headers->is_null()) {
    if (!options.additional_headers->is_object())
      throw ZelparError("Additional headers must be a map of names to texts.");
    for (const auto& [name, value] : options.additional_headers->items()) {
      if (!value.is_string()) throw ZelparError("The value of header \"" + name + "\" is not text.");
      set(name, value.get<std::string>());
    }
  }
  // Set after the caller's headers, so a caller-supplied header of the same name cannot turn the
  // encryption flag off.
  if (options.encrypt) {
    set(ENCRYPTION_HEADER_NAME, "true");
    // The sealed Base64 text is the entire raw body.
    r.body = http::raw_body(_sealed_box_encrypt(payload));
  } else {
    r.body = http::Body{_payload_json(payload), "application/json"};
  }
  // Moved in last, after the encryption header may have been added through `set`.
  r.headers = std::move(headers);
  r.timeout = options.timeout_seconds;
  r.max_body_bytes = options.max_body_bytes;
  return r;
}

namespace {

Async<Json> trigger(std::string function, Json payload, TriggerOptions options) {
  std::optional<std::string> bearer;
  if (options.use_auth_token) {
    if (options.id_token) {
      // An explicit token is used as is, with no expiry check or refresh.
      bearer = *options.id_token;
    } else {
      AuthState& auth = get_state().auth;
      // Checked before refreshing because ensure_valid_token returns silently without a token, and
      // checked again after because a failed refresh clears the session.
      if (!present(auth.firebase_id_token))
        throw ZelparError("Authentication token requested but not available.");
      co_await ensure_valid_token();
      if (!present(auth.firebase_id_token))
        throw ZelparError("Authentication token requested but not available.");
      bearer = *auth.firebase_id_token;
    }
  }
  // Sealing costs a key exchange per call: off the loop, so a burst of calls (analytics events
  // come in bursts) never holds up typing.
  // The worker keeps its own copies: a cancelled caller stops waiting while the worker runs on,
  // and this frame (with the payload) is gone by then.
  auto build = [function, payload = std::move(payload), bearer, options] {
    return _function_request(function, payload, bearer, options);
  };
  // Any throw from _function_request, such as a refused name or failed sealing, surfaces at this
  // co_await and nothing is sent.
  http::Request request = co_await platform::runtime::to_thread(build);
  logger()->debug("Calling cloud function {}", function);
  co_return co_await http::send_json(std::move(request));
}

}  // namespace

// Not a coroutine itself: the name is copied before the caller's view can go away.
Async<Json> trigger_function(std::string_view firebase_function, Json payload,
                             TriggerOptions options) {
  // The string_view is copied into a std::string here, before the coroutine frame is created.
  return trigger(std::string(firebase_function), std::move(payload), std::move(options));
}

// ---- the ID token's lifetime -----------------------------------------------------------

long long get_token_expiry(std::string_view token) {
  // Splits on every ".", and anything but exactly three parts gives 0: "a.b.c" yields a, b and c,
  // while "a.b" yields 0.
  try {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
      auto dot = token.find('.', start);
      // When no dot is left, substr with npos takes the rest of the token.
      parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (parts.size() != 3) return 0;
    std::string claims_b64(parts[1]);
    // Pads to a multiple of four for the padded URL-safe decoder: 10 characters get two "=".
    if (claims_b64.size() % 4) claims_b64.append(4 - claims_b64.size() % 4, '=');
    // The decoded bytes are always fewer than the input characters, so this buffer is large
    // enough.
    std::string bytes(claims_b64.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                          claims_b64.data(), claims_b64.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_URLSAFE) != 0)
      return 0;
    bytes.resize(len);
    Json claims;
    try {
      claims = platform::json::parse_strict(bytes);
    } catch (const platform::json::ParseError&) {
      return 0;
    }
    if (!claims.is_object()) return 0;
    auto it = claims.find("exp");
    if (it == claims.end()) return 0;
    constexpr auto top = std::numeric_limits<long long>::max();
    constexpr auto bottom = std::numeric_limits<long long>::min();
    // An unsigned value above the long long maximum is clamped to that maximum instead of wrapping
    // negative.
    if (it->is_number_integer()) {
      if (it->is_number_unsigned() && it->get<unsigned long long>() > static_cast<unsigned long long>(top))
        return top;
      return it->get<long long>();
    }
    // A non-finite value gives 0. Values beyond ±9.2e18, just inside the long long range, are
    // clamped, and the rest are truncated toward zero: 1700000000.9 gives 1700000000.
    if (it->is_number_float()) {
      double v = it->get<double>();
      if (!std::isfinite(v)) return 0;
      if (v >= 9.2e18) return top;
      if (v <= -9.2e18) return bottom;
      return static_cast<long long>(std::trunc(v));
    }
    if (it->is_string()) {
      // A string claim is accepted when it is a decimal integer after stripping: " 1700000000 "
      // gives 1700000000. An out-of-range value clamps by its sign.
      std::string_view text = platform::unicode::strip(it->get_ref<const std::string&>());
      if (!is_decimal_integer(text)) return 0;
      try {
        return std::stoll(std::string(text));
      } catch (const std::out_of_range&) {
        return text.front() == '-' ? bottom : top;
      }
    }
    // Booleans, null, arrays and objects in "exp" all give 0.
    return 0;
  } catch (const std::exception&) {
    return 0;
  }
}

bool _needs_refresh(std::string_view token, long long now) {
  // An unreadable token gives 0, which is below any real clock, so it always counts as needing a
  // refresh.
  long long expiry = get_token_expiry(token);
  // Saturating: an absurd expiry must not wrap around.
  if (expiry < now) return true;
  // Example: at now 1000, expiry 1200 leaves 200 < 300 and refreshes, while expiry 1400 leaves 400
  // and does not.
  return expiry - now < TOKEN_REFRESH_THRESHOLD_SECONDS;
}

Async<Json> refresh_id_token(std::string refresh_token) {
  http::Request r;
  r.method = http::Method::POST;
  r.url = token_base_url() + "/v1/token?key=" + http::percent_encode(quorvint::FIREBASE_API_KEY());
  // The token endpoint takes a form-encoded body, not JSON; the reply is returned unchecked for
  // refresh_session to validate.
  r.body = http::form_body({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
  r.max_body_bytes = MAX_IDENTITY_REPLY_BYTES;
  co_return co_await http::send_json(std::move(r));
}

Async<void> ensure_valid_token() {
  AuthState& auth = get_state().auth;
  // Without both tokens there is nothing to refresh, and the caller decides what absence means.
  if (!present(auth.firebase_id_token) || !present(auth.firebase_refresh_token)) co_return;
  try {
    long long now = static_cast<long long>(std::time(nullptr));
    if (!_needs_refresh(*auth.firebase_id_token, now)) co_return;
    auto& in_flight = refresh_in_flight();
    // A new refresh starts only when no task exists or the last one has finished; otherwise this
    // caller joins the one in flight.
    if (!in_flight || in_flight->done())
      in_flight = rt::start_task(refresh_session(*auth.firebase_refresh_token), "token refresh");
    // A copy of the handle, so waiting is unaffected if the slot is replaced meanwhile.
    rt::Task task = *in_flight;
    // Shielded: one caller giving up must not stop the refresh the others wait for.
    co_await task.wait_shielded();
  } catch (const std::exception& e) {
    // Any std::exception reaching this point, such as a failure to start the task, ends the
    // session the same way a failed refresh does.
    logger()->error("Error checking token expiry: {}. Assuming token is invalid.", e.what());
    cout("\nError validating session. Please log in again.", "red");
    clear_session(auth);
  }
}

// ---- identity service ------------------------------------------------------------------

// (The bodies are built outside the coroutines: g++ 12 mishandles braced JSON initialisers
// inside co_await expressions.)
Json credentials_body(const std::string& email, const std::string& password) {
  // returnSecureToken asks the identity service to include ID and refresh tokens in its reply.
  return {{"email", email}, {"password", password}, {"returnSecureToken", true}};
}

Json oob_body(const char* type, const char* key, const std::string& value) {
  // `key` picks the identifying field: "email" for a password reset, "idToken" for a verification
  // mail.
  return {{"requestType", type}, {key, value}};
}

Async<Json> auth_sign_in(std::string email, std::string password) {
  // The reply is returned unexamined; error statuses come back as StatusError from send_json.
  http::Request r = identity_request("/v1/accounts:signInWithPassword?key=",
                                     credentials_body(email, password));
  r.max_body_bytes = MAX_IDENTITY_REPLY_BYTES;
  co_return co_await http::send_json(std::move(r));
}

Async<Json> auth_sign_up(std::string email, std::string password) {
  // Same request shape as sign-in, sent to the sign-up endpoint.
  http::Request r = identity_request("/v1/accounts:signUp?key=", credentials_body(email, password));
  r.max_body_bytes = MAX_IDENTITY_REPLY_BYTES;
  co_return co_await http::send_json(std::move(r));
}

Async<Json> send_password_reset_email(std::string email) {
  // Sends the PASSWORD_RESET code request for `email`, with the same reply cap as the other
  // identity calls.
  http::Request r = identity_request("/v1/accounts:sendOobCode?key=",
                                     oob_body("PASSWORD_RESET", "email", email));
  r.max_body_bytes = MAX_IDENTITY_REPLY_BYTES;
  co_return co_await http::send_json(std::move(r));
}

Async<Json> verify_email(std::string id_token) {
  // Addressed by the ID token, not an email, so the mail goes to the account the token belongs to.
  http::Request r = identity_request("/v1/accounts:sendOobCode?key=",
                                     oob_body("VERIFY_EMAIL", "idToken", id_token));
  r.max_body_bytes = MAX_IDENTITY_REPLY_BYTES;
  co_return co_await http::send_json(std::move(r));
}

Async<Json> get_auth_user_data(std::string id_token) {
  Json body = Json::object();
  // Built by assignment rather than a braced initialiser, for the reason given above the body
  // builders.
  body["idToken"] = id_token;
  http::Request r = identity_request("/v1/accounts:lookup?key=", std::move(body));
  r.max_body_bytes = MAX_IDENTITY_REPLY_BYTES;
  Json reply = co_await http::send_json(std::move(r));
  // A reply without a non-empty "users" array is an error, not an empty result.
  if (!reply.is_object() || !reply.contains("users") || !reply["users"].is_array() ||
      reply["users"].empty())
    throw ZelparError("No user data found for the provided idToken.");
  // Only the first record is returned even if the service lists several.
  co_return reply["users"][0];
}

// ---- account set-up --------------------------------------------------------------------

bool _has_non_empty_string_field(const Json& fields, const std::string& field_name) {
  // True only for a single-key {"stringValue": ...} whose text is not blank.
  const std::string* text = single_text(fields, field_name, "stringValue");
  return text && !is_blank(*text);
}

bool _has_non_empty_timestamp_field(const Json& fields, const std::string& field_name) {
  // Same test for {"timestampValue": ...}; the timestamp text is not parsed, only checked for
  // non-blankness.
  const std::string* text = single_text(fields, field_name, "timestampValue");
  return text && !is_blank(*text);
}

bool _has_valid_balance_field(const Json& fields, const std::string& field_name) {
  if (!fields.is_object()) return false;
  auto it = fields.find(field_name);
  if (it == fields.end() || !it->is_object() || it->size() != 1) return false;
  // The single key decides the form: {"integerValue":"-42"} passes. Otherwise the single key must
  // be "doubleValue" holding a finite JSON number, so {"doubleValue":"1.5"} fails.
  if (it->begin().key() == "integerValue") {
    const Json& v = it->begin().value();
    return v.is_string() && is_decimal_integer(v.get_ref<const std::string&>());
  }
  auto d = it->find("doubleValue");
  if (d == it->end() || !d->is_number()) return false;
  return std::isfinite(d->get<double>());
}

bool _has_valid_user_fields(const Json& fields, const std::string& user_id) {
  // The dereference follows a successful presence check, and && short-circuits, so single_text
  // cannot return null here. The stored user_id must equal the expected one exactly.
  return _has_non_empty_string_field(fields, "user_id") &&
         *single_text(fields, "user_id", "stringValue") == user_id &&
         _has_non_empty_string_field(fields, "email") &&
         _has_non_empty_timestamp_field(fields, "created_at");
}

bool _has_valid_billing_fields(const Json& fields, const std::string& user_id) {
  // The billing document must carry both balance fields, each in one of the forms accepted above.
  return _has_non_empty_string_field(fields, "user_id") &&
         *single_text(fields, "user_id", "stringValue") == user_id &&
         _has_non_empty_string_field(fields, "email") &&
         _has_valid_balance_field(fields, "balance") &&
         _has_valid_balance_field(fields, "balance_musd");
}

bool _is_complete_existing_account(const Json& user_document, const Json& billing_document,
                                   const std::string& user_id) {
  // A null document from a failed read has no fields map, so the account counts as incomplete.
  const Json* user_fields = _get_document_fields(user_document);
  const Json* billing_fields = _get_document_fields(billing_document);
  if (!user_fields || !billing_fields) return false;
  return _has_valid_user_fields(*user_fields, user_id) &&
         _has_valid_billing_fields(*billing_fields, user_id);
}

namespace {

// A document read whose failure stands in as a null document (no fields map).
Async<Json> read_or_null(std::string path, std::string id_token) {
  // Any std::exception, a 404 included, becomes a null Json, which the field checks treat as an
  // incomplete account.
  try {
    co_return co_await get_document(path, id_token);
  } catch (const std::exception& e) {
    logger()->debug("Account probe: reading {} failed: {}", path, e.what());
    co_return Json();
  }
}

// On scope exit, cancels every task that has not finished, so an early return or a cancelled probe
// leaves no reads running.
struct CancelOnExit {
  std::vector<rt::Task> tasks;
  ~CancelOnExit() {
    for (auto& t : tasks)
      if (!t.done()) t.cancel();
  }
};

}  // namespace

Async<std::optional<bool>> probe_existing_user_account(std::string user_id, std::string id_token) {
  // Invalid input yields no answer rather than an exception.
  if (user_id.empty() || id_token.empty() || !is_valid_document_id(user_id)) co_return std::nullopt;
  CancelOnExit reads;
  // Both reads are started before either is awaited, so they run concurrently.
  reads.tasks.push_back(rt::start_task(read_or_null("users/" + user_id, id_token), "probe users"));
  reads.tasks.push_back(rt::start_task(read_or_null("billing/" + user_id, id_token), "probe billing"));
  Json user_document, billing_document;
  try {
    // Waiting in order is enough, since both were started above and the first wait does not delay
    // the second read.
    co_await reads.tasks[0].wait();
    co_await reads.tasks[1].wait();
    user_document = reads.tasks[0].result_as<Json>();
    billing_document = reads.tasks[1].result_as<Json>();
  } catch (const std::exception& e) {
    logger()->debug("Account probe failed: {}", e.what());
    co_return std::nullopt;
  }
  // Never yields false: the answer is either a confirmed true or nothing.
  if (_is_complete_existing_account(user_document, billing_document, user_id)) co_return true;
  co_return std::nullopt;
}

Async<bool> ensure_user_account(std::string id_token) {
  TriggerOptions options;
  options.use_auth_token = true;
  // The explicit token makes trigger skip the session's refresh logic.
  options.id_token = id_token;
  Json reply = co_await trigger_function(value_of(FirebaseFunction::ENSURE_USER_ACCOUNT),
                                         Json::object(), std::move(options));
  // Success needs a JSON object with a boolean "success" that is true; a missing or non-object
  // "payload" is a separate error below.
  if (!reply.is_object() || !reply.contains("success") || !reply["success"].is_boolean() ||
      !reply["success"].get<bool>())
    throw ZelparError("User account initialization was unsuccessful.");
  if (!reply.contains("payload") || !reply["payload"].is_object())
    throw ZelparError("User account initialization returned an invalid response.");
  co_return true;
}

Async<bool> set_up_user_account(std::string user_id, std::string id_token) {
  // A failed lookup throws straight to the caller before any probe.
  Json record = co_await get_auth_user_data(id_token);
  std::string token_user =
      record.is_object() && record.contains("localId") && record["localId"].is_string()
          ? record["localId"].get<std::string>()
          : std::string();
  // An empty "localId" is refused like a mismatch, so the probe and the ensure call always use the
  // token's own account.
  if (token_user.empty() || token_user != user_id)
    throw ZelparError("The signed-in account does not match the user id given for set-up.");
  std::optional<bool> ready;
  try {
    // The probe's answer is used only when it is a confirmed true.
    ready = co_await probe_existing_user_account(token_user, id_token);
  } catch (const std::exception&) {
    ready = std::nullopt;
  }
  if (ready == true) co_return true;
  // Every other case, an incomplete account or an unknown answer, goes to the ensure-account
  // function.
  co_return co_await ensure_user_account(id_token);
}

// ---- document database -----------------------------------------------------------------

bool is_valid_document_id(std::string_view id) {
  // Example: "user_01-A" passes, while "a.b", "" and a 129-character id fail.
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  return true;
}

const Json* _get_document_fields(const Json& document) {
  // Returns a pointer into `document`, valid only while it lives unchanged.
  if (!document.is_object()) return nullptr;
  auto it = document.find("fields");
  if (it == document.end() || !it->is_object()) return nullptr;
  return &*it;
}

namespace {

// The requests of the document operations; built outside the coroutines so that a refused
// path fails when the operation is awaited, with nothing sent.
http::Request with_fields(http::Request r, const Json& data) {
  Json body = Json::object();
  // The body is {"fields": data}, with `data` already in the typed-value encoding.
  body["fields"] = data;
  r.body = http::json_body(body);
  return r;
}

std::string document_url(const std::string& document_path) {
  // The path is validated and encoded before the base address is joined in front.
  return get_firestore_base_url() + "/" + encoded_document_path(document_path);
}

http::Request create_request(const std::string& collection,
                             const std::optional<std::string>& document_id, const Json& data,
                             const std::string& id_token) {
  std::string url = get_firestore_base_url() + "/" + encoded_collection(collection);
  // An empty id is treated like no id, and the database then assigns one.
  if (document_id && !document_id->empty()) {
    if (!is_valid_document_id(*document_id))
      throw ZelparError("Refusing the document id \"" + *document_id + "\".");
    url += "?documentId=" + http::percent_encode(*document_id);
  }
  return with_fields(document_request(http::Method::POST, std::move(url), id_token), data);
}

http::Request update_request(const std::string& document_path, const Json& data,
                             const std::string& id_token) {
  // Without a mask the database would replace the whole document.
  if (!data.is_object() || data.empty())
    throw ZelparError(
        "An update needs at least one field; use overwrite_document to replace a document.");
  // Example: data with keys "email" and "balance" adds
  // "?updateMask.fieldPaths=email&updateMask.fieldPaths=balance", so only those fields are
  // written.
  std::string url = document_url(document_path) + "?";
  bool first = true;
  for (const auto& item : data.items()) {
    if (!first) url += "&";
    first = false;
    url += "updateMask.fieldPaths=" + http::percent_encode(item.key());
  }
  return with_fields(document_request(http::Method::PATCH, std::move(url), id_token), data);
}

}  // namespace

Async<Json> get_document(std::string document_path, std::string id_token) {
  // Document replies share the identity reply cap.
  http::Request r = document_request(http::Method::GET, document_url(document_path), id_token);
  r.max_body_bytes = MAX_IDENTITY_REPLY_BYTES;
  co_return co_await http::send_json(std::move(r));
}

Async<Json> create_document(std::string collection, std::optional<std::string> document_id,
                            Json data, std::string id_token) {
  // A refused collection or id throws here, inside the coroutine, so nothing is sent.
  http::Request r = create_request(collection, document_id, data, id_token);
  r.max_body_bytes = MAX_IDENTITY_REPLY_BYTES;
  co_return co_await http::send_json(std::move(r));
}

Async<Json> update_document(std::string document_path, Json data, std::string id_token) {
  // An empty or non-object `data` is refused here, before any address is built.
  http::Request r = update_request(document_path, data, id_token);
  r.max_body_bytes = MAX_IDENTITY_REPLY_BYTES;
  co_return co_await http::send_json(std::move(r));
}

Async<Json> overwrite_document(std::string document_path, Json data, std::string id_token) {
  // A PATCH without an update mask, so the database replaces the whole document with `data`.
  http::Request r = with_fields(
      document_request(http::Method::PATCH, document_url(document_path), id_token), data);
  r.max_body_bytes = MAX_IDENTITY_REPLY_BYTES;
  co_return co_await http::send_json(std::move(r));
}

Async<Json> delete_document(std::string document_path, std::string id_token) {
  // The reply of a delete is returned as parsed JSON, like the other operations.
  http::Request r = document_request(http::Method::DEL, document_url(document_path), id_token);
  r.max_body_bytes = MAX_IDENTITY_REPLY_BYTES;
  co_return co_await http::send_json(std::move(r));
}

}  // namespace zelpar
