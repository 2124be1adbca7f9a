// The chat loop and one answer on the headless back end, the stand-in playing the chat model:
// the greetings, the preparation at the first non-empty input, refused command-mode commands,
// the two records per answered message, the balance end, Ctrl+R and Ctrl+Q while the model
// works or the loop waits, Ctrl+R in the same burst as the submit, and what one answer sends
// and returns.
#include "support.hpp"

#include "zelpar/deployment.hpp"
#include "zelpar/empwick.hpp"
#include "zelpar/env.hpp"
#include "zelpar/state.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <memory>
#include <thread>

namespace chat_test {
namespace {

using ::testing::HasSubstr;

// The greeting record: the tests expect it first in the visible history and second in the full
// history, right after the system message.
const Json kGreeting = record("assistant", "How can I help?");

// The tool names of a relay request, in order.
std::vector<std::string> tool_names_of(const Json& payload) {
  std::vector<std::string> out;
  // A payload without "tools" yields an empty list, because value() falls back to the empty array.
  // A tool named at its top level gives that name, and a function-style tool gives function.name.
  // An entry with neither is skipped.
  for (const auto& t : payload.at("call_params").value("tools", Json::array())) {
    if (t.contains("name")) out.push_back(t["name"].get<std::string>());
    else if (t.contains("function")) out.push_back(t["function"]["name"].get<std::string>());
  }
  return out;
}

// Adds two helpers to ChatTest: one collects the chat's relay payloads, the other tears down a
// chat that is still waiting.
class ChatLoop : public ChatTest {
 protected:
  // The relay requests that carried the chat's system message.
  std::vector<Json> chat_requests() const {
    std::vector<Json> out;
    // The same filter as requests_holding in support.hpp: relay ("functions") requests other than
    // analytics whose payload mentions the marker. This keeps the count of chat_requests() equal
    // to requests_holding(kChat).
    for (const auto& r : stand.requests())
      if (r.service == "functions" && r.endpoint != "analytics" && r.payload.dump().find(kChat) != std::string::npos)
        out.push_back(r.payload);
    return out;
  }
  // Ends a chat still waiting, its prompt included, and gives the command prompt back.
  Async<void> end_chat() {
    // The loop is cancelled only while it still runs. The wait then fails the test if the task has
    // not finished within 5 s.
    if (chat_task.valid() && !chat_task.done()) {
      chat_task.cancel();
      EXPECT_TRUE(co_await rt::wait_for(chat_task, 5));
    }
    // A chat prompt left pending is cancelled before receive_command() is called, so the next test
    // step starts from the command prompt.
    if (app().input_future && !app().input_future->done()) app().input_future->cancel();
    zelpar::receive_command();
  }
};

TEST_F(ChatLoop, ANewChatGreetsAndPreparesOnlyAtTheFirstNonEmptyInput) {
  auto& chat = zelpar::get_chat_state();
  // The old history has its own system message. The test checks that it survives the greeting and
  // a blank input, and is replaced only once the first real message arrives.
  const Json old_history = Json::array({record("system", "old"), record("user", "earlier")});
  chat.jovrenta = old_history;
  chat.visible_jovrenta = Json::array({record("user", "earlier")});
  chat.thinking_level = zelpar::ThinkingLevel::MAX;
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    const std::size_t before = printed.size();
    start_chat();
    EXPECT_TRUE(co_await chat_waits());
    const Prints greeting = printed_since(before);
    EXPECT_GE(greeting.size(), 2u);
    // Without two greeting prints, front() and back() below would compare the wrong entries, or be
    // undefined on an empty list, so the coroutine stops here.
    if (greeting.size() < 2) co_return;
    EXPECT_EQ(greeting.front(), Print("\nStarting chat session.", "green"));
    EXPECT_EQ(greeting.back(), Print("\nHow can I help?", "default"));
    EXPECT_EQ(app().input->placeholder(), zelpar::CHAT_INPUT_PLACEHOLDER);
    // Not prepared yet, and a blank input changes nothing.
    EXPECT_TRUE(co_await exchange(pilot, "  \n "));
    EXPECT_EQ(printed.size(), before + greeting.size());
    EXPECT_EQ(chat.jovrenta, old_history);

    script_chat(answer_text("**Hello** there"));
    // The input is trimmed. The prints are the blue echo "\nhi", an empty default line, then the
    // raw answer styled as markdown.
    EXPECT_TRUE(co_await exchange(pilot, "  hi  "));
    EXPECT_EQ(printed_since(before + greeting.size()),
              (Prints{{"\nhi", "blue"}, {"", "default"}, {"**Hello** there", "markdown"}}));
    // The rendered Markdown: bold text without its stars.
    EXPECT_THAT(log_text(), HasSubstr("Hello there"));

    // Prepared, then the exchange recorded in both histories.
    auto files = zelpar::get_project_state().project_files.get();
    // Builds the codebase listing the same way the chat does, so the expected system message can
    // be compared byte for byte.
    const std::string listing = co_await zelpar::empwick(*files);
    // The expected system message: the marker, the usage instructions with the deployment's README
    // URL, then the listing from empwick.
    const std::string system_message =
        "\n==ZEL==CHAT_INSTRUCTIONS==PAR==\n\n"
        "\nYou might be asked questions on how to use the Zelpar console\napp; information on how to use it is "
        "available from the README\nthat can be downloaded from " +
        zelpar::get_deployment()->readme_url +
        " using\nthe `holvane` tool.\n\n\n"
        "\nHere's the codebase structure to help you answer questions regarding the codebase:\n\n" +
        listing + "\n\n";
    // The listing carries the description given to src/app.py by index() in ChatTest::SetUp.
    EXPECT_THAT(listing, HasSubstr("Application entry point"));
    // "old" and "earlier" are gone. The full history is the new system message, the greeting, then
    // one user and one assistant record.
    EXPECT_EQ(chat.jovrenta, Json::array({record("system", system_message), kGreeting, record("user", "hi"),
                                          record("assistant", "**Hello** there")}));
    // The visible history mirrors the full one minus the system message.
    EXPECT_EQ(chat.visible_jovrenta,
              Json::array({kGreeting, record("user", "hi"), record("assistant", "**Hello** there")}));
    EXPECT_EQ(chat.thinking_level, zelpar::ThinkingLevel::DEFAULT);
    // The per-message task handle is cleared once its answer is recorded.
    EXPECT_FALSE(chat.current_chat_task.valid());

    // A second message: two records more in each history, prepared only once.
    script_chat(answer_text("Again."));
    EXPECT_TRUE(co_await exchange(pilot, "more"));
    // 4 + 2 = 6 records in the full history, and 3 + 2 = 5 in the visible one.
    EXPECT_EQ(chat.jovrenta.size(), 6u);
    EXPECT_EQ(chat.visible_jovrenta.size(), 5u);
    // The system message is unchanged, so the second message did not prepare the chat again.
    EXPECT_EQ(chat.jovrenta[0]["content"], system_message);
    EXPECT_EQ(chat.jovrenta.back(), record("assistant", "Again."));
    EXPECT_FALSE(chat.current_chat_task.valid());
    co_await end_chat();
  });
}

