// The launch-goal tool of chat mode: the tool through a scripted model's tool loop (it ends the
// call with ZelparAbortChat and no other model is tried), the hand-over on the headless back
// end (the review in the editor, the goal run, the chat loop resumed, Ctrl+R), and
// the outcome report that goes into both chat histories.
#include "support.hpp"

#include "support/async.hpp"
#include "support/zelpar_logs.hpp"
#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/tools/kivvenar.hpp"
#include "zelpar/ai/tools/tools.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/trelliva.hpp"

namespace epic_test {
namespace {

namespace tools = zelpar::ai::tools;
using test_support::LogCapture;
using test_support::Prints;
using Print = std::pair<std::string, std::string>;
using zelpar::InputMode;
using zelpar::Task;

// The chat's system prompt. The scripted rule is matched against it, so the tool call answers only
// the chat turn. SetUp stores it as the first history entry.
const char* const kChat = "You are chatting about the project.";
// The tool writes this prefix into both histories, followed by the goal exactly as the model gave
// it. The tests append the raw, untrimmed goal to it.
const std::string kProposal = "Launching the goal process with this proposed goal:\n\n";

// An assistant-role message in the same shape the chat histories store, so whole entries can be
// compared with EXPECT_EQ.
Json assistant(const std::string& content) { return {{"role", "assistant"}, {"content", content}}; }

// ---- the outcome report --------------------------------------------------------------------

TEST(GoalReport, TheFinalGoalAndTheChangeLines) {
  // A non-empty clarified_goal wins over goal, and its directive tokens are dropped: "Rewritten
  // #commit" gives "Rewritten". The second argument "S" is not used while the issue supplies a
  // goal.
  EXPECT_EQ(tools::_get_final_goal({{"clarified_goal", "Rewritten #commit"}, {"goal", "Typed"}}, "S"),
            "Rewritten");
  // An empty clarified_goal falls back to goal. "#NO-CLARIFY" is removed whatever its case.
  EXPECT_EQ(tools::_get_final_goal({{"clarified_goal", ""}, {"goal", "Typed #NO-CLARIFY"}}, "S"), "Typed");
  // With neither key present, the second argument is the source. "Add logs\n\n#no-clarify" becomes
  // "Add logs", with the trailing blank lines trimmed as well.
  EXPECT_EQ(tools::_get_final_goal(Json::object(), "Add logs\n\n#no-clarify"), "Add logs");
  // A null goal counts as absent, so the fallback text is used again.
  EXPECT_EQ(tools::_get_final_goal({{"goal", nullptr}}, "Add logs\n\n#No-Clarify"), "Add logs");

  // One change line per delta: "- `path`: explanation", with " (DELETED)" after the path only when
  // deleted is true.
  EXPECT_EQ(tools::_format_goal_delta({{"filepath", "src/a.py"}, {"explanation", "Added a."}, {"deleted", false}}),
            "- `src/a.py`: Added a.");
  EXPECT_EQ(tools::_format_goal_delta({{"filepath", "old.py"}, {"explanation", "Gone."}, {"deleted", true}}),
            "- `old.py` (DELETED): Gone.");
  // Missing keys give empty fields instead of throwing.
  EXPECT_EQ(tools::_format_goal_delta(Json::object()), "- ``: ");
  // A null filepath is printed as "None", not as an empty field.
  EXPECT_EQ(tools::_format_goal_delta({{"filepath", nullptr}, {"explanation", "x"}}), "- `None`: x");
}

// Adds nothing to SessionTest. It only gives these report tests their own suite name.
class ChatReport : public test_support::SessionTest {};

TEST_F(ChatReport, CompletionOnlyForSuccessAndTheFailureMessage) {
  auto& workflow = zelpar::get_workflow_state();
  auto& chat = zelpar::get_chat_state();
  // The history starts with a single system message, so a size of 1 afterwards shows that nothing
  // was appended.
  chat.jovrenta = Json::array({{{"role", "system"}, {"content", "s"}}});
  chat.visible_jovrenta = Json::array();
  workflow.issue = {{"goal", "Add logs"},
                    {"deltas",
                     {{{"filepath", "a.py"}, {"explanation", "Logged."}, {"deleted", false}},
                      {{"filepath", "b.py"}, {"explanation", "Removed."}, {"deleted", true}}}}};
  // A coroutine that finishes at once fills the goal slot, so the test can see whether the
  // completion report clears the slot.
  workflow.current_goal_task = rt::start_task([]() -> Async<void> { co_return; }(), "goal");
  // No status, "failure" and "cancelled" each return false, append nothing to the history and
  // leave the slot filled.
  for (std::optional<std::string> status : {std::optional<std::string>{}, std::optional<std::string>{"failure"},
                                            std::optional<std::string>{"cancelled"}}) {
    workflow.goal_status = status;
    EXPECT_FALSE(tools::_append_goal_completion_to_chat(workflow, "Add logs\n\n#no-clarify"));
    EXPECT_EQ(chat.jovrenta.size(), 1u);
    EXPECT_TRUE(workflow.current_goal_task.valid());
  }
  // Only the status "success" makes the completion report append.
  workflow.goal_status = "success";
  EXPECT_TRUE(tools::_append_goal_completion_to_chat(workflow, "Add logs\n\n#no-clarify"));
  // Final goal from _get_final_goal ("Add logs"), then one line per delta from _format_goal_delta,
  // in the order of the deltas.
  const Json done = assistant(
      "Goal completed.\n\nFinal goal: Add logs\n\nChanges made:\n- `a.py`: Logged.\n- `b.py` (DELETED): Removed.");
  EXPECT_EQ(chat.jovrenta.back(), done);
  // The visible history started empty, so the report is its only entry.
  EXPECT_EQ(chat.visible_jovrenta, Json::array({done}));
  // Success also clears the goal slot. This is the case the finished task at the top was set up
  // for.
  EXPECT_FALSE(workflow.current_goal_task.valid());
  // Null deltas give the line "No code changes were generated.". The goal "G" comes from the
  // issue, so the empty fallback text is never read.
  EXPECT_EQ(tools::_build_goal_completion_message({{"goal", "G"}, {"deltas", nullptr}}, "")["content"],
            "Goal completed.\n\nFinal goal: G\n\nChanges made:\nNo code changes were generated.");

  // The failure path is checked against a null history. The expectation below shows it ends up as
  // an array that holds only the failure message.
  chat.jovrenta = nullptr;
  chat.visible_jovrenta = Json::array();
  // Takes no arguments: it reads the chat state itself and appends the same message to both
  // histories.
  tools::_append_goal_failure_to_chat();
  const Json failed = assistant("The goal workflow did not complete successfully.");
  EXPECT_EQ(chat.jovrenta, Json::array({failed}));
  EXPECT_EQ(chat.visible_jovrenta, Json::array({failed}));
}

// A proposal that is only whitespace is refused before either history is touched.
TEST_F(ChatReport, ABlankProposalLaunchesNothing) {
  auto& chat = zelpar::get_chat_state();
  chat.jovrenta = Json::array({assistant("hi")});
  // The returned string is the tool's answer to the model. Here it explains that nothing was
  // launched.
  const Json answer = rt::run(tools::TOOL_MAPPING.at("kivvenar").async(Json{{"goal", " \n\t "}}));
  EXPECT_EQ(answer, "No goal was launched because the proposed goal was empty.");
  EXPECT_EQ(chat.jovrenta, Json::array({assistant("hi")}));
  EXPECT_EQ(chat.visible_jovrenta, Json::array());
  // The tool is registered as async, which is why it is invoked through .async and driven to
  // completion with rt::run.
  EXPECT_TRUE(tools::TOOL_MAPPING.at("kivvenar").is_async());
}

// ---- the hand-over on the application ------------------------------------------------------

class LaunchGoal : public EpicAppTest {
 protected:
  // Starts each test inside a chat: a system message and a greeting in the full history, only the
  // greeting in the visible one, and the input mode set to CHAT.
  void SetUp() override {
    EpicAppTest::SetUp();
    auto& chat = zelpar::get_chat_state();
    chat.jovrenta = Json::array({{{"role", "system"}, {"content", kChat}}, assistant("How can I help?")});
    chat.visible_jovrenta = Json::array({assistant("How can I help?")});
    zelpar::get_workflow_state().input_mode = InputMode::CHAT;
    // After the application set up logging.
    logs.emplace(std::vector<std::string>{"zelpar.ai.tools.kivvenar"},
                 test_support::LogCaptureOptions{true, spdlog::level::debug});
  }
  // The log capture is released before the base teardown, the reverse of the order used in SetUp.
  void TearDown() override {
    logs.reset();
    EpicAppTest::TearDown();
  }
  // The chat turn in which the model calls kivvenar with `goal`: two models on the list, the
  // first one answering with the tool call. Returns the turn's outcome.
  Async<std::string> chat_turn_calling_kivvenar(const std::string& goal) {
    // One scripted reply: a kivvenar tool call carrying `goal`, given only to a prompt that
    // matches kChat.
    Json rules = Json::array(
        {test_support::matching(planning_test::tool_call("kivvenar", {{"goal", goal}}), kChat)});
    stand.load_script(Json{{"replies", std::move(rules)}});
    // The model list for EPIC_GOALS restricted to the GEMINI family.
    std::vector<zelpar::LlmModel> models =
        zelpar::ai::get_crundel(zelpar::LlmPurpose::EPIC_GOALS, std::nullopt, zelpar::LlmFamily::GEMINI);
    // Keeps the first two models, so a test can show the second is never tried once the tool
    // aborts the call. This assumes the list has at least two entries.
    models.erase(models.begin() + 2, models.end());
    Json params = {{"tools", {"kivvenar"}}};
    // The outcome is turned into a string so that one comparison covers it. ZelparAbortChat is
    // caught first, so it wins even if it derives from std::exception.
    try {
      co_await zelpar::ai::zandrop(std::move(models), kChat, std::move(params));
    } catch (const zelpar::ZelparAbortChat&) {
      co_return "ZelparAbortChat";
    } catch (const std::exception& e) {
      co_return std::string("other error: ") + e.what();
    }
    co_return "ok";
  }
  // The goal run is over: the hand-over has ended (the slot is empty), or the chat has resumed
  // inside it and waits for a message (the slot empty, or holding the finished run until the
  // hand-over ends).
  Async<bool> hand_over_ended(double seconds = 30) {
    // Polls every 20 ms until the chat has resumed and waits for input, or the cancellation is
    // logged. Returns false once the deadline passes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!((resumed() && chat_waits()) || log_has("Goal launch was cancelled by the user."))) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      co_await rt::sleep(0.02);
    }
    // The slot is cleared once the hand-over has returned, a step after the chat took over.
    const Task& slot = zelpar::get_workflow_state().current_goal_task;
    // Then allows up to 5 s for the slot to settle: either empty, or, when the chat resumed inside
    // the hand-over, holding a finished task.
    co_return co_await test_support::until([&] { return !slot.valid() || (resumed() && slot.done()); }, 5);
  }
  // The chat loop took the conversation up again.
  bool resumed() const {
    // Needs the exact text and colour pair somewhere in the printed output. The same text in
    // another style does not count.
    return std::count(printed.begin(), printed.end(),
                      Print{"\nContinuing previous chat conversation.", "green"}) > 0;
  }
  bool chat_waits() {
    // Waiting for a chat message means all three of these: CHAT mode, a pending input future, and
    // an enabled input.
    return zelpar::get_workflow_state().input_mode == InputMode::CHAT && app().input_future &&
           !app().input_future->done() && !app().input->disabled();
  }
  // Ctrl+R ends the resumed chat and with it the hand-over; the prompt is back.
  Async<void> end_resumed_chat(tui::Pilot& pilot) {
    // Ctrl+R is sent while the resumed chat is waiting. The log line confirms the chat loop
    // handled it, not the goal review.
    co_await pilot.press("ctrl+r");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!log_has("Chat session cancelled by user (Ctrl+R).") && std::chrono::steady_clock::now() < deadline)
      co_await rt::sleep(0.02);
    EXPECT_TRUE(log_has("Chat session cancelled by user (Ctrl+R)."));
    // The slot empties only after the hand-over has returned. The 5 s allowance covers the step
    // after the chat ends.
    EXPECT_TRUE(co_await test_support::until([] { return !zelpar::get_workflow_state().current_goal_task.valid(); }, 5));
    expect_prompt_back();
  }
  bool log_has(const std::string& text) const {
    // Matches a substring of any captured line, so prefixes added to log text do not matter.
    for (const auto& l : logs->lines())
      if (l.text.find(text) != std::string::npos) return true;
    return false;
  }
  void expect_prompt_back() {
    // The prompt is back when the mode is COMMAND and the input is enabled again.
    EXPECT_EQ(zelpar::get_workflow_state().input_mode, InputMode::COMMAND);
    EXPECT_FALSE(app().input->disabled());
  }

