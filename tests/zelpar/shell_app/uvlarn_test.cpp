// The approval-gated shell tool on the headless back end: the per-goal permissions, the
// unattended and fully automatic refusals, the Y/G/D/R prompt with its printed rows and
// styles, the reason prompt, and Ctrl+R at either prompt.
#include "zelpar/app/support.hpp"
#include "zelpar/mcp_app/co_assert.hpp"

#include "zelpar/ai/tools/cindrave.hpp"
#include "zelpar/ai/tools/uvlarn.hpp"
#include "zelpar/sandbox.hpp"
#include "zelpar/utils.hpp"

#include "platform/tui/text_area.hpp"

#include "support/zelpar_sandbox.hpp"

#include <gmock/gmock.h>

namespace zelpar::app_testing {
namespace {

using ai::tools::shell_error;
using ai::tools::uvlarn;
using Printed = std::pair<std::string, std::string>;  // text, style

// The refusal that both D and full-auto return for printf; the tests use printf as the command the
// check blocks and echo as one it lets through.
const std::string BLOCK_PRINTF = "BLOCKED: Command `printf` is not authorised.";
// The editor's placeholder while the Y/G/D/R picker waits for a key.
const std::string PLACEHOLDER = "Press 'Y' or 'G' or 'D' or 'R' to make your choice";

// The nine rows the tool prints, in order and each with its style, when it asks; tests compare
// printed_ against them whole, so a changed word, row or style fails every prompt test.
std::vector<Printed> prompt_rows(const std::string& command, const std::string& reason) {
  return {{"\nZelpar needs your permission to run the following shell command:", "white"},
          {"\n" + command, "blue"},
          {"\nReason: " + reason, "white"},
          {"\nGrant permission?", "default"},
          {"  (Y) Yolo, allow all commands for this goal.", "green"},
          {"  (G) Grant, just for this goal.", "yellow"},
          {"  (D) Deny, do not run the command.", "red"},
          {"  (R) Deny, and provide a reason.", "red"},
          {"\nCtrl+R to reset.", "white"}};
}

// Appends b to a copy of a, so rows + extra rows builds the expected print of a prompt followed by
// what an answer adds.
std::vector<Printed> operator+(std::vector<Printed> a, const std::vector<Printed>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The answer reaches the test only through out; if the task is cancelled before uvlarn returns,
// the assignment never runs and out stays empty. The reason goes to uvlarn as a Json string.
Async<void> call(std::string command, std::string reason, std::shared_ptr<std::string> out) {
  *out = co_await uvlarn(std::move(command), Json(std::move(reason)));
}

class Uvlarn : public AppTest {
 protected:
  // Records what the tool prints, with its style, and still shows it.
  void record_prints() {
    // previous is shared so the print lambda can call the hooks that were in place, which become
    // known only once set_console_hooks hands them back below.
    auto previous = std::make_shared<ConsoleHooks>();
    ConsoleHooks hooks;
    hooks.print = [this, previous](std::string_view text, std::string_view style) {
      printed_.emplace_back(std::string(text), std::string(style));
      if (previous->print) previous->print(text, style);
    };
    *previous = set_console_hooks(hooks);
    // The first install returned the earlier hooks; copying their print_styled and
    // enable_command_input and installing again leaves every hook but print as it was.
    hooks.print_styled = previous->print_styled;
    hooks.enable_command_input = previous->enable_command_input;
    set_console_hooks(hooks);
  }

  // Starts the tool in a task of its own; its answer lands in the returned slot.
  std::shared_ptr<std::string> start(Task* task, std::string command,
                                     std::string reason = "to check") {
    // Held by both the coroutine and the caller, so the answer can be read after the task is done.
    auto out = std::make_shared<std::string>();
    *task = rt::start_task(call(std::move(command), std::move(reason), out), "uvlarn");
    return out;
  }

  // The run record of a text the tool returned.
  static Json record(const std::string& text) { return Json::parse(text); }

  // The input text area; the prompt tests read its placeholder and whether it is disabled.
  platform::tui::TextArea& editor() { return *app().input; }

  // Each (text, style) the tool printed since record_prints, cleared between cases that compare it
  // whole.
  std::vector<Printed> printed_;
  // Read by RefusalsWithoutAPrompt for the info line of each call and the error line of a failed
  // split.
  LogCapture log_{{""}};
};

TEST_F(Uvlarn, RunsWithoutAskingWhenThePermissionsOrTheCheckAllowIt) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    record_prints();
    WorkflowState& wf = get_workflow_state();
    struct Mode {
      bool yolo, full_auto, unattended;
      std::string command;
    };
    // Yolo rows use printf, which the check blocks, so its running shows that yolo lets it
    // through; full-auto or unattended alone still run what the check allows.
    const std::vector<Mode> modes = {
        {false, false, false, "echo allowed"},  // the check lets it through
        {false, true, false, "echo allowed"},
        {false, false, true, "echo allowed"},
        {true, false, false, "printf ran"},     // blocked, but yolo
        {true, false, true, "printf ran"},      // unattended with yolo
    };
    for (const auto& m : modes) {
      SCOPED_TRACE(m.command + (m.yolo ? " yolo" : "") + (m.unattended ? " unattended" : ""));
      // wf.issue carries the per-goal flags; each mode replaces it whole, so a flag from the
      // previous mode does not carry over.
      wf.issue = Json{{"yolo", m.yolo}, {"full_auto", m.full_auto}};
      wf.unattended = m.unattended;
      Task task;
      auto out = start(&task, m.command);
      CO_ASSERT_TRUE(co_await rt::wait_for(task, 20.0));
      task.result();
      const Json r = record(*out);
      EXPECT_EQ(r["returncode"], 0);
      // StartsWith, since echo adds a newline and printf does not.
      EXPECT_THAT(r["stdout"].get<std::string>(), ::testing::StartsWith(m.yolo ? "ran" : "allowed"));
    }
    wf.unattended = false;
    // None of these modes asks: nothing is printed and no input is awaited.
    EXPECT_TRUE(printed_.empty());
    EXPECT_FALSE(app().input_future);
  });
}

