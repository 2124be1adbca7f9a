#pragma once

#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <string>
#include <type_traits>
#include <utility>

namespace runtime_test {

namespace rt = platform::runtime;
using platform::Async;
using platform::Cancelled;

// The closure is a coroutine parameter here, so its captures live as long as the task.
template <class F>
auto keep(F f) -> std::invoke_result_t<F&> {
  co_return co_await f();
}

template <class F>
rt::Task spawn(F f, std::string name = {}) {
  return rt::start_task(keep(std::move(f)), std::move(name));
}

// What awaiting `a` ended with: "ok", "cancelled", or the std::exception's message.
inline Async<std::string> outcome(Async<void> a) {
  try {
    co_await std::move(a);
    co_return "ok";
  } catch (const Cancelled&) {
    co_return "cancelled";
  } catch (const std::exception& e) {
    co_return e.what();
  }
}

template <class T>
Async<void> discard(Async<T> a) {
  co_await std::move(a);
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace runtime_test
