// The identity service operations and the document database operations against the stand-in.
#include "cloud_fixture.hpp"

namespace cloud_test {
namespace {

using zelpar::Json;

TEST_F(Cloud, IdentityOperationsSendTheirBodies) {
  const std::string key = stand.options().api_key;
  run([&]() -> Async<void> {
    Json up = co_await zelpar::auth_sign_up("new@example.com", "pw123456");
    EXPECT_TRUE(up["idToken"].is_string());
    EXPECT_TRUE(up["localId"].is_string());
    Json in = co_await zelpar::auth_sign_in("new@example.com", "pw123456");
    EXPECT_EQ(in["localId"], up["localId"]);
    const std::string token = in["idToken"];

    Json user = co_await zelpar::get_auth_user_data(token);
    EXPECT_EQ(user["localId"], up["localId"]);
    EXPECT_EQ(user["email"], "new@example.com");

    co_await zelpar::send_password_reset_email("new@example.com");
    co_await zelpar::verify_email(token);

    try {
      co_await zelpar::auth_sign_in("new@example.com", "wrong-password");
      ADD_FAILURE() << "a bad password signed in";
    } catch (const http::StatusError& e) {
      EXPECT_EQ(e.status_code, 400);
      EXPECT_EQ(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
    // Empty values are sent as they are; the service decides.
    EXPECT_NE(co_await outcome(zelpar::auth_sign_in("", "")), "ok");
  }());

  auto calls = requests_to("identity");
  ASSERT_EQ(calls.size(), 7u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"signUp", R"({"email":"new@example.com","password":"pw123456","returnSecureToken":true})"},
      {"signInWithPassword",
       R"({"email":"new@example.com","password":"pw123456","returnSecureToken":true})"},
      {"lookup", ""},
      {"sendOobCode", R"({"requestType":"PASSWORD_RESET","email":"new@example.com"})"},
      {"sendOobCode", ""},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(calls[i].target, "/identity/v1/accounts:" + expected[i].first + "?key=" + key);
    EXPECT_EQ(calls[i].method, "POST");
    EXPECT_EQ(recorded_type(calls[i]), "application/json");
    EXPECT_FALSE(recorded_header(calls[i], "Authorization"));
    if (!expected[i].second.empty()) {
      EXPECT_EQ(calls[i].body, expected[i].second);
    }
  }
  EXPECT_EQ(calls[2].body.rfind(R"({"idToken":")", 0), 0u);
  EXPECT_EQ(calls[4].body.rfind(R"({"requestType":"VERIFY_EMAIL","idToken":")", 0), 0u);
  EXPECT_EQ(calls[6].body, R"({"email":"","password":"","returnSecureToken":true})");

  // A new web API key takes effect at the next call.
  Json d = stand.deployment();
  d["firebase_web_config"]["apiKey"] = "AIzaAnotherKey0000000000000000000000000";
  use_deployment(d);
  EXPECT_NE(run(outcome(zelpar::auth_sign_in("new@example.com", "pw123456"))), "ok");
  EXPECT_EQ(requests_to("identity").back().target,
            "/identity/v1/accounts:signInWithPassword?key=AIzaAnotherKey0000000000000000000000000");
}

TEST_F(Cloud, LookupTakesTheFirstUser) {
  sign_in();
  const std::string token = *zelpar::get_state().auth.firebase_id_token;
  stand.load_script(
      {{"overrides",
        {{"lookup",
          Json::array({{{"reply", {{"users", Json::array({{{"localId", "first"}}, {{"localId", "second"}}})}}}},
                       {{"reply", {{"users", Json::array()}}}},
                       {{"reply", {{"kind", "no users"}}}},
                       {{"reply", {{"users", nullptr}}}}})}}}});
  run([&]() -> Async<void> {
    Json user = co_await zelpar::get_auth_user_data(token);
    EXPECT_EQ(user["localId"], "first");
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(co_await outcome(zelpar::get_auth_user_data(token)),
                "No user data found for the provided idToken.");
  }());
}

TEST_F(Cloud, DocumentOperationsAddressAndBody) {
  std::string uid = sign_in();
  const std::string token = *zelpar::get_state().auth.firebase_id_token;
  const std::string root = "/firestore/v1/projects/zelpar-stand/databases/(default)/documents";
  Json feedback = {{"text", {{"stringValue", "great"}}}, {"rating", {{"integerValue", "5"}}}};
  stand.put_document("billing/" + uid, {{"user_id", {{"stringValue", uid}}},
                                        {"balance_musd", {{"integerValue", "1000000"}}},
                                        {"stripe_customer_id", {{"stringValue", "cus_1"}}}});
  Json update = {{"balance_musd", {{"integerValue", "2500000"}}},
                 {"email", {{"stringValue", "new@example.com"}}}};
  // (Built outside the coroutine: g++ 12 mishandles braced initialisers inside them.)
  const Json flag = {{"x", {{"booleanValue", true}}}};
  const Json seven = {{"balance_musd", {{"integerValue", "7"}}}};
  run([&]() -> Async<void> {
    Json created = co_await zelpar::create_document("feedback", std::nullopt, feedback, token);
    EXPECT_EQ(created["fields"], feedback);
    // An empty id counts as none: the database picks one (and its rules refuse it here).
    EXPECT_NE(co_await outcome(zelpar::create_document("users", std::string(), Json::object(), token)),
              "ok");
    created = co_await zelpar::create_document("users", uid, flag, token);
    EXPECT_EQ(created["fields"]["x"]["booleanValue"], true);

    Json updated = co_await zelpar::update_document("billing/" + uid, update, token);
    EXPECT_EQ(updated["fields"]["balance_musd"]["integerValue"], "2500000");
    EXPECT_EQ(updated["fields"]["stripe_customer_id"]["stringValue"], "cus_1");  // unnamed: kept

    Json overwritten = co_await zelpar::overwrite_document("billing/" + uid, seven, token);
    EXPECT_EQ(overwritten["fields"], seven);

    Json read = co_await zelpar::get_document("billing/" + uid, token);
    EXPECT_EQ(read["fields"], overwritten["fields"]);
    EXPECT_EQ(co_await zelpar::delete_document("billing/" + uid, token), Json::object());
    try {
      co_await zelpar::get_document("billing/" + uid, token);
      ADD_FAILURE() << "a deleted document was read";
    } catch (const http::StatusError& e) {
      EXPECT_EQ(e.status_code, 404);
    }
  }());

  auto calls = requests_to("firestore");
  ASSERT_EQ(calls.size(), 8u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"POST", root + "/feedback"},
      {"POST", root + "/users"},
      {"POST", root + "/users?documentId=" + uid},
      {"PATCH", root + "/billing/" + uid +
                    "?updateMask.fieldPaths=balance_musd&updateMask.fieldPaths=email"},
      {"PATCH", root + "/billing/" + uid},
      {"GET", root + "/billing/" + uid},
      {"DELETE", root + "/billing/" + uid},
      {"GET", root + "/billing/" + uid},
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].method, expected[i].first) << i;
    EXPECT_EQ(calls[i].target, expected[i].second) << i;
    EXPECT_EQ(recorded_header(calls[i], "Authorization"), "Bearer " + token) << i;
    bool has_body = expected[i].first == "POST" || expected[i].first == "PATCH";
    EXPECT_EQ(recorded_type(calls[i]), has_body ? "application/json" : "(none)") << i;
    if (!has_body) {
      EXPECT_EQ(calls[i].body, "") << i;
    }
  }
  EXPECT_EQ(calls[0].payload, (Json{{"fields", feedback}}));
  EXPECT_EQ(calls[3].payload, (Json{{"fields", update}}));
}

TEST_F(Cloud, DocumentIdsAreCheckedBeforeSending) {
  std::string uid = sign_in();
  const std::string token = *zelpar::get_state().auth.firebase_id_token;
  const std::vector<std::string> bad_paths = {
      "users/a b", "users/../x", "users/a/b", "users", "users/", "/u1", "users/" + std::string(129, 'a'),
      "users/a%2Fb", "users/é", "us?ers/u1", "users/u1?x=1", "users/u1#f"};
  run([&]() -> Async<void> {
    for (const auto& path : bad_paths) {
      EXPECT_NE(co_await outcome(zelpar::get_document(path, token)), "ok") << path;
      EXPECT_NE(co_await outcome(zelpar::delete_document(path, token)), "ok") << path;
      EXPECT_NE(co_await outcome(zelpar::overwrite_document(path, Json::object(), token)), "ok");
    }
    EXPECT_NE(co_await outcome(zelpar::create_document("feedback", std::string("a&b=c"),
                                                        Json::object(), token)), "ok");
    EXPECT_NE(co_await outcome(zelpar::create_document("feed back", std::nullopt, Json::object(),
                                                        token)), "ok");
    // An empty update would replace the whole document: refused.
    EXPECT_EQ(co_await outcome(zelpar::update_document("billing/" + uid, Json::object(), token)),
              "An update needs at least one field; use overwrite_document to replace a document.");
    // The longest id is fine, and so are "_" and "-".
    EXPECT_NE(co_await outcome(zelpar::get_document("users/" + std::string(128, 'a'), token)),
              "ok");  // 403 from the stand-in's rules: it was sent
  }());
  auto calls = requests_to("firestore");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].status, 403);
  EXPECT_TRUE(zelpar::is_valid_document_id("Ab_9-z"));
  EXPECT_FALSE(zelpar::is_valid_document_id(""));
}

