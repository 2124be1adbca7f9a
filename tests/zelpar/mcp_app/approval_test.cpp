// The MCP action approval prompt on the headless back end: the four answers, the reason, and
// the input area and spinner put back exactly as the approval found them.
#include "zelpar/app/support.hpp"
#include "support/async.hpp"
#include "zelpar/mcp_app/co_assert.hpp"

#include "platform/tui/text_area.hpp"

#include <gmock/gmock.h>

namespace zelpar::app_testing {
namespace {

using Answer = std::pair<std::string, std::optional<std::string>>;
using ::testing::ElementsAre;

Async<void> ask(Quimbrel* q, std::string details, std::shared_ptr<std::optional<Answer>> out) {
  *out = co_await q->request_mcp_tool_approval(std::move(details));
}

Async<void> text_prompt(Quimbrel* q, std::shared_ptr<std::optional<std::string>> out) {
  get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
  q->enable_input("Describe the goal");
  *out = co_await q->wait_for_input();
}

Async<void> choice_prompt(Quimbrel* q, std::shared_ptr<std::optional<std::string>> out) {
  std::vector<std::string> keys = {"a", "b"};
  *out = co_await q->get_choice(std::move(keys));
}

class Approval : public AppTest {
 protected:
  // Starts an approval; its answer lands in the returned slot.
  std::shared_ptr<std::optional<Answer>> start(Task* task) {
    auto answer = std::make_shared<std::optional<Answer>>();
    *task = rt::start_task(ask(&app(), "Server: files\nTool: write\nArguments: {}", answer),
                           "approval");
    return answer;
  }
  platform::tui::TextArea& editor() { return *app().input; }
};

TEST_F(Approval, EachChoiceAndTheReason) {
  struct Case {
    std::vector<std::string> keys;  // pressed after the choice prompt opened
    std::string typed;              // then typed and submitted with ctrl+j, when not empty
    Answer expected;
  };
  const std::vector<Case> cases = {
      {{"Y"}, "", {"y", std::nullopt}},
      {{"x", "q", "g"}, "", {"g", std::nullopt}},  // other keys are swallowed
      {{"D"}, "", {"d", std::nullopt}},
      {{"r"}, "   ", {"r", ""}},
      {{"R"}, "\n  not on main\nplease \n\n", {"r", "not on main\nplease"}},
  };
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.expected.first + " " + c.typed);
      Task task;
      auto answer = start(&task);
      co_await settle(pilot);
      EXPECT_EQ(get_workflow_state().input_mode, InputMode::PICKER);
      EXPECT_EQ(editor().placeholder(), "Press 'Y' or 'G' or 'D' or 'R' to make your choice");
      for (const auto& key : c.keys) co_await pilot.press(key);
      if (c.expected.first == "r") {
        EXPECT_EQ(get_workflow_state().input_mode, InputMode::WAITING_FOR_TEXT);
        EXPECT_EQ(editor().placeholder(), "Enter a reason for denying this MCP action");
        co_await pilot.type(c.typed);
        co_await pilot.press("ctrl+j");
      }
      co_await rt::wait_for(task, 2.0);
      CO_ASSERT_TRUE(task.done());
      task.result();
      EXPECT_EQ(*answer, std::optional(c.expected));
      EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
    }
  });
  // The request stays in the log, once per approval, and no line reports the answer.
  const std::vector<std::string> block = {"",
                                          "MCP action approval required:",
                                          "",
                                          "Server: files",
                                          "Tool: write",
                                          "Arguments: {}",
                                          "",
                                          "Grant permission?",
                                          "  (Y) Yolo, allow all commands for this goal.",
                                          "  (G) Grant, just for this goal.",
                                          "  (D) Deny, do not run the command.",
                                          "  (R) Deny, and provide a reason.",
                                          "",
                                          "Ctrl+R to reset."};
  auto lines = log_lines();
  auto first = std::search(lines.begin(), lines.end(), block.begin(), block.end());
  ASSERT_NE(first, lines.end());
  EXPECT_EQ(std::distance(first, lines.end()), static_cast<long>(block.size() * cases.size()));
}

TEST_F(Approval, DuringWorkTheDimmedEditorAndTheSpinnerComeBack) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    app().disable_input("Thinking");
    app().spinner_action = "reading main.cpp";
    app().current_tip = "Use /chat to ask questions.";
    co_await settle(pilot);
    const Task spinner_before = app().spinner_task;
    CO_ASSERT_TRUE(spinner_before.valid());

    Task task;
    start(&task);
    co_await settle(pilot);
    EXPECT_FALSE(editor().disabled());
    EXPECT_FALSE(app().spinner_action);
    EXPECT_TRUE(spinner_before.done());
    co_await pilot.press("d");
    co_await rt::wait_for(task, 2.0);

    EXPECT_TRUE(editor().disabled());
    EXPECT_EQ(editor().styles().opacity, 0.5);
    EXPECT_EQ(editor().styles().background, platform::tui::Color::parse("#404040"));
    EXPECT_EQ(app().spinner_message, "Thinking");
    EXPECT_EQ(app().spinner_action, "reading main.cpp");
    EXPECT_EQ(app().current_tip, "Use /chat to ask questions.");
    CO_ASSERT_TRUE(app().spinner_task.valid());
    EXPECT_FALSE(app().spinner_task.done());
    EXPECT_FALSE(app().spinner_task == spinner_before);
    // Drawn by the spinner's next frame, whenever a loaded machine lets it come.
    co_await test_support::until([&] { return editor().text().find("Thinking (reading main.cpp)...") != std::string::npos; }, 10);
    EXPECT_THAT(editor().text(), ::testing::HasSubstr("Thinking (reading main.cpp)..."));
    EXPECT_FALSE(app().picker_keys);
  });
}

