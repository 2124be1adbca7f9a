#pragma once

#include "platform/runtime/runtime.hpp"
#include "support/async.hpp"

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

using test_support::outcome;  // "ok", "cancelled", or the std::exception's message

template <class T>
Async<void> discard(Async<T> a) {
  co_await std::move(a);
}

using test_support::seconds_since;

}  // namespace runtime_test
