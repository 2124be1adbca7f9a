// Addresses, the sealed cloud-function envelope and trigger_function against the stand-in.
#include "cloud_fixture.hpp"

#include "zelpar/enums.hpp"
#include "zelpar/env.hpp"

#include <sodium.h>

namespace cloud_test {
namespace {

using zelpar::TriggerOptions;
using zelpar::trigger_function;

std::string header(const http::Request& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "(absent)";
}

std::vector<std::string> header_names(const http::Request& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers) out.push_back(k);
  return out;
}

TEST_F(Cloud, BaseAddressesFromTheDeployment) {
  EXPECT_EQ(zelpar::get_functions_base_url(), stand.functions_base_url());
  EXPECT_EQ(zelpar::get_firestore_base_url(), stand.firestore_documents_root());

  struct Case {
    const char* functions;
    const char* firestore;
    std::string functions_url;  // empty: refused
    std::string documents_root;
  };
  const std::vector<Case> cases = {
      {"https://{region}-{project_id}.cloudfunctions.net", "https://firestore.googleapis.com",
       "https://us-central1-zelpar-stand.cloudfunctions.net",
       "https://firestore.googleapis.com/v1/projects/zelpar-stand/databases/(default)/documents"},
      {"https://fn.example/base/", "https://db.example/", "https://fn.example/base",
       "https://db.example/v1/projects/zelpar-stand/databases/(default)/documents"},
      {"http://127.0.0.1:9/functions", "http://127.0.0.1:9/db", "http://127.0.0.1:9/functions",
       "http://127.0.0.1:9/db/v1/projects/zelpar-stand/databases/(default)/documents"},
      // Plain http only on loopback, and only for an address given whole.
      {"http://fn.example", "http://db.example", "", ""},
      {"http://127.0.0.1:9/{project_id}", "http://localhost:9", "", ""},
      {"ftp://fn.example", "file:///db", "", ""},
  };
  for (const auto& c : cases) {
    Json d = stand.deployment();
    d["functions_base_url"] = c.functions;
    d["firestore_base_url"] = c.firestore;
    use_deployment(d);
    if (c.functions_url.empty()) {
      EXPECT_THROW(zelpar::get_functions_base_url(), zelpar::ZelparError) << c.functions;
      EXPECT_THROW(zelpar::get_firestore_base_url(), zelpar::ZelparError) << c.firestore;
    } else {
      EXPECT_EQ(zelpar::get_functions_base_url(), c.functions_url);
      EXPECT_EQ(zelpar::get_firestore_base_url(), c.documents_root);
    }
  }
}

TEST_F(Cloud, EnvelopeHeadersInOrder) {
  const std::string key = zelpar::ENCRYPTED_AUTH_KEY();
  TriggerOptions plain;
  auto r = zelpar::_function_request("analytics", {{"a", 1}}, std::nullopt, plain);
  EXPECT_EQ(r.url, stand.functions_base_url() + "/v1_19_analytics");
  EXPECT_EQ(r.method, http::Method::POST);
  EXPECT_EQ(header_names(r), (std::vector<std::string>{"X-Zelpar-Auth-Key", "X-Zelpar-Encrypted"}));
  EXPECT_EQ(header(r, "X-Zelpar-Auth-Key"), key);
  EXPECT_EQ(header(r, "X-Zelpar-Encrypted"), "true");
  ASSERT_TRUE(r.body);
  EXPECT_EQ(r.body->content_type, "");  // sent raw, no JSON wrapper and no type of its own
  EXPECT_DOUBLE_EQ(*r.timeout, 30.0);

  TriggerOptions extra;
  extra.additional_headers = Json{{"X-Trace", "t1"}, {"Authorization", "Bearer other"},
                                  {"X-Zelpar-Encrypted", "false"}};
  extra.timeout_seconds = 7;
  r = zelpar::_function_request("zorvil", {{"a", 1}}, std::string("tok"), extra);
  EXPECT_EQ(header_names(r), (std::vector<std::string>{"X-Zelpar-Auth-Key", "Authorization",
                                                       "X-Trace", "X-Zelpar-Encrypted"}));
  EXPECT_EQ(header(r, "Authorization"), "Bearer other");  // the additional value replaces it
  EXPECT_EQ(header(r, "X-Zelpar-Encrypted"), "true");     // set after the merge: it wins
  EXPECT_DOUBLE_EQ(*r.timeout, 7.0);

  TriggerOptions unsealed;
  unsealed.encrypt = false;
  unsealed.additional_headers = Json::object();  // like none
  r = zelpar::_function_request("analytics", {{"é", "ü"}}, std::string(""), unsealed);
  EXPECT_EQ(header_names(r), (std::vector<std::string>{"X-Zelpar-Auth-Key", "Authorization"}));
  EXPECT_EQ(header(r, "Authorization"), "Bearer ");
  EXPECT_EQ(r.body->content_type, "application/json");
  EXPECT_EQ(r.body->data, R"({"\u00e9":"\u00fc"})");

  EXPECT_THROW(zelpar::_function_request("../admin", {}, std::nullopt, plain), zelpar::ZelparError);
}

// A file name that is not UTF-8 (in a prompt, a key or a tool result) goes as U+FFFD, sealed
// or not, instead of failing the call.
TEST_F(Cloud, BytesThatAreNotUtf8GoAsReplacementCharacters) {
  const Json payload = {{"prompt", "see caf\xe9.txt"}, {"files", {{"a\xff\xfe", Json::array({"ok", "\xc3"})}}}};
  const std::string compact = R"({"prompt":"see caf\ufffd.txt","files":{"a\ufffd\ufffd":["ok","\ufffd"]}})";
  auto opened = stand.open_sealed(zelpar::_sealed_box_encrypt(payload));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, compact);
  TriggerOptions unsealed;
  unsealed.encrypt = false;
  const auto r = zelpar::_function_request("analytics", payload, std::nullopt, unsealed);
  ASSERT_TRUE(r.body);
  EXPECT_EQ(r.body->data, compact);
}

