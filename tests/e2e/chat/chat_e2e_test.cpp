// Chat mode end to end: the real binary in tmux against the stand-in program, in a small,
// initialised git project, the stand-in's script playing the chat model (match rules on the
// chat's system message) and, for the goal launched from chat, every stage of the goal.
// One conversation with a tool loop, "/thinking", "/save", "/end", "/chat continue" and
// "/load"; a goal launched from chat whose outcome the resumed chat saves; Ctrl+Q while the
// model answers; a message while the operator's services are down; and Ctrl+S with Ctrl+R in
// one burst.
#include "e2e/goal/support.hpp"

namespace goal_e2e {
namespace {

const char* const kChat = "==ZEL==CHAT_INSTRUCTIONS==PAR==";
const char* const kDone = "Task completed! Zel on! 🤘";

class ChatE2E : public GoalE2E {
 protected:
  // An initialised project: the set-up never runs inside these chats.
  void initialised_project() {
    git_project({{"README.md", "# Greeter\n"}, {"src/greet.py", "def greet():\n    return 'Hello'\n"}});
    write_file(project_ / ".zelparrc", R"({"ignore_files": [".gitignore"]})");
  }
  void command(const std::string& line) {
    tmux_->text(line);
    tmux_->keys("Enter");
  }
  // A chat message: Enter breaks the line in chat mode, Ctrl+S sends.
  void message(const std::string& text) {
    tmux_->text(text);
    ASSERT_TRUE(wait_for_text(text, 10)) << join(rows_);
    tmux_->keys("C-s");
  }
  void open_chat() {
    command("/chat");
    ASSERT_TRUE(wait_for_text("How can I help?", 20)) << join(rows_);
    ASSERT_TRUE(screen_has("Starting chat session.")) << join(rows_);
    ASSERT_TRUE(screen_has("Available Chat Commands:")) << join(rows_);
    ASSERT_TRUE(wait_for_text("Enter your chat message here", 10)) << join(rows_);
  }
  // The chat open in an initialised project, signed in, on a screen tall enough for the
  // command help and what follows it.
  void signed_in_chat(test_support::E2EOptions o = {}) {
    initialised_project();
    o.zelpar_args = "--no-index";
    o.width = 200;
    o.height = 120;
    start_signed_in(o);
    if (HasFatalFailure()) return;
    open_chat();
  }
  int chat_requests() const {
    int n = 0;
    for (const auto& r : received())
      n += r.value("endpoint", "") == "rendolf" && r["payload"].dump().find(kChat) != std::string::npos;
    return n;
  }
};

TEST_F(ChatE2E, AConversationSavedEndedContinuedAndLoaded) {
  initialised_project();
  const std::string answer = "The file defines **greet**, which returns `'Hello'`.";
  const std::vector<Json> script = {
      call("c1", "read_file", {{"filepath", "src/greet.py"}}, kChat),
      // The tool's answer (the file's text) is in the request that follows.
      matching(openai_reply(Json::array({openai_message(answer)})), "return 'Hello'")};
  test_support::E2EOptions o = with_script(script);
  o.zelpar_args = "--no-index";
  o.width = 200;
  o.height = 60;
  start_signed_in(o);

  open_chat();
  if (HasFatalFailure()) return;
  message("What does src/greet.py do?");
  if (HasFatalFailure()) return;
  // Rendered as Markdown: no stars left.
  ASSERT_TRUE(wait_for_text("The file defines greet, which returns", 30)) << join(rows_);
  EXPECT_FALSE(screen_has("**greet**")) << join(rows_);
  ASSERT_TRUE(wait_for_text("Enter your chat message here", 20)) << join(rows_);
  EXPECT_EQ(chat_requests(), 2);

  command("/thinking max");
  ASSERT_TRUE(wait_for_text("Thinking level set to: MAX", 10)) << join(rows_);
  command("/save notes");
  const fs::path saved = project_ / ".zelpar" / "notes.md";
  ASSERT_TRUE(wait_for_text("Chat transcript saved to: " + saved.string(), 10)) << join(rows_);
  EXPECT_EQ(read_file(saved),
            "### Zelpar\nHow can I help?\n\n### User\nWhat does src/greet.py do?\n\n### Zelpar\n" + answer + "\n");

  command("/end");
  ASSERT_TRUE(wait_for_text("Chat session ended.", 10)) << join(rows_);
  command("/chat continue");
  ASSERT_TRUE(wait_for_text("Continuing previous chat conversation.", 20)) << join(rows_);
  ASSERT_TRUE(wait_for_text("Enter your chat message here", 10)) << join(rows_);
  command("/load notes");
  ASSERT_TRUE(wait_for_text("Successfully loaded 3 messages from notes.md.", 20)) << join(rows_);
  command("/end");
  ASSERT_TRUE(wait_below("Successfully loaded", "Chat session ended.", 10)) << join(rows_);
  // Only the one answer asked the model.
  EXPECT_EQ(chat_requests(), 2);
  quit();
  EXPECT_EQ(exit_status(), 0);
}

TEST_F(ChatE2E, AGoalLaunchedFromChatRunsAndTheChatResumesWithItsOutcome) {
  initialised_project();
  const std::string goal = "Add a farewell function in src/farewell.py";
  const Json proposal = {{"text", "1. Add `farewell` in src/farewell.py."},
                         {"dev_time", 1},
                         {"modify_files", {"src/farewell.py"}},
                         {"context_files", Json::array()},
                         {"abrunks", Json::array()}};
  const std::vector<Json> script = {
      call("k1", "kivvenar", {{"goal", goal}}, kChat),
      matching(openai_marquelin({{"files", {"src/greet.py"}}}), kObrantis, 2),
      matching(openai_marquelin(proposal), kDolvrim, 2),
      call("c1", "write_file", {{"filepath", "src/farewell.py"}, {"contents", "def farewell():\n    return 'Bye'\n"}},
           kPendrall),
      answer({{"deltas", {{{"filepath", "src/farewell.py"}, {"explanation", "Added the farewell function."},
                           {"deleted", false}}}}},
             kPendrall)};
  test_support::E2EOptions o = with_script(script);
  o.zelpar_args = "--no-index";
  o.width = 200;
  o.height = 80;
  start_signed_in(o);

  open_chat();
  if (HasFatalFailure()) return;
  message("Please add a farewell function.");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_for_text("Exiting chat and launching a goal.", 30)) << join(rows_);
  // The proposal in the editor, with the directive that skips the clarification.
  ASSERT_TRUE(wait_below("Please review the proposed goal below", "#no-clarify", 10)) << join(rows_);
  EXPECT_TRUE(screen_has(goal)) << join(rows_);
  tmux_->keys("C-s");
  ASSERT_TRUE(wait_for_text("#no-clarify directive detected. Skipping clarification step.", 30)) << join(rows_);
  ASSERT_TRUE(wait_below("Do you accept the proposal?", "Ctrl+R to reset.", 60)) << join(rows_);
  tmux_->keys("y");
  ASSERT_TRUE(wait_for_text(kDone, 60)) << join(rows_);
  ASSERT_TRUE(wait_below(kDone, "Continuing previous chat conversation.", 30)) << join(rows_);
  ASSERT_TRUE(wait_for_text("Enter your chat message here", 10)) << join(rows_);
  EXPECT_EQ(read_file(project_ / "src/farewell.py"), "def farewell():\n    return 'Bye'\n");