TEST_F(Uvlarn, RefusalsWithoutAPrompt) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    record_prints();
    WorkflowState& wf = get_workflow_state();
    struct Case {
      bool full_auto, unattended;
      std::string expected;
    };
    const std::vector<Case> cases = {
        {true, false, shell_error("printf x", BLOCK_PRINTF)},
        {false, true, shell_error("printf x", ai::tools::UNATTENDED_REFUSAL)},
        {true, true, shell_error("printf x", BLOCK_PRINTF)},  // full-auto is asked first
    };
    for (const auto& c : cases) {
      wf.issue = Json{{"full_auto", c.full_auto}};
      wf.unattended = c.unattended;
      Task task;
      // The padded command comes back trimmed in the refusal: "  printf x " gives
      // shell_error("printf x", ...).
      auto out = start(&task, "  printf x ");
      CO_ASSERT_TRUE(co_await rt::wait_for(task, 10.0));
      EXPECT_EQ(*out, c.expected);
    }
    // Reset before the checks below, which run with unattended off.
    wf.unattended = false;
    EXPECT_TRUE(printed_.empty());

    // Blank, and an unbalanced quote (split before the permissions are looked at).
    wf.issue = Json{{"yolo", true}};
    // Even with yolo on, these two return before any permission is consulted: the blank one with
    // an empty command, the unbalanced one with a generic error.
    for (const auto& [command, expected] :
         std::vector<std::pair<std::string, std::string>>{
             {"  \t ", shell_error("", "Empty command received.")},
             {" echo 'abc ", shell_error("echo 'abc", "Error running the command")}}) {
      Task task;
      auto out = start(&task, command);
      CO_ASSERT_TRUE(co_await rt::wait_for(task, 10.0));
      EXPECT_EQ(*out, expected);
    }
    // The info log keeps the command as given, spaces and tab included, while the error log names
    // it trimmed.
    EXPECT_THAT(log_.root(spdlog::level::info),
                ::testing::IsSupersetOf({"[TOOL] uvlarn(  \t )", "[TOOL] uvlarn( echo 'abc )"}));
    EXPECT_THAT(log_.root(spdlog::level::err),
                ::testing::ElementsAre("Error executing shell command 'echo 'abc': No closing quotation"));
  });
}

