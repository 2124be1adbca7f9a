// Running an application on the headless back end for tests. Needs only the terminal UI layer
// (platform_tui) and the runtime beneath it.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "platform/tui/tui.hpp"

namespace test_support {

// Runs `app` on `screen` under a pilot: start-up, then `body`, then the exit unless the body
// ended the run itself. Returns when the loop has finished.
template <class F>
void drive(platform::tui::App& app, platform::tui::HeadlessScreen& screen, F body) {
  auto main = [&]() -> platform::Async<void> {
    platform::tui::Pilot pilot(app, screen);
    co_await pilot.start();
    co_await body(pilot);
    if (pilot.running()) co_await pilot.stop();
  };
  platform::runtime::run(main());
}

// Lets tasks just started take their first steps, then waits for the application to be idle.
inline platform::Async<void> settle(platform::tui::Pilot& pilot) {
  for (int i = 0; i < 5; ++i) co_await platform::runtime::yield();
  co_await pilot.idle();
}

}  // namespace test_support
