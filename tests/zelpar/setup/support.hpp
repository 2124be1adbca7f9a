// Project set-up against the operator stand-in: a signed-in session in a temporary project and
// HOME, the application on the headless back end, and waits for what it prints and asks.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "platform/tui/text_area.hpp"
#include "platform/tui/tui.hpp"
#include "stand_in.hpp"
#include "support/files.hpp"
#include "support/zelpar_app.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_operator.hpp"
#include "support/zelpar_session.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/json.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace setup_test {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace tui = platform::tui;
using platform::Async;
using test_support::read_file;
using test_support::write_file;
using zelpar::Json;

class SetupTest : public test_support::OperatorTest, public test_support::AppHarness {
 protected:
  SetupTest() : OperatorTest("zelpar-setup") {}

  void SetUp() override {
    test_support::use_temp_state_home("zelpar-setup-state");
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    home_ = test_support::make_temp_dir("zelpar-setup-home");
    ::setenv("HOME", home_.c_str(), 1);
    OperatorTest::SetUp();
    project_ = test_support::make_temp_dir("zelpar-setup-project");
    zelpar::get_project_state().project_root = project_;
  }

  void TearDown() override {
    app_.reset();
    OperatorTest::TearDown();
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    std::error_code ec;
    fs::remove_all(project_, ec);
    fs::remove_all(home_, ec);
  }

  // A signed-in user with $10 on the account.
  std::string sign_in_with_balance(double dollars = 10) {
    std::string uid = sign_in();
    stand.put_document("billing/" + uid,
                       {{"balance_musd", {{"integerValue", std::to_string(static_cast<long long>(dollars * 1e6))}}}});
    return uid;
  }

  // Waits (at most `seconds`) until the output log holds `needle`.
  Async<bool> wait_for_line(std::string needle, double seconds = 15) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (log_text().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      co_await rt::sleep(0.02);
    }
    co_return true;
  }

  // Waits until a prompt in `mode` is pending.
  Async<bool> wait_for_prompt(zelpar::InputMode mode, double seconds = 15) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!(zelpar::get_workflow_state().input_mode == mode && app().input_future && !app().input_future->done())) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      co_await rt::sleep(0.02);
    }
    co_return true;
  }

  // Waits for the task's end.
  Async<bool> finished(const zelpar::Task& task, double seconds = 30) { co_return co_await rt::wait_for(task, seconds); }

  fs::path project_;
  fs::path home_;
  std::optional<std::string> old_home_;
};

}  // namespace setup_test
