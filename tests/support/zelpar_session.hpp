// A fresh Zelpar session for tests: the log folder, HOME and the project root in temporary
// folders; a stand-in for "an application exists"; the console's prints recorded. Needs
// zelpar_core.
#pragma once

#include "platform/tui/text.hpp"
#include "support/e2e_deployment.hpp"
#include "support/files.hpp"
#include "zelpar/deployment.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Puts a deployment of closed loopback ports in force (ZELPAR_DEPLOYMENT): analytics events and
// other calls of code under test fail fast on this machine and never leave it. The file is
// written once per test program.
inline void use_closed_port_deployment() {
  static const fs::path file = [] {
    fs::path dir = make_temp_dir("zelpar-closed-deployment");
    fs::path path = dir / "deployment.json";
    std::ofstream(path) << CLOSED_PORT_DEPLOYMENT;
    return path;
  }();
  ::setenv("ZELPAR_DEPLOYMENT", file.c_str(), 1);
  zelpar::reload_deployment();
}

// A non-null application pointer for the session record: the console functions only test
// whether an application exists, and never use it.
inline zelpar::Quimbrel* fake_app() {
  static int storage = 0;
  return reinterpret_cast<zelpar::Quimbrel*>(&storage);
}

// What the console printed, as (text, style).
using Prints = std::vector<std::pair<std::string, std::string>>;

// The name a span's style shows in Prints: "default" for none, else its colour ("red", ...).
inline std::string style_name(const platform::tui::Style& style) {
  if (style.empty()) return "default";
  if (style.color && !style.background && !style.attrs_on && !style.attrs_off && !style.link)
    return style.color->to_string();
  return "(styled)";
}

// Console hooks that append each plain print to `out`, and each styled text span by span.
inline zelpar::ConsoleHooks print_into(Prints& out) {
  zelpar::ConsoleHooks hooks;
  hooks.print = [&out](std::string_view text, std::string_view style) {
    out.emplace_back(std::string(text), std::string(style));
  };
  hooks.print_styled = [&out](const platform::tui::Text& text) {
    for (const auto& span : text.spans()) out.emplace_back(span.text, style_name(span.style));
  };
  return hooks;
}

// A fresh session in a temporary project, with HOME and the log folder in temporary folders
// named after `stem`, and the closed-port deployment in force. At the end the session is reset, HOME gets back the value it had (left as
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
    use_closed_port_deployment();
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

// SessionTest whose console prints go to `printed` (plain ones as (text, style), styled ones
// span by span), with the fake application pointer set so that the console prints at all.
class PrintingSessionTest : public SessionTest {
 protected:
  explicit PrintingSessionTest(std::string stem = "zelpar-session") : SessionTest(std::move(stem)) {}

  void SetUp() override {
    SessionTest::SetUp();
    zelpar::get_state().tui = fake_app();
    previous_hooks_ = zelpar::set_console_hooks(print_into(printed));
  }
  void TearDown() override {
    zelpar::set_console_hooks(std::move(previous_hooks_));
    SessionTest::TearDown();
  }

  Prints printed;

 private:
  zelpar::ConsoleHooks previous_hooks_;
};

}  // namespace test_support
