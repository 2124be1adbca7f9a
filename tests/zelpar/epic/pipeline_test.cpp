// The goal pipeline with its epic branch and the launch-goal hand-over, end to end on the
// headless back end against the operator stand-in: an epic run that saves its goals, and a goal
// launched from chat that succeeds and is reported back into the chat.
#include "zelpar/pipeline/support.hpp"

#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/tarvenel.hpp"

namespace pipeline_test {
namespace {

using test_support::LogCapture;

// Marker text that picks the decomposition reply: a scripted rule answers a request whose prompt
// contains it.
const char* const kFarlusk = "==ZEL==DECOMPOSE_EPIC_TO_GOALS==PAR==";
// The chat prompt. The scripted tool-call reply is matched against it.
const char* const kChat = "You are chatting about the project.";

class EpicPipeline : public PipelineTest {
 protected:
  // Runs tarvenel on the text with the given epic flag and puts the task in current_goal_task, the
  // slot these tests read.
  Task start(const std::string& text, bool epic) {
    Task task = rt::start_task(zelpar::tarvenel(text, false, epic), "goal");
    zelpar::get_workflow_state().current_goal_task = task;
    return task;
  }
  // The goal-run equivalent of typing: sets the editor text, then submits with Ctrl+S.
  Async<void> submit(tui::Pilot& pilot, const std::string& text) {
    app().input->set_text(text);
    co_await pilot.press("ctrl+s");
  }
};

TEST_F(EpicPipeline, AnEpicRunSavesItsGoalsAndRecordsThem) {
  sign_in_with_balance();
  // Scripted file-selection answer so the run reaches the decomposition step.
  script(kObrantis, final_answer({{"files", {"src/app.py"}}}));
  script(kFarlusk,
         final_answer({{"slug", "shop"},
                       {"goals",
                        {{{"short_desc", "Catalogue"}, {"text", "List the products. #yolo"}, {"dev_time", 3}},
                         {{"short_desc", "Cart"}, {"text", "Add a cart."}, {"dev_time", 4}}}}}),
         1);
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    PrintTap tap;
    // The request carries #no-clarify and #commit. The saved epic lists them one per line together
    // with #llm-family(gemini), as the expected file shows.
    Task run = start(std::string("Build the shop #no-clarify #commit") + kGemini, true);
    // The epic review picker: "y" accepts, then the directives prompt takes "#no-test" for every
    // goal.
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    co_await pilot.press("y");
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_TEXT));
    co_await submit(pilot, "#no-test");
    EXPECT_TRUE(co_await finished(run));
    EXPECT_EQ(zelpar::get_workflow_state().goal_status, "success");
    EXPECT_FALSE(tap.prints.empty());
    // Guarded so back() is never called on an empty list after the failed expectation above.
    if (!tap.prints.empty()) {
      EXPECT_EQ(tap.prints.back(), (std::pair<std::string, std::string>{
                                     "\nEpic goals created and saved. Zel on! 🤘", "green"}));
    }
    // The model's #yolo in the first goal is removed and reported once for the whole set.
    EXPECT_TRUE(tap.has("\nRemoved permission directives the model wrote into the proposed goals: #yolo",
                        "yellow"));
    expect_prompt_back();
  });
  const Json& epic = zelpar::get_workflow_state().epic;
  ASSERT_TRUE(epic.contains("goals") && epic.contains("file")) << epic.dump();
  EXPECT_EQ(epic["goals"].size(), 2u);
  // The stored text keeps the space left where "#yolo" was: "List the products. #yolo" becomes
  // "List the products. ". The file below writes it trimmed.
  EXPECT_EQ(epic["goals"][0]["text"], "List the products. ");
  // The file name comes from the slug "shop", inside the project's .zelpar directory.
  const fs::path file = project_ / ".zelpar" / "shop.md";
  EXPECT_EQ(epic["file"], file.string());
  EXPECT_EQ(read_file(file),
            "# ===EPIC===\n\nBuild the shop\n\n#no-clarify\n#commit\n#llm-family(gemini)\n\n"
            "# ===GOAL===\n- [ ] **Complete**\n\nList the products.\n\n#no-test\n\n"
            "# ===GOAL===\n- [ ] **Complete**\n\nAdd a cart.\n\n#no-test\n");
}

