// "/login" and "/logout" in the application on the headless back end.
#include "support.hpp"

#include "platform/tui/tui.hpp"
#include "support/headless.hpp"
#include "zelpar/command_handlers/lusvandor.hpp"
#include "zelpar/command_handlers/umbravel.hpp"
#include "zelpar/deployment.hpp"
#include "zelpar/quimbrel.hpp"

namespace zelpar::login_testing {
namespace {

namespace tui = platform::tui;
using ::testing::HasSubstr;

// Drives the sign-in and sign-out command handlers inside a Quimbrel application on a 140x50
// headless screen, then checks both the output log's lines and the colour and link target of
// screen cells. Handlers adds a temporary project directory to LoginTest's set-up and destroys the
// application before the base fixture tears down. drive() builds a fresh app for each call and
// points screen_ at a screen that lives only for that call, so cell_at and expect_red work only
// inside a drive body; lines and index_of need app_, which stays until TearDown. LoginFailures
// runs one body over a table of Failure rows, and the placeholder test loops over two keys inside
// one drive.
class Handlers : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    project_ = test_support::make_temp_dir("zelpar-login-project");
    // The project root points at the fresh temporary directory, which TearDown removes again.
    get_project_state().project_root = project_;
  }
  void TearDown() override {
    // The app goes before LoginTest::TearDown runs, so it is destroyed ahead of the base fixture's
    // cleanup.
    app_.reset();
    LoginTest::TearDown();
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(project_, ec);
  }

  // Runs the application and `body` on a headless screen.
  void drive(std::function<Async<void>(tui::Pilot&)> body) {
    // Each drive gets a new application built on the shared state, replacing any earlier one.
    app_ = std::make_unique<Quimbrel>(get_state());
    tui::HeadlessScreen screen(140, 50);
    // screen_ points at a stack object, so it is reset to nullptr before the screen goes out of
    // scope.
    screen_ = &screen;
    test_support::drive(*app_, screen, std::move(body));
    screen_ = nullptr;
  }
  // Reads up to 10000 lines of the "#output-area" log. index_of returns the first line that
  // contains the text, or -1; for lines {"a", "Logged in as x"} and "Logged in" it returns 1.
  std::vector<std::string> lines() { return app_->query_one<tui::Log>("#output-area").lines(10000); }
  int index_of(const std::string& text) {
    auto all = lines();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  // The cell where `text` begins on screen.
  std::optional<tui::ScreenCell> cell_at(const std::string& text) {
    // Rows are scanned from the top, and the first row that contains the text gives the cell at
    // the offset of that match.
    auto rows = screen_->rows();
    for (int y = 0; y < static_cast<int>(rows.size()); ++y) {
      auto x = rows[y].find(text);
      if (x != std::string::npos) return screen_->cell(static_cast<int>(x), y);
    }
    return std::nullopt;
  }
  void expect_red(const std::string& text) {
    auto cell = cell_at(text);
    // ASSERT_TRUE inside a void helper returns from expect_red only; the test itself goes on.
    ASSERT_TRUE(cell) << text;
    EXPECT_EQ(cell->fg(), tui::Color::parse("red")) << text;
  }
  void expect_prompt_back() {
    // "Prompt back" means two things together: the input is enabled and the workflow is in COMMAND
    // mode.
    EXPECT_FALSE(app_->input->disabled());
    EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
  }

  fs::path project_;
  std::unique_ptr<Quimbrel> app_;
  tui::HeadlessScreen* screen_ = nullptr;
};

TEST_F(Handlers, LoginPrintsTheLinkThenSignsIn) {
  use_fake_browser();
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await command_handlers::umbravel(std::nullopt);
    co_await test_support::settle(pilot);
    // Both indexes come from the same log. EXPECT_GT at 79 then requires the link line to be
    // printed before the success line.
    const int link = index_of("If the login page did not automatically open, visit: http://localhost:");
    const int done = index_of("Logged in as dev@example.com.");
    EXPECT_GE(link, 0);
    EXPECT_GT(done, link);
    auto address = cell_at("http://localhost:");
    EXPECT_TRUE(address);
    if (address) {
      const std::string row = lines()[link];
      const std::string url = row.substr(row.find("http://"));
      EXPECT_EQ(address->link(), url);
      EXPECT_EQ(address->fg(), tui::Color::parse("blue"));
    }
    auto prefix = cell_at("If the login page");
    // The leading text carries no link, so only the address itself is a hyperlink.
    EXPECT_TRUE(prefix && prefix->link().empty());
    EXPECT_TRUE(is_logged_in());
    expect_prompt_back();
  });
  // This is read after drive returns: a completed sign-in must leave a string token in the
  // settings file.
  EXPECT_TRUE(settings_file()["login"]["token"].is_string());
}

// Each row pairs a fake-browser mode with the red line it must produce and an optional error log
// line. PrintTo makes gtest show only the row's name.
struct Failure {
  const char* name;
  const char* mode;        // the fake browser's
  const char* red;         // the red line
  const char* log_line;    // an error line expected, or ""
  friend void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }
};

