// What an awaitable ended with, waiting for a condition, and elapsed time, for tests of
// coroutines. Needs only the runtime
// layer (platform_runtime).
#pragma once

#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <utility>

namespace test_support {

// What awaiting `a` ended with: "ok", "cancelled", or the std::exception's message.
template <class T>
platform::Async<std::string> outcome(platform::Async<T> a) {
  try {
    co_await std::move(a);
    co_return "ok";
  } catch (const platform::Cancelled&) {
    co_return "cancelled";
  } catch (const std::exception& e) {
    co_return e.what();
  }
}

// Waits (at most `seconds`) until `ready()` holds, looking every 20 ms; false on time-out.
inline platform::Async<bool> until(std::function<bool()> ready, double seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await platform::runtime::sleep(0.02);
  }
  co_return true;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace test_support