TEST_F(Cloud, SealedBodyOpensWithTheRelayKey) {
  Json payload = {{"user_id", "u1"}, {"amount", 19.990000000000002}, {"note", "café ✓"},
                  {"nested", {{"b", Json::array({1, nullptr, true})}}}};
  const std::string compact = R"({"user_id":"u1","amount":19.990000000000002,)"
                              R"("note":"caf\u00e9 \u2713","nested":{"b":[1,null,true]}})";
  std::string sealed = zelpar::_sealed_box_encrypt(payload);
  EXPECT_EQ(sealed.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(sealed.size() % 4, 0u);
  auto opened = stand.open_sealed(sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, compact);
  EXPECT_EQ(sealed.size(), 4 * ((compact.size() + crypto_box_SEALBYTES + 2) / 3));
  EXPECT_NE(zelpar::_sealed_box_encrypt(payload), sealed);  // a fresh ephemeral key each time

  struct Case {
    std::string key;
    std::string message;
  };
  const std::vector<Case> bad = {
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",  // 31 bytes
       "Failed to encrypt request payload: Invalid server public key length; expected 32 bytes"},
      {"not base64!", "Failed to encrypt request payload: the server public key is not valid Base64"},
  };
  for (const auto& c : bad) {
    Json d = stand.deployment();
    d["relay_public_key_b64"] = c.key;
    use_deployment(d);
    try {
      zelpar::_sealed_box_encrypt(payload);
      ADD_FAILURE() << c.key;
    } catch (const zelpar::ZelparError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Nothing reaches the wire.
    EXPECT_EQ(run(outcome(trigger_function("analytics", payload))), c.message);
  }
  EXPECT_TRUE(requests_to("functions").empty());
}

TEST_F(Cloud, TriggerFunctionSealsAndAuthenticates) {
  std::string uid = sign_in();
  const std::string token = *zelpar::get_state().auth.firebase_id_token;
  // (JSON values are built outside the coroutines: g++ 12 mishandles braced initialisers
  // inside them.)
  const Json event = {{"measurement_id", "G-1"}, {"client_id", "zelpar_console"},
                      {"events", Json::array()}};
  const Json success = {{"success", true}};
  const Json details = {{"user_id", uid}};
  run([&]() -> Async<void> {
    Json reply = co_await trigger_function(
        zelpar::value_of(zelpar::FirebaseFunction::ANALYTICS), event);
    EXPECT_EQ(reply, success);

    TriggerOptions auth;
    auth.use_auth_token = true;
    reply = co_await trigger_function("get_payment_details", details, auth);
    EXPECT_EQ(reply["success"], true);
    // The stand-in names an https page on its own port; nothing fetches it.
    EXPECT_EQ(reply["payload"]["session_url"].get<std::string>().rfind(
                  "https://127.0.0.1:" + std::to_string(stand.port()) + "/checkout/", 0),
              0u);
  }());
  auto calls = requests_to("functions");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].target, "/functions/v1_19_analytics");
  EXPECT_TRUE(calls[0].sealed);
  EXPECT_EQ(calls[0].payload["client_id"], "zelpar_console");
  EXPECT_FALSE(recorded_header(calls[0], "Authorization"));
  EXPECT_FALSE(recorded_header(calls[0], "Content-Type"));
  EXPECT_EQ(recorded_header(calls[0], "X-Zelpar-Auth-Key"), stand.options().client_key);
  EXPECT_EQ(recorded_header(calls[0], "X-Zelpar-Encrypted"), "true");
  EXPECT_EQ(calls[1].target, "/functions/v1_19_get_payment_details");
  EXPECT_EQ(recorded_header(calls[1], "Authorization"), "Bearer " + token);
  EXPECT_EQ(calls[1].user_id, uid);
  EXPECT_TRUE(calls[1].sealed);
}

