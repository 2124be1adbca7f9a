// The browser sign-in flow end to end in-process: the real callback server, the fake browser
// started through BROWSER, the stand-in's password sign-in behind it.
#include "support.hpp"

#include <fstream>

namespace zelpar::login_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// (A missing or empty key never gets this far: the deployment settings refuse it.)
class ApiKeys : public LoginTest, public ::testing::WithParamInterface<std::string> {};

// With a placeholder key the flow gives up before any server starts: both fields come back null,
// ready is never called and no browser is run.
TEST_P(ApiKeys, APlaceholderKeyStartsNothing) {
  Json deployment = stand.deployment();
  deployment["firebase_web_config"]["apiKey"] = GetParam();
  use_deployment(deployment);
  const fs::path opened = home_ / "opened";
  test_support::StandInPath path("zelpar-login-path");
  path.program("recording-browser", "touch " + opened.string());
  ::setenv("BROWSER", "recording-browser", 1);
  LogCapture log;
  bool called = false;
  PortReadyCallback ready = [&](int, const std::string&) { called = true; };
  Json result = rt::run(authenticate_via_browser(std::nullopt, 1.0, ready));
  // The port is null as well, matching the missing "Local auth server" log line.
  EXPECT_EQ(result, Json::parse(R"({"credentials": null, "port": null})"));
  EXPECT_FALSE(called);
  EXPECT_FALSE(fs::exists(opened));
  EXPECT_THAT(log.root(spdlog::level::err),
              ElementsAre("\n--- Firebase Configuration Error ---",
                          "ERROR: Firebase configuration is not set correctly.",
                          "Ensure quorvint exists and has valid values, or that QUORVINT is properly loaded.",
                          "------------------------------------\n"));
  EXPECT_FALSE(log.contains("Local auth server"));
}

INSTANTIATE_TEST_SUITE_P(Keys, ApiKeys,
                         ::testing::Values("xYOUR_API_KEYx", "TEST_KEY_REPLACE_ME",
                                           "AIza-TEST_KEY_REPLACE_ME-1"));

