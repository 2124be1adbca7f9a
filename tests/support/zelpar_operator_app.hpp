// The application on the headless back end in a session pointed at the operator stand-in, with
// HOME and the project in temporary folders, and a tee that records the prints on their way to
// the application. Needs zelpar_core and the operator_stand_in library (TEST_DEPS).
#pragma once

#include "support/files.hpp"
#include "support/zelpar_app.hpp"
#include "support/zelpar_operator.hpp"
#include "support/zelpar_session.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace test_support {

// Records every print into `into` as (text, style), span by span for a styled text, and passes
// it on to the hooks in force before (the application's, when it exists). Puts those back when
// it goes, so it must go before the application does.
class PrintTee {
 public:
  explicit PrintTee(Prints& into) : PrintTee(print_into(into)) {}
  // Hands every print to `record`'s hooks (those it has) instead, for a record of another shape.
  explicit PrintTee(zelpar::ConsoleHooks record) : previous_(zelpar::set_console_hooks({})) {
    zelpar::ConsoleHooks hooks = previous_;
    hooks.print = [this, record](std::string_view text, std::string_view style) {
      if (record.print) record.print(text, style);
      if (previous_.print) previous_.print(text, style);
    };
    hooks.print_styled = [this, record](const platform::tui::Text& text) {
      if (record.print_styled) record.print_styled(text);
      if (previous_.print_styled) previous_.print_styled(text);
    };
    zelpar::set_console_hooks(std::move(hooks));
  }
  ~PrintTee() { zelpar::set_console_hooks(std::move(previous_)); }
  PrintTee(const PrintTee&) = delete;
  PrintTee& operator=(const PrintTee&) = delete;

 private:
  zelpar::ConsoleHooks previous_;
};

// OperatorTest with the application: at SetUp HOME, the state home and the project (the
// session's project root) in new temporary folders named after `stem`; at TearDown the
// application gone, HOME back to the value it had (left as is when it had none) and the
// folders removed. No one is signed in: the fixture or the test calls sign_in().
class OperatorAppTest : public OperatorTest, public AppHarness {
 protected:
  explicit OperatorAppTest(std::string stem) : OperatorTest(stem), stem_(std::move(stem)) {}

  void SetUp() override {
    use_temp_state_home(stem_ + "-state");
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    home_ = make_temp_dir(stem_ + "-home");
    ::setenv("HOME", home_.c_str(), 1);
    OperatorTest::SetUp();
    project_ = make_temp_dir(stem_ + "-project");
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

  // A signed-in user with `dollars` on the account.
  std::string sign_in_with_balance(double dollars = 10) {
    std::string uid = sign_in();
    stand.put_document("billing/" + uid,
                       {{"balance_musd",
                         {{"integerValue", std::to_string(static_cast<long long>(dollars * 1e6))}}}});
    return uid;
  }

  fs::path project_;
  fs::path home_;

 private:
  std::string stem_;
  std::optional<std::string> old_home_;
};

}  // namespace test_support