TEST_F(EpicPipeline, AGoalLaunchedFromChatSucceedsAndIsReportedBack) {
  sign_in_with_balance();
  script(kObrantis, final_answer({{"files", {"src/app.py"}}}));
  script(kDolvrim, final_answer(proposal(2)));
  script(kNistrel, final_answer({{"tasks", Json::array()}}));
  script(kPendrall, final_answer({{"deltas",
                                   {{{"filepath", "src/app.py"}, {"explanation", "Greets politely."}, {"deleted", false}},
                                    {{"filepath", "old.py"}, {"explanation", "No longer used."}, {"deleted", true}}}}}));
  // The chat reply is a Gemini function call to kivvenar with the goal "Change the greeting.".
  script(kChat, test_support::gemini_reply(Json::array(
                    {test_support::gemini_call("kivvenar", {{"goal", "Change the greeting."}})})),
         1);
  auto& chat = zelpar::get_chat_state();
  chat.jovrenta = Json::array({{{"role", "system"}, {"content", kChat}}});
  chat.visible_jovrenta = Json::array();
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    // Empty logger list at debug level. The check below looks for an exact line from the chat
    // loop.
    LogCapture log({}, {true, spdlog::level::debug});
    // The full model list; the tool aborts the call on the first model.
    std::vector<zelpar::LlmModel> models =
        zelpar::ai::get_crundel(zelpar::LlmPurpose::EPIC_GOALS, std::nullopt, zelpar::LlmFamily::GEMINI);
    Json params = {{"tools", {"kivvenar"}}};
    bool aborted = false;
    try {
      co_await zelpar::ai::zandrop(std::move(models), kChat, std::move(params));
    } catch (const zelpar::ZelparAbortChat&) {
      aborted = true;
    }
    EXPECT_TRUE(aborted);
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_GOAL));
    // The editor is prefilled with the proposed goal, a blank line and #no-clarify.
    EXPECT_EQ(app().input->text(), "Change the greeting.\n\n#no-clarify");
    co_await pilot.press("ctrl+s");
    // The goal runs in the slot; its proposal review is answered here.
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    EXPECT_TRUE(zelpar::get_workflow_state().current_goal_task.valid());
    // last_goal records the submitted text exactly, #no-clarify included.
    EXPECT_EQ(zelpar::get_workflow_state().last_goal, "Change the greeting.\n\n#no-clarify");
    co_await pilot.press("y");
    // The chat resumes with the conversation kept and waits for the next message.
    EXPECT_TRUE(co_await wait_for_line("Continuing previous chat conversation.", 60));
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::CHAT));
    EXPECT_EQ(zelpar::get_workflow_state().goal_status, "success");
    // After a successful run the slot is already empty by the time the chat waits.
    EXPECT_FALSE(zelpar::get_workflow_state().current_goal_task.valid());
    // Ctrl+R ends the resumed chat, and with it the hand-over.
    co_await pilot.press("ctrl+r");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Exact equality here, unlike the substring match used elsewhere.
    auto ended = [&] {
      for (const auto& l : log.lines())
        if (l.text == "Chat session cancelled by user (Ctrl+R).") return true;
      return false;
    };
    while (!ended() && std::chrono::steady_clock::now() < deadline) co_await rt::sleep(0.02);
    EXPECT_TRUE(ended());
    // A short pause after the log line so the command prompt has time to come back.
    co_await rt::sleep(0.05);
    expect_prompt_back();
  });
  // Built from the scripted deltas in order. The final goal has #no-clarify removed.
  const Json done = {{"role", "assistant"},
                     {"content",
                      "Goal completed.\n\nFinal goal: Change the greeting.\n\nChanges made:\n"
                      "- `src/app.py`: Greets politely.\n- `old.py` (DELETED): No longer used."}};
  EXPECT_EQ(chat.jovrenta.back(), done);
  EXPECT_EQ(chat.visible_jovrenta.back(), done);
  // The proposal sits just before the completion report in the history.
  EXPECT_EQ(chat.jovrenta[chat.jovrenta.size() - 2]["content"],
            "Launching the goal process with this proposed goal:\n\nChange the greeting.");
}

TEST_F(EpicPipeline, CtrlRDuringALaunchedGoalRunGivesThePromptBack) {
  sign_in_with_balance();
  // The file selection hangs until Ctrl+R.
  stand.load_script(Json{{"replies", Json::array({Json{{"match", kObrantis}, {"count", 100}, {"delay_ms", 20000},
                                                       {"status", 500}, {"reply", {{"error", "late"}}}}})}});
  script(kChat, test_support::gemini_reply(Json::array(
                    {test_support::gemini_call("kivvenar", {{"goal", "Change the greeting."}})})),
         1);
  auto& chat = zelpar::get_chat_state();
  chat.jovrenta = Json::array({{{"role", "system"}, {"content", kChat}}});
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    // Only the kivvenar logger is captured, with the option set to false, unlike the other tests.
    LogCapture log({"zelpar.ai.tools.kivvenar"}, {false});
    std::vector<zelpar::LlmModel> models =
        zelpar::ai::get_crundel(zelpar::LlmPurpose::EPIC_GOALS, std::nullopt, zelpar::LlmFamily::GEMINI);
    Json params = {{"tools", {"kivvenar"}}};
    try {
      co_await zelpar::ai::zandrop(std::move(models), kChat, std::move(params));
    } catch (const zelpar::ZelparAbortChat&) {
    }
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_GOAL));
    co_await pilot.press("ctrl+s");
    // Waiting for the request guarantees the run is blocked in the delayed call, not before it.
    EXPECT_TRUE(co_await wait_for_request(kObrantis));
    const Task run = zelpar::get_workflow_state().current_goal_task;
    EXPECT_TRUE(run.valid() && !run.done());
    co_await pilot.press("ctrl+r");
    // The delayed reply takes 20 s, so finishing within 10 s shows Ctrl+R cancelled the run.
    EXPECT_TRUE(co_await finished(run, 10));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto logged = [&](const std::string& text) {
      for (const auto& l : log.lines())
        if (l.text.find(text) != std::string::npos) return true;
      return false;
    };
    while (!logged("Goal launch was cancelled by the user.") && std::chrono::steady_clock::now() < deadline)
      co_await rt::sleep(0.02);
    EXPECT_TRUE(logged("Goal launch was cancelled by the user."));
    co_await rt::sleep(0.05);
    // Cancellation leaves the status "cancelled", which the completion report never reports.
    EXPECT_EQ(zelpar::get_workflow_state().goal_status, "cancelled");
    EXPECT_FALSE(zelpar::get_workflow_state().current_goal_task.valid());
    // A cancelled launch goes straight back to the command prompt without resuming the chat.
    EXPECT_EQ(log_text().find("Continuing previous chat conversation."), std::string::npos);
    expect_prompt_back();
  });
  // Neither a completion nor a failure report is added for a cancelled run.
  EXPECT_EQ(chat.jovrenta.back()["content"],
            "Launching the goal process with this proposed goal:\n\nChange the greeting.");
}

}  // namespace
}  // namespace pipeline_test
