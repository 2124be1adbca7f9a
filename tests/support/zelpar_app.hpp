// The application (Quimbrel) on the headless back end, for fixtures that add it to their own
// session: make_app(), drive() (start-up, the body, the exit), startup_finished(), waits for a
// log line, a pending prompt or a task's end, and the output log as lines. Needs zelpar_core.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "platform/tui/tui.hpp"
#include "support/headless.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

class AppHarness {
 protected:
  zelpar::Quimbrel& make_app() {
    app_ = std::make_unique<zelpar::Quimbrel>(zelpar::get_state());
    return *app_;
  }

  // Runs the application on a headless screen: start-up, then `body`, then the exit (unless
  // the body ended the run itself).
  void drive(std::function<platform::Async<void>(platform::tui::Pilot&)> body, int width = 100,
             int height = 40) {
    zelpar::Quimbrel& app = app_ ? *app_ : make_app();
    platform::tui::HeadlessScreen screen(width, height);
    screen_ = &screen;
    test_support::drive(app, screen, std::move(body));
    screen_ = nullptr;
  }

  // Waits (at most `seconds`) for the start-up work itself: every job on_mount started, its
  // worker-thread parts included (the MCP configuration load, the project scan, …), then for
  // the application to be idle. Settling alone says only that the loop has nothing queued,
  // while a worker may still be busy. Call it right after the start, before any key.
  platform::Async<void> startup_finished(platform::tui::Pilot& pilot, double seconds = 20.0) {
    const zelpar::TaskSet jobs = app()._background_tasks;  // a copy: finished jobs leave the set
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (const zelpar::Task& job : jobs) {
      if (job == app().spinner_task) continue;  // runs as long as the editor is disabled
      const double left =
          std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
      EXPECT_TRUE(co_await platform::runtime::wait_for(job, left > 0 ? left : 0.0))
          << "a start-up job did not finish within " << seconds << " s";
    }
    co_await settle(pilot);
  }

  // Waits (at most `seconds`) until the output log holds `needle`.
  platform::Async<bool> wait_for_line(std::string needle, double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (log_text().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      co_await platform::runtime::sleep(0.02);
    }
    co_return true;
  }
  // Waits until a prompt in `mode` is pending.
  platform::Async<bool> wait_for_prompt(zelpar::InputMode mode, double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!(zelpar::get_workflow_state().input_mode == mode && app().input_future &&
             !app().input_future->done())) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      co_await platform::runtime::sleep(0.02);
    }
    co_return true;
  }
  // Waits (at most `seconds`) for the task's end.
  platform::Async<bool> finished(const zelpar::Task& task, double seconds = 60) {
    co_return co_await platform::runtime::wait_for(task, seconds);
  }

  // The output log as plain lines, unwrapped.
  std::vector<std::string> log_lines() {
    return app_->query_one<platform::tui::Log>("#output-area").lines(10000);
  }
  std::string log_text() {
    std::string out;
    for (const auto& l : log_lines()) out += l + "\n";
    return out;
  }

  zelpar::Quimbrel& app() { return *app_; }
  platform::tui::HeadlessScreen& screen() { return *screen_; }

  std::unique_ptr<zelpar::Quimbrel> app_;
  platform::tui::HeadlessScreen* screen_ = nullptr;
};

}  // namespace test_support
