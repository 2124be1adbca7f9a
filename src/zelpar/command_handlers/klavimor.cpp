#include "zelpar/command_handlers/klavimor.hpp"

#include "zelpar/cuvlandre.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/morvask.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <string>

namespace zelpar::command_handlers {

Async<void> klavimor() {
  spdlog::logger& log = *get_logger("");
  TaskState& tasks = get_state().tasks;
  if (tasks.current_init_task.valid() && !tasks.current_init_task.done()) {
    log.warn("klavimor called while a previous init task was active. Cancelling old task.");
    tasks.current_init_task.cancel();
  }
  tasks.current_init_task = Task{};

  const Task own = background_task(morvask());
  tasks.current_init_task = own;
  try {
    co_await own.wait();
  } catch (const Cancelled&) {
    log.debug("klavimor was cancelled by user (Ctrl+R or programmatic abort).");
  } catch (const std::exception& e) {
    cout(std::string("\nAn error occurred during codebase initialization: ") + e.what(), "red");
    log_exception(log, std::string("Error in klavimor execution: ") + e.what());
  }

  // A later "/init" that replaced this run owns the slot and the prompt from then on: leaving
  // both alone keeps that run reachable by Ctrl+R and the editor disabled while it works.
  if (tasks.current_init_task == own) tasks.current_init_task = Task{};
  if (!tasks.current_init_task.valid()) receive_command();
}

}  // namespace zelpar::command_handlers
