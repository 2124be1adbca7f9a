// Test support for chat mode: a signed-in session with a balance in a temporary, initialised
// project with an index (planning/support.hpp), the application on the headless back end with
// every print also recorded as (text, style), and the stand-in's relay replies playing the
// chat model (rule-matched by the chat's system message).
#pragma once

#include "platform/tui/text_area.hpp"
#include "support/vendor_replies.hpp"
#include "support/async.hpp"
#include "support/zelpar_app.hpp"
#include "zelpar/planning/app_support.hpp"
#include "zelpar/planning/support.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/trelliva.hpp"

#include <chrono>
#include <functional>

namespace chat_test {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace tui = platform::tui;
using platform::Async;
using test_support::until;
using test_support::matching;
using test_support::openai_call;
using test_support::openai_message;
using test_support::openai_reply;
using test_support::Prints;
using zelpar::InputMode;
using zelpar::Json;
using zelpar::Task;

// The chat's system message carries this marker; the rules of these tests match on it.
inline const char* const kChat = "==ZEL==CHAT_INSTRUCTIONS==PAR==";
inline const char* const kSummary = "Please provide a concise bulleted summary";
using Print = std::pair<std::string, std::string>;

inline Json record(const std::string& role, const std::string& content) {
  return {{"role", role}, {"content", content}};
}
// The chat model's reply (the chat list starts with an OpenAI model).
inline Json answer_text(const std::string& text) {
  return openai_reply(Json::array({openai_message(text)}));
}
inline Json answer_call(const std::string& name, const Json& args, const std::string& id = "c1") {
  return openai_reply(Json::array({openai_call(id, name, args.dump())}));
}

class ChatTest : public planning_test::StageAppTest {
 protected:
  ChatTest() : StageAppTest("zelpar-chat-home") {}

  void SetUp() override {
    StageAppTest::SetUp();
    test_support::write_file(project / ".zelparrc", "{}\n");
    test_support::write_file(project / "README.md", "# Project\n");
    test_support::write_file(project / "src" / "app.py", "print('app')\n");
    index({{"README.md", "Project overview"}, {"src/app.py", "Application entry point"}},
          {{"src/", "The application code"}});
    set_balance(10);
    make_app();
    // Record what the application prints (plain and styled), and still show it.
    tee_prints(test_support::print_into(printed));
  }

  void set_balance(double dollars) {
    stand.put_document("billing/" + zelpar::get_state().auth.user_id.value(),
                       {{"balance_musd",
                         {{"integerValue", std::to_string(static_cast<long long>(dollars * 1e6))}}}});
  }

  // Appends rules: `reply` answers up to `count` chat requests (or those holding `marker`).
  void script_chat(Json reply, int count = 1, const std::string& marker = kChat) {
    stand.load_script(Json{{"replies", Json::array({matching(std::move(reply), marker, count)})}});
  }

  // The chat loop as the chat command runs it: in a task of its own.
  Task start_chat(bool should_continue = false) {
    chat_task = zelpar::background_task(zelpar::trelliva(should_continue), "chat");
    return chat_task;
  }

  // Waits until the chat waits for a message (CHAT mode, a pending prompt, the editor enabled).
  Async<bool> chat_waits(double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!(zelpar::get_workflow_state().input_mode == InputMode::CHAT && app().input_future &&
             !app().input_future->done() && !app().input->disabled())) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      co_await rt::sleep(0.02);
    }
    co_return true;
  }
  // Submits `text` with Ctrl+S (which submits any text in CHAT mode).
  Async<void> send(tui::Pilot& pilot, const std::string& text) {
    app().input->set_text(text);
    co_await pilot.press("ctrl+s");
  }
  // Sends `text` and waits until the chat waits for the next message.
  Async<bool> exchange(tui::Pilot& pilot, const std::string& text) {
    co_await send(pilot, text);
    co_await rt::sleep(0.05);
    co_return co_await chat_waits();
  }
  // Sends `text` and waits until the chat loop has returned.
  Async<bool> exchange_until_done(tui::Pilot& pilot, const std::string& text) {
    co_await send(pilot, text);
    co_return co_await finished(chat_task, 20);
  }
  // Waits until a print holds `needle`.
  Async<bool> printed_holds(const std::string& needle, double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!holds(needle)) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      co_await rt::sleep(0.02);
    }
    co_return true;
  }
  bool holds(const std::string& needle) const {
    for (const auto& p : printed)
      if (p.first.find(needle) != std::string::npos) return true;
    return false;
  }
  int count_of(const Print& print) const {
    return static_cast<int>(std::count(printed.begin(), printed.end(), print));
  }
  Async<bool> stand_in_asked(const std::string& marker, std::size_t n = 1, double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (requests_holding(marker) < n) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      co_await rt::sleep(0.02);
    }
    co_return true;
  }
  std::size_t requests_holding(const std::string& marker) const {
    std::size_t n = 0;
    for (const auto& r : stand.requests())
      if (r.service == "functions" && r.endpoint != "analytics" &&
          r.payload.dump().find(marker) != std::string::npos)
        ++n;
    return n;
  }
  Async<bool> finished(const Task& task, double seconds = 30) { co_return co_await rt::wait_for(task, seconds); }

  void expect_prompt_back() {
    EXPECT_EQ(zelpar::get_workflow_state().input_mode, InputMode::COMMAND);
    EXPECT_FALSE(app().input->disabled());
  }

  Task chat_task;
};

}  // namespace chat_test
