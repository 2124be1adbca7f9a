// The planning stages' session (support.hpp) with the application on the headless back end
// and HOME in a temporary folder, for the folders that drive the application on it.
#pragma once

#include "support/files.hpp"
#include "support/zelpar_app.hpp"
#include "support/zelpar_operator_app.hpp"
#include "zelpar/planning/support.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace planning_test {

// StageTest with HOME in a new temporary folder named after `home_stem` from SetUp on, back to
// the value it had (left as is when it had none) at TearDown, the application gone first.
class StageAppTest : public StageTest, public test_support::AppHarness {
 protected:
  explicit StageAppTest(std::string home_stem) : home_stem_(std::move(home_stem)) {}

  void SetUp() override {
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    home_ = test_support::make_temp_dir(home_stem_);
    ::setenv("HOME", home_.c_str(), 1);
    StageTest::SetUp();
  }

  void TearDown() override {
    tee_.reset();
    app_.reset();
    StageTest::TearDown();
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // From here on the prints go to `record` as well as to the application (call it after
  // make_app()); until TearDown.
  void tee_prints(zelpar::ConsoleHooks record) { tee_.emplace(std::move(record)); }

  // The prints from index `from` on.
  test_support::Prints printed_since(std::size_t from) const {
    return test_support::Prints(printed.begin() + static_cast<std::ptrdiff_t>(from), printed.end());
  }

  fs::path home_;

 private:
  std::string home_stem_;
  std::optional<std::string> old_home_;
  std::optional<test_support::PrintTee> tee_;
};

}  // namespace planning_test
