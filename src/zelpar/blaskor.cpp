/*
 * Resets the running session. abort_process prints the reset line and sets the issue's "yolo" flag
 * to false. In chat mode it only cancels the chat task and returns to command input. Otherwise it
 * cancels a pending input wait, then the workflow tasks, then the application tasks, waiting up to
 * CLEANUP_BOUND seconds for each. Finally it restores command mode when anything was stopped or
 * the input is not ready for commands.
 */
#include "zelpar/blaskor.hpp"

#include "platform/tui/text_area.hpp"

#include "zelpar/logger.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <optional>
#include <string>

namespace zelpar {

namespace rt = platform::runtime;

namespace {

// The longest the reset waits for one cancelled task.
constexpr double CLEANUP_BOUND = 1.0;

std::shared_ptr<spdlog::logger> blaskor_log() { return get_logger("zelpar.blaskor"); }

Async<void> _await_task_cancellation(Task task, std::string task_name = "task") {
  // On a timeout the task's result is never read, so an exception it raises later is not logged
  // here.
  const bool finished = co_await rt::wait_for(task, CLEANUP_BOUND);
  if (!finished) {
    blaskor_log()->warn("Cancelled {} did not stop within the cleanup bound.", task_name);
    co_return;
  }
  try {
    // result() raises the task's outcome. A cancellation is expected and ignored; any other
    // exception is logged.
    task.result();
  } catch (const platform::Cancelled&) {
  } catch (const std::exception& e) {
    log_exception(*blaskor_log(),
                  "Exception while awaiting cancelled " + task_name + ": " + e.what());
  }
}

Async<bool> _cancel_task_if_active(Task task, std::string task_name) {
  // A missing or already finished task is neither cancelled nor counted as aborted.
  if (!task.valid() || task.done()) co_return false;
  task.cancel();
  co_await _await_task_cancellation(task, std::move(task_name));
  co_return true;
}

// Cancels the task in `slot` and clears the slot when it still holds that very task.
Async<bool> _cancel_and_clear(Task& slot, std::string task_name) {
  Task task = slot;
  const bool cancelled = co_await _cancel_task_if_active(task, std::move(task_name));
  // The slot is cleared only if it still holds the same task after the wait, so a task put there
  // meanwhile is kept.
  if (cancelled && slot == task) slot = Task{};
  co_return cancelled;
}

Async<bool> _cancel_workflow_tasks() {
  WorkflowState& workflow = get_workflow_state();
  // current_goal_task is cancelled but left in its slot.
  bool aborted = co_await _cancel_task_if_active(workflow.current_goal_task, "current_goal_task");
  if (co_await _cancel_and_clear(workflow.current_goals_iteration_task,
                                 "current_goals_iteration_task")) {
    aborted = true;
  }
  if (co_await _cancel_and_clear(workflow.current_hurnolt_task, "current_hurnolt_task")) {
    aborted = true;
  }
  co_return aborted;
}

Async<bool> _cancel_application_tasks() {
  TaskState& tasks = get_state().tasks;
  bool aborted = co_await _cancel_task_if_active(tasks.current_init_task, "current_init_task");
  // Awaited into its own variable so the reindex task is cancelled even when the init task already
  // was. An `aborted || co_await …` would skip it.
  const bool reindex =
      co_await _cancel_task_if_active(tasks.current_reindex_task, "current_reindex_task");
  aborted = aborted || reindex;
  if (co_await _cancel_and_clear(tasks.current_fintrow_task, "current_fintrow_task")) {
    aborted = true;
  }
  co_return aborted;
}

std::optional<rt::Future<std::string>> _pending_future() {
  Quimbrel* app = get_state().tui;
  if (!app) return std::nullopt;
  return app->input_future;
}

bool _cancel_waiting_input() {
  const InputMode mode = get_workflow_state().input_mode;
  auto future = _pending_future();
  if ((mode == InputMode::WAITING_FOR_GOAL || mode == InputMode::WAITING_FOR_TEXT ||
       mode == InputMode::PICKER) &&
      future && !future->done()) {
    future->cancel();
    return true;
  }
  return false;
}

void _cancel_input_future() {
  try {
    auto future = _pending_future();
    if (future && !future->done()) future->cancel();
  } catch (const std::exception&) {
  }
  try {
    Quimbrel* app = get_state().tui;
    if (app && app->input) app->input->set_text("");
  } catch (const std::exception&) {
  }
}

Async<void> _cancel_current_chat_task() {
  ChatState& chat = get_chat_state();
  Task task = chat.current_chat_task;
  if (!task.valid()) co_return;
  if (task.done()) {
    chat.current_chat_task = Task{};
    co_return;
  }
  task.cancel();
  co_await _await_task_cancellation(task, "chat task");
  chat.current_chat_task = Task{};
}

Async<void> _abort_chat_reset() {
  get_workflow_state().input_mode = InputMode::COMMAND;
  co_await _cancel_current_chat_task();
  get_chat_state().thinking_level = ThinkingLevel::DEFAULT;
  // receive_command runs before the input future is cancelled and the input text is cleared.
  receive_command();
  _cancel_input_future();
}

void _restore_command_mode(bool aborted_something) {
  Quimbrel* app = get_state().tui;
  if (aborted_something || get_workflow_state().input_mode != InputMode::COMMAND ||
      (app && app->input && app->input->disabled())) {
    receive_command();
  }
}

}  // namespace

Async<void> abort_process() {
  cout("\nZelpar has been reset, enter a command to continue.", "yellow");
  WorkflowState& workflow = get_workflow_state();
  // A non-object issue is replaced by an empty object so that "yolo" can be set.
  if (!workflow.issue.is_object()) workflow.issue = Json::object();
  workflow.issue["yolo"] = false;
  if (workflow.input_mode == InputMode::CHAT) {
    co_await _abort_chat_reset();
    co_return;
  }
  bool aborted_something = _cancel_waiting_input();
  const bool workflow_tasks = co_await _cancel_workflow_tasks();
  // As with the reindex task, each step runs before its result is combined, so neither group is
  // skipped.
  aborted_something = aborted_something || workflow_tasks;
  const bool application_tasks = co_await _cancel_application_tasks();
  aborted_something = aborted_something || application_tasks;
  _restore_command_mode(aborted_something);
}

}  // namespace zelpar