  // Optional, so SetUp can create it after the base setup and TearDown can drop it before the base
  // teardown.
  std::optional<LogCapture> logs;
};

TEST_F(LaunchGoal, TheToolEndsTheCallAndTheReviewShowsTheProposalWithoutPermissions) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    // Surrounding whitespace and a model-written #yolo, to show what the editor strips and what
    // the history keeps.
    const std::string goal = "\n  Add request logging #yolo.\n";
    EXPECT_EQ(co_await chat_turn_calling_kivvenar(goal), "ZelparAbortChat");
    // One model answered; the second was never asked.
    EXPECT_EQ(relay_payloads().size(), 1u);
    // The history keeps the goal as the model wrote it, #yolo and whitespace included. Only the
    // editor text is cleaned.
    const Json proposal = assistant(kProposal + goal);
    EXPECT_EQ(zelpar::get_chat_state().jovrenta.back(), proposal);
    EXPECT_EQ(zelpar::get_chat_state().visible_jovrenta.back(), proposal);

    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_GOAL));
    // "#yolo" is cut out, leaving "Add request logging .", and "\n\n#no-clarify" is appended after
    // the kept trailing newline.
    EXPECT_EQ(app().input->text(), "\n  Add request logging .\n\n\n#no-clarify");
    EXPECT_EQ(app().input->placeholder(), "Enter your goal here (Ctrl+S/Ctrl+Enter to submit)");
    const Prints opening = {
        {"\nExiting chat and launching a goal.", "yellow"},
        {"\nPlease review the proposed goal below; you may modify it before submitting. (Ctrl+S/Ctrl+Enter to "
         "submit)",
         "default"},
        {"\nRemoved permission directives the model wrote into the proposed goal: #yolo", "yellow"}};
    // Compared as the whole printed list, so nothing else may be printed before the review.
    EXPECT_EQ(printed, opening);

    // Ctrl+R at the review: logged, nothing printed by the hand-over, the prompt back.
    co_await pilot.press("ctrl+r");
    // Ctrl+R at the review ends the hand-over through the cancellation path, not through a resumed
    // chat.
    EXPECT_TRUE(co_await hand_over_ended());
    expect_prompt_back();
    // The cancellation must not surface as an error message anywhere in the output.
    for (const auto& p : printed) EXPECT_EQ(p.first.find("An error occurred"), std::string::npos);
    // No completion or failure report is added; the proposal stays the last history entry.
    EXPECT_EQ(zelpar::get_chat_state().jovrenta.back(), proposal);
    EXPECT_FALSE(resumed());
  });
  // Checked after drive returns, once the logging has run to the end.
  EXPECT_TRUE(log_has("Goal launch was cancelled by the user."));
}