class LoginFailures : public Handlers, public ::testing::WithParamInterface<Failure> {};

// Every failure clears an earlier sign-in, says so in red and gives the prompt back.
TEST_P(LoginFailures, ReportInRedAndSignOut) {
  const Failure& f = GetParam();
  use_fake_browser(f.mode);
  // The set_up_fails row also scripts the stand's lookup service to answer once with status 500.
  if (std::string(f.name) == "set_up_fails")
    stand.load_script(Json::parse(R"({"overrides": {"lookup": [{"status": 500, "reply": {"error": "down"}}]}})"));
  // Only records from this one logger are captured, for the check at 125.
  LogCapture log({"zelpar.command_handlers.umbravel"});
  drive([&](tui::Pilot& pilot) -> Async<void> {
    // A sign-in made beforehand shows that each failure clears an earlier sign-in, including its
    // refresh token (120).
    sign_in(3600, "before@example.com");
    co_await command_handlers::umbravel(std::nullopt);
    co_await test_support::settle(pilot);
    EXPECT_GE(index_of(f.red), 0) << f.red;
    expect_red(f.red);
    EXPECT_FALSE(is_logged_in());
    EXPECT_FALSE(get_state().auth.firebase_refresh_token);
    EXPECT_LT(index_of("Logged in as"), 0);
    expect_prompt_back();
  });
  // An empty log_line has '\0' as its first character, so rows with "" skip the log check.
  if (*f.log_line) {
    EXPECT_TRUE(log.has(spdlog::level::err, f.log_line));
  }
}

// The row's name becomes the test-name suffix, for example no_credentials.
INSTANTIATE_TEST_SUITE_P(
    Table, LoginFailures,
    ::testing::Values(
        Failure{"no_credentials", "bad-body", "Login was not completed in the browser. Please try /login again.", ""},
        Failure{"set_up_fails", "post", "Unable to complete login. Please try logging in again.",
                "Login failed before completion."}),
    [](const auto& info) { return std::string(info.param.name); });

// A deployment of placeholders can sign nobody in: the one red line says what is missing and
// where to go on, and no sign-in starts (no link, no retry offered).
TEST_F(Handlers, APlaceholderDeploymentNamesTheFileAndTheTrial) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    for (const char* key : {"YOUR_API_KEY", "TEST_KEY_REPLACE_ME"}) {
      SCOPED_TRACE(key);
      // A fresh deployment is taken for each key, so only apiKey differs from the stand's own.
      Json deployment = stand.deployment();
      deployment["firebase_web_config"]["apiKey"] = key;
      use_deployment(deployment);
      // The expected text embeds the deployment file's source path, so it is built at run time. It
      // starts with a newline, like the other printed messages.
      const std::string red = "\nSign-in is not set up: the deployment file " + get_deployment()->source.string() +
                              " holds placeholders for the operator's keys. Set ZELPAR_DEPLOYMENT to your "
                              "deployment file, or see Zelpar work against a local stand-in with scripts/try.";
      EXPECT_EQ(sign_in_unavailable_message(), red);
      // A sign-in under a per-key address must be gone after the handler runs.
      sign_in(3600, std::string(key) + "@example.com");
      co_await command_handlers::umbravel(std::nullopt);
      co_await test_support::settle(pilot);
      EXPECT_GE(index_of("Sign-in is not set up: the deployment file"), 0) << testing::PrintToString(lines());
      expect_red("Sign-in is not set up");
      // Neither the link line nor the retry hint appears, so no sign-in was started.
      EXPECT_LT(index_of("If the login page"), 0);
      EXPECT_LT(index_of("Please try /login again."), 0);
      EXPECT_FALSE(is_logged_in());
      expect_prompt_back();
    }
  });
}

TEST_F(Handlers, LogoutTwiceConfirmsTwiceAndForgetsTheSavedLogin) {
  // The saved login has auto off but holds a token. Logging out must remove that token anyway
  // (176).
  save_settings(Json::parse(R"({"login": {"auto": false, "token": "AMf-saved"}})"));
  drive([&](tui::Pilot& pilot) -> Async<void> {
    sign_in(3600, "before@example.com");
    command_handlers::lusvandor();
    command_handlers::lusvandor();
    co_await test_support::settle(pilot);
    auto all = lines();
    // Exact line matches are counted. Each of the two calls prints the green confirmation,
    // including the second one, made when already signed out.
    EXPECT_EQ(std::count(all.begin(), all.end(), "Logout successful!"), 2);
    EXPECT_FALSE(is_logged_in());
    auto cell = cell_at("Logout successful!");
    EXPECT_TRUE(cell && cell->fg() == tui::Color::parse("green"));
  });
  // Checked after drive: the "token" key is gone from the file, not merely emptied.
  EXPECT_FALSE(settings_file()["login"].contains("token"));
}

}  // namespace
}  // namespace zelpar::login_testing
