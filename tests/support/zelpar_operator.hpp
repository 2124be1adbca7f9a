// A fresh Zelpar session pointed at a fresh operator stand-in on loopback: the stand-in's
// deployment file in a temporary folder as ZELPAR_DEPLOYMENT, no proxy in the environment, and
// the console's prints recorded. Needs zelpar_core and the operator_stand_in library (TEST_DEPS).
#pragma once

#include "platform/runtime/runtime.hpp"
#include "stand_in.hpp"
#include "support/files.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_session.hpp"
#include "zelpar/deployment.hpp"
#include "zelpar/json.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace test_support {

// Clears the proxy settings the HTTP client would otherwise use for loopback addresses.
inline void unset_proxies() {
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"})
    ::unsetenv(v);
}

// Writes `deployment` as `dir`/deployment.json and puts it in force as ZELPAR_DEPLOYMENT.
inline void use_deployment_file(const fs::path& dir, const zelpar::Json& deployment) {
  auto path = dir / "deployment.json";
  std::ofstream(path) << deployment.dump(2);
  ::setenv("ZELPAR_DEPLOYMENT", path.c_str(), 1);
  zelpar::reload_deployment();
}

// The analytics events a stand-in receives while the watch lives. A delivery is one background
// task; each read first lets the started ones run and waits (at most 10 s) until every delivery
// started so far (each logs "Sending analytics event '…'" as it starts) has reached the
// stand-in. Call it outside the event loop.
class AnalyticsWatch {
 public:
  explicit AnalyticsWatch(const stand_in::OperatorStandIn& stand)
      : stand_(stand), base_(received().size()) {}

  // The payloads received since the watch began, in arrival order.
  std::vector<zelpar::Json> payloads() const {
    std::vector<zelpar::Json> got;
    platform::runtime::run([&]() -> platform::Async<void> {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      do {
        co_await platform::runtime::sleep(0.005);
        got = received();
        got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(base_, got.size())));
      } while (static_cast<int>(got.size()) < started() &&
               std::chrono::steady_clock::now() < deadline);
    }());
    return got;
  }
  // The event names received, in arrival order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& p : payloads()) out.push_back(event_name(p));
    return out;
  }
  int count(const std::string& event) const {
    int n = 0;
    for (const auto& name : names()) n += name == event;
    return n;
  }
  // How many of `event` came, once `expected` have or 10 s have passed: for an event queued
  // behind others, whose delivery may not have begun when the watch is read.
  int count_once(const std::string& event, int expected) const {
    platform::runtime::run([&]() -> platform::Async<void> {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (;;) {
        const std::vector<zelpar::Json> got = received();
        int n = 0;
        for (std::size_t i = std::min(base_, got.size()); i < got.size(); ++i)
          n += event_name(got[i]) == event;
        if (n >= expected || std::chrono::steady_clock::now() >= deadline) co_return;
        co_await platform::runtime::sleep(0.005);
      }
    }());
    return count(event);  // and any delivery begun meanwhile
  }
  // The payloads of one event.
  std::vector<zelpar::Json> of(const std::string& event) const {
    std::vector<zelpar::Json> out;
    for (auto& p : payloads())
      if (event_name(p) == event) out.push_back(p);
    return out;
  }
  static std::string event_name(const zelpar::Json& payload) {
    try {
      return payload.at("events").at(0).at("name").get<std::string>();
    } catch (const std::exception&) {
      return "(unreadable)";
    }
  }

 private:
  std::vector<zelpar::Json> received() const {
    std::vector<zelpar::Json> out;
    for (const auto& r : stand_.requests())
      if (r.service == "functions" && r.endpoint == "analytics") out.push_back(r.payload);
    return out;
  }
  int started() const {
    int n = 0;
    for (const auto& t : log_.root(spdlog::level::info)) n += t.rfind("Sending analytics event '", 0) == 0;
    return n;
  }

  const stand_in::OperatorStandIn& stand_;
  std::size_t base_;
  LogCapture log_{{}};
};

// The session's stand-in: at SetUp a new stand-in serving, its deployment in force, a fresh
// session record and the console's plain prints going to `printed`; at TearDown the hooks put
// back, the stand-in stopped, the session reset and the folder removed.
class OperatorTest : public ::testing::Test {
 protected:
  explicit OperatorTest(std::string stem = "zelpar-operator") : stem_(std::move(stem)) {}

  void SetUp() override {
    unset_proxies();
    dir_ = make_temp_dir(stem_);
    stand.start();
    use_deployment(stand.deployment());
    zelpar::reset_state();
    previous_hooks_ = zelpar::set_console_hooks(print_into(printed));
  }

  void TearDown() override {
    zelpar::set_console_hooks(std::move(previous_hooks_));
    stand.stop();
    zelpar::reset_state();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Puts `deployment` in force as the ZELPAR_DEPLOYMENT file.
  void use_deployment(const zelpar::Json& deployment) { use_deployment_file(dir_, deployment); }

  // A signed-in session for a new user whose ID token has `lifetime` seconds left.
  std::string sign_in(long lifetime = 3600, const std::string& email = "dev@example.com") {
    std::string uid = stand.add_user(email, "secret-pw");
    auto& auth = zelpar::get_state().auth;
    auth.user_id = uid;
    auth.user_email = email;
    auth.firebase_id_token = stand.issue_id_token(uid, lifetime);
    auth.firebase_refresh_token = stand.issue_refresh_token(uid);
    return uid;
  }

  // The requests the stand-in received for `service` ("functions", "identity", ...), in order.
  std::vector<stand_in::Received> requests_to(const std::string& service) const {
    std::vector<stand_in::Received> out;
    for (auto& r : stand.requests())
      if (r.service == service) out.push_back(r);
    return out;
  }

  stand_in::OperatorStandIn stand;
  Prints printed;  // (text, style)

 private:
  std::string stem_;
  fs::path dir_;
  zelpar::ConsoleHooks previous_hooks_;
};

}  // namespace test_support