TEST_F(LaunchGoal, AnEmptySubmissionResumesTheChat) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    EXPECT_EQ(co_await chat_turn_calling_kivvenar("Add a cache"), "ZelparAbortChat");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_GOAL));
    // The editor holds the goal followed by a blank line and #no-clarify.
    EXPECT_EQ(app().input->text(), "Add a cache\n\n#no-clarify");
    // Whitespace-only input counts as empty, the same as no input at all.
    co_await submit(pilot, "   \n ");
    EXPECT_TRUE(co_await hand_over_ended());
    // Only the last two prints are compared, the notice and the resumption, because earlier output
    // varies.
    const Prints tail(printed.end() - 2, printed.end());
    EXPECT_EQ(tail, (Prints{{"\nGoal input cancelled or empty.", "yellow"},
                            {"\nContinuing previous chat conversation.", "green"}}));
    EXPECT_EQ(zelpar::get_chat_state().jovrenta.back(), assistant(kProposal + "Add a cache"));
    // An empty submission records no last goal.
    EXPECT_EQ(zelpar::get_workflow_state().last_goal, std::nullopt);
    // The editor placeholder goes back to the chat one once the chat loop takes over.
    EXPECT_EQ(app().input->placeholder(), zelpar::CHAT_INPUT_PLACEHOLDER);
    co_await end_resumed_chat(pilot);
  });
}