// Waits until nothing accepts on the port (the background stop has run).
bool port_released(int port) {
  // Up to 300 tries of 20 ms each, so about six seconds before it gives up.
  for (int i = 0; i < 300; ++i) {
    if (!test_support::port_accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(LoginTest, TheFakeBrowserSignsInAndThePortIsToldOnceBeforeTheBrowserOpens) {
  use_fake_browser();
  const fs::path browser_log = home_ / "browser.log";
  // The fake browser writes its log here; if the file is absent inside the callback, the browser
  // had not run yet.
  EnvVar log_var("ZELPAR_FAKE_BROWSER_LOG", browser_log.string());
  LogCapture log;
  std::vector<std::pair<int, std::string>> calls;
  PortReadyCallback ready = [&](int port, const std::string& url) {
    calls.emplace_back(port, url);
    // The probe has fetched the page (the server logs the request once its reply is out);
    // the browser has not run yet.
    const std::string served = "HTTP Server: \"GET / HTTP/1.1\" 200";
    // Polls for up to 200 × 10 ms, about two seconds, for the served-request log line.
    for (int i = 0; i < 200 && !log.contains(served); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(log.contains(served));
    EXPECT_FALSE(fs::exists(browser_log));
  };
  Json result = rt::run(authenticate_via_browser(std::nullopt, 20.0, ready));
  ASSERT_TRUE(result["port"].is_number_integer()) << result.dump();
  const int port = result["port"].get<int>();
  EXPECT_GT(port, 0);
  EXPECT_THAT(calls, ElementsAre(std::pair<int, std::string>(port, "http://localhost:" + std::to_string(port))));
  const Json& c = result["credentials"];
  ASSERT_TRUE(c.is_object()) << result.dump();
  EXPECT_EQ(c["user_id"], user_id_);
  EXPECT_EQ(c["email"], "dev@example.com");
  EXPECT_TRUE(c["id_token"].is_string());
  EXPECT_TRUE(c["refresh_token"].is_string());
  EXPECT_TRUE(log.has(spdlog::level::info, "Authentication successful!"));
  EXPECT_TRUE(port_released(port));
  // No log line may contain the ID token that was returned.
  for (const auto& t : log.texts()) {
    EXPECT_THAT(t, ::testing::Not(HasSubstr(c["id_token"].get<std::string>())));
  }
}

struct Opener {
  const char* name;
  std::optional<std::string> browser;  // BROWSER; nullopt: unset, with a PATH lacking xdg-open
  const char* warning;                 // the browser warning expected, or "" for none
  // Lets gtest print only the case name for this parameter.
  friend void PrintTo(const Opener& o, std::ostream* os) { *os << o.name; }
};

class Openers : public LoginTest, public ::testing::WithParamInterface<Opener> {};

// Whatever the opener does, the flow waits; a short wait ends without credentials.
TEST_P(Openers, ChangeNothingButTheirLogLine) {
  // PATH is replaced only in the unset-BROWSER case, where no opener must be found at all.
  std::optional<test_support::StandInPath> path;
  if (GetParam().browser) {
    ::setenv("BROWSER", GetParam().browser->c_str(), 1);
  } else {
    path.emplace("zelpar-login-empty-path");
  }
  if (std::string(GetParam().name) == "never_posts") use_fake_browser("never");
  LogCapture log;
  int calls = 0;
  // The callback throws on purpose; the checks below show the flow logs this at debug level and
  // carries on waiting.
  PortReadyCallback ready = [&](int, const std::string&) {
    ++calls;
    throw std::runtime_error("callback trouble");
  };
  // A half-second timeout, so every case ends through the timeout path with a port but no
  // credentials.
  Json result = rt::run(authenticate_via_browser(std::nullopt, 0.5, ready));
  EXPECT_TRUE(result["credentials"].is_null());
  ASSERT_TRUE(result["port"].is_number_integer());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(log.has(spdlog::level::debug, "on_port_ready callback raised an exception: callback trouble"));
  EXPECT_TRUE(log.has(spdlog::level::warn, "Authentication timed out."));
  // An empty warning means its first character is the terminating NUL, so that case takes the
  // branch that checks no browser warning was logged.
  if (*GetParam().warning) {
    EXPECT_TRUE(log.has(spdlog::level::warn, GetParam().warning));
  } else {
    EXPECT_FALSE(log.has(spdlog::level::warn, "Warning: Could not automatically open browser"));
  }
  EXPECT_TRUE(port_released(result["port"].get<int>()));
}

INSTANTIATE_TEST_SUITE_P(
    Browsers, Openers,
    ::testing::Values(
        Opener{"fails", std::string("false"), "Warning: Could not automatically open browser. Please manually navigate to: http://localhost:"},
        Opener{"missing_program", std::string("/nonexistent/browser"), "Warning: Could not automatically open browser."},
        Opener{"no_opener_at_all", std::nullopt, "Warning: Could not automatically open browser."},
        Opener{"never_posts", std::string(""), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoginTest, ABadBodyFromThePageEndsWithoutCredentials) {
  use_fake_browser("bad-body");
  LogCapture log;
  Json result = rt::run(authenticate_via_browser(std::nullopt, 20.0));
  EXPECT_TRUE(result["credentials"].is_null());
  EXPECT_TRUE(result["port"].is_number_integer());
  // The error text is compared as a prefix, so the parser's detail after "Invalid JSON received: "
  // may vary.
  EXPECT_TRUE(log.has(spdlog::level::err, "An error occurred during authentication waiting: Invalid JSON received: "));
  EXPECT_FALSE(log.has(spdlog::level::info, "Authentication successful!"));
}

TEST_F(LoginTest, ACancelledWaitReturnsNormallyAndStopsTheServer) {
  use_fake_browser("never");
  LogCapture log;
  std::optional<int> port;
  auto body = [&]() -> Async<void> {
    PortReadyCallback ready = [&](int p, const std::string&) { port = p; };
    rt::Task flow = rt::start_task(authenticate_via_browser(std::nullopt, 60.0, ready), "sign-in");
    while (!log.contains("Waiting for user login in browser (Timeout: 60 seconds)...")) co_await rt::sleep(0.02);
    flow.cancel();
    // Gives the cancelled flow up to five seconds to finish.
    EXPECT_TRUE(co_await rt::wait_for(flow, 5));
    // The task does not count as cancelled: the flow handles the cancellation itself and returns a
    // normal result.
    EXPECT_FALSE(flow.cancelled());
    Json result = flow.result_as<Json>();
    EXPECT_TRUE(result["credentials"].is_null());
    // The returned port is the same one ready was told about.
    EXPECT_EQ(result["port"], *port);
  };
  rt::run(body());
  EXPECT_TRUE(log.has(spdlog::level::warn, "Authentication task was cancelled."));
  ASSERT_TRUE(port);
  EXPECT_TRUE(port_released(*port));
}

}  // namespace
}  // namespace zelpar::login_testing