TEST_F(Approval, AnIdleEditorGetsItsTextPlaceholderAndFocusBack) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    app().enable_input("Type a command");
    editor().set_text("/goal half typed");
    app().query_one("#output-area").focus();  // somewhere else, so the focus has to come back
    co_await settle(pilot);

    Task task;
    start(&task);
    co_await settle(pilot);
    co_await pilot.press("y");
    co_await rt::wait_for(task, 2.0);

    EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
    EXPECT_FALSE(editor().disabled());
    EXPECT_EQ(editor().text(), "/goal half typed");
    EXPECT_EQ(editor().placeholder(), "Type a command");
    EXPECT_EQ(editor().styles().opacity, 1.0);
    EXPECT_EQ(editor().styles().background, platform::tui::Color::parse("#2f2f2f"));
    EXPECT_TRUE(editor().has_focus());
    EXPECT_FALSE(app().spinner_task.valid() && !app().spinner_task.done());
    EXPECT_FALSE(app().input_future);
  });
}

TEST_F(Approval, APendingTextPromptCanStillBeAnswered) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    auto earlier = std::make_shared<std::optional<std::string>>();
    Task prompt = rt::start_task(text_prompt(&app(), earlier), "prompt");
    co_await settle(pilot);
    co_await pilot.type("half");

    Task task;
    auto answer = start(&task);
    co_await settle(pilot);
    co_await pilot.press("r");
    co_await pilot.type("no");
    co_await pilot.press("ctrl+j");
    co_await rt::wait_for(task, 2.0);
    EXPECT_EQ(*answer, std::optional(Answer{"r", "no"}));

    EXPECT_EQ(get_workflow_state().input_mode, InputMode::WAITING_FOR_TEXT);
    CO_ASSERT_TRUE(app().input_future);
    EXPECT_FALSE(app().input_future->done());
    EXPECT_EQ(editor().text(), "half");
    EXPECT_EQ(editor().placeholder(), "Describe the goal");
    EXPECT_FALSE(prompt.done());

    co_await pilot.type(" done");
    co_await pilot.press("ctrl+j");
    co_await rt::wait_for(prompt, 2.0);
    EXPECT_EQ(*earlier, std::optional<std::string>("half done"));
  });
}

TEST_F(Approval, AnInterruptedChoiceAcceptsItsKeysAgain) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    auto earlier = std::make_shared<std::optional<std::string>>();
    Task prompt = rt::start_task(choice_prompt(&app(), earlier), "choice");
    co_await settle(pilot);

    Task task;
    start(&task);
    co_await settle(pilot);
    co_await pilot.press("g");
    co_await rt::wait_for(task, 2.0);

    EXPECT_EQ(get_workflow_state().input_mode, InputMode::PICKER);
    EXPECT_EQ(app().picker_keys, (std::optional<std::vector<std::string>>{{"a", "b"}}));
    EXPECT_EQ(editor().placeholder(), "Press 'A' or 'B' to make your choice");
    co_await pilot.press("b");
    co_await rt::wait_for(prompt, 2.0);
    EXPECT_EQ(*earlier, std::optional<std::string>("b"));
  });
}

TEST_F(Approval, CancellationRestoresAndPassesOn) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    app().enable_input("Type a command");
    co_await settle(pilot);
    Task task;
    start(&task);
    co_await settle(pilot);
    CO_ASSERT_TRUE(app().input_future);
    const auto choice = *app().input_future;
    task.cancel();
    co_await rt::wait_for(task, 2.0);

    EXPECT_TRUE(task.cancelled());
    EXPECT_TRUE(choice.done());
    EXPECT_FALSE(app().input_future);
    EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
    EXPECT_FALSE(app().picker_keys);
    EXPECT_EQ(editor().placeholder(), "Type a command");

    // Ctrl+R while the choice is on screen ends it the same way.
    start(&task);
    co_await settle(pilot);
    co_await pilot.press("ctrl+r");
    co_await rt::wait_for(task, 2.0);
    EXPECT_TRUE(task.cancelled());
    EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
  });
}

TEST_F(Approval, WithoutScreenOnlyTheFieldsComeBack) {
  Quimbrel& q = make_app();
  auto snapshot = q._snapshot_approval_input_state();
  EXPECT_TRUE(snapshot.disabled);
  EXPECT_EQ(snapshot.text, "");
  EXPECT_EQ(snapshot.placeholder, "");
  EXPECT_EQ(snapshot.opacity, 1.0);
  EXPECT_EQ(snapshot.background, platform::tui::Color::parse("#2f2f2f"));
  EXPECT_FALSE(snapshot.spinner_active);

  // Printing needs the output log: the approval fails, and still puts the fields back.
  get_workflow_state().input_mode = InputMode::WAITING_FOR_GOAL;
  q.spinner_message = "Planning";
  q.spinner_action = "step 2";
  auto main = [&]() -> Async<void> {
    bool failed = false;
    try {
      co_await q.request_mcp_tool_approval("details");
    } catch (const std::exception&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
  };
  rt::run(main());
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::WAITING_FOR_GOAL);
  EXPECT_EQ(q.spinner_message, "Planning");
  EXPECT_EQ(q.spinner_action, "step 2");
  EXPECT_FALSE(q.spinner_task.valid());

  // A snapshot that says the spinner ran starts none while nothing is on screen.
  snapshot = q._snapshot_approval_input_state();
  snapshot.spinner_active = true;
  q._restore_approval_input_state(snapshot);
  EXPECT_FALSE(q.spinner_task.valid());
}

}  // namespace
}  // namespace zelpar::app_testing