TEST_F(LaunchGoal, AGoalRunThatDoesNotSucceedIsReportedAndTheChatResumed) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    EXPECT_EQ(co_await chat_turn_calling_kivvenar("Add a cache"), "ZelparAbortChat");
    // Signed out meanwhile: the goal run stops at its sign-in check, without success.
    zelpar::get_state().auth.firebase_id_token = std::nullopt;
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_GOAL));
    // The developer's own directives stay.
    co_await submit(pilot, "#no-clarify #yolo");
    EXPECT_TRUE(co_await hand_over_ended());
    auto& workflow = zelpar::get_workflow_state();
    EXPECT_EQ(workflow.last_goal, "#no-clarify #yolo");
    EXPECT_NE(workflow.goal_status, "success");
    const Json failed = assistant("The goal workflow did not complete successfully.");
    EXPECT_EQ(zelpar::get_chat_state().jovrenta.back(), failed);
    EXPECT_EQ(zelpar::get_chat_state().visible_jovrenta.back(), failed);
    // Four entries: the system message, the greeting, the proposal and the failure report.
    EXPECT_EQ(zelpar::get_chat_state().jovrenta.size(), 4u);
    EXPECT_TRUE(resumed());
    co_await end_resumed_chat(pilot);
  });
}

}  // namespace
}  // namespace epic_test