TEST_F(ChatLoop, ContinuingKeepsTheConversationAndAnEmptyOneStartsAfresh) {
  auto& chat = zelpar::get_chat_state();
  const Json history = Json::array({record("system", "kept system"), kGreeting});
  chat.jovrenta = history;
  chat.visible_jovrenta = Json::array({kGreeting});
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    std::size_t before = printed.size();
    start_chat(true);
    EXPECT_TRUE(co_await chat_waits());
    EXPECT_EQ(printed_since(before), (Prints{{"\nContinuing previous chat conversation.", "green"}}));
    script_chat(answer_text("Still here."), 1, "kept system");
    EXPECT_TRUE(co_await exchange(pilot, "still there?"));
    EXPECT_EQ(chat.jovrenta, Json::array({record("system", "kept system"), kGreeting,
                                          record("user", "still there?"), record("assistant", "Still here.")}));
    co_await end_chat();

    // Continuing an empty conversation is a new chat.
    chat.jovrenta = Json::array();
    before = printed.size();
    start_chat(true);
    EXPECT_TRUE(co_await chat_waits());
    EXPECT_THAT(printed_since(before), ::testing::Contains(Print("\nStarting chat session.", "green")));
    script_chat(answer_text("New."));
    EXPECT_TRUE(co_await exchange(pilot, "hello"));
    EXPECT_THAT(chat.jovrenta[0]["content"].get<std::string>(), HasSubstr(kChat));
    // A fresh system message holding kChat, the greeting, the user record and the answer: 4
    // records.
    EXPECT_EQ(chat.jovrenta.size(), 4u);
    co_await end_chat();
  });
}