TEST_F(Cloud, FieldsOfADocument) {
  Json with_fields = {{"name", "n"}, {"fields", {{"a", {{"stringValue", "x"}}}}}};
  const Json* fields = zelpar::_get_document_fields(with_fields);
  ASSERT_NE(fields, nullptr);
  EXPECT_EQ(fields, &with_fields["fields"]);  // the map itself, not a copy
  for (const Json& no_fields : {Json{{"name", "n"}}, Json{{"fields", Json::array()}}, Json(),
                                Json::array({1}), Json("text")})
    EXPECT_EQ(zelpar::_get_document_fields(no_fields), nullptr) << no_fields.dump();
}

TEST_F(Cloud, ConcurrentReadsAreIndependent) {
  std::string uid = sign_in();
  const std::string token = *zelpar::get_state().auth.firebase_id_token;
  stand.put_document("users/" + uid, {{"email", {{"stringValue", "dev@example.com"}}}});
  run([&]() -> Async<void> {
    auto read = [](std::string path, std::string token) -> Async<std::string> {
      co_return co_await outcome(zelpar::get_document(std::move(path), std::move(token)));
    };
    rt::Task good = rt::start_task(read("users/" + uid, token));
    rt::Task missing = rt::start_task(read("billing/" + uid, token));
    co_await good.wait();
    co_await missing.wait();
    EXPECT_EQ(good.result_as<std::string>(), "ok");
    EXPECT_NE(missing.result_as<std::string>().find("404"), std::string::npos);
  }());
}

}  // namespace
}  // namespace cloud_test

