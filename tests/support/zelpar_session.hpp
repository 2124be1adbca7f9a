// A fresh Zelpar session for tests: the log folder, HOME and the project root in temporary
// folders; a stand-in for "an application exists"; the console's prints recorded. Needs
// zelpar_core.
#pragma once

#include "support/files.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace zelpar {
class Quimbrel;
}

namespace test_support {

// Points XDG_STATE_HOME (where the log folder goes) at one temporary folder, the same for the
// whole test program (made by the first call, with `stem`).
inline void use_temp_state_home(const std::string& stem) {
  static const fs::path state_home = make_temp_dir(stem);
  ::setenv("XDG_STATE_HOME", state_home.c_str(), 1);
}

// A non-null application pointer for the session record: the console functions only test
// whether an application exists, and never use it.
inline zelpar::Quimbrel* fake_app() {
  static int storage = 0;
  return reinterpret_cast<zelpar::Quimbrel*>(&storage);
}

// What the console printed, as (text, style).
using Prints = std::vector<std::pair<std::string, std::string>>;

// Console hooks that append each plain print to `out`.
inline zelpar::ConsoleHooks print_into(Prints& out) {
  zelpar::ConsoleHooks hooks;
  hooks.print = [&out](std::string_view text, std::string_view style) {
    out.emplace_back(std::string(text), std::string(style));
  };
  return hooks;
}

// A fresh session in a temporary project, with HOME and the log folder in temporary folders
// named after `stem`. At the end the session is reset, HOME gets back the value it had (left as
// is when it had none) and the project and home folders go.
class SessionTest : public ::testing::Test {
 protected:
  explicit SessionTest(std::string stem = "zelpar-session") : stem_(std::move(stem)) {}

  void SetUp() override {
    use_temp_state_home(stem_ + "-state");
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    home_ = make_temp_dir(stem_ + "-home");
    project_ = make_temp_dir(stem_ + "-project");
    ::setenv("HOME", home_.c_str(), 1);
    zelpar::reset_state();
    zelpar::get_project_state().project_root = project_;
  }
  void TearDown() override {
    zelpar::reset_state();
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    std::error_code ec;
    fs::remove_all(home_, ec);
    fs::remove_all(project_, ec);
  }

  fs::path home_;
  fs::path project_;
  std::optional<std::string> old_home_;

 private:
  std::string stem_;
};

}  // namespace test_support
