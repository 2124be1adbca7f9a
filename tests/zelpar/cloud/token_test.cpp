// The ID token's expiry, its refresh, and what a failed refresh does to the session.
#include "cloud_fixture.hpp"

#include "support/zelpar_logs.hpp"

#include <sodium.h>

#include <cstring>
#include <ctime>

namespace cloud_test {
namespace {

std::string b64url(std::string_view text) {
  std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Everything one named logger writes (all levels) while the object lives.
struct LogCapture : test_support::LoggerTail {
  explicit LogCapture(const std::string& name) : LoggerTail(name, 64, spdlog::level::trace) {}
};

std::string jwt(std::string_view claims) { return "eyJhbGciOiJSUzI1NiJ9." + b64url(claims) + ".c2ln"; }

TEST(TokenExpiry, ReadsTheExpClaim) {
  ASSERT_GE(sodium_init(), 0);
  struct Case {
    std::string token;
    long long expiry;
  };
  const std::vector<Case> cases = {
      {jwt(R"({"exp":1700000000,"sub":"u"})"), 1700000000},
      {jwt(R"({"exp":12.9})"), 12},
      {jwt(R"({"exp":-12.9})"), -12},
      {jwt(R"({"exp":"12"})"), 12},
      {jwt(R"({"exp":" 12 "})"), 12},
      {jwt(R"({"exp":"12.5"})"), 0},
      {jwt(R"({"exp":null})"), 0},
      {jwt(R"({"exp":true})"), 0},
      {jwt(R"({"exp":[1]})"), 0},
      {jwt(R"({"sub":"no exp"})"), 0},
      {jwt(R"([1,2])"), 0},
      {jwt("not json"), 0},
      {"a.b", 0},
      {"a.b.c.d", 0},
      {"", 0},
      {"x.!!!!.y", 0},
      // Claims parts of 22, 23 and 24 characters take two, one and no "=".
      {jwt(R"({"exp":12345678})"), 12345678},
      {jwt(R"({"exp":123456789})"), 123456789},
      {jwt(R"({"exp":1234567890})"), 1234567890},
      // 21 characters would need three: never valid Base64.
      {"h." + std::string(21, 'A') + ".s", 0},
  };
  EXPECT_EQ(b64url(R"({"exp":12345678})").size(), 22u);
  EXPECT_EQ(b64url(R"({"exp":123456789})").size(), 23u);
  EXPECT_EQ(b64url(R"({"exp":1234567890})").size(), 24u);
  for (const auto& c : cases) EXPECT_EQ(zelpar::get_token_expiry(c.token), c.expiry) << c.token;

  const long long now = 1'800'000'000;
  EXPECT_FALSE(zelpar::_needs_refresh(jwt(R"({"exp":1800000300})"), now));  // 300 left
  EXPECT_TRUE(zelpar::_needs_refresh(jwt(R"({"exp":1800000299})"), now));   // 299 left
  EXPECT_TRUE(zelpar::_needs_refresh("garbage", now));
  EXPECT_FALSE(zelpar::_needs_refresh(jwt(R"({"exp":1e300})"), now));
}

TEST_F(Cloud, TokenFarFromExpiryIsLeftAlone) {
  sign_in(3600);
  auto before = zelpar::get_state().auth;
  run(zelpar::ensure_valid_token());
  EXPECT_EQ(zelpar::get_state().auth.firebase_id_token, before.firebase_id_token);
  EXPECT_TRUE(stand.requests().empty());

  // Without a refresh token nothing happens, even when the ID token has expired.
  auto& auth = zelpar::get_state().auth;
  auth.firebase_id_token = stand.issue_id_token(*auth.user_id, -50);
  auth.firebase_refresh_token = "";
  run(zelpar::ensure_valid_token());
  EXPECT_TRUE(auth.firebase_id_token);
  EXPECT_TRUE(stand.requests().empty());
  EXPECT_TRUE(printed.empty());
}

TEST_F(Cloud, TokenNearExpiryIsRefreshed) {
  std::string uid = sign_in(100);
  auto& auth = zelpar::get_state().auth;
  const std::string refresh = *auth.firebase_refresh_token;
  const std::string old_token = *auth.firebase_id_token;
  run(zelpar::ensure_valid_token());
  auto calls = requests_to("token");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "/token/v1/token?key=" + stand.options().api_key);
  EXPECT_EQ(calls[0].body, "grant_type=refresh_token&refresh_token=" + refresh);
  EXPECT_EQ(recorded_type(calls[0]), "application/x-www-form-urlencoded");
  EXPECT_NE(auth.firebase_id_token, old_token);
  EXPECT_GT(zelpar::get_token_expiry(*auth.firebase_id_token), std::time(nullptr) + 3000);
  EXPECT_EQ(auth.user_id, uid);
  EXPECT_TRUE(printed.empty());
}

TEST_F(Cloud, ARefreshKeepsTheNewRefreshToken) {
  const std::string uid = sign_in(100);
  const std::string fresh = stand.issue_id_token(uid, 3600);
  stand.load_script(
      {{"overrides",
        {{"token", Json::array({{{"reply", {{"id_token", fresh}, {"refresh_token", "rotated"}}}}})}}}});
  run(zelpar::ensure_valid_token());
  auto& auth = zelpar::get_state().auth;
  EXPECT_EQ(auth.firebase_id_token, fresh);
  EXPECT_EQ(auth.firebase_refresh_token, "rotated");
}

TEST_F(Cloud, FailedRefreshClearsTheSession) {
  struct Case {
    const char* name;
    Json override_entry;  // null: the refresh token is revoked (status 400)
  };
  const std::vector<Case> cases = {
      {"refused", nullptr},
      {"no id token", {{"reply", {{"refresh_token", "new-refresh"}, {"user_id", "x"}}}}},
      {"not an object", {{"reply", "just text"}}},
  };
  LogCapture log("zelpar.firebase");
  for (const auto& c : cases) {
    fresh_session();
    printed.clear();
    stand.clear_requests();
    sign_in(10, std::string(c.name) + "@example.com");
    if (c.override_entry.is_null()) stand.revoke_refresh_tokens();
    else stand.load_script({{"overrides", {{"token", Json::array({c.override_entry})}}}});
    run(zelpar::ensure_valid_token());
    auto& auth = zelpar::get_state().auth;
    EXPECT_FALSE(auth.firebase_id_token) << c.name;
    EXPECT_FALSE(auth.firebase_refresh_token) << c.name;
    EXPECT_FALSE(auth.user_id) << c.name;
    EXPECT_EQ(auth.user_email, std::string(c.name) + "@example.com");
    ASSERT_EQ(printed.size(), 1u) << c.name;
    EXPECT_EQ(printed[0].first, "\nToken refresh failed. Please log in again.");
    EXPECT_EQ(printed[0].second, "red");
  }
  // The failures were logged, without a key or token.
  EXPECT_NE(log.text().find("Token refresh failed"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find(stand.options().api_key), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("AMf-"), std::string::npos) << log.text();  // refresh tokens
  EXPECT_EQ(log.text().find("eyJ"), std::string::npos) << log.text();   // ID tokens
}

TEST_F(Cloud, ConcurrentCallersShareOneRefresh) {
  sign_in(60);
  // Every caller reaches the check before the first refresh has had a reply.
  run([&]() -> Async<void> {
    std::vector<rt::Task> callers;
    for (int i = 0; i < 4; ++i) callers.push_back(rt::start_task(zelpar::ensure_valid_token()));
    for (auto& t : callers) co_await t.wait();
  }());
  EXPECT_EQ(requests_to("token").size(), 1u);
  EXPECT_GT(zelpar::get_token_expiry(*zelpar::get_state().auth.firebase_id_token),
            std::time(nullptr) + 3000);

  // One failure among concurrent callers is reported once, and nothing renews it afterwards.
  printed.clear();
  stand.clear_requests();
  zelpar::get_state().auth.firebase_id_token =
      stand.issue_id_token(*zelpar::get_state().auth.user_id, 60);
  stand.revoke_refresh_tokens();
  run([&]() -> Async<void> {
    std::vector<rt::Task> callers;
    for (int i = 0; i < 4; ++i) callers.push_back(rt::start_task(zelpar::ensure_valid_token()));
    for (auto& t : callers) co_await t.wait();
  }());
  EXPECT_EQ(requests_to("token").size(), 1u);
  EXPECT_EQ(printed.size(), 1u);
  EXPECT_FALSE(zelpar::get_state().auth.firebase_id_token);
}

TEST_F(Cloud, SignOutDuringARefreshStays) {
  sign_in(60);
  stand.load_script(
      {{"overrides",
        {{"token", Json::array({{{"delay_ms", 300},
                                 {"reply", {{"id_token", "resurrected"}, {"refresh_token", "r"}}}}})}}}});
  run([&]() -> Async<void> {
    auto token_requests = [&] {
      const auto all = stand.requests();
      return std::count_if(all.begin(), all.end(), [](const auto& r) { return r.service == "token"; });
    };
    const auto before = token_requests();
    rt::Task refresh = rt::start_task(zelpar::ensure_valid_token());
    // Signed out while the refresh waits for its answer.
    EXPECT_TRUE(co_await test_support::until([&] { return token_requests() > before; }));
    auto& auth = zelpar::get_state().auth;  // the logout command
    auth.firebase_id_token.reset();
    auth.firebase_refresh_token.reset();
    auth.user_id.reset();
    co_await refresh.wait();
  }());
  EXPECT_FALSE(zelpar::get_state().auth.firebase_id_token);
  EXPECT_FALSE(zelpar::get_state().auth.firebase_refresh_token);
  EXPECT_TRUE(printed.empty());
}

TEST_F(Cloud, CancelledCallerLeavesTheSharedRefreshRunning) {
  sign_in(60);
  run([&]() -> Async<void> {
    rt::Task first = rt::start_task(zelpar::ensure_valid_token());
    rt::Task second = rt::start_task(zelpar::ensure_valid_token());
    co_await rt::yield();
    first.cancel();
    EXPECT_EQ(co_await outcome(first.wait_shielded()), "cancelled");
    co_await second.wait();
  }());
  EXPECT_EQ(requests_to("token").size(), 1u);
  EXPECT_GT(zelpar::get_token_expiry(*zelpar::get_state().auth.firebase_id_token),
            std::time(nullptr) + 3000);
}

}  // namespace
}  // namespace cloud_test