TEST_F(ChatLoop, CommandModeCommandsAreRefusedAndOtherSlashWordsGoToTheModel) {
  auto& chat = zelpar::get_chat_state();
  zelpar::get_state().command_ref = Json::object();  // no readme: the router's table still counts
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    // Set after startup, so /custom is known only through command_ref and not through the router's
    // table.
    zelpar::get_state().command_ref = {{"/custom", "A command only the readme lists."}};
    start_chat();
    EXPECT_TRUE(co_await chat_waits());
    const Print refusal{
        "\nSome commands can only be run in command mode. Please exit chat mode using /end to enter command mode.",
        "yellow"};
    // The first input prepares the chat even when it is refused.
    std::size_t before = printed.size();
    // A refused command still prepares the chat: 2 records means system plus greeting. The refusal
    // itself is neither echoed nor recorded.
    EXPECT_TRUE(co_await exchange(pilot, "/goal add a cache"));
    EXPECT_EQ(printed_since(before), Prints{refusal});
    EXPECT_EQ(chat.jovrenta.size(), 2u);
    EXPECT_EQ(chat.visible_jovrenta, Json::array({kGreeting}));
    // Refusal ignores letter case, and it covers a command known only from command_ref.
    for (const char* line : {"/GOAL", "/Init", "/custom now"}) {
      before = printed.size();
      EXPECT_TRUE(co_await exchange(pilot, line));
      EXPECT_EQ(printed_since(before), Prints{refusal}) << line;
    }
    EXPECT_EQ(chat.jovrenta.size(), 2u);
    // No refused command reached the model.
    EXPECT_EQ(requests_holding(kChat), 0u);

    // A slash word that names no command is an ordinary message.
    script_chat(answer_text("That is no command."), 1, "/nosuch thing");
    before = printed.size();
    EXPECT_TRUE(co_await exchange(pilot, "/nosuch thing"));
    EXPECT_EQ(printed_since(before),
              (Prints{{"\n/nosuch thing", "blue"}, {"", "default"}, {"That is no command.", "markdown"}}));
    // The unknown slash word was answered like any message: 2 records more.
    EXPECT_EQ(chat.jovrenta.size(), 4u);
    co_await end_chat();
  });
}

