// The stand-in itself, called without sockets: payments, scripts from a file, read-back.
#include "stand_in.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>

namespace cloud_test {
namespace {

using stand_in::HttpRequest;
using stand_in::Json;

// A sealed function call as Zelpar sends it.
HttpRequest function_call(const stand_in::OperatorStandIn& s, const std::string& name,
                          const Json& payload, const std::string& token) {
  std::string plain = payload.dump();
  std::string key(32, '\0');
  std::size_t len = 0;
  std::string pk = s.public_key_b64();
  sodium_base642bin(reinterpret_cast<unsigned char*>(key.data()), key.size(), pk.data(), pk.size(),
                    nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  std::string sealed(plain.size() + crypto_box_SEALBYTES, '\0');
  crypto_box_seal(reinterpret_cast<unsigned char*>(sealed.data()),
                  reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                  reinterpret_cast<const unsigned char*>(key.data()));
  std::string b64(sodium_base64_encoded_len(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(sealed.data()),
                    sealed.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.size() - 1);
  HttpRequest r;
  r.method = "POST";
  r.target = "/functions/v1_19_" + name;
  r.headers = {{"X-Zelpar-Auth-Key", s.options().client_key},
               {"Authorization", "Bearer " + token},
               {"X-Zelpar-Encrypted", "true"}};
  r.body = b64;
  return r;
}

TEST(StandIn, PaymentsNeedSavedCardDetails) {
  ASSERT_GE(sodium_init(), 0);
  stand_in::Options options;
  options.initial_balance_musd = 500000;
  stand_in::OperatorStandIn s(options);
  std::string uid = s.add_user("pay@example.com", "secret-pw");
  std::string token = s.issue_id_token(uid, 3600);

  auto reply = s.handle(function_call(s, "ensure_user_account", Json::object(), token));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(s.document("billing/" + uid)->at("fields")["balance_musd"]["integerValue"], "500000");

  Json charge = {{"user_id", uid}, {"amount", 19.990000000000002}, {"is_auto_charge", true}};
  reply = s.handle(function_call(s, "take_payment", charge, token));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.json()["payload"]["response_code"], "missing_payment_details");

  Json fields = s.document("billing/" + uid)->at("fields");
  fields["stripe_customer_id"] = {{"stringValue", "cus_123"}};
  fields["stripe_payment_method_id"] = {{"stringValue", "pm_456"}};
  s.put_document("billing/" + uid, fields);
  reply = s.handle(function_call(s, "take_payment", charge, token));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["success"], true);
  EXPECT_DOUBLE_EQ(reply.json()["payload"]["balance"].get<double>(), 20.49);
  EXPECT_EQ(s.document("billing/" + uid)->at("fields")["balance_musd"]["integerValue"], "20490000");

  // Someone else's account is refused.
  Json other = charge;
  other["user_id"] = "someone-else";
  EXPECT_EQ(s.handle(function_call(s, "take_payment", other, token)).status, 403);
  // A body sealed to another key does not open.
  stand_in::OperatorStandIn elsewhere;
  EXPECT_EQ(s.handle(function_call(elsewhere, "take_payment", charge, token)).status, 400);
  // Nor does a call without the client key get anywhere.
  auto keyless = function_call(s, "take_payment", charge, token);
  keyless.headers.erase(keyless.headers.begin());
  EXPECT_EQ(s.handle(keyless).status, 401);
}

TEST(StandIn, ScriptFromAFileAndReadBack) {
  ASSERT_GE(sodium_init(), 0);
  stand_in::OperatorStandIn s;
  std::string uid = s.add_user("relay@example.com", "secret-pw");
  std::string token = s.issue_id_token(uid, 3600);
  auto path = std::filesystem::temp_directory_path() / ("stand-in-script-" + uid + ".json");
  std::ofstream(path) << R"([{"function": "rendolf", "status": 402, "reply": {"error": "pay"}},
                            {"reply": {"payload": {"output": [], "zelpar_billing": {"cost": 1}}}}])";
  s.load_script_file(path);
  std::filesystem::remove(path);
  EXPECT_EQ(s.replies_left(), 2u);

