/*
 * Fakes the operator's identity service, token endpoint, document database, cloud functions and
 * model relays, plus plain text documents, all behind one HTTP server on 127.0.0.1. Every request,
 * whether it comes from the server thread or from a direct handle() call, passes through handle().
 * handle() takes State's mutex mu and routes by path prefix to one State service method, which
 * fills a Received record kept for requests(). Users, ID and refresh tokens, stored documents,
 * scripted relay replies, per-endpoint overrides and text documents all live in State and are
 * shared by every service. A script is parsed whole before any of it is stored, and a reply's
 * delay is waited out after mu is released, so stop() can cut the wait short.
 */
#include "stand_in.hpp"

#include "support/httplib_bind.hpp"

#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace stand_in {
namespace {

// Function names whose calls go through relay(): the payload is checked as a model request and
// answered from the script rather than computed.
const std::set<std::string> kRelays = {"zorvil", "rendolf", "sarvik"};
// The only function names functions() accepts; any other name under the functions prefix gets 404
// before the client key is even checked.
const std::set<std::string> kFunctions = {"ensure_user_account", "take_payment",
                                          "get_payment_details", "analytics",
                                          "zorvil", "rendolf", "sarvik"};
// The values accepted for "llm_family" in a sarvik request.
const std::set<std::string> kFamilies = {"OPENAI", "ANTHROPIC", "XAI",
                                         "GEMINI", "QWEN", "OPENROUTER"};

// Header names compare without regard to case, so "authorization" finds "Authorization"; the sizes
// are compared first, so a name that is only a prefix of another never matches.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// rfind from position 0 only reports a match that begins at the very start; an empty prefix always
// matches.
bool starts_with(std::string_view s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Decodes "%XX" escapes and, for query and form text, turns '+' into a space; a '%' without two
// hex digits after it is kept as it stands. Example: "a%2Fb+c" with plus_is_space gives "a/b c",
// and "50%" stays "50%".
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Splits "k=v&k2=v2" into ordered pairs, decoding both sides; a piece without '=' gets an empty
// value and the empty pieces from "&&" are skipped. Repeated names are all kept, which the PATCH
// update mask relies on. Example: "a=1&&b" gives ("a","1") and ("b","").
Fields parse_pairs(std::string_view text) {
  Fields out;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      out.emplace_back(percent_decode(piece.substr(0, eq), true),
                       eq == std::string_view::npos ? "" : percent_decode(piece.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

// Returns the value of the first pair with this name, or nothing; an absent name compares unequal
// to any string, so a request without "key" fails the API-key checks.
std::optional<std::string> field(const Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return std::nullopt;
}

// Splits on '/', drops empty segments and decodes each segment without treating '+' as a space.
// Example: "/firestore//v1/x%20y" gives "firestore", "v1", "x y". The slash is left in front of
// the rest, so the next pass skips it.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    auto slash = path.find('/');
    out.push_back(percent_decode(path.substr(0, slash), false));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

// Whole seconds of the wall clock since the epoch; used for token iat and exp, for expiry checks
// and for user creation times.
long long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Formats the current instant as a UTC timestamp with six digits of microseconds and a trailing
// 'Z', the form used for document create and update times; the microseconds are the sub-second
// remainder of the same instant.
std::string rfc3339_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros));
  return buf;
}

// Each character is drawn uniformly from the 62 letters and digits; sizeof counts the terminating
// NUL, hence the minus one.
std::string random_id(std::size_t length) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(length, 'x');
  for (auto& c : out) c = alphabet[randombytes_uniform(sizeof alphabet - 1)];
  return out;
}

// The length libsodium reports includes room for a terminating NUL, so the string is cut back to
// the text actually written.
std::string base64(const unsigned char* data, std::size_t len, int variant) {
  std::string out(sodium_base64_encoded_len(len, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string base64url(std::string_view text) {
  return base64(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

// A JSON reply with this status; the other HttpResponse members keep their defaults.
HttpResponse json_reply(int status, const Json& body) {
  HttpResponse r;
  r.status = status;
  r.body = body.dump();
  return r;
}

// The error shape of the identity service and the document database.
HttpResponse google_error(int status, const std::string& message, const std::string& code_name) {
  // The message appears both at the top of "error" and inside its single "errors" item, with the
  // status name (such as "INVALID_ARGUMENT") beside the numeric code.
  return json_reply(status, {{"error",
                              {{"code", status},
                               {"message", message},
                               {"errors", Json::array({{{"message", message}, {"domain", "global"}, {"reason", "invalid"}}})},
                               {"status", code_name}}}});
}

// Function and admin errors are a plain object {"error": message}.
HttpResponse function_error(int status, const std::string& message) {
  return json_reply(status, {{"error", message}});
}

// A document field value must be an object with exactly one member that names a known value type,
// e.g. {"stringValue": "x"}; {} or an object holding both "stringValue" and "integerValue" is
// refused.
bool valid_typed_value(const Json& v) {
  static const std::set<std::string> types = {
      "nullValue", "booleanValue", "integerValue", "doubleValue", "timestampValue",
      "stringValue", "bytesValue", "referenceValue", "geoPointValue", "arrayValue", "mapValue"};
  return v.is_object() && v.size() == 1 && types.count(v.begin().key()) > 0;
}

// A document id must be non-empty, at most 1500 characters, neither "." nor "..", and free of '/'.
bool valid_doc_id(const std::string& id) {
  return !id.empty() && id.size() <= 1500 && id != "." && id != ".." &&
         id.find('/') == std::string::npos;
}

// One scripted answer, used for ordered relay replies, for match rules and for overrides; an empty
// function accepts any function name.
struct ScriptEntry {
  std::string function;
  int status = 200;
  int delay_ms = 0;
  Json reply;
  std::optional<std::string> raw_body;  // sent as is (text/plain) in place of `reply`
  std::optional<std::string> match;     // a rule: answers requests whose payload holds this
  int left = 1;                         // answers still to give
};

// Needs an object holding "reply" or "raw_body"; status defaults to 200, delay to 0 and the number
// of answers to 1. "count" must be an integer from 1 to 1000000, so left always starts positive. A
// "raw_body" that is not text throws from the JSON library's get.
ScriptEntry parse_entry(const Json& entry) {
  if (!entry.is_object() || !(entry.contains("reply") || entry.contains("raw_body")))
    throw std::invalid_argument("script entry needs a \"reply\" or \"raw_body\": " + entry.dump());
  ScriptEntry e;
  e.function = entry.value("function", "");
  e.status = entry.value("status", 200);
  e.delay_ms = entry.value("delay_ms", 0);
  if (entry.contains("reply")) e.reply = entry["reply"];
  if (entry.contains("raw_body")) e.raw_body = entry["raw_body"].get<std::string>();
  if (entry.contains("match")) {
    if (!entry["match"].is_string() || entry["match"].get<std::string>().empty())
      throw std::invalid_argument("\"match\" must be a non-empty text: " + entry.dump());
    e.match = entry["match"].get<std::string>();
  }
  if (entry.contains("count")) {
    if (!entry["count"].is_number_integer() || entry["count"].get<long long>() < 1 ||
        entry["count"].get<long long>() > 1000000)
      throw std::invalid_argument("\"count\" must be a whole number from 1: " + entry.dump());
    e.left = entry["count"].get<int>();
  }
  return e;
}

// Reads the file as raw bytes; a path that cannot be opened throws with its name.
std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One member of a script's "documents"; nothing for null (the document is removed).
std::optional<TextDocument> parse_document(const std::string& path, const Json& entry,
                                           const std::filesystem::path& base) {
  // Every failure names the document path, so a refused script says which entry was at fault.
  auto bad = [&](const std::string& why) {
    return std::invalid_argument("document " + path + ": " + why);
  };
  // The path is checked before the null test, so even a removal must name a path starting with
  // "/".
  if (path.empty() || path.front() != '/') throw bad("the path must start with \"/\"");
  if (entry.is_null()) return std::nullopt;
  if (!entry.is_object()) throw bad("give an object or null");
  static const std::set<std::string> known = {"body", "json", "body_file", "type",
                                              "status", "delay_ms", "redirect"};
  for (const auto& [k, v] : entry.items())
    if (!known.count(k)) throw bad("unknown member \"" + k + "\"");
  // The booleans add as 0 or 1, so the sum counts how many body sources the entry gives.
  if (entry.contains("body") + entry.contains("json") + entry.contains("body_file") > 1)
    throw bad("give at most one of \"body\", \"json\" and \"body_file\"");
  auto text = [&](const char* key) {
    if (!entry[key].is_string()) throw bad(std::string("\"") + key + "\" must be text");
    return entry[key].get<std::string>();
  };
  // Refuses text and fractions, e.g. "200" for status or 1.5 for delay_ms.
  auto number = [&](const char* key) {
    if (!entry[key].is_number_integer()) throw bad(std::string("\"") + key + "\" must be a whole number");
    return entry[key].get<int>();
  };
  TextDocument doc;
  if (entry.contains("body")) doc.body = text("body");
  // "type" is read after this, so an explicit type overrides application/json.
  if (entry.contains("json")) {
    doc.body = entry["json"].dump();
    doc.content_type = "application/json";
  }
  // A relative body_file is resolved against base: the script file's own directory, or the current
  // directory for scripts given as JSON.
  if (entry.contains("body_file")) {
    std::filesystem::path file = text("body_file");
    doc.body = read_whole_file(file.is_absolute() ? file : base / file);
  }
  if (entry.contains("type")) doc.content_type = text("type");
  if (entry.contains("status")) doc.status = number("status");
  if (entry.contains("delay_ms")) doc.delay_ms = number("delay_ms");
  if (entry.contains("redirect")) doc.redirect = text("redirect");
  return doc;
}

// Whether a text value anywhere in `value` (member names aside) contains `needle`.
bool holds_text(const Json& value, const std::string& needle) {
  // Strings match by substring; arrays and objects are searched through their values only, so a
  // member name equal to the needle does not match; numbers, booleans and null never match.
  if (value.is_string()) return value.get_ref<const std::string&>().find(needle) != std::string::npos;
  if (value.is_structured()) {
    for (const auto& item : value)
      if (holds_text(item, needle)) return true;
  }
  return false;
}

// A raw_body replaces the JSON body and is sent as text/plain; the status and delay come from the
// entry either way.
HttpResponse scripted(const ScriptEntry& e) {
  HttpResponse r = json_reply(e.status, e.reply);
  if (e.raw_body) {
    r.body = *e.raw_body;
    r.content_type = "text/plain";
  }
  r.delay_ms = e.delay_ms;
  return r;
}

}  // namespace

// The value of the first header whose name matches without regard to case; nothing when absent.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// The target up to the first '?', so "/docs/README.md?ref=main" gives "/docs/README.md"; the whole
// target when there is no query.
std::string HttpRequest::path() const { return target.substr(0, target.find('?')); }

// The decoded pairs after the first '?'; empty when there is none.
Fields HttpRequest::query() const {
  auto q = target.find('?');
  if (q == std::string::npos) return {};
  return parse_pairs(std::string_view(target).substr(q + 1));
}

// The password is kept as given and compared directly at sign-in; created_ms is in milliseconds.
struct User {
  std::string uid, email, password;
  long long created_ms = 0;
};

// fields maps field names to typed values; both times are timestamps from rfc3339_now().
struct Doc {
  Json fields = Json::object();
  std::string create_time, update_time;
};

// All mutable state behind OperatorStandIn. mu guards everything except the stop handshake
// (stop_mu, stop_cv, stopping), which delayed handlers wait on outside mu.
struct OperatorStandIn::State {
  Options options;
  // A crypto_box keypair made in the constructor; the public half goes into the deployment so
  // clients can seal function bodies for this server.
  unsigned char pk[crypto_box_PUBLICKEYBYTES];
  unsigned char sk[crypto_box_SECRETKEYBYTES];

  // mutable so const members such as port() and requests() can lock it.
  mutable std::mutex mu;
  std::map<std::string, User> users;             // by user id
  std::map<std::string, std::string> by_email;   // e-mail → user id
  // Only tokens present here ever verify; their third part is random bytes, not a signature.
  std::map<std::string, std::string> id_tokens;  // token → user id
  std::map<std::string, std::string> refresh_tokens;
  std::map<std::string, Doc> docs;  // "collection/id"
  // Answers without "match", served front to back; rules answer any request whose payload holds
  // their match text.
  std::deque<ScriptEntry> replies;  // ordered replies
  std::vector<ScriptEntry> rules;   // matched replies, in script order
  // Keyed by an identity operation, "token", or a function name; each queue answers from its
  // front, ahead of the normal handling.
  std::map<std::string, std::deque<ScriptEntry>> overrides;
  std::map<std::string, TextDocument> documents;  // by path
  // Every routed request in arrival order; admin requests are not added.
  std::vector<Received> received;

  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  // The port actually bound; read under mu by port().
  int port = 0;
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  // Set by stop() and cleared by start(); while set, delayed handlers stop waiting.
  bool stopping = false;

  // ---- tokens (caller holds mu) ----
  std::string make_id_token(const std::string& uid, long lifetime) {
    // A three-part token: header and claims are base64url JSON, the third part is 32 random bytes,
    // so the token verifies only through id_tokens. exp is now plus lifetime, so a lifetime of 0
    // or less gives a token that verify() already refuses. An unknown uid still gets a token, with
    // an empty email claim.
    long long now = now_seconds();
    const User* user = users.count(uid) ? &users.at(uid) : nullptr;
    Json header = {{"alg", "RS256"}, {"kid", "stand-in"}, {"typ", "JWT"}};
    Json claims = {{"iss", "https://securetoken.google.com/" + options.project_id},
                   {"aud", options.project_id},
                   {"auth_time", now},
                   {"user_id", uid},
                   {"sub", uid},
                   {"iat", now},
                   {"exp", now + lifetime},
                   {"email", user ? user->email : ""},
                   {"firebase", {{"sign_in_provider", "password"}}}};
    unsigned char sig[32];
    randombytes_buf(sig, sizeof sig);
    std::string token = base64url(header.dump()) + "." + base64url(claims.dump()) + "." +
                        base64(sig, sizeof sig, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    id_tokens[token] = uid;
    return token;
  }

  std::string make_refresh_token(const std::string& uid) {
    // "AMf-" followed by 60 random letters and digits, mapped to the user until
    // revoke_refresh_tokens() clears them all.
    std::string token = "AMf-" + random_id(60);
    refresh_tokens[token] = uid;
    return token;
  }

  // The user of a valid, unexpired ID token.
  std::optional<std::string> verify(const std::string& token) const {
    // A token that is not in id_tokens fails before any decoding; otherwise the claims part
    // between the first two dots is decoded and its exp compared with the current second, so a
    // token with exp equal to now is already expired, and a missing exp counts as 0.
    auto it = id_tokens.find(token);
    if (it == id_tokens.end()) return std::nullopt;
    auto dot1 = token.find('.');
    auto dot2 = token.find('.', dot1 + 1);
    std::string part = token.substr(dot1 + 1, dot2 - dot1 - 1);
    // Decoded base64 is never longer than its text, so the part's size is room enough.
    std::string claims(part.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(claims.data()), claims.size(),
                          part.c_str(), part.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
      return std::nullopt;
    claims.resize(len);
    if (Json::parse(claims).value("exp", 0LL) <= now_seconds()) return std::nullopt;
    return it->second;
  }

  std::optional<std::string> bearer_user(const HttpRequest& req) const {
    auto auth = req.header("Authorization");
    // Only "Bearer " with this exact case and a single space is accepted; what follows it is taken
    // as the token.
    if (!auth || !starts_with(*auth, "Bearer ")) return std::nullopt;
    return verify(auth->substr(7));
  }

  // Pops the front of the key's queue, so each queued override answers exactly one request; an
  // absent or empty queue falls through to the normal handling.
  std::optional<ScriptEntry> take_override(const std::string& key) {
    auto it = overrides.find(key);
    if (it == overrides.end() || it->second.empty()) return std::nullopt;
    ScriptEntry e = it->second.front();
    it->second.pop_front();
    return e;
  }

  // Each sign-in issues a fresh ID token and a fresh refresh token, and earlier ones stay valid;
  // expiresIn is sent as text, as the token lifetime in seconds.
  Json session_reply(const User& u, const std::string& kind) {
    return {{"kind", kind},
            {"localId", u.uid},
            {"email", u.email},
            {"displayName", ""},
            {"idToken", make_id_token(u.uid, options.token_lifetime_seconds)},
            {"registered", true},
            {"refreshToken", make_refresh_token(u.uid)},
            {"expiresIn", std::to_string(options.token_lifetime_seconds)}};
  }

  // The full resource name, e.g. "projects/<project>/databases/(default)/documents/users/<uid>".
  std::string doc_name(const std::string& path) const {
    return "projects/" + options.project_id + "/databases/(default)/documents/" + path;
  }
  Json doc_json(const std::string& path, const Doc& d) const {
    return {{"name", doc_name(path)},
            {"fields", d.fields},
            {"createTime", d.create_time},
            {"updateTime", d.update_time}};
  }

  // ---- services (caller holds mu) ----
  HttpResponse identity(const HttpRequest& req, Received& rec);
  HttpResponse token(const HttpRequest& req, Received& rec);
  HttpResponse firestore(const HttpRequest& req, Received& rec);
  HttpResponse functions(const HttpRequest& req, Received& rec);
  HttpResponse relay(const std::string& name, const Json& payload);
  HttpResponse admin(const HttpRequest& req);
  HttpResponse document(const HttpRequest& req, Received& rec);
  void load_script(const Json& script, const std::filesystem::path& base);
  std::size_t answers_left() const;
};

// Handles POSTs to "/identity/v1/accounts:<op>". The API key is checked, then the body must be a
// JSON object, which is recorded, and only then may a queued override for op answer; so a bad key
// or body is refused even when an override waits.
HttpResponse OperatorStandIn::State::identity(const HttpRequest& req, Received& rec) {
  rec.service = "identity";
  const std::string prefix = "/identity/v1/accounts:";
  std::string path = req.path();
  if (!starts_with(path, prefix) || req.method != "POST")
    return google_error(404, "Not Found", "NOT_FOUND");
  std::string op = path.substr(prefix.size());
  rec.endpoint = op;
  if (field(req.query(), "key") != options.api_key)
    return google_error(400, "API key not valid. Please pass a valid API key.", "INVALID_ARGUMENT");
  Json body;
  try {
    body = Json::parse(req.body);
  } catch (const Json::exception&) {
    return google_error(400, "Invalid JSON payload received.", "INVALID_ARGUMENT");
  }
  rec.payload = body;
  if (!body.is_object()) return google_error(400, "Invalid JSON payload received.", "INVALID_ARGUMENT");
  if (auto o = take_override(op)) return scripted(*o);

  // Reads as empty when the member is missing or not text, so a numeric email is reported as
  // MISSING_EMAIL.
  auto text = [&body](const char* key) {
    return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
  };
  if (op == "signInWithPassword" || op == "signUp") {
    std::string email = text("email"), password = text("password");
    if (email.empty()) return google_error(400, "MISSING_EMAIL", "INVALID_ARGUMENT");
    if (password.empty()) return google_error(400, "MISSING_PASSWORD", "INVALID_ARGUMENT");
    if (op == "signUp") {
      // signUp checks for a taken email before the length; a new user gets a 28-character id and a
      // creation time in milliseconds.
      if (by_email.count(email)) return google_error(400, "EMAIL_EXISTS", "INVALID_ARGUMENT");
      if (password.size() < 6)
        return google_error(400, "WEAK_PASSWORD : Password should be at least 6 characters",
                            "INVALID_ARGUMENT");
      User u{random_id(28), email, password,
             std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count()};
      users[u.uid] = u;
      by_email[email] = u.uid;
      return json_reply(200, session_reply(u, "identitytoolkit#SignupNewUserResponse"));
    }
    auto it = by_email.find(email);
    // An unknown email and a wrong password give the same error.
    if (it == by_email.end() || users[it->second].password != password)
      return google_error(400, "INVALID_LOGIN_CREDENTIALS", "INVALID_ARGUMENT");
    return json_reply(200, session_reply(users[it->second], "identitytoolkit#VerifyPasswordResponse"));
  }
  if (op == "lookup") {
    // Needs a token that is in id_tokens and not expired.
    auto uid = verify(text("idToken"));
    if (!uid) return google_error(400, "INVALID_ID_TOKEN", "INVALID_ARGUMENT");
    const User& u = users[*uid];
    return json_reply(200, {{"kind", "identitytoolkit#GetAccountInfoResponse"},
                            {"users", Json::array({{{"localId", u.uid},
                                                    {"email", u.email},
                                                    {"emailVerified", false},
                                                    {"createdAt", std::to_string(u.created_ms)}}})}});
  }
  if (op == "sendOobCode") {
    std::string type = text("requestType");
    std::string email;
    // PASSWORD_RESET needs a known email; VERIFY_EMAIL takes the email of the token's user; either
    // way the email is only echoed back.
    if (type == "PASSWORD_RESET") {
      email = text("email");
      if (!by_email.count(email)) return google_error(400, "EMAIL_NOT_FOUND", "INVALID_ARGUMENT");
    } else if (type == "VERIFY_EMAIL") {
      auto uid = verify(text("idToken"));
      if (!uid) return google_error(400, "INVALID_ID_TOKEN", "INVALID_ARGUMENT");
      email = users[*uid].email;
    } else {
      return google_error(400, "INVALID_REQ_TYPE : " + type, "INVALID_ARGUMENT");
    }
    return json_reply(200, {{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"}, {"email", email}});
  }
  return google_error(404, "Not Found", "NOT_FOUND");
}

// Exchanges a form-encoded refresh_token grant for a new ID token; the refresh token comes back
// unchanged and stays valid. The form is recorded as a JSON object, so a repeated name keeps its
// last value. Only this reply carries token_delay_ms, letting tests slow down refreshes.
HttpResponse OperatorStandIn::State::token(const HttpRequest& req, Received& rec) {
  rec.service = "token";
  rec.endpoint = "token";
  if (req.method != "POST") return google_error(404, "Not Found", "NOT_FOUND");
  if (field(req.query(), "key") != options.api_key)
    return google_error(400, "API key not valid. Please pass a valid API key.", "INVALID_ARGUMENT");
  Fields form = parse_pairs(req.body);
  rec.payload = Json::object();
  for (const auto& [k, v] : form) rec.payload[k] = v;
  if (auto o = take_override("token")) return scripted(*o);
  if (field(form, "grant_type") != "refresh_token")
    return google_error(400, "INVALID_GRANT_TYPE", "INVALID_ARGUMENT");
  // A missing refresh_token is looked up as "", which matches only if that text was added as a
  // token.
  auto it = refresh_tokens.find(field(form, "refresh_token").value_or(""));
  if (it == refresh_tokens.end()) return google_error(400, "INVALID_REFRESH_TOKEN", "INVALID_ARGUMENT");
  std::string uid = it->second;
  std::string id_token = make_id_token(uid, options.token_lifetime_seconds);
  HttpResponse reply = json_reply(200, {{"access_token", id_token},
                                        {"expires_in", std::to_string(options.token_lifetime_seconds)},
                                        {"token_type", "Bearer"},
                                        {"refresh_token", it->first},
                                        {"id_token", id_token},
                                        {"user_id", uid},
                                        {"project_id", options.project_id}});
  reply.delay_ms = options.token_delay_ms;
  return reply;
}

// The path must split into firestore, v1, projects, the project id, databases, (default),
// documents and a collection, with an optional id: 8 segments address a collection and 9 a
// document; anything else is 404 before authentication.
HttpResponse OperatorStandIn::State::firestore(const HttpRequest& req, Received& rec) {
  rec.service = "firestore";
  auto segments = split_path(req.path());
  // firestore v1 projects <p> databases (default) documents <collection> [<id>]
  if (segments.size() < 8 || segments.size() > 9 || segments[1] != "v1" ||
      segments[2] != "projects" || segments[3] != options.project_id ||
      segments[4] != "databases" || segments[5] != "(default)" || segments[6] != "documents")
    return google_error(404, "Not Found", "NOT_FOUND");
  const std::string collection = segments[7];
  const bool is_doc = segments.size() == 9;
  std::string id = is_doc ? segments[8] : "";
  rec.endpoint = is_doc ? collection + "/" + id : collection;

  // Every document call needs a live bearer token; the user is recorded even when the call fails
  // later.
  auto uid = bearer_user(req);
  if (uid) rec.user_id = *uid;
  if (!uid)
    return google_error(401, "Request had invalid authentication credentials.", "UNAUTHENTICATED");

  Fields query = req.query();
  // A POST to a collection creates a document under "documentId" from the query, or under 20
  // random characters; a POST to a document, or any other method on a collection, is refused just
  // below.
  if (req.method == "POST" && !is_doc) {
    if (auto given = field(query, "documentId")) id = *given;
    else id = random_id(20);
  }
  if (!is_doc && req.method != "POST") return google_error(400, "Invalid request", "INVALID_ARGUMENT");
  if (is_doc && req.method == "POST") return google_error(400, "Invalid request", "INVALID_ARGUMENT");
  if (!valid_doc_id(id)) return google_error(400, "Invalid document id", "INVALID_ARGUMENT");

  // Rules: a user's own "users" and "billing" documents; anyone signed in may add feedback.
  bool allowed = ((collection == "users" || collection == "billing") && id == *uid) ||
                 (collection == "feedback" && req.method == "POST");
  if (!allowed) return google_error(403, "Missing or insufficient permissions.", "PERMISSION_DENIED");

  const std::string path = collection + "/" + id;
  Json fields = Json::object();
  // The body is checked for writes only: an empty body means no fields, and every field must be a
  // typed value; a bad field refuses the whole request before anything changes.
  if (req.method == "POST" || req.method == "PATCH") {
    Json body;
    try {
      body = req.body.empty() ? Json::object() : Json::parse(req.body);
    } catch (const Json::exception&) {
      return google_error(400, "Invalid JSON payload received.", "INVALID_ARGUMENT");
    }
    rec.payload = body;
    if (!body.is_object() || (body.contains("fields") && !body["fields"].is_object()))
      return google_error(400, "Invalid JSON payload received.", "INVALID_ARGUMENT");
    if (body.contains("fields")) fields = body["fields"];
    for (const auto& [k, v] : fields.items())
      if (!valid_typed_value(v))
        return google_error(400, "Invalid value at 'document.fields[" + k + "]'", "INVALID_ARGUMENT");
  }

  auto it = docs.find(path);
  if (req.method == "GET") {
    if (it == docs.end())
      return google_error(404, "Document \"" + doc_name(path) + "\" not found.", "NOT_FOUND");
    return json_reply(200, doc_json(path, it->second));
  }
  // A delete answers 200 whether or not the document existed.
  if (req.method == "DELETE") {
    if (it != docs.end()) docs.erase(it);
    return json_reply(200, Json::object());
  }
  const std::string now = rfc3339_now();
  if (req.method == "POST") {
    // Creating over an existing path is refused with 409 and leaves the document as it was.
    if (it != docs.end())
      return google_error(409, "Document already exists: " + doc_name(path), "ALREADY_EXISTS");
    Doc d{fields, now, now};
    docs[path] = d;
    return json_reply(200, doc_json(path, d));
  }
  if (req.method == "PATCH") {
    // PATCH creates a missing document. With no mask the fields replace the document's fields;
    // with repeated updateMask.fieldPaths only the named fields change: mask "a" and "b" with body
    // fields {a} sets a, erases b and keeps the rest. create_time is kept.
    Doc d = it == docs.end() ? Doc{Json::object(), now, now} : it->second;
    std::vector<std::string> mask;
    for (const auto& [k, v] : query)
      if (k == "updateMask.fieldPaths") mask.push_back(v);
    if (mask.empty()) {
      d.fields = fields;
    } else {
      for (const auto& name : mask) {
        if (fields.contains(name)) d.fields[name] = fields[name];
        else d.fields.erase(name);
      }
    }
    d.update_time = now;
    docs[path] = d;
    return json_reply(200, doc_json(path, d));
  }
  // A PUT to a document path reaches this point.
  return google_error(405, "Method not allowed", "INVALID_ARGUMENT");
}

// Handles POSTs to "/functions/v1_19_<name>"; the X-Zelpar-Auth-Key header must equal the client
// key. The body is plain JSON, or a base64 sealed box when X-Zelpar-Encrypted is "true".
HttpResponse OperatorStandIn::State::functions(const HttpRequest& req, Received& rec) {
  rec.service = "functions";
  const std::string prefix = "/functions/v1_19_";
  std::string path = req.path();
  std::string name = starts_with(path, prefix) ? path.substr(prefix.size()) : "";
  rec.endpoint = name;
  if (!kFunctions.count(name) || req.method != "POST") return function_error(404, "Not Found");
  if (req.header("X-Zelpar-Auth-Key") != options.client_key)
    return function_error(401, "invalid client key");

  Json payload;
  if (req.header("X-Zelpar-Encrypted") == "true") {
    // Decoded bytes never exceed the base64 text's length; fewer bytes than the seal overhead
    // cannot hold a box.
    std::string cipher(req.body.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(cipher.data()), cipher.size(),
                          req.body.c_str(), req.body.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        len < crypto_box_SEALBYTES)
      return function_error(400, "body is not a sealed box in Base64");
    // The opened text is the box length less crypto_box_SEALBYTES.
    std::string plain(len - crypto_box_SEALBYTES, '\0');
    if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(plain.data()),
                             reinterpret_cast<const unsigned char*>(cipher.data()), len, pk, sk) != 0)
      return function_error(400, "sealed body does not open");
    try {
      payload = Json::parse(plain);
    } catch (const Json::exception&) {
      return function_error(400, "sealed body is not JSON");
    }
    // Marks the record so tests can tell that the client sealed its body.
    rec.sealed = true;
  } else {
    try {
      payload = Json::parse(req.body);
    } catch (const Json::exception&) {
      return function_error(400, "body is not JSON");
    }
  }
  rec.payload = payload;

  auto auth = req.header("Authorization");
  auto uid = bearer_user(req);
  if (uid) rec.user_id = *uid;
  // A bad or expired token is refused even for analytics; only analytics may arrive with no
  // Authorization header at all. The payload was recorded before these checks.
  if ((auth && !uid) || (!uid && name != "analytics")) return function_error(401, "unauthenticated");
  if (!payload.is_object()) return function_error(400, "payload is not an object");

  // Overrides come before relay checks and built-in behaviour, so a queued override answers even a
  // relay call whose payload would fail validation.
  if (auto o = take_override(name)) return scripted(*o);
  if (kRelays.count(name)) return relay(name, payload);

  // Analytics calls carry no identity token; every other function has a user by now.
  if (name == "analytics") return json_reply(200, {{"success", true}});
  const User* user = users.count(*uid) ? &users.at(*uid) : nullptr;
  if (name == "ensure_user_account") {
    const std::string email = user ? user->email : "";
    const std::string now = rfc3339_now();
    bool created = false;
    // docs[path] makes an empty Doc when absent, and its empty create_time marks it new; existing
    // fields are never overwritten, only missing ones added. created is true if either document
    // was new, so a second call reports false.
    auto ensure = [&](const std::string& path, const Json& wanted) {
      Doc& d = docs[path];
      if (d.create_time.empty()) d.create_time = d.update_time = now, created = true;
      for (const auto& [k, v] : wanted.items())
        if (!d.fields.contains(k)) d.fields[k] = v;
    };
    ensure("users/" + *uid, {{"user_id", {{"stringValue", *uid}}},
                             {"email", {{"stringValue", email}}},
                             {"created_at", {{"timestampValue", now}}}});
    long long musd = options.initial_balance_musd;
    ensure("billing/" + *uid, {{"user_id", {{"stringValue", *uid}}},
                               {"email", {{"stringValue", email}}},
                               {"balance", {{"doubleValue", static_cast<double>(musd) / 1e6}}},
                               {"balance_musd", {{"integerValue", std::to_string(musd)}}}});
    return json_reply(200, {{"success", true}, {"payload", {{"user_id", *uid}, {"created", created}}}});
  }
  // The payment functions need a "user_id" in the payload equal to the token's user; a missing one
  // reads as "" and is refused with 403.
  if (payload.value("user_id", "") != *uid)
    return json_reply(403, {{"success", false}, {"payload", {{"response_code", "forbidden"}}}});
  // The session URL is a random checkout path at this server's own address and port.
  if (name == "get_payment_details") {
    return json_reply(200, {{"success", true},
                            {"payload", {{"session_url", "https://127.0.0.1:" + std::to_string(port) +
                                                             "/checkout/" + random_id(16)}}}});
  }
  // take_payment
  if (!payload.contains("amount") || !payload["amount"].is_number() ||
      !(payload["amount"].get<double>() > 0))
    return json_reply(400, {{"success", false}, {"payload", {{"response_code", "invalid_amount"}}}});
  // An amount that is not a positive number was refused just above; a NaN fails too, because the
  // comparison is false.
  auto billing = docs.find("billing/" + *uid);
  auto text_field = [&](const char* key) -> std::string {
    if (billing == docs.end()) return "";
    const Json& f = billing->second.fields;
    if (!f.contains(key) || !f[key].is_object() || !f[key].contains("stringValue")) return "";
    return f[key]["stringValue"].is_string() ? f[key]["stringValue"].get<std::string>() : "";
  };
  // A charge needs the billing document to hold ids starting "cus_" and "pm_", such as those the
  // program's --card option stores; otherwise missing_payment_details.
  if (!starts_with(text_field("stripe_customer_id"), "cus_") ||
      !starts_with(text_field("stripe_payment_method_id"), "pm_"))
    return json_reply(400, {{"success", false}, {"payload", {{"response_code", "missing_payment_details"}}}});
  Json& f = billing->second.fields;
  long long musd = 0;
  if (f.contains("balance_musd") && f["balance_musd"].contains("integerValue"))
    musd = std::stoll(f["balance_musd"]["integerValue"].get<std::string>());
  // The amount is turned into millionths and rounded: balance_musd "5000000" plus amount 2.5 gives
  // 7500000, and balance becomes 7.5; both fields are rewritten from the integer.
  musd += std::llround(payload["amount"].get<double>() * 1e6);
  f["balance_musd"] = {{"integerValue", std::to_string(musd)}};
  f["balance"] = {{"doubleValue", static_cast<double>(musd) / 1e6}};
  billing->second.update_time = rfc3339_now();
  return json_reply(200, {{"success", true}, {"payload", {{"balance", static_cast<double>(musd) / 1e6}}}});
}

// Checks the payload's shape for the relay. Later checks overwrite problem, so the error names the
// last failure found. Then the match rules are tried in script order, and then the ordered reply
// queue.
HttpResponse OperatorStandIn::State::relay(const std::string& name, const Json& p) {
  // The relay request record of each relay.
  std::string problem;
  if (p.contains("llm_model_name") && !p["llm_model_name"].is_string())
    problem = "\"llm_model_name\" must be text";
  // zorvil needs a text "model" and "contents" and must not carry "call_params" or "llm_family";
  // the other relays need a "call_params" object and nothing beyond "llm_model_name", plus
  // "llm_family" for sarvik.
  if (name == "zorvil") {
    if (!p.contains("model") || !p["model"].is_string()) problem = "missing \"model\"";
    else if (!p.contains("contents")) problem = "missing \"contents\"";
    else if (p.contains("call_params") || p.contains("llm_family"))
      problem = "a Gemini request has no \"call_params\" or \"llm_family\"";
  } else {
    if (!p.contains("call_params") || !p["call_params"].is_object())
      problem = "missing \"call_params\"";
    for (const auto& [k, v] : p.items())
      if (k != "call_params" && k != "llm_model_name" && !(name == "sarvik" && k == "llm_family"))
        problem = "unexpected member \"" + k + "\"";
    if (name == "sarvik" &&
        (!p.contains("llm_family") || !p["llm_family"].is_string() ||
         !kFamilies.count(p["llm_family"].get<std::string>())))
      problem = "\"llm_family\" must name a model family";
    // messages is looked at only when nothing else failed, since call_params may be missing or not
    // an object.
    if (name == "sarvik" && problem.empty() &&
        (!p["call_params"].contains("messages") || !p["call_params"]["messages"].is_array()))
      problem = "\"call_params\" needs \"messages\"";
  }
  if (!problem.empty()) return function_error(400, "bad " + name + " request: " + problem);
  // The first rule with answers left, whose function is empty or equal, and whose match text
  // appears in any payload string answers; each use takes one from left, and a spent rule stays in
  // the list but no longer matches.
  for (auto& rule : rules) {
    if (rule.left > 0 && (rule.function.empty() || rule.function == name) &&
        holds_text(p, *rule.match)) {
      --rule.left;
      return scripted(rule);
    }
  }
  // A front reply bound to another function is not consumed, so the mismatch shows as 500 and the
  // queue is left as it was.
  if (replies.empty()) return function_error(500, "no scripted reply left for " + name);
  ScriptEntry& next = replies.front();
  if (!next.function.empty() && next.function != name)
    return function_error(500, "the script's next reply is for " + next.function + ", not " + name);
  // Copied before the pop, which would otherwise free the answer; e.g. a reply with count 2
  // answers two calls and is then removed.
  ScriptEntry e = next;
  if (--next.left == 0) replies.pop_front();
  return scripted(e);
}

// Looks up the path without its query; an unset path gets a plain-text 404. Status defaults to 302
// when there is a redirect and 200 otherwise; an explicit status wins, e.g. 301 with a redirect.
// Location is the redirect text as given, relative or absolute.
HttpResponse OperatorStandIn::State::document(const HttpRequest& req, Received& rec) {
  rec.service = "documents";
  rec.endpoint = req.path();
  auto it = documents.find(rec.endpoint);
  if (it == documents.end()) {
    HttpResponse r;
    r.status = 404;
    r.content_type = "text/plain; charset=utf-8";
    r.body = "Not Found";
    return r;
  }
  const TextDocument& d = it->second;
  HttpResponse r;
  r.status = d.status.value_or(d.redirect ? 302 : 200);
  r.content_type = d.content_type;
  r.body = d.body;
  r.delay_ms = d.delay_ms;
  if (d.redirect) r.headers.emplace_back("Location", *d.redirect);
  return r;
}

// Sums the answers left in ordered replies and rules; overrides and documents are not counted.
// Example: a reply with count 3 and a rule with count 2 give 5.
std::size_t OperatorStandIn::State::answers_left() const {
  std::size_t n = 0;
  for (const auto& e : replies) n += static_cast<std::size_t>(e.left);
  for (const auto& e : rules) n += static_cast<std::size_t>(e.left);
  return n;
}

// Takes a bare array of replies, or an object with "replies", "overrides" and "documents". Every
// entry is parsed into locals first, so a throw anywhere leaves the stored state untouched. Then
// entries with "match" become rules, the rest queue after existing replies, overrides append per
// key, and documents are set or, for null, removed; nothing already loaded is cleared.
void OperatorStandIn::State::load_script(const Json& script, const std::filesystem::path& base) {
  Json list = script.is_array() ? script : script.value("replies", Json::array());
  if (!script.is_array() && !script.is_object())
    throw std::invalid_argument("a script is an array of replies or an object");
  std::deque<ScriptEntry> parsed;
  for (const auto& e : list) parsed.push_back(parse_entry(e));
  std::map<std::string, std::deque<ScriptEntry>> over;
  // "overrides" maps each key to an array of entries.
  if (script.is_object() && script.contains("overrides")) {
    for (const auto& [key, entries] : script["overrides"].items())
      for (const auto& e : entries) over[key].push_back(parse_entry(e));
  }
  std::vector<std::pair<std::string, std::optional<TextDocument>>> docs_parsed;
  if (script.is_object() && script.contains("documents")) {
    if (!script["documents"].is_object())
      throw std::invalid_argument("\"documents\" maps paths to documents");
    for (const auto& [path, entry] : script["documents"].items())
      docs_parsed.emplace_back(path, parse_document(path, entry, base));
  }
  // Nothing is taken from a script that fails anywhere.
  for (auto& e : parsed) {
    if (e.match) {
      rules.push_back(std::move(e));
    } else {
      replies.push_back(std::move(e));
    }
  }
  for (auto& [k, q] : over)
    for (auto& e : q) overrides[k].push_back(std::move(e));
  for (auto& [path, doc] : docs_parsed) {
    if (doc) documents[path] = std::move(*doc);
    else documents.erase(path);
  }
}

// Three control endpoints, answered without being added to the received log.
HttpResponse OperatorStandIn::State::admin(const HttpRequest& req) {
  std::string path = req.path();
  if (path == "/_stand_in/requests" && req.method == "GET") {
    Json out = Json::array();
    for (const auto& r : received) out.push_back(to_json(r));
    HttpResponse resp;
    // Invalid UTF-8 in recorded bodies is replaced instead of making the dump throw.
    resp.body = out.dump(-1, ' ', false, Json::error_handler_t::replace);
    return resp;
  }
  // Any parse or script error becomes 400 with its message; success reports the answers left.
  // Relative body_file paths resolve against the current directory.
  if (path == "/_stand_in/script" && req.method == "PUT") {
    try {
      load_script(Json::parse(req.body), std::filesystem::current_path());
    } catch (const std::exception& e) {
      return function_error(400, e.what());
    }
    return json_reply(200, {{"replies_left", answers_left()}});
  }
  // Adds a user as add_user() does, but a taken email gives 409 instead of throwing.
  if (path == "/_stand_in/users" && req.method == "POST") {
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("email") || !body.contains("password"))
      return function_error(400, "give \"email\" and \"password\"");
    std::string email = body["email"], password = body["password"];
    if (by_email.count(email)) return function_error(409, "user exists");
    User u{random_id(28), email, password, now_seconds() * 1000};
    users[u.uid] = u;
    by_email[email] = u.uid;
    return json_reply(200, {{"localId", u.uid}});
  }
  return function_error(404, "Not Found");
}

// ---- public ----------------------------------------------------------------------------

OperatorStandIn::OperatorStandIn(Options options) : state_(std::make_unique<State>()) {
  // sodium_init must succeed before keys or random ids are made; a repeat call returns 1 and
  // passes this check.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  state_->options = std::move(options);
  crypto_box_keypair(state_->pk, state_->sk);
}

// Stopping joins the server thread before State is freed, since the handler uses this.
OperatorStandIn::~OperatorStandIn() { stop(); }

// Routing runs entirely under mu, so requests are handled one at a time; the reply's delay is
// applied afterwards by the server handler, outside this lock. Admin paths return directly and are
// not recorded; everything else, including exceptions turned into 500, is appended to received
// with its final status. Any other GET is a text document lookup; any other method is "unknown"
// with 404.
HttpResponse OperatorStandIn::handle(const HttpRequest& request) {
  std::lock_guard lock(state_->mu);
  Received rec;
  rec.method = request.method;
  rec.target = request.target;
  rec.headers = request.headers;
  rec.body = request.body;
  std::string path = request.path();
  HttpResponse out;
  try {
    if (starts_with(path, "/_stand_in/")) return state_->admin(request);
    if (starts_with(path, "/identity/")) out = state_->identity(request, rec);
    else if (path == "/token/v1/token") out = state_->token(request, rec);
    else if (starts_with(path, "/firestore/")) out = state_->firestore(request, rec);
    else if (starts_with(path, "/functions/")) out = state_->functions(request, rec);
    else if (request.method == "GET") out = state_->document(request, rec);
    else {
      rec.service = "unknown";
      out = function_error(404, "Not Found");
    }
  } catch (const std::exception& e) {
    out = function_error(500, std::string("stand-in failure: ") + e.what());
  }
  rec.status = out.status;
  state_->received.push_back(std::move(rec));
  return out;
}

void OperatorStandIn::start(int port) {
  // Does nothing while a server exists; after stop() it can start again.
  if (state_->server) return;
  {
    std::lock_guard lock(state_->stop_mu);
    state_->stopping = false;
  }
  auto server = std::make_unique<httplib::Server>();
  // Runs on the server's worker threads. The connection-address entries httplib puts among the
  // headers are dropped, so recorded headers hold only what the client sent.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    HttpRequest r;
    r.method = req.method;
    r.target = req.target;
    for (const auto& [k, v] : req.headers)
      if (k != "LOCAL_ADDR" && k != "LOCAL_PORT" && k != "REMOTE_ADDR" && k != "REMOTE_PORT")
        r.headers.emplace_back(k, v);
    r.body = req.body;
    HttpResponse out = handle(r);
    // The delay waits on stop_cv outside mu, so other requests keep flowing and stop() ends every
    // pending wait at once.
    if (out.delay_ms > 0) {
      std::unique_lock lock(state_->stop_mu);
      state_->stop_cv.wait_for(lock, std::chrono::milliseconds(out.delay_ms),
                               [this] { return state_->stopping; });
    }
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    res.set_content(out.body, out.content_type.c_str());
  };
  // Every path for these five methods goes to the same handler; the routing is in handle().
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Patch(".*", handler);
  server->Delete(".*", handler);
  const int bound = test_support::bind_loopback(*server, port);
  // A result of zero or less means no socket was bound.
  if (bound <= 0) throw std::runtime_error("the stand-in could not bind 127.0.0.1");
  {
    std::lock_guard lock(state_->mu);
    state_->port = bound;
  }
  httplib::Server* raw = server.get();
  state_->server = std::move(server);
  // The thread runs only the accept loop on the already bound socket; raw stays valid because
  // stop() joins the thread before resetting server.
  state_->thread = std::thread([raw] { raw->listen_after_bind(); });
  // A stop() before the accept loop runs would be lost, and the thread would never end.
  for (int i = 0; i < 5000 && !raw->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Wakes delayed handlers first, then stops the server, joins its thread and frees it; on an
// instance that is not running it does nothing.
void OperatorStandIn::stop() {
  if (!state_ || !state_->server) return;
  {
    std::lock_guard lock(state_->stop_mu);
    state_->stopping = true;
  }
  state_->stop_cv.notify_all();
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
  state_->server.reset();
}

int OperatorStandIn::port() const {
  std::lock_guard lock(state_->mu);
  return state_->port;
}

// Built from the bound port, so it is only usable after start().
std::string OperatorStandIn::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::string OperatorStandIn::functions_base_url() const { return base_url() + "/functions"; }
std::string OperatorStandIn::identity_base_url() const { return base_url() + "/identity"; }
std::string OperatorStandIn::token_base_url() const { return base_url() + "/token"; }
// The same prefix that firestore() checks segment by segment.
std::string OperatorStandIn::firestore_documents_root() const {
  return base_url() + "/firestore/v1/projects/" + state_->options.project_id +
         "/databases/(default)/documents";
}
const Options& OperatorStandIn::options() const { return state_->options; }

// Standard base64 with padding, the same variant the functions endpoint decodes.
std::string OperatorStandIn::public_key_b64() const {
  return base64(state_->pk, sizeof state_->pk, sodium_base64_VARIANT_ORIGINAL);
}

// Gives the user a 28-character random id; a taken email throws; created_ms comes from whole
// seconds.
std::string OperatorStandIn::add_user(const std::string& email, const std::string& password) {
  std::lock_guard lock(state_->mu);
  if (state_->by_email.count(email)) throw std::invalid_argument("user exists: " + email);
  User u{random_id(28), email, password, now_seconds() * 1000};
  state_->users[u.uid] = u;
  state_->by_email[email] = u.uid;
  return u.uid;
}

// The lifetime is free, so tests can mint an already expired token with 0 or less.
std::string OperatorStandIn::issue_id_token(const std::string& user_id, long lifetime_seconds) {
  std::lock_guard lock(state_->mu);
  return state_->make_id_token(user_id, lifetime_seconds);
}

std::string OperatorStandIn::issue_refresh_token(const std::string& user_id) {
  std::lock_guard lock(state_->mu);
  return state_->make_refresh_token(user_id);
}

// Registers a token text chosen by the caller, such as the third part of the program's --user; a
// token already present is remapped to this user.
void OperatorStandIn::add_refresh_token(const std::string& user_id, const std::string& token) {
  std::lock_guard lock(state_->mu);
  state_->refresh_tokens[token] = user_id;
}

// Clears every refresh token of every user; ID tokens still verify until they expire.
void OperatorStandIn::revoke_refresh_tokens() {
  std::lock_guard lock(state_->mu);
  state_->refresh_tokens.clear();
}

// Replaces any document at this path wholesale with both times set to now; the fields are not
// checked as typed values.
void OperatorStandIn::put_document(const std::string& path, const Json& fields) {
  std::lock_guard lock(state_->mu);
  std::string now = rfc3339_now();
  state_->docs[path] = Doc{fields, now, now};
}

// The same JSON a GET over HTTP returns, or nothing when the path is unset.
std::optional<Json> OperatorStandIn::document(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->docs.find(path);
  if (it == state_->docs.end()) return std::nullopt;
  return state_->doc_json(path, it->second);
}

void OperatorStandIn::delete_all_documents() {
  std::lock_guard lock(state_->mu);
  state_->docs.clear();
}

// Relative body_file paths resolve against the current directory.
void OperatorStandIn::load_script(const Json& script) {
  std::lock_guard lock(state_->mu);
  state_->load_script(script, std::filesystem::current_path());
}

// The file is read and parsed before locking; a parse error throws and nothing is loaded. Relative
// body_file paths resolve against the script file's own directory.
void OperatorStandIn::load_script_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read script " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  Json script = Json::parse(ss.str());
  std::lock_guard lock(state_->mu);
  state_->load_script(script, std::filesystem::absolute(path).parent_path());
}

// The same leading-slash rule as in scripts; an existing document at the path is replaced.
void OperatorStandIn::set_document(const std::string& path, TextDocument document) {
  if (path.empty() || path.front() != '/')
    throw std::invalid_argument("a document path starts with \"/\": " + path);
  std::lock_guard lock(state_->mu);
  state_->documents[path] = std::move(document);
}

void OperatorStandIn::remove_document(const std::string& path) {
  std::lock_guard lock(state_->mu);
  state_->documents.erase(path);
}

void OperatorStandIn::clear_documents() {
  std::lock_guard lock(state_->mu);
  state_->documents.clear();
}

std::size_t OperatorStandIn::replies_left() const {
  std::lock_guard lock(state_->mu);
  return state_->answers_left();
}

std::vector<Received> OperatorStandIn::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

void OperatorStandIn::clear_requests() {
  std::lock_guard lock(state_->mu);
  state_->received.clear();
}

// Opens a body the way the functions endpoint does; nothing when it is not base64, too short, or
// not sealed for this instance's key.
std::optional<std::string> OperatorStandIn::open_sealed(std::string_view body) const {
  std::string cipher(body.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(cipher.data()), cipher.size(), body.data(),
                        body.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len < crypto_box_SEALBYTES)
    return std::nullopt;
  std::string plain(len - crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(plain.data()),
                           reinterpret_cast<const unsigned char*>(cipher.data()), len, state_->pk,
                           state_->sk) != 0)
    return std::nullopt;
  return plain;
}

// The settings that point every service and document URL at this server; the project ids and keys
// come from the options, and the URLs carry the bound port, so this is meaningful only after
// start().
Json OperatorStandIn::deployment() const {
  const Options& o = state_->options;
  const std::string base = base_url();
  return {{"firebase_web_config",
           {{"apiKey", o.api_key},
            {"authDomain", o.project_id + ".firebaseapp.com"},
            {"projectId", o.project_id},
            {"storageBucket", o.project_id + ".firebasestorage.app"},
            {"messagingSenderId", "000000000000"},
            {"appId", "1:000000000000:web:0000000000000000000000"},
            {"measurementId", "G-STANDIN000"}}},
          {"firebase_region", o.region},
          {"functions_base_url", functions_base_url()},
          {"identity_base_url", identity_base_url()},
          {"token_base_url", token_base_url()},
          {"firestore_base_url", base + "/firestore"},
          {"relay_client_key", o.client_key},
          {"relay_public_key_b64", public_key_b64()},
          {"ga_measurement_id", "G-STANDIN000"},
          {"version_lifecycle_url", base + "/lifecycle/version_lifecycle.json"},
          {"readme_url", base + "/docs/README.md"},
          {"terms_url", base + "/docs/terms"},
          {"guide_url", base + "/docs/guide"},
          {"package_index_url", base + "/pypi/zelpar/json"}};
}

// Truncates any existing file and writes the JSON indented by two spaces.
void OperatorStandIn::write_deployment(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << deployment().dump(2);
}

// Headers become [name, value] arrays, keeping their order and any repeats.
Json to_json(const Received& r) {
  Json headers = Json::array();
  for (const auto& [k, v] : r.headers) headers.push_back(Json::array({k, v}));
  return {{"service", r.service}, {"endpoint", r.endpoint}, {"method", r.method},
          {"target", r.target},   {"headers", headers},     {"body", r.body},
          {"sealed", r.sealed},   {"payload", r.payload},   {"user_id", r.user_id},
          {"status", r.status}};
}

}  // namespace stand_in