TEST_F(ChatLoop, AnInsufficientBalanceEndsTheChatWithTheMessageRecorded) {
  auto& chat = zelpar::get_chat_state();
  // Zero dollars; set_balance stores micro-dollars, so this writes "0".
  set_balance(0);
  test_support::AnalyticsWatch watch(stand);
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    start_chat();
    EXPECT_TRUE(co_await chat_waits());
    // send() instead of exchange(): the chat ends here rather than waiting for another message.
    co_await send(pilot, "are you there?");
    EXPECT_TRUE(co_await finished(chat_task));
    EXPECT_TRUE(holds("\nare you there?"));
    const Prints ending = {{"\nInsufficient balance, unable to continue.", "red"}, {"\nChat session ended.", "yellow"}};
    // std::min keeps the iterator from moving before begin() when fewer than two prints exist.
    EXPECT_EQ(Prints(printed.end() - std::min<std::ptrdiff_t>(2, std::ssize(printed)), printed.end()), ending);
    // The message that could not be paid for is still recorded in both histories.
    EXPECT_EQ(chat.jovrenta.back(), record("user", "are you there?"));
    EXPECT_EQ(chat.visible_jovrenta.back(), record("user", "are you there?"));
    EXPECT_EQ(requests_holding(kChat), 0u);
    expect_prompt_back();
  });
  // The low-balance event is reported exactly once for the whole run.
  EXPECT_EQ(watch.count_once("zc_low_balance", 1), 1);
}

TEST_F(ChatLoop, CtrlRWhileTheModelWorksStopsTheAnswerAndEndsTheChat) {
  auto& chat = zelpar::get_chat_state();
  Json slow = answer_text("too late");
  // Delayed 20 s so the answer is still outstanding when Ctrl+R is pressed.
  slow["delay_ms"] = 20000;
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    start_chat();
    EXPECT_TRUE(co_await chat_waits());
    script_chat(slow);
    co_await send(pilot, "take your time");
    EXPECT_TRUE(co_await stand_in_asked(kChat));
    const Task turn = chat.current_chat_task;
    EXPECT_TRUE(turn.valid());
    const std::size_t before = printed.size();
    co_await pilot.press("ctrl+r");
    EXPECT_TRUE(co_await finished(chat_task, 10));
    EXPECT_TRUE(turn.cancelled());
    EXPECT_FALSE(chat.current_chat_task.valid());
    EXPECT_EQ(printed_since(before),
              (Prints{{"\nZelpar has been reset, enter a command to continue.", "yellow"}}));
    // The user record stays, and no assistant record is added for the cancelled answer.
    EXPECT_EQ(chat.jovrenta.back(), record("user", "take your time"));
    EXPECT_EQ(chat.visible_jovrenta.back(), record("user", "take your time"));
    expect_prompt_back();
  });
}

