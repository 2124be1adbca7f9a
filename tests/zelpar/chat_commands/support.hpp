// Test support for the chat commands: the application on the headless back end (AppTest) with
// every print also recorded as (text, style), styled texts span by span, and a few helpers for
// ".zelpar" folders and the chat histories.
#pragma once

#include "zelpar/app/support.hpp"

#include "zelpar/chat_command_handlers/chat_command_handlers.hpp"
#include "zelpar/env.hpp"
#include "zelpar/tolquin.hpp"
#include "zelpar/utils.hpp"

#include <gmock/gmock.h>

namespace zelpar::chat_commands_testing {

using namespace zelpar::app_testing;
using test_support::Prints;
using ::testing::HasSubstr;
namespace cch = zelpar::chat_command_handlers;

inline Json message(std::string role, std::string content) {
  return Json{{"role", std::move(role)}, {"content", std::move(content)}};
}

class ChatCommandsTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    make_app();
    // Record what the application prints, and still show it.
    ConsoleHooks shown = set_console_hooks({});
    ConsoleHooks tee = shown;
    tee.print = [this, show = shown.print](std::string_view text, std::string_view style) {
      printed.emplace_back(std::string(text), std::string(style));
      if (show) show(text, style);
    };
    tee.print_styled = [this, show = shown.print_styled](const tui::Text& text) {
      for (const auto& span : text.spans())
        printed.emplace_back(span.text, test_support::style_name(span.style));
      if (show) show(text);
    };
    set_console_hooks(std::move(tee));
  }

  // The application started up, then `body`.
  void run_app(std::function<Async<void>(tui::Pilot&)> body) {
    drive([this, body = std::move(body)](tui::Pilot& pilot) -> Async<void> {
      co_await startup_finished(pilot);
      printed.clear();
      co_await body(pilot);
    });
  }

  // Waits (at most `seconds`) until a print holding `part` has been recorded; the print.
  Async<std::optional<std::pair<std::string, std::string>>> printed_line(std::string part,
                                                                         double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      for (const auto& p : printed)
        if (p.first.find(part) != std::string::npos) co_return p;
      if (std::chrono::steady_clock::now() > deadline) co_return std::nullopt;
      co_await rt::sleep(0.02);
    }
  }

  // Dispatches `command` and waits (at most `seconds`) for its first print: the load and
  // save commands finish in a task of their own, and every outcome prints one line.
  Async<Prints> command_output(std::string command, double seconds = 20) {
    printed.clear();
    EXPECT_TRUE(cch::dispatch_chat_command(command)) << command;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (printed.empty() && std::chrono::steady_clock::now() < deadline) co_await rt::sleep(0.02);
    EXPECT_FALSE(printed.empty()) << command << ": no output";
    co_return printed;
  }

  // A chat in progress: CHAT mode and a conversation in both histories.
  void start_chat(Json visible) {
    get_workflow_state().input_mode = InputMode::CHAT;
    Json model = Json::array({message("system", "system text")});
    for (const Json& m : visible) model.push_back(m);
    get_chat_state().jovrenta = std::move(model);
    get_chat_state().visible_jovrenta = std::move(visible);
  }

  fs::path zelpar_dir() const { return project_ / ZELPAR_DIR; }

  Prints printed;
};

}  // namespace zelpar::chat_commands_testing
