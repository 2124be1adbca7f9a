// What an awaitable ended with, and elapsed time, for tests of coroutines. Needs only the runtime
// layer (platform_runtime).
#pragma once

#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <exception>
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

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace test_support
