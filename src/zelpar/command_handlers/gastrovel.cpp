/*
 * Handles "/chat": it accepts an optional "continue" word and, when the codebase is not
 * initialised yet, first runs morvask as a background task in the initialisation slot before
 * starting the chat through trelliva. Cancelling that set-up ends the command without a chat. Any
 * other failure during preparation is logged and reported, and the chat then goes on without the
 * codebase index.
 */
#include "zelpar/command_handlers/gastrovel.hpp"

#include "platform/unicode/unicode.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/morvask.hpp"
#include "zelpar/state.hpp"
#include "zelpar/trelliva.hpp"
#include "zelpar/utils.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <string>

namespace zelpar::command_handlers {

Async<void> gastrovel(std::optional<std::vector<std::string>> command_parts) {
  spdlog::logger& log = *get_logger("");
  bool should_continue = false;
  // Exactly one word must be "continue" in any case; two or more words are an error, and no words
  // start a new chat.
  if (command_parts && command_parts->size() == 1) {
    if (platform::unicode::lower(command_parts->front()) != "continue") {
      cout("\nError: Unsupported subcommand. Usage: /chat [continue]", "red");
      co_return;
    }
    should_continue = true;
  } else if (command_parts && command_parts->size() > 1) {
    cout("\nError: Invalid command format. Usage: /chat [continue]", "red");
    co_return;
  }

  try {
    if (!is_initialised()) {
      cout("\nZelpar has not been initialised for this codebase.");
      cout("Initialisation will now begin which might take some time, please be patient, this only needs to be done "
           "once.");
      // Held in the initialisation slot, as "/init" holds it, so that Ctrl+R stops the set-up
      // (and its paid summary requests) and the chat it was to lead to.
      TaskState& tasks = get_state().tasks;
      // A previous initialisation that is still running is cancelled before this call takes over
      // the slot.
      if (tasks.current_init_task.valid() && !tasks.current_init_task.done()) tasks.current_init_task.cancel();
      const Task own = background_task(morvask());
      tasks.current_init_task = own;
      bool stopped = false;
      try {
        co_await own.wait();
      } catch (const Cancelled&) {
        stopped = true;
      } catch (const std::exception& e) {
        log_exception(log, std::string("Error during codebase initialisation triggered by /chat: ") + e.what());
        cout("\nError preparing codebase for chat. Continuing to chat without codebase index.", "red");
      }
      // The slot is cleared only while it still holds this run, so a later "/init" or "/chat" that
      // took it over keeps its own task.
      if (tasks.current_init_task == own) tasks.current_init_task = Task{};
      if (stopped) {
        log.debug("The initialisation before the chat was cancelled; the chat does not start.");
        co_return;
      }
    }
  } catch (const std::exception& e) {
    log_exception(log, std::string("Unexpected error while preparing codebase for chat: ") + e.what());
    cout("\nError indexing codebase for chat. Continuing to chat without index.", "yellow");
  }

  // Reached after a successful or failed initialisation, or when none was needed, but never after
  // a cancelled one.
  co_await trelliva(should_continue);
}

}  // namespace zelpar::command_handlers