// Ctrl+R stops a message at any moment after it was sent, not only once the model works: while
// the new chat is prepared (every worker busy, so the codebase listing waits) and while the
// balance check waits for a top-up that the payment service holds back. No model is asked
// after the reset, and the chat ends.
TEST_F(ChatLoop, CtrlRBeforeTheModelIsAskedStopsTheMessage) {
  // The hold tasks assume the shared pool has exactly this many threads; occupying all of them
  // keeps the listing from starting.
  constexpr int kWorkerThreads = 4;  // the runtime's shared pool
  auto& chat = zelpar::get_chat_state();
  // Shared ownership lets each thread lambda copy the flag by value. Storing false in release()
  // lets every hold loop exit.
  auto busy = std::make_shared<std::atomic<bool>>(false);
  std::vector<Task> workers;
  // Each window stages one stall. hold() sets it up before the message, reached() waits until the
  // message sits in it, and release() undoes it after the chat ended.
  struct Window {
    const char* name;
    std::function<void()> hold;
    std::function<Async<bool>()> reached;  // the message waits in the window
    std::function<void()> release;
  };
  const std::vector<Window> windows = {
      {"the preparation",
       [&] {
         // Set before the workers start, so none of them can exit early.
         busy->store(true);
         for (int i = 0; i < kWorkerThreads; ++i) {
           auto hold = [busy] {
             while (busy->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
           };
           workers.push_back(rt::start_task(rt::to_thread(hold), "hold a worker"));
         }
       },
       [&]() -> Async<bool> {
         // The preparation window counts as reached once the turn task exists, while the pool is
         // still blocked.
         co_return co_await until([&] { return chat.current_chat_task.valid(); });
       },
       [&] { busy->store(false); }},
      {"the balance check",
       [&] {
         // Below the trigger with a card: the check tops up, and the payment is answered late.
         stand.put_document("billing/" + zelpar::get_state().auth.user_id.value(),
                            {{"balance_musd", {{"integerValue", "1500000"}}},
                             {"stripe_customer_id", {{"stringValue", "cus_123"}}},
                             {"stripe_payment_method_id", {{"stringValue", "pm_456"}}}});
         zelpar::get_state().user_settings = {{"balance", {{"auto_charge", true}}}};
         // The take_payment reply is delayed 20 s, so the check is still waiting when Ctrl+R
         // comes.
         const Json late = {{"delay_ms", 20000}, {"reply", {{"success", true}}}};
         stand.load_script({{"overrides", {{"take_payment", Json::array({late})}}}});
       },
       [&]() -> Async<bool> {
         co_return co_await until([&] {
           for (const auto& r : stand.requests())
             if (r.endpoint == "take_payment") return true;
           return false;
         });
       },
       [] {}},
  };
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    for (const Window& w : windows) {
      SCOPED_TRACE(w.name);
      start_chat();
      EXPECT_TRUE(co_await chat_waits());
      script_chat(answer_text("too late"));  // what a model asked after all would answer
      w.hold();
      const std::size_t before = printed.size();
      co_await send(pilot, "are you there?");
      EXPECT_TRUE(co_await w.reached());
      co_await pilot.press("ctrl+r");
      // Waits for the reset notice first, then for the loop itself to return.
      EXPECT_TRUE(co_await printed_holds("\nZelpar has been reset, enter a command to continue."));
      EXPECT_TRUE(co_await finished(chat_task, 10));
      w.release();
      EXPECT_EQ(requests_holding(kChat), 0u);
      EXPECT_FALSE(chat.current_chat_task.valid());
      for (const Print& p : printed_since(before)) EXPECT_NE(p.second, "markdown") << p.first;
      expect_prompt_back();
    }
    for (const Task& w : workers) EXPECT_TRUE(co_await finished(w));
  });
}

// Ctrl+S and Ctrl+R in one read: the reset is handled before the loop has taken the message,
// so the message must not go out after it, and the prompt stays live.
TEST_F(ChatLoop, CtrlRInTheSameBurstAsTheSubmitStopsTheMessage) {
  auto& chat = zelpar::get_chat_state();
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    start_chat();
    EXPECT_TRUE(co_await chat_waits());
    script_chat(answer_text("too late"));
    const Json history = chat.jovrenta;
    const std::size_t before = printed.size();
    // The text is placed directly in the editor so that Ctrl+S in the same fed chunk submits it.
    app().input->set_text("are you there?");
    co_await pilot.feed("\x13\x12");  // Ctrl+S, Ctrl+R
    EXPECT_TRUE(co_await finished(chat_task, 10));
    EXPECT_EQ(printed_since(before),
              (Prints{{"\nZelpar has been reset, enter a command to continue.", "yellow"}}));
    EXPECT_EQ(requests_holding(kChat), 0u);
    EXPECT_EQ(chat.jovrenta, history);
    EXPECT_FALSE(chat.current_chat_task.valid());
    // The reset must not leave a spinner running behind the live prompt.
    EXPECT_FALSE(app().spinner_task.valid());
    expect_prompt_back();
  });
}

TEST_F(ChatLoop, CtrlRWhileTheLoopWaitsEndsTheChatQuietly) {
  auto& chat = zelpar::get_chat_state();
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    // Captures debug-level logs, so the quiet end can still be checked in the log.
    test_support::LogCapture logs({}, {true, spdlog::level::debug});
    start_chat();
    EXPECT_TRUE(co_await chat_waits());
    script_chat(answer_text("Hi."));
    EXPECT_TRUE(co_await exchange(pilot, "hi"));
    // Snapshot after one full answer; the reset while waiting adds nothing to it.
    const Json history = chat.jovrenta;
    const std::size_t before = printed.size();
    co_await pilot.press("ctrl+r");
    EXPECT_TRUE(co_await finished(chat_task, 10));
    EXPECT_TRUE(logs.has(spdlog::level::debug, "Chat session cancelled by user (Ctrl+R)."));
    EXPECT_EQ(printed_since(before),
              (Prints{{"\nZelpar has been reset, enter a command to continue.", "yellow"}}));
    EXPECT_EQ(chat.jovrenta, history);
    expect_prompt_back();
  });
}