TEST_F(Cloud, TriggerFunctionTokenRules) {
  TriggerOptions from_session;
  from_session.use_auth_token = true;

  // No token in the session: refused before anything is sent.
  EXPECT_EQ(run(outcome(trigger_function("take_payment", {{"user_id", "u"}}, from_session))),
            "Authentication token requested but not available.");
  zelpar::get_state().auth.firebase_id_token = "";
  EXPECT_EQ(run(outcome(trigger_function("take_payment", {{"user_id", "u"}}, from_session))),
            "Authentication token requested but not available.");
  EXPECT_TRUE(stand.requests().empty());

  // A token given by the caller is sent unchanged; the session is not consulted.
  std::string uid = sign_in(100);  // near expiry, but not the one sent
  const std::string session_token = *zelpar::get_state().auth.firebase_id_token;
  std::string other = stand.issue_id_token(uid, 3600);
  TriggerOptions given = from_session;
  given.id_token = other;
  run(trigger_function("ensure_user_account", Json::object(), given));
  EXPECT_EQ(zelpar::get_state().auth.firebase_id_token, session_token);
  EXPECT_TRUE(requests_to("token").empty());
  EXPECT_EQ(recorded_header(requests_to("functions").back(), "Authorization"), "Bearer " + other);

  // The session's token, 100 seconds from expiry: refreshed first, the new one sent.
  run(trigger_function("ensure_user_account", Json::object(), from_session));
  ASSERT_EQ(requests_to("token").size(), 1u);
  const std::string renewed = *zelpar::get_state().auth.firebase_id_token;
  EXPECT_NE(renewed, session_token);
  EXPECT_EQ(recorded_header(requests_to("functions").back(), "Authorization"), "Bearer " + renewed);

  // A failed refresh clears the session: nothing is sent.
  stand.clear_requests();
  zelpar::get_state().auth.firebase_id_token = stand.issue_id_token(uid, 10);
  stand.revoke_refresh_tokens();
  EXPECT_EQ(run(outcome(trigger_function("ensure_user_account", Json::object(), from_session))),
            "Authentication token requested but not available.");
  EXPECT_TRUE(requests_to("functions").empty());
  EXPECT_FALSE(zelpar::get_state().auth.firebase_id_token);
}