TEST_F(Uvlarn, TheFourAnswers) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    record_prints();
    WorkflowState& wf = get_workflow_state();
    wf.issue = Json{{"yolo", false}};
    const auto rows = prompt_rows("printf hi", "to check");

    // D: the block message, nothing printed after the prompt.
    {
      Task task;
      auto out = start(&task, "printf hi");
      // The tool waits in PICKER mode with the placeholder set before any key counts.
      CO_ASSERT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
      EXPECT_EQ(get_workflow_state().input_mode, InputMode::PICKER);
      EXPECT_EQ(editor().placeholder(), PLACEHOLDER);
      co_await pilot.press("x");  // not one of the keys: still waiting
      co_await settle(pilot);
      EXPECT_FALSE(task.done());
      co_await pilot.press("d");
      CO_ASSERT_TRUE(co_await rt::wait_for(task, 10.0));
      EXPECT_EQ(*out, shell_error("printf hi", BLOCK_PRINTF));
      // D adds nothing after the nine rows; the editor is disabled again and the spinner reads
      // "Continuing".
      EXPECT_EQ(printed_, rows);
      EXPECT_TRUE(editor().disabled());
      EXPECT_EQ(app().spinner_message, "Continuing");
    }
    // G: runs, records the grant, prints nothing more; the same command (differently spaced)
    // then runs without asking.
    printed_.clear();
    {
      Task task;
      auto out = start(&task, "printf hi");
      CO_ASSERT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
      co_await pilot.press("G");
      CO_ASSERT_TRUE(co_await rt::wait_for(task, 20.0));
      EXPECT_EQ(record(*out)["stdout"], "hi");
      EXPECT_EQ(printed_, rows);
      // The grant is stored as "printf hi"; the four-space form below then matches it and runs
      // without a prompt.
      EXPECT_EQ(wf.approved_shell_commands, std::set<std::string>{"printf hi"});
      // G grants just this command: yolo stays false.
      EXPECT_EQ(wf.issue["yolo"], false);
    }
    printed_.clear();
    {
      Task task;
      auto out = start(&task, "printf    hi");
      CO_ASSERT_TRUE(co_await rt::wait_for(task, 20.0));
      EXPECT_EQ(record(*out)["stdout"], "hi");
      EXPECT_TRUE(printed_.empty());
    }
    // The next goal starts without the grant: it asks again. Y allows everything after it.
    wf.approved_shell_commands.clear();
    wf.issue = Json{{"yolo", false}};
    {
      Task task;
      auto out = start(&task, "printf hi");
      CO_ASSERT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
      EXPECT_EQ(get_workflow_state().input_mode, InputMode::PICKER);
      co_await pilot.press("Y");
      CO_ASSERT_TRUE(co_await rt::wait_for(task, 20.0));
      EXPECT_EQ(record(*out)["stdout"], "hi");
      const std::vector<Printed> yolo_line = {
          {"\nYOLO mode enabled for this session. All commands will be allowed.", "yellow"}};
      // Y prints one extra yellow line, turns yolo on in wf.issue and stores no single grant, so
      // "printf other" below runs unasked.
      EXPECT_EQ(printed_, rows + yolo_line);
      EXPECT_EQ(wf.issue["yolo"], true);
      EXPECT_TRUE(wf.approved_shell_commands.empty());
    }
    printed_.clear();
    {
      Task task;
      auto out = start(&task, "printf other");
      CO_ASSERT_TRUE(co_await rt::wait_for(task, 20.0));
      EXPECT_EQ(record(*out)["stdout"], "other");
      EXPECT_TRUE(printed_.empty());
    }
  });
}

TEST_F(Uvlarn, TheReasonPrompt) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    record_prints();
    get_workflow_state().issue = Json{{"yolo", false}};
    // The rows R adds to the prompt before the reason is typed.
    const std::vector<Printed> asked =
        prompt_rows("printf hi", "to check") +
        std::vector<Printed>{{"\nPlease provide a reason for the denial:", "default"}};
    struct Case {
      std::string typed;
      std::vector<Printed> printed;
      std::string expected;
    };
    // Typed text is trimmed before use: "  not now  " is echoed and returned as "not now"; a blank
    // reason gives the plain block message and no echo row.
    const std::vector<Case> cases = {
        {"  not now  ", asked + std::vector<Printed>{{"\nDenial reason: not now", "blue"}},
         shell_error("printf hi",
                     "PERMISSION DENIED - The user provided the following reason for denying "
                     "permission:\n\nnot now")},
        {"   ", asked, shell_error("printf hi", BLOCK_PRINTF)},
    };
    for (const auto& c : cases) {
      printed_.clear();
      Task task;
      auto out = start(&task, "printf hi");
      CO_ASSERT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
      co_await pilot.press("r");
      // R switches to text input with its own placeholder; Ctrl+S submits.
      EXPECT_EQ(get_workflow_state().input_mode, InputMode::WAITING_FOR_TEXT);
      EXPECT_EQ(editor().placeholder(), "Enter your reason here (Ctrl+S/Ctrl+Enter to submit)");
      co_await pilot.type(c.typed);
      co_await pilot.press("ctrl+s");
      CO_ASSERT_TRUE(co_await rt::wait_for(task, 10.0));
      EXPECT_EQ(*out, c.expected);
      EXPECT_EQ(printed_, c.printed);
      // Either way the tool leaves text input, back in COMMAND mode with the editor disabled.
      EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
      EXPECT_TRUE(editor().disabled());
      EXPECT_EQ(app().spinner_message, "Continuing");
    }
  });
}

