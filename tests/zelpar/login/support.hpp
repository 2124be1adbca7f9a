// Sign-in tests: a session pointed at the operator stand-in with one user, HOME in a temporary
// folder (the saved login lands in its ".zelpar.json"), BROWSER unset unless a test names the
// fake browser, and raw loopback exchanges for what the HTTP client cannot send.
#pragma once

#include "platform/http/http.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_operator.hpp"
#include "zelpar/glendrix.hpp"
#include "zelpar/json.hpp"
#include "zelpar/login.hpp"
#include "zelpar/state.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelpar::login_testing {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace http = platform::http;
using test_support::LogCapture;

// An environment variable set (or unset, with nullopt) for a test and put back afterwards.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// What a raw exchange on a loopback port got back; empty when the connection was closed
// without a reply.
// With `half_close` the request's end is marked by closing our sending side.
inline std::string raw_exchange(int port, const std::string& request, double read_seconds = 5,
                                bool half_close = false) {
  const int fd = test_support::connect_loopback(port);
  if (fd < 0) return "connect failed";
  if (!request.empty()) (void)!::write(fd, request.data(), request.size());
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(read_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[8192];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

class LoginTest : public test_support::OperatorTest {
 protected:
  LoginTest() : OperatorTest("zelpar-login") {}

  void SetUp() override {
    test_support::use_temp_state_home("zelpar-login-state");
    home_ = test_support::make_temp_dir("zelpar-login-home");
    home_var_.emplace("HOME", home_.string());
    browser_var_.emplace("BROWSER", std::nullopt);
    mode_var_.emplace("ZELPAR_FAKE_BROWSER_MODE", std::nullopt);
    OperatorTest::SetUp();
    get_state().user_settings = Json::parse(R"({"login": {"auto": true}})");
    get_state().tui = test_support::fake_app();
    user_id_ = stand.add_user("dev@example.com", "dev-password");
  }

  void TearDown() override {
    OperatorTest::TearDown();
    mode_var_.reset();
    browser_var_.reset();
    home_var_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // The fake browser as BROWSER, playing the page in `mode`.
  void use_fake_browser(const std::string& mode = "post") {
    ::setenv("BROWSER", ZELPAR_FAKE_BROWSER_EXE, 1);
    ::setenv("ZELPAR_FAKE_BROWSER_MODE", mode.c_str(), 1);
  }

  // HOME's ".zelpar.json", or null when there is none.
  Json settings_file() const {
    const fs::path path = home_ / ".zelpar.json";
    if (!fs::exists(path)) return nullptr;
    return Json::parse(test_support::read_file(path));
  }
  void save_settings(const Json& settings) {
    get_state().user_settings = settings;
    test_support::write_file(home_ / ".zelpar.json", settings.dump(2));
  }

  // Credentials as the sign-in page posts them, for a fresh ID token of the user.
  Json posted_credentials(bool with_refresh_token = true) {
    Json c = Json::object();
    c["user_id"] = user_id_;
    c["email"] = "dev@example.com";
    c["id_token"] = stand.issue_id_token(user_id_, 3600);
    c["refresh_token"] = with_refresh_token ? Json(stand.issue_refresh_token(user_id_)) : Json();
    return c;
  }

  std::size_t calls_of(const std::string& function) const {
    std::size_t n = 0;
    for (const auto& r : requests_to("functions"))
      if (r.endpoint == function) ++n;
    return n;
  }

  fs::path home_;
  std::string user_id_;

 private:
  std::optional<EnvVar> home_var_, browser_var_, mode_var_;
};

}  // namespace zelpar::login_testing