TEST_F(ChatLoop, CtrlQWhileTheModelWorksEndsTheApplicationInTime) {
  Json slow = answer_text("never");
  // A 60 s delay, far beyond the shutdown budget, so only cancellation can end the turn in time.
  slow["delay_ms"] = 60000;
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    start_chat();
    EXPECT_TRUE(co_await chat_waits());
    script_chat(slow);
    co_await send(pilot, "think hard");
    EXPECT_TRUE(co_await stand_in_asked(kChat));
    // Copied before Ctrl+Q so that the turn can still be checked after the application has exited.
    const Task turn = zelpar::get_chat_state().current_chat_task;
    // The clock starts before Ctrl+Q; the bound below allows one second beyond the budget.
    const auto start = std::chrono::steady_clock::now();
    co_await pilot.press("ctrl+q");
    co_await pilot.wait_for_exit();
    EXPECT_FALSE(pilot.running());
    // The shutdown budget is 5 s.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              5.0 + 1.0);
    EXPECT_TRUE(turn.done());
  });
}

// ---- one answer ------------------------------------------------------------------------------

TEST_F(ChatLoop, OneAnswerOffersTheChatToolsInOrderAtTheChatLevel) {
  auto& chat = zelpar::get_chat_state();
  // A continued system message that still holds kChat, so the default rule of script_chat matches
  // it.
  chat.jovrenta = Json::array({record("system", std::string(kChat) + " continued"), kGreeting});
  chat.visible_jovrenta = Json::array({kGreeting});
  chat.thinking_level = zelpar::ThinkingLevel::MAX;
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    start_chat(true);
    EXPECT_TRUE(co_await chat_waits());
    // Two replies in order: first a read_file call, then the final answer. The answer's rule
    // matches "print('app')", which appears only once the tool result is in the request.
    script_chat(answer_call("read_file", {{"filepath", "src/app.py"}}));
    script_chat(answer_text("It prints app."), 1, "print('app')");
    EXPECT_TRUE(co_await exchange(pilot, "What does src/app.py do?"));
    EXPECT_EQ(chat.jovrenta.back(), record("assistant", "It prints app."));
    co_return;
  });
  // calls is inspected after drive() returns; the first entry is the first model call of the
  // answer.
  ASSERT_FALSE(calls.empty());
  const auto& call = calls.front();
  EXPECT_EQ(call.model, "GPT_6_1_SOL_XHIGH");  // the head of the MAX chat list
  EXPECT_EQ(call.prompt, "What does src/app.py do?");
  EXPECT_EQ(call.policy, zelpar::MCPAccessPolicy::READ_ONLY);
  // The model gets the stored history plus the new user record. Neither the tool call nor the
  // answer is part of it yet.
  EXPECT_EQ(call.params.at("messages"), Json::array({record("system", std::string(kChat) + " continued"),
                                                     kGreeting, record("user", "What does src/app.py do?")}));
  // The seven chat tools in order, then the MCP discovery tools.
  const std::vector<std::string> chat_tools{"kestrum", "ostravik", "read_file", "elvorask",
                                            "holvane", "olbrech",  "kivvenar"};
  // The expected names: the seven chat tools first, then every MCP discovery tool.
  std::vector<std::string> expected = chat_tools;
  for (auto name : zelpar::ai::MCP_DISCOVERY_TOOLS) expected.emplace_back(name);
  EXPECT_EQ(planning_test::tool_names(call), expected);
  // As the stand-in received them (the adapter declares them in its catalogue's order): no
  // tool that writes.
  const auto requests = chat_requests();
  // One request for the tool call, and one for the answer after the tool result.
  ASSERT_EQ(requests.size(), 2u);
  const std::vector<std::string> names = tool_names_of(requests[0]);
  EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(expected));
}