TEST_F(Uvlarn, CtrlRAtEitherPromptCancelsWithNothingGranted) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    WorkflowState& wf = get_workflow_state();
    for (bool at_reason : {false, true}) {
      SCOPED_TRACE(at_reason ? "at the reason prompt" : "at the choice");
      wf.issue = Json{{"yolo", false}};
      Task task;
      auto out = start(&task, "printf hi");
      CO_ASSERT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
      if (at_reason) {
        co_await pilot.press("r");
        EXPECT_EQ(wf.input_mode, InputMode::WAITING_FOR_TEXT);
      }
      // Ctrl+R cancels the tool's task from either mode, so out keeps its empty value and neither
      // yolo nor a grant is recorded.
      co_await pilot.press("ctrl+r");
      CO_ASSERT_TRUE(co_await rt::wait_for(task, 10.0));
      EXPECT_TRUE(task.cancelled());
      EXPECT_TRUE(out->empty());
      EXPECT_EQ(wf.issue["yolo"], false);
      EXPECT_TRUE(wf.approved_shell_commands.empty());
    }
  });
}

TEST_F(Uvlarn, ControlCharactersAreShownEscapedAndRunUnaltered) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    record_prints();
    get_workflow_state().issue = Json{{"yolo", false}};
    // The command holds a raw ESC byte.
    const std::string command = "printf 'a\x1b[2Kb'";
    Task task;
    auto out = start(&task, command, "clear\tthe\rline");
    CO_ASSERT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    CO_ASSERT_TRUE(printed_.size() >= 3u);
    // Rows 1 and 2 of prompt_rows are the command and the reason: control characters appear there
    // as the escapes \x1b, \t and \r, so the terminal shows them instead of acting on them.
    EXPECT_EQ(printed_[1], Printed("\nprintf 'a\\x1b[2Kb'", "blue"));
    EXPECT_EQ(printed_[2], Printed("\nReason: clear\\tthe\\rline", "white"));
    co_await pilot.press("g");
    CO_ASSERT_TRUE(co_await rt::wait_for(task, 20.0));
    // What runs and what is granted is the unescaped text, byte for byte.
    EXPECT_EQ(record(*out)["stdout"], "a\x1b[2Kb");
    EXPECT_EQ(get_workflow_state().approved_shell_commands, std::set<std::string>{command});
  });
}

TEST_F(Uvlarn, WithoutASandboxACommandTheCheckAllowsIsAsked) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    record_prints();
    WorkflowState& wf = get_workflow_state();
    wf.issue = Json{{"yolo", false}};
    // Points the sandbox lookup at /nonexistent, so no sandbox is found.
    const test_support::SandboxPath hidden("/nonexistent");
    // Without a sandbox, D answers with SANDBOX_NOT_FOUND instead of the check's block message.
    const std::string refused = shell_error("echo allowed", SANDBOX_NOT_FOUND);
    {
      Task task;
      auto out = start(&task, "echo allowed");
      CO_ASSERT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
      // echo passes the check, yet the full prompt is printed.
      EXPECT_EQ(printed_, prompt_rows("echo allowed", "to check"));
      co_await pilot.press("d");
      CO_ASSERT_TRUE(co_await rt::wait_for(task, 10.0));
      EXPECT_EQ(*out, refused);
    }
    // Granted, it runs as the developer's commands run: outside.
    {
      Task task;
      auto out = start(&task, "echo allowed");
      CO_ASSERT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
      co_await pilot.press("g");
      CO_ASSERT_TRUE(co_await rt::wait_for(task, 20.0));
      // The whole stdout matches, trailing newline included.
      EXPECT_EQ(record(*out)["stdout"], "allowed\n");
    }
  });
}

}  // namespace
}  // namespace zelpar::app_testing
