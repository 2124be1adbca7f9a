// Test support for the editor and the router: what cout printed, recording stand-ins for the
// router's handlers and analytics call, and the editor hosted by the application on the
// headless back end in a fresh session (temporary project and home folder).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/tui/tui.hpp"
#include "platform/unicode/unicode.hpp"
#include "support/files.hpp"
#include "support/headless.hpp"
#include "support/zelpar_session.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/sculbarn.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

// ASSERT_* cannot be used in a coroutine: this one fails the test and leaves the coroutine.
#define CO_ASSERT(condition)                            \
  do {                                                  \
    if (!(condition)) {                                 \
      ADD_FAILURE() << "assertion failed: " #condition; \
      co_return;                                        \
    }                                                   \
  } while (0)

namespace zelpar::editor_testing {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace tui = platform::tui;

inline constexpr char NOT_RECOGNISED[] =
    "\nCommand not recognised. Type '/help' for a list of commands.";

struct Printed {
  std::string text;
  std::string style;
  friend bool operator==(const Printed&, const Printed&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Printed& p) {
    return os << "[" << p.style << "] " << ::testing::PrintToString(p.text);
  }
};

// Collects what cout prints while it lives: through the application's hooks (passed on to
// the hooks it replaced) or, with no application, from the console log.
class PrintCapture {
 public:
  PrintCapture() : sink_(std::make_shared<Sink>(printed)) {
    ConsoleHooks hooks;
    hooks.print = [this](std::string_view text, std::string_view style) {
      printed.push_back({std::string(text), std::string(style)});
      if (previous_.print) previous_.print(text, style);
    };
    hooks.print_styled = [this](const tui::Text& text) {
      if (previous_.print_styled) previous_.print_styled(text);
    };
    hooks.enable_command_input = [this] {
      if (previous_.enable_command_input) previous_.enable_command_input();
    };
    previous_ = set_console_hooks(std::move(hooks));
    console_ = get_logger("zelpar.console");
    level_ = console_->level();
    console_->set_level(spdlog::level::info);
    console_->sinks().push_back(sink_);
  }
  ~PrintCapture() {
    std::erase(console_->sinks(), sink_);
    console_->set_level(level_);
    set_console_hooks(std::move(previous_));
  }
  PrintCapture(const PrintCapture&) = delete;
  PrintCapture& operator=(const PrintCapture&) = delete;

  std::vector<Printed> printed;

 private:
  // The console log writes "[style] text".
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    explicit Sink(std::vector<Printed>& out) : out_(out) {}

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      const std::string line(msg.payload.data(), msg.payload.size());
      const auto close = line.find("] ");
      if (line.empty() || line[0] != '[' || close == std::string::npos) return;
      out_.push_back({line.substr(close + 2), line.substr(1, close - 1)});
    }
    void flush_() override {}

   private:
    std::vector<Printed>& out_;
  };

  ConsoleHooks previous_;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> console_;
  spdlog::level::level_enum level_ = spdlog::level::info;
};

// One call of a handler as the router made it.
struct HandlerCall {
  std::string name;
  HandlerValue value;
  bool background = false;
};

// Replaces every handler of the router's table, and its analytics call, with recorders while
// it lives. `events` lists "track <command>", "call <handler>" (a handler called, for a
// background one: its operation made) and "ran <handler>" (a handler's body running).
class FakeHandlers {
 public:
  FakeHandlers() : saved_(_command_handlers()), saved_tracker_(_command_tracker()) {
    for (CommandHandler& row : _command_handlers()) {
      const std::string name = row.name;
      if (row.runs == HandlerRuns::DIRECT) {
        row.direct = [this, name](const HandlerValue& value) {
          calls.push_back({name, value, false});
          events.push_back("call " + name);
          events.push_back("ran " + name);
        };
      } else {
        row.background = [this, name](const HandlerValue& value) {
          calls.push_back({name, value, true});
          events.push_back("call " + name);
          return body(name);
        };
      }
    }
    _command_tracker() = [this](const std::string& command, const UserId& user_id) {
      tracked.emplace_back(command, user_id);
      events.push_back("track " + command);
    };
  }
  ~FakeHandlers() {
    _command_handlers() = saved_;
    _command_tracker() = saved_tracker_;
  }
  FakeHandlers(const FakeHandlers&) = delete;
  FakeHandlers& operator=(const FakeHandlers&) = delete;

  // The table as it was before the recorders replaced it.
  const std::vector<CommandHandler>& real_table() const { return saved_; }

  std::vector<HandlerCall> calls;
  std::vector<std::pair<std::string, UserId>> tracked;
  std::vector<std::string> events;

 private:
  Async<void> body(std::string name) {
    events.push_back("ran " + name);
    co_return;
  }
  std::vector<CommandHandler> saved_;
  std::function<void(const std::string&, const UserId&)> saved_tracker_;
};

using test_support::make_temp_dir;
using test_support::settle;  // lets tasks just started take their first steps, then waits
using test_support::write_file;

// The application with its start-up sequence left out: the editor's tests need only its
// widget tree (with the editor), its prompts and its printing.
class EditorHost : public Quimbrel {
 public:
  using Quimbrel::Quimbrel;
  Async<void> on_mount() override { co_return; }
};

// A fresh session in a temporary project with HOME (and the log folder) in temporary folders.
class SessionTest : public test_support::SessionTest {
 protected:
  SessionTest() : test_support::SessionTest("zelpar-editor") {}

  static void sign_in(const std::string& user_id = "user-1") {
    get_state().auth.firebase_id_token = "id-token";
    get_state().auth.user_id = user_id;
  }
};

// The editor in the running application, with recording handlers and a print capture.
class EditorTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    app_ = std::make_unique<EditorHost>(get_state());
    capture_ = std::make_unique<PrintCapture>();
    fakes_ = std::make_unique<FakeHandlers>();
  }
  void TearDown() override {
    rt::run_pending();
    fakes_.reset();
    capture_.reset();
    app_.reset();
    SessionTest::TearDown();
  }

  // Runs the application on a headless screen around `body`.
  void drive(std::function<Async<void>(tui::Pilot&)> body) {
    tui::HeadlessScreen screen(100, 30);
    test_support::drive(*app_, screen, std::move(body));
  }

  Sculbarn& editor() { return app_->query_one<Sculbarn>("#input"); }
  Quimbrel& app() { return *app_; }
  std::vector<Printed>& printed() { return capture_->printed; }
  FakeHandlers& fakes() { return *fakes_; }
  static InputMode& mode() { return get_workflow_state().input_mode; }

  // The names of the handlers called, in order.
  std::vector<std::string> called() const {
    std::vector<std::string> out;
    for (const auto& c : fakes_->calls) out.push_back(c.name);
    return out;
  }

  std::unique_ptr<EditorHost> app_;
  std::unique_ptr<PrintCapture> capture_;
  std::unique_ptr<FakeHandlers> fakes_;
};

}  // namespace zelpar::editor_testing
