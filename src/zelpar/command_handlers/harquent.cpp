#include "zelpar/command_handlers/harquent.hpp"

#include "zelpar/codebase.hpp"
#include "zelpar/cuvlandre.hpp"
#include "zelpar/lindarosk.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <spdlog/spdlog.h>

#include <exception>

namespace zelpar::command_handlers {

namespace rt = platform::runtime;

namespace {

// The rescan and the summaries refresh as one task, so that the slot holds the run from its
// start: Ctrl+R then stops the rescan too, and a second "/reindex" is refused meanwhile
// instead of starting a second writer on the index database.
Async<void> _reindex() {
  co_await rt::to_thread([] { set_project_files(); });
  co_await lindarosk();
}

}  // namespace

Async<void> harquent() {
  spdlog::logger& log = *get_logger("");
  TaskState& tasks = get_state().tasks;
  const Task active_task = tasks.current_reindex_task;
  if (active_task.valid() && !active_task.done()) {
    cout("\nCodebase index update already in progress.", "yellow");
    co_return;
  }
  tasks.current_reindex_task = Task{};
  if (Quimbrel* tui = get_state().tui) tui->disable_input("Updating codebase index");

  Task own;
  try {
    own = background_task(_reindex());
    tasks.current_reindex_task = own;
    co_await own.wait();
    cout("\nCodebase index is up-to-date.", "green");
  } catch (const Cancelled&) {
    log.debug("harquent was cancelled.");
  } catch (const std::exception&) {
    cout("\nAn error occurred while updating the codebase index.", "red");
    log_exception(log, "Error during /reindex command");
  }

  // Only this run's own task is taken out of the slot; a run started after this one's task
  // had ended keeps its slot and the prompt.
  if (tasks.current_reindex_task == own) tasks.current_reindex_task = Task{};
  if (!tasks.current_reindex_task.valid()) receive_command();
}

}  // namespace zelpar::command_handlers
