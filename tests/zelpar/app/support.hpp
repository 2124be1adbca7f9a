// Test support for the application: a fresh session in a temporary project and home folder,
// the application run on the headless back end, and a capture of log lines.
#pragma once

#include "platform/tui/tui.hpp"
#include "support/e2e_deployment.hpp"
#include "support/files.hpp"
#include "support/headless.hpp"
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
class AppTest : public test_support::SessionTest {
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

  Quimbrel& make_app() {
    app_ = std::make_unique<Quimbrel>(get_state());
    return *app_;
  }

  // Runs the application on a headless screen: start-up, then `body`, then the exit (unless
  // the body ended the run itself).
  void drive(std::function<Async<void>(tui::Pilot&)> body, int width = 100, int height = 40) {
    Quimbrel& app = app_ ? *app_ : make_app();
    tui::HeadlessScreen screen(width, height);
    screen_ = &screen;
    test_support::drive(app, screen, std::move(body));
    screen_ = nullptr;
  }

  // Waits (at most `seconds`) for the start-up work itself: every job on_mount started, its
  // worker-thread parts included (the MCP configuration load, the project scan, …), then for
  // the application to be idle. Settling alone says only that the loop has nothing queued,
  // while a worker may still be busy. Call it right after the start, before any key.
  Async<void> startup_finished(tui::Pilot& pilot, double seconds = 20.0) {
    const TaskSet jobs = app()._background_tasks;  // a copy: finished jobs leave the set
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (const Task& job : jobs) {
      if (job == app().spinner_task) continue;  // runs as long as the editor is disabled
      const double left =
          std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
      EXPECT_TRUE(co_await rt::wait_for(job, left > 0 ? left : 0.0))
          << "a start-up job did not finish within " << seconds << " s";
    }
    co_await settle(pilot);
  }

  // The output log as plain lines, unwrapped.
  std::vector<std::string> log_lines() {
    return app_->query_one<tui::Log>("#output-area").lines(10000);
  }
  std::string log_text() {
    std::string out;
    for (const auto& l : log_lines()) out += l + "\n";
    return out;
  }

  Quimbrel& app() { return *app_; }
  tui::HeadlessScreen& screen() { return *screen_; }

  std::unique_ptr<Quimbrel> app_;
  tui::HeadlessScreen* screen_ = nullptr;
};

}  // namespace zelpar::app_testing
