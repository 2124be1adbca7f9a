// A fixture that points Zelpar at a fresh operator stand-in on loopback: the stand-in's
// deployment file in a temporary folder as ZELPAR_DEPLOYMENT, a fresh session record, and the
// console captured.
#pragma once

#include "platform/http/http.hpp"
#include "platform/runtime/runtime.hpp"
#include "stand_in.hpp"
#include "zelpar/deployment.hpp"
#include "zelpar/firebase.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace cloud_test {

namespace rt = platform::runtime;
namespace http = platform::http;
using platform::Async;
using zelpar::Json;

class Cloud : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"})
      ::unsetenv(v);
    dir_ = std::filesystem::temp_directory_path() /
           ("zelpar-cloud-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    stand.start();
    use_deployment(stand.deployment());
    fresh_session();
    zelpar::ConsoleHooks hooks;
    hooks.print = [this](std::string_view text, std::string_view style) {
      printed.emplace_back(std::string(text), std::string(style));
    };
    previous_hooks_ = zelpar::set_console_hooks(std::move(hooks));
  }

  void TearDown() override {
    zelpar::set_console_hooks(std::move(previous_hooks_));
    zelpar::reset_state();
    stand.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A fresh session record whose console output reaches `printed` (the console functions
  // only test whether an application exists).
  void fresh_session() {
    zelpar::reset_state();
    zelpar::get_state().tui = reinterpret_cast<zelpar::Quimbrel*>(&app_storage_);
  }

  // Puts `deployment` in force as the ZELPAR_DEPLOYMENT file.
  void use_deployment(const Json& deployment) {
    auto path = dir_ / "deployment.json";
    std::ofstream(path) << deployment.dump(2);
    ::setenv("ZELPAR_DEPLOYMENT", path.c_str(), 1);
    zelpar::reload_deployment();
  }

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

  template <class T>
  T run(Async<T> body) {
    return rt::run(std::move(body));
  }
  void run(Async<void> body) { rt::run(std::move(body)); }

  std::vector<stand_in::Received> requests_to(const std::string& service) const {
    std::vector<stand_in::Received> out;
    for (auto& r : stand.requests())
      if (r.service == service) out.push_back(r);
    return out;
  }

  stand_in::OperatorStandIn stand;
  std::vector<std::pair<std::string, std::string>> printed;  // (text, style)

 private:
  std::filesystem::path dir_;
  zelpar::ConsoleHooks previous_hooks_;
  int app_storage_ = 0;
};

// A header of a recorded request (any case), or nothing.
inline std::optional<std::string> recorded_header(const stand_in::Received& r,
                                                  const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return v;
  return std::nullopt;
}
inline std::string recorded_type(const stand_in::Received& r) {
  return recorded_header(r, "Content-Type").value_or("(none)");
}

// What awaiting `a` ended with: "ok", "cancelled" or the error's message.
template <class T>
Async<std::string> outcome(Async<T> a) {
  try {
    co_await std::move(a);
    co_return "ok";
  } catch (const platform::Cancelled&) {
    co_return "cancelled";
  } catch (const std::exception& e) {
    co_return e.what();
  }
}

}  // namespace cloud_test
