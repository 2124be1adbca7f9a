// "/chat" typed into the application: its usage errors, "continue" in any case, and the first
// initialisation that runs before the chat in a project that has none.
#include "support.hpp"

#include "zelpar/command_handlers/gastrovel.hpp"

namespace workflow_test {
namespace {

// Drives the application through "/chat" with a signed-in user who has a balance and a project
// holding src/main.py. Malformed subcommands must print one red usage error and start nothing, and
// "continue" in any letter case must resume the stored conversation without setting anything up. A
// project without .zelparrc goes through the initialisation picker first: both answers lead on to
// a new chat, while Ctrl+R during the indexing cancels the init task and no chat follows. The
// helpers wait on greeting lines in the log, and chat_ever_started scans the whole log once a run
// is over.
class Chat : public WorkflowTest {
 protected:
  void SetUp() override {
    WorkflowTest::SetUp();
    sign_in_with_balance();
    write_file(project_ / "src" / "main.py", "print('hi')\n");
  }
  // An empty JSON object in .zelparrc is enough for the project to count as initialised, so
  // "/chat" skips the setup.
  static void initialised(const fs::path& root) { write_file(root / ".zelparrc", "{}\n"); }

  // Waits until the chat loop has greeted, as a new chat or continuing the last one.
  Async<bool> chat_started(bool continued, std::size_t from = 0) {
    // `from` is an offset into the log text, so a greeting printed before it does not count.
    co_return co_await wait_for_line(
        continued ? "\nContinuing previous chat conversation.\n" : "\nStarting chat session.\n", from);
  }
  // Matches the shared tails of both greetings, so a false result rules out a new chat and a
  // continued one alike.
  bool chat_ever_started() {
    const std::string text = log_text();
    return text.find("chat session.") != std::string::npos || text.find("chat conversation.") != std::string::npos;
  }
};

TEST_F(Chat, UsageErrorsStartNothing) {
  // Also in a project that is not initialised: nothing is set up.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/chat later", "\nError: Unsupported subcommand. Usage: /chat [continue]"},
      {"/chat continue now", "\nError: Invalid command format. Usage: /chat [continue]"},
      {"/chat a b c", "\nError: Invalid command format. Usage: /chat [continue]"},
  };
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    for (const auto& [line, message] : cases) {
      SCOPED_TRACE(line);
      // A fresh tap per case keeps each comparison to the messages of that one line: exactly one
      // message made of one red span.
      MessageTap tap;
      co_await command(pilot, line);
      co_await settle(pilot);
      const std::vector<MessageTap::Spans> expected = {MessageTap::Spans{{std::string("red"), message}}};
      EXPECT_EQ(tap.messages, expected);
      expect_prompt_back();
    }
  });
  EXPECT_FALSE(chat_ever_started());
  // The usage error is raised before any initialisation, so no .zelparrc appears even in this
  // uninitialised project.
  EXPECT_FALSE(fs::exists(project_ / ".zelparrc"));
}

TEST_F(Chat, ContinueInAnyCase) {
  initialised(project_);
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    // Filled after startup so that "/chat CONTINUE" finds an earlier conversation; jovrenta holds
    // both messages, visible_jovrenta only the assistant's.
    zelpar::get_chat_state().jovrenta = Json::array({{{"role", "system"}, {"content", "Earlier chat."}},
                                                     {{"role", "assistant"}, {"content", "How can I help?"}}});
    zelpar::get_chat_state().visible_jovrenta = Json::array({{{"role", "assistant"}, {"content", "How can I help?"}}});
    co_await command(pilot, "/chat CONTINUE");
    EXPECT_TRUE(co_await chat_started(true));
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::CHAT));
    // The project is initialised and the conversation continues, so neither the setup notice nor
    // the new-session greeting may appear.
    EXPECT_EQ(log_text().find("has not been initialised"), std::string::npos);
    EXPECT_EQ(log_text().find("Starting chat session."), std::string::npos);
    co_await pilot.press("ctrl+r");
    co_await settle(pilot);
    expect_prompt_back();
  });
}