TEST_F(ChatLoop, AnEmptyAnswerAndAFailingModelGetTheFallbackText) {
  auto& chat = zelpar::get_chat_state();
  const std::string fallback = "Sorry, I couldn't generate a response. Please try again.";
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    test_support::LogCapture logs({}, {true, spdlog::level::debug});
    start_chat();
    EXPECT_TRUE(co_await chat_waits());
    // An empty text answer, which gets the fallback without any error being logged.
    script_chat(answer_text(""));
    EXPECT_TRUE(co_await exchange(pilot, "say nothing"));
    EXPECT_EQ(printed.back(), Print(fallback, "markdown"));
    EXPECT_EQ(chat.jovrenta.back(), record("assistant", fallback));
    EXPECT_EQ(chat.visible_jovrenta.back(), record("assistant", fallback));
    EXPECT_TRUE(logs.at(spdlog::level::err).empty());

    // No reply scripted: every model of the list fails.
    EXPECT_TRUE(co_await exchange(pilot, "fail please"));
    EXPECT_EQ(printed.back(), Print(fallback, "markdown"));
    EXPECT_EQ(chat.jovrenta.back(), record("assistant", fallback));
    int lines = 0;
    // Counts the error lines that start with the prefix; rfind at position 0 tests the start only.
    for (const auto& t : logs.at(spdlog::level::err)) lines += t.rfind("Error during chat AI call: ", 0) == 0;
    EXPECT_EQ(lines, 1);
    EXPECT_FALSE(logs.has(spdlog::level::err, "Exception while awaiting chat response task: "));
    // System, greeting, then two user records and two fallback answers: 6.
    EXPECT_EQ(chat.jovrenta.size(), 6u);
    co_await end_chat();
  });
}

TEST_F(ChatLoop, AFailureBeforeTheModelCallIsLoggedByTheLoopAndAnswered) {
  auto& chat = zelpar::get_chat_state();
  // Over the threshold, with a record compaction cannot classify: the answer fails before any
  // model call.
  std::string long_text;
  // THRESHOLD + 1 repetitions of " cat", so the history is above the threshold.
  for (int i = 0; i <= zelpar::CHAT_TOKEN_THRESHOLD; ++i) long_text += " cat";
  // The third record has no role, the record that the earlier comment says compaction cannot
  // classify.
  chat.jovrenta = Json::array({record("system", kChat), kGreeting, Json{{"content", long_text}}});
  chat.visible_jovrenta = Json::array({kGreeting});
  const std::string fallback = "Sorry, I couldn't generate a response. Please try again.";
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    test_support::LogCapture logs({}, {true, spdlog::level::debug});
    start_chat(true);
    EXPECT_TRUE(co_await chat_waits());
    EXPECT_TRUE(co_await exchange(pilot, "hello"));
    EXPECT_EQ(printed.back(), Print(fallback, "markdown"));
    EXPECT_EQ(chat.jovrenta.back(), record("assistant", fallback));
    EXPECT_EQ(chat.visible_jovrenta.back(), record("assistant", fallback));
    // This failure is logged by the loop while it awaits the answer task, not by the model call,
    // which never happened.
    EXPECT_TRUE(logs.has(spdlog::level::err, "Exception while awaiting chat response task: "));
    EXPECT_FALSE(logs.has(spdlog::level::err, "Error during chat AI call: "));
    EXPECT_EQ(requests_holding(kChat), 0u);
    EXPECT_FALSE(chat.current_chat_task.valid());
    // end_chat() cancels the waiting loop and its prompt before the next test.
    co_await end_chat();
  });
}

}  // namespace
}  // namespace chat_test
