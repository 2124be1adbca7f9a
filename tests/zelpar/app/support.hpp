// Test support for the application: a fresh session in a temporary project and home folder,
// the application run on the headless back end, and a capture of log lines.
#pragma once

#include "platform/tui/tui.hpp"
#include "support/e2e_deployment.hpp"
#include "support/files.hpp"
#include "support/headless.hpp"
#include "support/zelpar_app.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_session.hpp"
#include "zelpar/deployment.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelpar::app_testing {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace tui = platform::tui;

using test_support::LogLine;

// Collects what the named loggers ("" names the root logger) write, at debug level and above,
// while it lives.
struct LogCapture : test_support::LogCapture {
  explicit LogCapture(std::vector<std::string> names)
      : test_support::LogCapture(std::move(names),
                                 {.root = false, .level = spdlog::level::debug}) {}
};

using test_support::make_temp_dir;
using test_support::mode_of;
using test_support::read_file;
using test_support::settle;  // lets tasks just started take their first steps, then waits
using test_support::write_file;

inline double seconds_between(std::chrono::steady_clock::time_point a,
                              std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A job that runs until cancelled.
inline Async<void> long_job() { co_await rt::sleep(600); }

// A job that shrugs off cancellation until `seconds` have passed.
inline Async<void> stubborn_job(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    try {
      co_await rt::sleep(0.02);
    } catch (const Cancelled&) {
    }
  }
}

// A fresh session in a temporary project, with HOME (and the log folder) in a temporary
// folder, the deployment of closed loopback ports in force (start-up's automatic sign-in
// must reach nothing), and an application for it.
class AppTest : public test_support::SessionTest, public test_support::AppHarness {
 protected:
  AppTest() : test_support::SessionTest("zelpar-app") {}

  void SetUp() override {
    SessionTest::SetUp();
    const fs::path deployment = home_ / "deployment.json";
    write_file(deployment, test_support::CLOSED_PORT_DEPLOYMENT);
    ::setenv("ZELPAR_DEPLOYMENT", deployment.c_str(), 1);
    reload_deployment();
  }

  void TearDown() override {
    app_.reset();
    ::unsetenv("ZELPAR_DEPLOYMENT");
    try {
      reload_deployment();
    } catch (const std::exception&) {
    }
    SessionTest::TearDown();
  }

  // make_app, drive, startup_finished, log_lines, log_text, app(), screen(), app_, screen_:
  // the shared harness (tests/support/zelpar_app.hpp).
};

}  // namespace zelpar::app_testing