  Json request = {{"call_params", {{"model", "gpt"}, {"input", "hello"}}}};
  auto reply = s.handle(function_call(s, "rendolf", request, token));
  EXPECT_EQ(reply.status, 402);
  reply = s.handle(function_call(s, "rendolf", request, token));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json()["payload"]["zelpar_billing"]["cost"], 1);

  // An expired token is not accepted, and nothing is consumed by refused calls.
  EXPECT_EQ(s.handle(function_call(s, "rendolf", request, s.issue_id_token(uid, -1))).status, 401);

  HttpRequest read_back;
  read_back.method = "GET";
  read_back.target = "/_stand_in/requests";
  Json log = s.handle(read_back).json();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["endpoint"], "rendolf");
  EXPECT_EQ(log[0]["sealed"], true);
  EXPECT_EQ(log[0]["payload"], request);
  EXPECT_EQ(log[0]["user_id"], uid);
  EXPECT_EQ(log[2]["status"], 401);
  EXPECT_EQ(s.requests().size(), 3u);
}


TEST(StandIn, MatchRulesAnswerByPayloadTextThenOrderTakesOver) {
  ASSERT_GE(sodium_init(), 0);
  stand_in::OperatorStandIn s;
  std::string uid = s.add_user("rules@example.com", "secret-pw");
  std::string token = s.issue_id_token(uid, 3600);
  auto answer = [](const std::string& tag) {
    return Json{{"payload", {{"tag", tag}, {"zelpar_billing", {{"cost", 0}}}}}};
  };
  // Through PUT /_stand_in/script, the form the goal's end-to-end run uses.
  Json script = {{"replies",
                  {{{"match", "Filepath: src/a.py"}, {"count", 2}, {"reply", answer("a")}},
                   {{"reply", answer("first in order")}},
                   {{"match", "CHUNK SUMMARIES"}, {"function", "zorvil"}, {"reply", answer("gem")}},
                   {{"match", "src/"}, {"reply", answer("any src")}},
                   {{"reply", answer("second in order")}}}}};
  HttpRequest put;
  put.method = "PUT";
  put.target = "/_stand_in/script";
  put.body = script.dump();
  auto loaded = s.handle(put);
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  EXPECT_EQ(loaded.json()["replies_left"], 6);

  auto rendolf = [](const std::string& prompt) {
    return Json{{"call_params", {{"model", "gpt"}, {"input", {{{"role", "user"}, {"content", prompt}}}}}}};
  };
  auto zorvil = [](const std::string& prompt) {
    return Json{{"model", "gemini"}, {"contents", {{{"parts", {{{"text", prompt}}}}}}}};
  };
  auto tag = [&](const std::string& fn, const Json& payload) {
    auto r = s.handle(function_call(s, fn, payload, token));
    return r.status == 200 ? r.json()["payload"]["tag"].get<std::string>()
                           : "status " + std::to_string(r.status);
  };
  // A rule matches a text at any depth, answers its count, then steps aside for the next rule
  // the text holds; a request no rule matches takes the ordered replies.
  EXPECT_EQ(tag("rendolf", rendolf("intro\nFilepath: src/a.py\n")), "a");
  EXPECT_EQ(tag("rendolf", rendolf("no path here")), "first in order");
  EXPECT_EQ(tag("rendolf", rendolf("Filepath: src/a.py")), "a");
  EXPECT_EQ(tag("rendolf", rendolf("Filepath: src/a.py")), "any src");
  // The rule for another relay answers only that relay.
  EXPECT_EQ(tag("rendolf", rendolf("CHUNK SUMMARIES")), "second in order");
  EXPECT_EQ(tag("zorvil", zorvil("CHUNK SUMMARIES")), "gem");
  EXPECT_EQ(s.replies_left(), 0u);
  EXPECT_EQ(tag("rendolf", rendolf("Filepath: src/a.py")), "status 500");

  // A bad rule is refused whole.
  put.body = R"({"replies": [{"match": 3, "reply": {}}]})";
  EXPECT_EQ(s.handle(put).status, 400);
  put.body = R"({"replies": [{"match": "x", "count": 0, "reply": {}}]})";
  EXPECT_EQ(s.handle(put).status, 400);
  EXPECT_EQ(s.replies_left(), 0u);
}

}  // namespace
}  // namespace cloud_test
