/*
 * Runs "/goal" and the epic text entry: it parses the optional "continue" word, cancels a previous
 * goal run that is still going, primes the editor, and awaits the user's input. A non-empty text
 * starts tarvenel as a background task, which is placed in workflow.current_goal_task and awaited
 * through the local handle `own`. At the end, comparing the slot with `own` shows whether a later
 * call has taken over; only when it has not is the slot emptied and the prompt given back, unless
 * epic_input_restoration_owned is set.
 */
#include "zelpar/command_handlers/cravunt.hpp"

#include "platform/tui/text_area.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/tarvenel.hpp"
#include "zelpar/utils.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <string_view>

namespace zelpar::command_handlers {

namespace rt = platform::runtime;

namespace {

spdlog::logger& log() { return *get_logger("zelpar.command_handlers.cravunt"); }

Quimbrel& app() {
  Quimbrel* tui = get_state().tui;
  // Every access to the terminal application goes through this function, so an absent one raises
  // ZelparError instead of dereferencing null.
  if (!tui) throw ZelparError("the terminal application is not running");
  return *tui;
}

// Lowercases ASCII only and leaves every other byte as it is, so "CONTINUE" matches while
// non-ASCII case forms do not.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

std::optional<bool> _get_continue_flag(const std::optional<std::vector<std::string>>& params,
                                       const std::string& label) {
  // An absent or empty word list means a fresh start rather than an error.
  if (!params || params->empty()) return false;
  if (params->size() == 1) {
    if (lower(params->front()) == "continue") return true;
    cout("\nError: Unsupported subcommand. Usage: /" + label + " [continue]", "red");
    return std::nullopt;
  }
  cout("\nError: Invalid command format. Usage: /" + label + " [continue]", "red");
  return std::nullopt;
}

void _prepare_goal_input(const std::string& label, bool epic) {
  cout("\nPlease enter your " + label + ".", "green");
  cout("\nUp-Arrow for the last goal/epic", "white");
  cout("\nCtrl+S/Ctrl+Enter to submit; Ctrl+R to reset. macOS users may use Cmd.", "white");
  if (!epic) {
    cout("\nNote: Ideally, goals shouldn't take a developer more than 5 days to complete.",
         "white");
  }
  // The input mode is set even when there is no editor, and the function then returns before
  // priming one.
  get_workflow_state().input_mode = InputMode::WAITING_FOR_GOAL;
  platform::tui::TextArea* input = app().input;
  if (!input) return;
  input->set_placeholder("Enter your " + label + " here (Ctrl+S/Ctrl+Enter to submit)");
  input->set_text("");
  input->focus();
}

Async<void> cravunt(std::optional<std::vector<std::string>> params, bool epic) {
  const std::string label = epic ? "epic" : "goal";
  const std::optional<bool> continue_previous = _get_continue_flag(params, label);
  if (!continue_previous) co_return;

  WorkflowState& workflow = get_workflow_state();
  // Only a run that is still going is cancelled. The slot is then cleared in any case, so a
  // finished handle is never kept.
  if (workflow.current_goal_task.valid() && !workflow.current_goal_task.done()) {
    log().warn("Cancelling the previous goal task before starting another.");
    workflow.current_goal_task.cancel();
  }
  // Clearing the slot here means that when no run is started, both the slot and `own` hold an
  // empty Task at the end, and the prompt is still given back.
  workflow.current_goal_task = Task{};

  _prepare_goal_input(label, epic);

  // The run this call starts; the final step leaves the slot and the prompt alone once a later
  // "/goal" has taken the slot over.
  Task own;
  try {
    // Text made only of whitespace strips to empty and takes the cancelled-or-empty path.
    const std::string text(platform::unicode::strip(co_await app().wait_for_input()));
    if (text.empty()) {
      std::string shown = label;
      // Capitalises by ASCII arithmetic, which works because the label is always "goal" or "epic",
      // giving "Goal input cancelled or empty."
      shown[0] = static_cast<char>(shown[0] - 'a' + 'A');
      cout("\n" + shown + " input cancelled or empty.", "yellow");
    } else {
      workflow.last_goal = text;
      own = background_task(tarvenel(text, *continue_previous, epic));
      workflow.current_goal_task = own;
      // Awaiting `own` rather than the slot keeps this call following its own run even after a
      // later "/goal" replaces the slot.
      co_await own.wait();
    }
  } catch (const Cancelled&) {
    log().debug("Goal command was cancelled by the user.");
  } catch (const std::exception&) {
    cout("\nAn error occurred during " + label + " processing.", "red");
    log_exception(log(), "Error in goal command execution");
  }

  if (workflow.current_goal_task == own) {
    workflow.current_goal_task = Task{};
    if (!workflow.epic_input_restoration_owned) receive_command();
  }
}

}  // namespace zelpar::command_handlers
