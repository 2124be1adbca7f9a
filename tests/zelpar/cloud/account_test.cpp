// Account set-up: the typed-value checks, the probe, the cloud function and the sequence.
#include "cloud_fixture.hpp"

#include <cmath>
#include <limits>

namespace cloud_test {
namespace {

using zelpar::Json;

// Builds the field map of a user document in Firestore's typed-value shape, where each field is an
// object with one type key; user_id carries the given uid so the account checks can compare it
// with the caller's id.
Json user_fields(const std::string& uid) {
  return {{"user_id", {{"stringValue", uid}}},
          {"email", {{"stringValue", "dev@example.com"}}},
          {"created_at", {{"timestampValue", "2024-01-01T00:00:00Z"}}}};
}

// The billing counterpart holds both balance fields, one as a double and one as integer text; the
// Documents test shows that dropping either one makes the billing fields invalid.
Json billing_fields(const std::string& uid) {
  return {{"user_id", {{"stringValue", uid}}},
          {"email", {{"stringValue", "dev@example.com"}}},
          {"balance", {{"doubleValue", 1.5}}},
          {"balance_musd", {{"integerValue", "1500000"}}}};
}

// Each row gives one field value and what the string check and the balance check must both answer
// for it.
TEST(AccountChecks, TypedValues) {
  struct Case {
    Json value;
    bool string_ok, balance_ok;
  };
  // The rows set out the rules: a value is an object with exactly one typed key; string text must
  // not be blank, Unicode blanks included; integerValue is signed or unsigned digit text of any
  // length, with surrounding spaces allowed; doubleValue must be a finite JSON number, not a
  // boolean or text.
  const std::vector<Case> cases = {
      {{{"stringValue", "fine"}}, true, false},
      {{{"stringValue", "fine"}, {"x", 1}}, false, false},  // another key beside it
      {{{"stringValue", "  "}}, false, false},
      {{{"stringValue", "\u3000"}}, false, false},  // blank in Unicode too
      {{{"stringValue", 5}}, false, false},
      {{{"integerValue", " 42 "}}, false, true},
      {{{"integerValue", "-7"}}, false, true},
      {{{"integerValue", "+7"}}, false, true},
      {{{"integerValue", "123456789012345678901234567890"}}, false, true},
      {{{"integerValue", "4.2"}}, false, false},
      {{{"integerValue", ""}}, false, false},
      {{{"integerValue", "-"}}, false, false},
      {{{"integerValue", "1_000"}}, false, false},
      {{{"integerValue", 42}}, false, false},  // a number, not its text
      {{{"doubleValue", 0}}, false, true},
      {{{"doubleValue", 2.75}}, false, true},
      {{{"doubleValue", true}}, false, false},
      {{{"doubleValue", "1.5"}}, false, false},
      {{{"doubleValue", std::numeric_limits<double>::quiet_NaN()}}, false, false},
      {{{"doubleValue", std::numeric_limits<double>::infinity()}}, false, false},
      {{{"doubleValue", 1.0}, {"integerValue", "1"}}, false, false},
      {{{"booleanValue", true}}, false, false},
      {"just text", false, false},
      {nullptr, false, false},
      {Json::array({1}), false, false},
  };
  // Each value is wrapped as field "f", so both checks look it up by the same name, and dump()
  // shows which row failed.
  for (const auto& c : cases) {
    Json fields = {{"f", c.value}};
    EXPECT_EQ(zelpar::_has_non_empty_string_field(fields, "f"), c.string_ok) << c.value.dump();
    EXPECT_EQ(zelpar::_has_valid_balance_field(fields, "f"), c.balance_ok) << c.value.dump();
  }
  // A missing field, and a fields argument that is an array instead of an object, both answer
  // false rather than throwing.
  EXPECT_FALSE(zelpar::_has_non_empty_string_field(Json::object(), "missing"));
  EXPECT_FALSE(zelpar::_has_valid_balance_field(Json::array(), "f"));
  // The timestamp check asks only for a non-empty timestampValue: text that is no date passes,
  // while a stringValue in its place does not.
  EXPECT_TRUE(zelpar::_has_non_empty_timestamp_field(
      {{"t", {{"timestampValue", "not even a date"}}}}, "t"));
  EXPECT_FALSE(zelpar::_has_non_empty_timestamp_field({{"t", {{"stringValue", "2024"}}}}, "t"));
}

TEST(AccountChecks, Documents) {
  const std::string uid = "abc";
  Json user = {{"fields", user_fields(uid)}};
  Json billing = {{"fields", billing_fields(uid)}};
  // The unchanged fixtures pass, so each false answer below comes from the one edit made to a
  // copy.
  EXPECT_TRUE(zelpar::_is_complete_existing_account(user, billing, uid));

  // The stored id must equal the user id exactly, untrimmed and in the same case.
  for (std::string stored : {" abc ", "ABC", ""}) {
    // Copies are edited so the originals stay intact between iterations, and the bad id is tried
    // in one document at a time.
    Json u = user;
    u["fields"]["user_id"]["stringValue"] = stored;
    EXPECT_FALSE(zelpar::_is_complete_existing_account(u, billing, uid)) << stored;
    Json b = billing;
    b["fields"]["user_id"]["stringValue"] = stored;
    EXPECT_FALSE(zelpar::_is_complete_existing_account(user, b, uid)) << stored;
  }
  // Removing any one of the three user fields fails the user check.
  for (const char* field : {"user_id", "email", "created_at"}) {
    Json u = user;
    u["fields"].erase(field);
    EXPECT_FALSE(zelpar::_has_valid_user_fields(u["fields"], uid)) << field;
  }
  // Both balance fields are needed.
  for (const char* field : {"balance", "balance_musd", "email"}) {
    // Email is required in the billing document as well as in the user document.
    Json b = billing;
    b["fields"].erase(field);
    EXPECT_FALSE(zelpar::_has_valid_billing_fields(b["fields"], uid)) << field;
  }
  // A failed read stands in as a document without fields.
  EXPECT_FALSE(zelpar::_is_complete_existing_account(Json(), billing, uid));
  // A fields value that is an array is refused the same way as a missing one.
  EXPECT_FALSE(zelpar::_is_complete_existing_account(user, Json{{"fields", Json::array()}}, uid));
}

// The probe answers true only when both documents are complete, and nullopt otherwise: a missing
// or partial billing document gives no answer rather than false.
TEST_F(Cloud, ProbeJudgesBothDocuments) {
  std::string uid = sign_in();
  const std::string token = *zelpar::get_state().auth.firebase_id_token;
  stand.put_document("users/" + uid, user_fields(uid));
  run([&]() -> Async<void> {
    // The billing document is missing: no answer.
    EXPECT_EQ(co_await zelpar::probe_existing_user_account(uid, token), std::nullopt);
    stand.put_document("billing/" + uid, billing_fields(uid));
    EXPECT_EQ(co_await zelpar::probe_existing_user_account(uid, token), true);
    // Incomplete billing document: no answer.
    Json partial = billing_fields(uid);
    partial.erase("balance_musd");
    stand.put_document("billing/" + uid, partial);
    EXPECT_EQ(co_await zelpar::probe_existing_user_account(uid, token), std::nullopt);
  }());
  // Three probes made six Firestore requests, which matches one read of each document per probe.
  EXPECT_EQ(requests_to("firestore").size(), 6u);

  // Empty or malformed arguments answer at once, without a request.
  stand.clear_requests();
  run([&]() -> Async<void> {
    EXPECT_EQ(co_await zelpar::probe_existing_user_account("", token), std::nullopt);
    EXPECT_EQ(co_await zelpar::probe_existing_user_account(uid, ""), std::nullopt);
    // An id holding a path segment such as "../" is refused before any document path is built from
    // it.
    EXPECT_EQ(co_await zelpar::probe_existing_user_account("../" + uid, token), std::nullopt);
  }());
  EXPECT_TRUE(stand.requests().empty());

  // A failing service is no answer, never an error.
  stand.stop();
  // With the stand stopped, the failed request also ends in nullopt instead of an exception.
  EXPECT_EQ(run(zelpar::probe_existing_user_account(uid, token)), std::nullopt);
}

// The function is called with an empty sealed payload and the bearer token, and only a reply whose
// success is true and whose payload is an object counts as success.
TEST_F(Cloud, EnsureUserAccountChecksTheReply) {
  std::string uid = sign_in();
  const std::string token = *zelpar::get_state().auth.firebase_id_token;
  EXPECT_TRUE(run(zelpar::ensure_user_account(token)));
  auto call = requests_to("functions").back();
  EXPECT_EQ(call.target, "/functions/v1_19_ensure_user_account");
  EXPECT_TRUE(call.sealed);
  EXPECT_EQ(call.payload, Json::object());
  EXPECT_EQ(recorded_header(call, "Authorization"), "Bearer " + token);
  // After the function has run, both documents exist, so a probe now answers true.
  EXPECT_EQ(run(zelpar::probe_existing_user_account(uid, token)), true);

  // The scripted replies are used in order, one per call below: success is 1, payload is missing,
  // payload is text, the reply is an array, and finally an HTTP 500.
  stand.load_script({{"overrides",
                      {{"ensure_user_account",
                        Json::array({{{"reply", {{"success", 1}, {"payload", Json::object()}}}},
                                     {{"reply", {{"success", true}}}},
                                     {{"reply", {{"success", true}, {"payload", "text"}}}},
                                     {{"reply", Json::array()}},
                                     {{"status", 500}, {"reply", {{"error", "down"}}}}})}}}});
  // A success value that is not true, such as 1, and a reply that is not an object both read as
  // unsuccessful; a true success with a bad payload is an invalid response.
  EXPECT_EQ(run(outcome(zelpar::ensure_user_account(token))),
            "User account initialization was unsuccessful.");
  EXPECT_EQ(run(outcome(zelpar::ensure_user_account(token))),
            "User account initialization returned an invalid response.");
  EXPECT_EQ(run(outcome(zelpar::ensure_user_account(token))),
            "User account initialization returned an invalid response.");
  EXPECT_EQ(run(outcome(zelpar::ensure_user_account(token))),
            "User account initialization was unsuccessful.");
  // An HTTP error is not turned into a message: the status error itself escapes, carrying its
  // code.
  try {
    run(zelpar::ensure_user_account(token));
    ADD_FAILURE() << "a 500 passed";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.status_code, 500);
  }
}

// The given id is compared with the token's user; a mismatch fails with a message before any
// Firestore or function request is sent.
TEST_F(Cloud, SetUpTakesTheUserIdFromTheToken) {
  std::string uid = sign_in();
  const std::string token = *zelpar::get_state().auth.firebase_id_token;
  std::string other = stand.add_user("other@example.com", "secret-pw");

  // A user id that is not the token's is refused before anything is read or created.
  EXPECT_EQ(run(outcome(zelpar::set_up_user_account(other, token))),
            "The signed-in account does not match the user id given for set-up.");
  EXPECT_TRUE(requests_to("functions").empty());
  EXPECT_TRUE(requests_to("firestore").empty());

  // A new account: probed (no answer), then made by the cloud function.
  EXPECT_TRUE(run(zelpar::set_up_user_account(uid, token)));
  EXPECT_EQ(requests_to("functions").size(), 1u);
  ASSERT_TRUE(stand.document("billing/" + uid));

  // A complete account is left alone.
  stand.clear_requests();
  // For a complete account, set-up makes only the probe's two reads and skips the function.
  EXPECT_TRUE(run(zelpar::set_up_user_account(uid, token)));
  EXPECT_TRUE(requests_to("functions").empty());
  EXPECT_EQ(requests_to("firestore").size(), 2u);
}

}  // namespace
}  // namespace cloud_test