TEST_F(Chat, AnUninitialisedProjectIsSetUpFirst) {
  const std::vector<MessageTap::Spans> notices = {
      {{"default", "\nZelpar has not been initialised for this codebase."}},
      {{"default",
        "Initialisation will now begin which might take some time, please be patient, this only needs to be done once."}}};
  zelpar::get_state().cli_options["no_index"] = true;
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    MessageTap tap;
    co_await command(pilot, "/chat");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    // The picker may print more after the two notices, so only the first two messages are kept and
    // compared.
    EXPECT_GE(tap.messages.size(), 2u);
    tap.messages.resize(2);
    EXPECT_EQ(tap.messages, notices);
    EXPECT_FALSE(chat_ever_started());  // the chat waits for the set-up
    co_await pilot.press("y");
    EXPECT_TRUE(co_await wait_for_line("\nCodebase initialised successfully!\n"));
    // Searching from the success line's offset proves that the new chat began only after the setup
    // ended.
    EXPECT_TRUE(co_await chat_started(false, log_text().find("Codebase initialised successfully!")));
    EXPECT_TRUE(fs::exists(project_ / ".zelparrc"));
    co_await pilot.press("ctrl+r");
  });
}

TEST_F(Chat, AnInitialisationTheDeveloperAbortsStillLeadsToTheChat) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    co_await command(pilot, "/chat");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    co_await pilot.press("n");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_TEXT));
    // The pattern prompt cancelled on its own (not the task): the review ends as aborted.
    app().input_future->cancel();
    // The abort ends only the setup: the chat still starts, as a new one.
    EXPECT_TRUE(co_await wait_for_line("\nInitialisation aborted by user.\n"));
    EXPECT_TRUE(co_await chat_started(false));
    co_await pilot.press("ctrl+r");
  });
}

// Ctrl+R during the set-up that "/chat" runs first stops it where "/init" would be stopped:
// no summary request after the reset, and no chat afterwards.
TEST_F(Chat, CtrlRDuringTheSetUpStopsTheIndexingAndTheChat) {
  // Every request that mentions main.py, up to 100 of them, waits 20 s and then fails with 500, so
  // the indexing is still waiting when Ctrl+R is pressed.
  stand.load_script(Json{{"replies", Json::array({{{"match", "main.py"},
                                                   {"count", 100},
                                                   {"delay_ms", 20000},
                                                   {"status", 500},
                                                   {"reply", {{"error", "late"}}}}})}});
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    // Started as a background task rather than typed, so the test holds the handler's Task and can
    // wait for its end.
    const Task handler = zelpar::background_task(zelpar::command_handlers::gastrovel(), "chat");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    co_await pilot.press("y");
    // A model request shows the indexing has reached the hanging summary.
    EXPECT_TRUE(co_await until([&] { return model_requests() > 0; }));
    // Read before Ctrl+R, because the reset empties the slot.
    const Task init = zelpar::get_state().tasks.current_init_task;
    EXPECT_TRUE(init.valid());
    co_await pilot.press("ctrl+r");
    EXPECT_TRUE(co_await wait_for_line("\nZelpar has been reset, enter a command to continue.\n"));
    const int at_reset = model_requests();
    EXPECT_TRUE(co_await finished(handler, 10));
    EXPECT_TRUE(init.done() && init.cancelled());
    EXPECT_FALSE(zelpar::get_state().tasks.current_init_task.valid());
    // An unchanged count shows no summary request was sent after the reset.
    EXPECT_EQ(model_requests(), at_reset);
    expect_prompt_back();
  });
  EXPECT_FALSE(chat_ever_started());
  EXPECT_EQ(log_text().find("Codebase initialised successfully!"), std::string::npos);
}

}  // namespace
}  // namespace workflow_test