TEST_F(Cloud, TriggerFunctionFailureKinds) {
  std::string uid = sign_in();
  TriggerOptions auth;
  auth.use_auth_token = true;
  stand.load_script({{"overrides",
                      {{"take_payment",
                        {{{"status", 402}, {"reply", {{"payload", {{"response_code", "card_error"}}}}}},
                         {{"delay_ms", 2000}, {"reply", Json::object()}}}}}}});
  const Json payment = {{"user_id", uid}, {"amount", 10.0}};
  const Json details = {{"user_id", uid}};
  run([&]() -> Async<void> {
    try {
      co_await trigger_function("take_payment", payment, auth);
      ADD_FAILURE() << "no status error";
    } catch (const http::StatusError& e) {
      EXPECT_EQ(e.status_code, 402);
      EXPECT_EQ(e.json()["payload"]["response_code"], "card_error");
    }
    TriggerOptions quick = auth;
    quick.timeout_seconds = 0.3;
    try {
      co_await trigger_function("take_payment", payment, quick);
      ADD_FAILURE() << "no time-out";
    } catch (const http::TimeoutError& e) {
      EXPECT_DOUBLE_EQ(e.seconds, 0.3);
    }
    // Unsealed, the payload goes as a JSON body.
    TriggerOptions unsealed = auth;
    unsealed.encrypt = false;
    Json reply = co_await trigger_function("get_payment_details", details, unsealed);
    EXPECT_EQ(reply["success"], true);
  }());
  auto last = requests_to("functions").back();
  EXPECT_FALSE(last.sealed);
  EXPECT_FALSE(recorded_header(last, "X-Zelpar-Encrypted"));
  EXPECT_EQ(recorded_header(last, "Content-Type"), "application/json");
  EXPECT_EQ(last.payload, (Json{{"user_id", uid}}));

  Json d = stand.deployment();
  d["relay_client_key"] = "wrong";
  use_deployment(d);
  try {
    run(trigger_function("get_payment_details", {{"user_id", uid}}, auth));
    ADD_FAILURE() << "wrong client key accepted";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.status_code, 401);
  }
}

TEST_F(Cloud, RelaysAnswerFromTheScript) {
  sign_in();
  TriggerOptions auth;
  auth.use_auth_token = true;
  auth.timeout_seconds = 60;
  Json gemini_reply = {{"payload",
                        {{"candidates", Json::array({{{"content", {{"role", "model"},
                                                                   {"parts", Json::array({{{"text", "hi"}}})}}}}})},
                         {"zelpar_billing", {{"input_tokens", 10}, {"output_tokens", 5}, {"cost", 0.01}}}}}};
  Json chat_reply = {{"payload",
                      {{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", "ok"}}}}})},
                       {"zelpar_billing", {{"input_tokens", 3}, {"output_tokens", 1}, {"cost", 0.001}}}}}};
  stand.load_script(Json::array({{{"function", "zorvil"}, {"reply", gemini_reply}},
                                 {{"function", "sarvik"}, {"reply", chat_reply}}}));
  const Json gemini = {
      {"model", "gemini-2.5-flash"},
      {"contents", Json::array({{{"role", "user"}, {"parts", Json::array({{{"text", "q"}}})}}})},
      {"config", Json::object()},
      {"llm_model_name", "GEMINI_FLASH"}};
  const Json chat = {{"llm_family", "ANTHROPIC"},
                     {"call_params", {{"model", "m"}, {"messages", Json::array()}}}};
  const Json no_family = {{"call_params", Json::object()}};
  const Json openai = {{"call_params", {{"input", "x"}}}};
  run([&]() -> Async<void> {
    // Out of order: the script's next reply is for zorvil.
    try {
      co_await trigger_function("sarvik", chat, auth);
      ADD_FAILURE() << "served out of order";
    } catch (const http::StatusError& e) {
      EXPECT_EQ(e.status_code, 500);
    }
    EXPECT_EQ(co_await trigger_function("zorvil", gemini, auth), gemini_reply);
    // A record that is not the relay's shape is refused.
    try {
      co_await trigger_function("sarvik", no_family, auth);
      ADD_FAILURE() << "malformed relay record accepted";
    } catch (const http::StatusError& e) {
      EXPECT_EQ(e.status_code, 400);
    }
    EXPECT_EQ(co_await trigger_function("sarvik", chat, auth), chat_reply);
    try {
      co_await trigger_function("rendolf", openai, auth);
      ADD_FAILURE() << "script ran dry without an error";
    } catch (const http::StatusError& e) {
      EXPECT_EQ(e.status_code, 500);
    }
  }());
  EXPECT_EQ(stand.replies_left(), 0u);
  auto calls = requests_to("functions");
  EXPECT_EQ(calls[1].payload["llm_model_name"], "GEMINI_FLASH");
  EXPECT_EQ(calls[3].payload["llm_family"], "ANTHROPIC");
}

}  // namespace
}  // namespace cloud_test