  command("/save after");
  const fs::path saved = project_ / ".zelpar" / "after.md";
  ASSERT_TRUE(wait_for_text("Chat transcript saved to: " + saved.string(), 10)) << join(rows_);
  const std::string transcript = read_file(saved);
  const std::string ending = "### Zelpar\nGoal completed.\n\nFinal goal: " + goal +
                             "\n\nChanges made:\n- `src/farewell.py`: Added the farewell function.\n";
  ASSERT_GE(transcript.size(), ending.size()) << transcript;
  EXPECT_EQ(transcript.substr(transcript.size() - ending.size()), ending) << transcript;
  EXPECT_NE(transcript.find("### User\nPlease add a farewell function.\n\n### Zelpar\nLaunching the goal process "
                            "with this proposed goal:\n\n" + goal + "\n\n"),
            std::string::npos)
      << transcript;
  command("/end");
  ASSERT_TRUE(wait_below("Chat transcript saved to", "Chat session ended.", 10)) << join(rows_);
  quit();
  EXPECT_EQ(exit_status(), 0);
}

TEST_F(ChatE2E, CtrlQWhileTheModelAnswersEndsTheProgramInTime) {
  initialised_project();
  Json held = matching(openai_reply(Json::array({openai_message("too late")})), kChat);
  held["delay_ms"] = 120000;
  test_support::E2EOptions o = with_script({held});
  o.zelpar_args = "--no-index";
  o.width = 200;
  start_signed_in(o);
  open_chat();
  if (HasFatalFailure()) return;
  message("Take your time.");
  if (HasFatalFailure()) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (chat_requests() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(chat_requests(), 1) << stand_in_requests();
  const auto pressed = std::chrono::steady_clock::now();
  tmux_->keys("C-q");
  ASSERT_EQ(exit_status(15), 0) << screen_text();
  // Within the shutdown budget of 5 s, with a margin for a loaded machine.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count(), 8.0);
}

// With the operator's services gone, a message cannot get past the balance check: the chat
// ends there, says so, and the command prompt works as after any other end of the chat.
TEST_F(ChatE2E, AMessageWhileTheServicesAreDownEndsTheChatAndCommandsRunAgain) {
  signed_in_chat();
  if (HasFatalFailure()) return;
  stop_stand_in();
  message("Are you there?");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_below("Unable to retrieve your current balance", "Insufficient balance, unable to continue.", 30))
      << join(rows_);
  ASSERT_TRUE(wait_below("Insufficient balance, unable to continue.", "Chat session ended.", 10)) << join(rows_);
  command("/help");
  ASSERT_TRUE(wait_below("Chat session ended.", "HELP", 10)) << join(rows_);
  command("/usage");
  ASSERT_TRUE(wait_below("HELP", "Session Stats:", 20)) << join(rows_);
  command("/chat");
  ASSERT_TRUE(wait_below("Session Stats:", "Starting chat session.", 20)) << join(rows_);
  ASSERT_TRUE(wait_for_text("Enter your chat message here", 10)) << join(rows_);
  tmux_->keys("C-r");
  ASSERT_TRUE(wait_below("Starting chat session.", "Zelpar has been reset", 10)) << join(rows_);
  command("/help");
  ASSERT_TRUE(wait_below("Zelpar has been reset", "HELP", 10)) << join(rows_);
  command("/quit");
  EXPECT_EQ(exit_status(15), 0) << screen_text();
}

// Ctrl+S and Ctrl+R sent together reach the program in one read: the reset stops the message
// before it goes out and the prompt takes commands at once.
TEST_F(ChatE2E, CtrlSAndCtrlRInOneBurstSendNothing) {
  signed_in_chat(with_script({matching(openai_reply(Json::array({openai_message("too late")})), kChat)}));
  if (HasFatalFailure()) return;
  tmux_->text("Are you there?");
  ASSERT_TRUE(wait_for_text("Are you there?", 10)) << join(rows_);
  tmux_->keys("C-s C-r");
  ASSERT_TRUE(wait_for_text("Zelpar has been reset", 10)) << join(rows_);
  command("/help");
  ASSERT_TRUE(wait_below("Zelpar has been reset", "HELP", 10)) << join(rows_);
  EXPECT_EQ(chat_requests(), 0);
  EXPECT_FALSE(screen_has("too late")) << join(rows_);
  command("/quit");
  EXPECT_EQ(exit_status(15), 0) << screen_text();
}

}  // namespace
}  // namespace goal_e2e
