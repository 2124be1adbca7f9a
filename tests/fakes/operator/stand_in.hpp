// A local stand-in of the operator's services, for tests and for trying Zelpar by hand.
//
// One object plays the identity service (password sign-in, sign-up, account lookup,
// out-of-band codes, token refresh), the document database ("users/…", "billing/…",
// "feedback") and the cloud functions (sealed bodies opened with its own key pair; client-key
// and ID-token checks; "ensure_user_account", "take_payment", "get_payment_details",
// "analytics" and the model relays "zorvil", "rendolf", "sarvik").
//
// handle() is a plain function from request to response: tests may call it without sockets.
// start() serves the same function on 127.0.0.1 at a free port until stop() or destruction.
// Every request is recorded and can be read back with requests(). All members are safe to
// call from any thread.
//
// Addresses under base_url():
//   /identity/v1/accounts:{signInWithPassword,signUp,lookup,sendOobCode}?key=…
//   /token/v1/token?key=…                                  (form: grant_type, refresh_token)
//   /firestore/v1/projects/<project>/databases/(default)/documents/<collection>[/<id>]
//   /functions/v1_19_<function>
//   /_stand_in/requests (GET), /_stand_in/script (PUT), /_stand_in/users (POST {email,password})
//
// Script (load_script): model relay replies in the order they are to be served, and optional
// per-endpoint overrides, each entry {"function"?, "status"? (200), "delay_ms"? (0), "reply"}:
//   {"replies": [{"function": "zorvil", "reply": {"payload": {…, "zelpar_billing": {…}}}}, …],
//    "overrides": {"take_payment": [{"status": 400, "reply": {…}}], "token": […], …}}
// An entry may give "raw_body" (a text sent as is, text/plain) in place of "reply".
// A bare array is taken as "replies". A relay request is answered with the next reply; one
// whose "function" names another relay, or none left, is answered 500 and consumes nothing.
// An entry may also give "count" (1): how many requests it answers before it is used up.
//
// Match rules, for requests whose order is not fixed (concurrent summaries, whole goals): a
// reply entry with "match": a text. It answers only relay requests of which some text value
// of the opened payload (at any depth: a prompt, a stage marker, a file path) contains that
// text, and only for its "function" when it names one. A request is answered by the first
// rule, in script order, that it matches and that has answers left; a request that no such
// rule matches takes the next ordered reply as above. Rules and ordered replies mix freely
// in one "replies" list; later scripts append to both.
//   {"replies": [{"match": "Filepath: src/a.py", "count": 2, "reply": {…}},
//                {"match": "CHUNK SUMMARIES", "function": "zorvil", "status": 500, "reply": {…}},
//                {"reply": {…}}]}
// replies_left() counts the answers left, ordered and matched.
// Override keys are cloud function names, "signInWithPassword", "signUp", "lookup",
// "sendOobCode" and "token"; an override is used once, after the request's checks pass.
//
// Text documents (set_document, or "documents" in a script): a GET of a path outside the
// services above is answered with the document set for it (the path without its query,
// still encoded), and 404 when none is set. In a script, each member maps a path to
//   {"body": "…" | "json": <value> | "body_file": "FILE",   (one of them; "" when none)
//    "type"? ("text/plain; charset=utf-8", "application/json" with "json"),
//    "status"? (200, or 302 with "redirect"), "delay_ms"? (0), "redirect"? "LOCATION"}
// or to null, which removes it; a relative "body_file" is read from the script file's folder
// (the working folder for a script given as JSON). A document stays until it is replaced or
// removed and answers any number of requests, recorded with the service "documents".
//   {"documents": {"/docs/README.md": {"body": "# Zelpar\n", "type": "text/markdown"}}}
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stand_in {

using Json = nlohmann::ordered_json;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET", "POST", …
  std::string target;  // path and query exactly as sent (percent-encoded)
  Fields headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;     // target up to "?", still encoded
  Fields query() const;         // decoded query parameters, in order
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  int delay_ms = 0;  // the server waits this long before answering
  Fields headers;    // sent besides Content-Type

  Json json() const { return Json::parse(body); }
};

// One request as received, for read-back.
struct Received {
  std::string service;  // "identity", "token", "firestore", "functions", "documents", "unknown"
  std::string endpoint;  // "signUp", "token", "users/u1", "zorvil", "/docs/README.md", …
  std::string method;
  std::string target;
  Fields headers;
  std::string body;
  bool sealed = false;  // a sealed body that opened
  Json payload;         // the opened or parsed body (null when none or unreadable)
  std::string user_id;  // the user of a valid ID token, if any
  int status = 0;       // the status answered
};

// A document served at a path (see the header comment).
struct TextDocument {
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
  std::optional<int> status{};  // none: 200, or 302 when `redirect` is set
  int delay_ms = 0;
  std::optional<std::string> redirect{};  // sent as Location (a path stays relative)
};

struct Options {
  std::string api_key = std::string("AIzaStandIn") + std::string(28, '0');
  std::string project_id = "zelpar-stand";
  std::string region = "us-central1";
  std::string client_key = std::string("stand-in-client-key-") + std::string(228, 'k');
  long token_lifetime_seconds = 3600;
  long long initial_balance_musd = 0;
  int token_delay_ms = 0;  // every token exchange is answered this much later
};

class OperatorStandIn {
 public:
  explicit OperatorStandIn(Options options = {});
  ~OperatorStandIn();
  OperatorStandIn(const OperatorStandIn&) = delete;
  OperatorStandIn& operator=(const OperatorStandIn&) = delete;

  HttpResponse handle(const HttpRequest& request);

  // Serves on 127.0.0.1 (port 0: a free one). Throws std::runtime_error when it cannot bind.
  void start(int port = 0);
  void stop();
  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  std::string functions_base_url() const;
  std::string identity_base_url() const;
  std::string token_base_url() const;
  std::string firestore_documents_root() const;
  const Options& options() const;
  // Standard Base64 of the sealed-box public key (44 characters).
  std::string public_key_b64() const;

  // The deployment settings that point Zelpar at this stand-in.
  Json deployment() const;
  void write_deployment(const std::filesystem::path& path) const;

  // Accounts. add_user returns the new user id; tokens are JWT-shaped with an "exp" claim.
  std::string add_user(const std::string& email, const std::string& password);
  std::string issue_id_token(const std::string& user_id, long lifetime_seconds);
  std::string issue_refresh_token(const std::string& user_id);
  // Makes `token` a valid refresh token of the user (a saved login written in advance).
  void add_refresh_token(const std::string& user_id, const std::string& token);
  void revoke_refresh_tokens();

  // Documents, by path "collection/id"; fields in the database's typed-value encoding.
  void put_document(const std::string& path, const Json& fields);
  std::optional<Json> document(const std::string& path) const;  // the stored document
  void delete_all_documents();

  // Text documents, by path ("/docs/README.md"); the same as a script's "documents".
  void set_document(const std::string& path, TextDocument document);
  void remove_document(const std::string& path);
  void clear_documents();

  void load_script(const Json& script);
  void load_script_file(const std::filesystem::path& path);
  std::size_t replies_left() const;

  std::vector<Received> requests() const;
  void clear_requests();

  // The plaintext of a sealed body (standard Base64 text), or nothing when it does not open.
  std::optional<std::string> open_sealed(std::string_view body) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Json to_json(const Received& received);

}  // namespace stand_in