namespace cloud_test {
namespace {

// A reply past its cap fails the call, however well formed the part that fits would be.
TEST_F(Cloud, RepliesPastTheirCapFailTheCall) {
  std::string uid = sign_in();
  const std::string token = *zelpar::get_state().auth.firebase_id_token;
  const std::string pad(zelpar::MAX_IDENTITY_REPLY_BYTES + 16, 'x');
  stand.load_script(
      {{"overrides",
        {{"lookup", Json::array({{{"reply", {{"users", Json::array({{{"localId", "a"}, {"pad", pad}}})}}}}})},
         {"get_payment_details", Json::array({{{"reply", {{"success", true}, {"pad", std::string(4096, 'y')}}}}})}}}});
  run([&]() -> Async<void> {
    EXPECT_THAT(co_await outcome(zelpar::get_auth_user_data(token)),
                ::testing::HasSubstr("reply is larger than 4194304 bytes"));
    zelpar::TriggerOptions small;
    small.use_auth_token = true;
    small.max_body_bytes = 1024;
    const Json details = {{"user_id", uid}};
    EXPECT_THAT(co_await outcome(zelpar::trigger_function("get_payment_details", details, small)),
                ::testing::HasSubstr("reply is larger than 1024 bytes"));
  }());
  EXPECT_EQ(zelpar::TriggerOptions{}.max_body_bytes, zelpar::MAX_RELAY_REPLY_BYTES);
}

}  // namespace
}  // namespace cloud_test
