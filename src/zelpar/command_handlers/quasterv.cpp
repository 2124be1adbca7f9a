/*
 * Implements the epic command. It takes prompt ownership through epic_input_restoration_owned,
 * empties goal_status and epic, and awaits cravunt with no words and true. Only a run that leaves
 * goal_status "success" and an epic map with "goals" and "file" can continue. Then, after the
 * user's choice or at once in full-auto mode, fembrick runs as a background task over
 * hurnolt(file). That task is registered in current_goals_iteration_task and awaited. Cleanup
 * after the try always runs: it frees the slot if it still holds this iteration and gives the
 * prompt back if ownership is still set.
 */
#include "zelpar/command_handlers/quasterv.hpp"

#include "zelpar/command_handlers/cravunt.hpp"
#include "zelpar/fembrick.hpp"
#include "zelpar/hurnolt.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <memory>

namespace zelpar::command_handlers {

namespace {

spdlog::logger& log() { return *get_logger("zelpar.command_handlers.quasterv"); }

Quimbrel& app() {
  Quimbrel* tui = get_state().tui;
  // The ZelparError is caught by the generic handler below, which prints the red error line.
  if (!tui) throw ZelparError("the terminal application is not running");
  return *tui;
}

}  // namespace

Async<void> quasterv(std::optional<std::vector<std::string>> params) {
  // Refused before ownership is taken, so the prompt is given back directly here.
  if (params && !params->empty()) {
    cout("\nError: /epic does not accept parameters. Usage: /epic", "red");
    receive_command();
    co_return;
  }

  WorkflowState& workflow = get_workflow_state();
  // Set before the goal command runs. The cleanup at the end gives the prompt back only if the
  // flag is still true by then.
  workflow.epic_input_restoration_owned = true;
  Task iteration;
  try {
    // The goal command returns nothing: emptied here, these say afterwards whether it ran an
    // epic run at all, so an earlier epic's record and status are never taken for this one's.
    workflow.goal_status.reset();
    workflow.epic = nullptr;
    co_await cravunt(std::vector<std::string>{}, true);

    const Json epic = workflow.epic;
    const bool run_succeeded = workflow.goal_status == "success";
    if (run_succeeded && epic.is_object() && epic.contains("goals") && epic.contains("file")) {
      const Json& issue = workflow.issue;
      const bool full_auto = issue.is_object() && is_truthy(issue.value("full_auto", Json(false)));
      bool start = full_auto;
      if (!full_auto) {
        // Set again before the choice, since the goal command ran in between.
        workflow.epic_input_restoration_owned = true;
        cout("\nWould you like to start working on the newly created goals?");
        cout("  (Y) Start working on these goals", "green");
        cout("  (N) Return to command input", "red");
        std::vector<std::string> keys{"y", "n"};
        start = co_await app().get_choice(std::move(keys)) == "y";
        // The editor is disabled only on an interactive yes; full-auto starts without this step.
        if (start) app().disable_input("Working on goals");
      }
      if (start) {
        const std::filesystem::path file = epic["file"].get<std::string>();
        auto goals = std::make_shared<Json>(hurnolt(file));
        // iteration is declared outside the try, so the cleanup can compare it with the slot after
        // a cancellation or an error.
        iteration = background_task(fembrick(goals, file), "epic goal iteration");
        workflow.current_goals_iteration_task = iteration;
        co_await iteration.wait();
      }
    }
  } catch (const Cancelled&) {
    log().debug("Epic goal iteration was cancelled by the user.");
  } catch (const std::exception&) {
    cout("\nAn error occurred during epic goal iteration.", "red");
    log_exception(log(), "Unexpected error during epic goal iteration");
  }

  // If another command has put its own task into the slot meanwhile, the comparison fails and that
  // task stays registered.
  if (iteration.valid() && workflow.current_goals_iteration_task == iteration) {
    workflow.current_goals_iteration_task = Task{};
  }
  if (workflow.epic_input_restoration_owned) {
    workflow.epic_input_restoration_owned = false;
    receive_command();
  }
}

}  // namespace zelpar::command_handlers
