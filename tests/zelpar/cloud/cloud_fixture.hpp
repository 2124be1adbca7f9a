// A fixture that points Zelpar at a fresh operator stand-in on loopback (the stand-in's
// deployment file in a temporary folder as ZELPAR_DEPLOYMENT, the console captured) with a fresh
// session record that has an application to print to.
#pragma once

#include "platform/http/http.hpp"
#include "platform/runtime/runtime.hpp"
#include "stand_in.hpp"
#include "support/async.hpp"
#include "support/zelpar_operator.hpp"
#include "support/zelpar_session.hpp"
#include "zelpar/deployment.hpp"
#include "zelpar/firebase.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cloud_test {

namespace rt = platform::runtime;
namespace http = platform::http;
using platform::Async;
using zelpar::Json;

class Cloud : public test_support::OperatorTest {
 protected:
  Cloud() : OperatorTest("zelpar-cloud") {}

  void SetUp() override {
    OperatorTest::SetUp();
    zelpar::get_state().tui = test_support::fake_app();
  }

  // A fresh session record whose console output reaches `printed` (the console functions
  // only test whether an application exists).
  void fresh_session() {
    zelpar::reset_state();
    zelpar::get_state().tui = test_support::fake_app();
  }

  template <class T>
  T run(Async<T> body) {
    return rt::run(std::move(body));
  }
  void run(Async<void> body) { rt::run(std::move(body)); }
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
using test_support::outcome;

}  // namespace cloud_test
