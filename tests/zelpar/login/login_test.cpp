// The login module against the stand-in: completing a sign-in, the saved login, the automatic
// sign-in at start-up and signing out.
#include "support.hpp"
#include "support/async.hpp"

#include "support/unprivileged.hpp"
#include "zelpar/command_handlers/lusvandor.hpp"
#include "zelpar/firebase.hpp"

namespace zelpar::login_testing {
namespace {

using ::testing::ElementsAre;
using test_support::Prints;

// Exercises the login module's functions directly, without the UI. Most tests use LoginTest, whose
// stand answers the identity and token services, whose settings file lives at home_/.zelpar.json,
// and whose printed records each message with its colour. Each coroutine under test is run to
// completion with rt::run before its effects on the auth state, the file and the workflow's input
// mode are checked. SavedLogins runs one body over a table of settings; in a row's settings,
// "TOKEN" is replaced by a freshly issued refresh token before saving, and the expected outcome is
// given by boolean fields. The remaining tests cover a late token refresh and clearing the saved
// token, including a settings file that cannot be written.
TEST(LoginModule, ExtractCredentialsAndTheFailureMessage) {
  auto [creds, port] = extract_credentials(Json::parse(R"({"credentials": {"user_id": "u"}, "port": 4242})"));
  EXPECT_EQ(creds, Json::parse(R"({"user_id": "u"})"));
  EXPECT_EQ(port, 4242);
  // JSON nulls for both keys give empty optionals, not exceptions.
  auto [none, no_port] = extract_credentials(Json::parse(R"({"credentials": null, "port": null})"));
  EXPECT_FALSE(none);
  EXPECT_FALSE(no_port);
  // With no port, the message blames the local server; with a port, it blames the browser step.
  // Both begin with a newline.
  EXPECT_EQ(login_failure_message(std::nullopt),
            "\nUnable to start the local login server. Please try /login again.");
  EXPECT_EQ(login_failure_message(4242), "\nLogin was not completed in the browser. Please try /login again.");
}

TEST(LoginModule, AutoLoginPendingFollowsTheStartUpCondition) {
  // Traced: a token with no "auto" key counts, so auto defaults to on. Auto true with a null token
  // also counts. Auto false never counts, and neither does a missing token key, a non-object
  // "login" or an empty document.
  EXPECT_TRUE(auto_login_pending(Json::parse(R"({"login": {"token": "t"}})")));
  EXPECT_TRUE(auto_login_pending(Json::parse(R"({"login": {"auto": true, "token": null}})")));
  EXPECT_FALSE(auto_login_pending(Json::parse(R"({"login": {"auto": false, "token": "t"}})")));
  EXPECT_FALSE(auto_login_pending(Json::parse(R"({"login": {"auto": true}})")));
  EXPECT_FALSE(auto_login_pending(Json::parse(R"({"login": "not a map"})")));
  EXPECT_FALSE(auto_login_pending(Json()));
}

TEST_F(LoginTest, CompleteLoginSignsInSetsTheAccountUpAndSavesTheLogin) {
  // posted_credentials builds a payload for user_id_ that the stand can confirm, including id and
  // refresh tokens.
  Json creds = posted_credentials();
  rt::run(complete_login(creds));
  const AuthState& auth = get_state().auth;
  EXPECT_EQ(auth.user_id, user_id_);
  EXPECT_EQ(auth.user_email, "dev@example.com");
  EXPECT_EQ(auth.firebase_id_token, creds["id_token"].get<std::string>());
  EXPECT_EQ(auth.firebase_refresh_token, creds["refresh_token"].get<std::string>());
  EXPECT_TRUE(is_logged_in());
  EXPECT_EQ(settings_file()["login"]["token"], creds["refresh_token"]);
  EXPECT_EQ(settings_file()["login"]["auto"], true);
  // The saved settings hold a refresh token, and the file is expected to be readable by its owner
  // only.
  EXPECT_EQ(test_support::mode_of(home_ / ".zelpar.json"), 0600u);
  EXPECT_EQ(printed, (Prints{{"\nLogged in as dev@example.com.", "green"}}));
  // A new account is set up once; a complete one is left alone.
  EXPECT_EQ(calls_of("ensure_user_account"), 1u);
  rt::run(complete_login(posted_credentials()));
  EXPECT_EQ(calls_of("ensure_user_account"), 1u);
}

TEST_F(LoginTest, WithoutARefreshTokenAnEarlierSavedLoginIsRemoved) {
  save_settings(Json::parse(R"({"login": {"auto": true, "token": "AMf-of-another-account"}})"));
  // posted_credentials(false) omits the refresh token. The sign-in still succeeds, but the token
  // saved for another account must be removed.
  rt::run(complete_login(posted_credentials(false)));
  EXPECT_TRUE(is_logged_in());
  EXPECT_FALSE(get_state().auth.firebase_refresh_token);
  EXPECT_FALSE(settings_file()["login"].contains("token")) << settings_file().dump();
}

TEST_F(LoginTest, AUserIdTheIdentityServiceDoesNotConfirmIsRefused) {
  save_settings(Json::parse(R"({"login": {"auto": true, "token": "AMf-kept"}})"));
  const std::string other = stand.add_user("other@example.com", "pw");
  Json creds = posted_credentials();
  // The user_id belongs to a real but different user, so the identity check disagrees.
  // complete_login throws and leaves every piece of state as it was: no sign-in, the saved token
  // kept, nothing printed, no account set up.
  creds["user_id"] = other;
  EXPECT_THROW(rt::run(complete_login(creds)), ZelparError);
  EXPECT_FALSE(is_logged_in());
  EXPECT_FALSE(get_state().auth.user_id);
  EXPECT_EQ(settings_file()["login"]["token"], "AMf-kept");
  EXPECT_TRUE(printed.empty());
  EXPECT_EQ(calls_of("ensure_user_account"), 0u);
}

TEST_F(LoginTest, AutomaticSignInWithAValidSavedLoginIsSilent) {
  // The token is issued by the stand for user_id_, so the refresh succeeds.
  const std::string token = stand.issue_refresh_token(user_id_);
  save_settings(Json::parse(R"({"login": {"auto": true, "token": ")" + token + "\"}}"));
  // PICKER mode stands for start-up having disabled the editor; a successful automatic sign-in
  // restores COMMAND.
  get_workflow_state().input_mode = InputMode::PICKER;
  rt::run(attempt_auto_login());
  EXPECT_TRUE(is_logged_in());
  EXPECT_EQ(get_state().auth.user_email, "dev@example.com");
  EXPECT_EQ(get_state().auth.firebase_refresh_token, token);
  EXPECT_EQ(settings_file()["login"]["token"], token);
  EXPECT_TRUE(printed.empty());
  // Start-up disabled the editor for this saved login: the prompt is given back.
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
}

// One automatic sign-in case: the saved settings, whether the token service is unreachable, and
// what must follow. The outcomes are a yellow failure line, whether the token key stays in the
// file, and whether the input mode returns to COMMAND.
struct SavedLogin {
  const char* name;
  const char* settings;       // "login" map; "TOKEN" stands for a valid refresh token
  bool closed_token_service;  // the token service does not answer
  bool prints_failure;
  bool keeps_token;
  bool prompt_back;
  friend void PrintTo(const SavedLogin& c, std::ostream* os) { *os << c.name; }
};

class SavedLogins : public LoginTest, public ::testing::WithParamInterface<SavedLogin> {};

TEST_P(SavedLogins, FailOrStayAsTheyShould) {
  const SavedLogin& c = GetParam();
  // The first "TOKEN" (5 characters) is replaced with a refresh token the stand accepts for
  // user_id_.
  std::string text = c.settings;
  if (auto at = text.find("TOKEN"); at != std::string::npos)
    text.replace(at, 5, stand.issue_refresh_token(user_id_));
  save_settings(Json::parse(text));
  // A byte snapshot of the file, so rows without a failure can prove it was never rewritten (309).
  const std::string before = test_support::read_file(home_ / ".zelpar.json");
  if (c.closed_token_service) {
    Json deployment = stand.deployment();
    // The token service is pointed at a loopback address where nothing is expected to answer.
    deployment["token_base_url"] = "http://127.0.0.1:9/token";
    use_deployment(deployment);
  }
  // A stale user id must be cleared when the attempt fails (301).
  get_state().auth.user_id = "stale";
  get_workflow_state().input_mode = InputMode::PICKER;
  rt::run(attempt_auto_login());
  if (c.prints_failure) {
    EXPECT_EQ(printed, (Prints{{"\nAutomatic login failed. Use /login to sign in.", "yellow"}}));
    EXPECT_FALSE(get_state().auth.user_id);
  } else {
    EXPECT_TRUE(printed.empty());
    // Rows without a failure must not contact the token service at all.
    EXPECT_TRUE(requests_to("token").empty());
  }
  const Json file = settings_file();
  EXPECT_EQ(file["login"].contains("token"), c.keeps_token) << file.dump();
  if (!c.prints_failure) {
    EXPECT_EQ(test_support::read_file(home_ / ".zelpar.json"), before);
  }
  EXPECT_EQ(get_workflow_state().input_mode, c.prompt_back ? InputMode::COMMAND : InputMode::PICKER);
}

// Traced: "refused" has no auto key and an unknown token, so it tries, fails, removes the token
// and gives the prompt back. "unreachable" fails but keeps the token. A null or empty token skips
// the attempt but gives the prompt back. "switched_off" and "no_token" leave the mode at PICKER.
INSTANTIATE_TEST_SUITE_P(
    Cases, SavedLogins,
    ::testing::Values(
        SavedLogin{"refused", R"({"login": {"token": "AMf-unknown"}})", false, true, false, true},
        SavedLogin{"unreachable", R"({"login": {"auto": true, "token": "TOKEN"}})", true, true, true, true},
        SavedLogin{"null_token", R"({"login": {"auto": true, "token": null}})", false, false, true, true},
        SavedLogin{"empty_token", R"({"login": {"auto": true, "token": ""}})", false, false, true, true},
        SavedLogin{"switched_off", R"({"login": {"auto": false, "token": "TOKEN"}})", false, false, true, false},
        SavedLogin{"no_token", R"({"login": {"auto": true}})", false, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoginTest, SigningOutDuringATokenRefreshStaysSignedOut) {
  // Sixty seconds of validity falls inside the refresh threshold, so ensure_valid_token must ask
  // the token service.
  sign_in(60, "other@example.com");  // expires within the refresh threshold
  // The token reply is held back 400 ms, leaving a window in which to sign out while the request
  // is in flight.
  Json script = Json::parse(R"({"overrides": {"token": [{"delay_ms": 400, "reply": {}}]}})");
  script["overrides"]["token"][0]["reply"] = {{"id_token", stand.issue_id_token(get_state().auth.user_id.value(), 3600)},
                                             {"refresh_token", "AMf-renewed"},
                                             {"user_id", get_state().auth.user_id.value()}};
  stand.load_script(script);
  auto body = [&]() -> Async<void> {
    auto token_requests = [&] {
      const auto all = stand.requests();
      // Counts the stand's requests whose service is "token".
      return std::count_if(all.begin(), all.end(), [](const auto& r) { return r.service == "token"; });
    };
    const auto before = token_requests();
    rt::Task refresh = rt::start_task(ensure_valid_token(), "refresh");
    // Signed out while the refresh waits for its answer.
    EXPECT_TRUE(co_await test_support::until([&] { return token_requests() > before; }));
    clear_authentication_state();
    // The refresh must still finish, and its late reply must not restore any of the four cleared
    // fields (346).
    EXPECT_TRUE(co_await rt::wait_for(refresh, 5));
  };
  rt::run(body());
  const AuthState& auth = get_state().auth;
  EXPECT_FALSE(auth.user_id || auth.user_email || auth.firebase_id_token || auth.firebase_refresh_token);
  EXPECT_FALSE(is_logged_in());
}

TEST_F(LoginTest, ClearingTheSavedLoginKeepsTheRestAndNeverRaises) {
  save_settings(Json::parse(R"({"login": {"auto": true, "token": "AMf-x"}, "logging": true})"));
  // Only the token goes. "auto" and the unrelated "logging" key stay, and the call reports
  // success.
  EXPECT_TRUE(clear_saved_login_token());
  EXPECT_EQ(settings_file(), Json::parse(R"({"login": {"auto": true}, "logging": true})"));
  // With no settings loaded at all, clearing still returns true instead of raising.
  get_state().user_settings = nullptr;
  EXPECT_TRUE(clear_saved_login_token());
}

// A settings file that cannot be written keeps the saved login, and "/logout" says so.
TEST_F(LoginTest, ALogoutThatCannotRemoveTheSavedLoginSaysItFailed) {
  if (auto why = test_support::unprivileged_unavailable()) GTEST_SKIP() << *why;
  save_settings(Json::parse(R"({"login": {"auto": true, "token": "AMf-kept"}})"));
  sign_in(3600, "before@example.com");
  // Neither the file nor a new one beside it can be written.
  fs::permissions(home_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // Root ignores permission bits, so the logout runs unprivileged. The session is still signed
  // out, and a red line says the saved login remains.
  test_support::run_unprivileged([&] {
    command_handlers::lusvandor();
    EXPECT_FALSE(is_logged_in());
    EXPECT_EQ(printed, (Prints{{"\nLogout failed: this session is signed out, but the saved login could "
                                "not be removed from ~/.zelpar.json, so the next start may sign in again.",
                                "red"}}));
  });
  // Owner rights come back before the file is read, and so that the fixture can clean home up.
  fs::permissions(home_, fs::perms::owner_all);
  EXPECT_EQ(settings_file()["login"]["token"], "AMf-kept");
}

}  // namespace
}  // namespace zelpar::login_testing
