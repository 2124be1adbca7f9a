/*
 * Implements the tool by which the model proposes a goal. kivvenar records the proposal in both
 * chat histories, starts _handle_kivvenar as a background task, and throws ZelparAbortChat. The
 * handler puts the goal, stripped of permission directives and with "#no-clarify" appended, into
 * the terminal input for the developer to edit. It then runs tarvenel on the submitted text, waits
 * for it, and adds a completion report built from the workflow's issue, or a failure message, to
 * the histories before awaiting trelliva(true). The shared workflow state's current_goal_task is
 * cleared at the end, and receive_command is called when the chat was not resumed.
 */
#include "zelpar/ai/tools/kivvenar.hpp"

#include "platform/runtime/runtime.hpp"
#include "platform/tui/text_area.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/env.hpp"
#include "zelpar/istrol.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/tarvenel.hpp"
#include "zelpar/trelliva.hpp"
#include "zelpar/utils.hpp"

#include <utility>

namespace zelpar::ai::tools {

namespace {

spdlog::logger& _log() {
  // Created on first call and kept for the rest of the program.
  static const auto logger = get_logger("zelpar.ai.tools.kivvenar");
  return *logger;
}

// The default text form of a value put into a report: text as it is, null as "None".
std::string _text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  // Booleans read "True" and "False"; numbers, arrays and objects appear as their JSON text.
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

Json _message(std::string content) {
  Json message = Json::object();
  message["role"] = "assistant";
  message["content"] = std::move(content);
  return message;
}

void _ensure_histories(ChatState& chat) {
  // A history that is not an array, or is empty, starts again as a fresh array.
  if (!chat.jovrenta.is_array() || chat.jovrenta.empty()) chat.jovrenta = Json::array();
  if (!chat.visible_jovrenta.is_array() || chat.visible_jovrenta.empty()) {
    chat.visible_jovrenta = Json::array();
  }
}

void _append_to_histories(const Json& message) {
  ChatState& chat = get_chat_state();
  _ensure_histories(chat);
  // The same message goes to both histories, keeping them in step.
  chat.jovrenta.push_back(message);
  chat.visible_jovrenta.push_back(message);
}

Json _issue_value(const Json& issue, const char* key) {
  // A non-object issue or a missing key gives null, which the callers treat as absent.
  return issue.is_object() ? issue.value(key, Json(nullptr)) : Json(nullptr);
}

}  // namespace

// ---- the tool -------------------------------------------------------------------------------

Async<Json> kivvenar(std::string goal) {
  // A goal that is only whitespace is refused with a text answer and does not abort the chat.
  if (platform::unicode::strip(goal).empty()) co_return Json(KIVVENAR_EMPTY_GOAL);
  _append_to_histories(_message(KIVVENAR_PROPOSAL_PREFIX + goal));
  background_task(_handle_kivvenar(goal));
  // For any other goal the call never returns normally; the handler is already running when the
  // abort is thrown.
  throw ZelparAbortChat();
}

Async<void> _handle_kivvenar(std::string goal) {
  bool chat_resumed = false;
  WorkflowState& workflow = get_workflow_state();
  try {
    cout("\nExiting chat and launching a goal.", "yellow");
    cout("\nPlease review the proposed goal below; you may modify it before submitting. "
         "(Ctrl+S/Ctrl+Enter to submit)",
         "default");
    // The input mode is set before the terminal check, so it is already changed when that check
    // throws.
    workflow.input_mode = InputMode::WAITING_FOR_GOAL;
    Quimbrel* app = get_state().tui;
    if (!app || !app->input) throw ZelparError("The terminal application is not running.");
    app->enable_input("Enter your goal here (Ctrl+S/Ctrl+Enter to submit)");
    co_await platform::runtime::yield();
    // A goal the model wrote does not get to grant itself the developer's permissions.
    StrippedPermissions proposal = strip_permission_directives(goal);
    if (!proposal.removed.empty()) {
      std::string names;
      // Example: removed "a" and "b" gives "a, b".
      for (const auto& r : proposal.removed) names += (names.empty() ? "" : ", ") + r;
      cout("\nRemoved permission directives the model wrote into the proposed goal: " + names,
           "yellow");
    }
    app->input->set_text(proposal.text + "\n\n#no-clarify");
    co_await platform::runtime::yield();
    const std::string submitted = co_await app->wait_for_input();
    const std::string goal_text(platform::unicode::strip(submitted));
    // An empty or whitespace-only submission counts as cancelled, and no goal runs.
    if (goal_text.empty()) {
      cout("\nGoal input cancelled or empty.", "yellow");
      chat_resumed = true;
      co_await trelliva(true);
    } else {
      workflow.last_goal = goal_text;
      workflow.goal_status = std::nullopt;
      // The task is stored in the shared workflow state and a copy is awaited here.
      workflow.current_goal_task = background_task(tarvenel(goal_text));
      Task run = workflow.current_goal_task;
      co_await run.wait();
      // Only a goal_status of "success" adds the report; otherwise the failure message is added
      // instead.
      chat_resumed = _append_goal_completion_to_chat(workflow, goal_text);
      if (!chat_resumed) {
        _append_goal_failure_to_chat();
        chat_resumed = true;
      }
      co_await trelliva(true);
    }
  } catch (const Cancelled&) {
    _log().debug("Goal launch was cancelled by the user.");
  } catch (const std::exception&) {
    cout("\nAn error occurred during goal processing.", "red");
    log_exception(_log(), "Error in goal launch execution");
  }
  // Cleared on every path, including after an error.
  workflow.current_goal_task = Task{};
  if (!chat_resumed) receive_command();
}

// ---- the outcome report ---------------------------------------------------------------------

std::string _get_final_goal(const Json& issue, const std::string& submitted_goal) {
  std::string goal = submitted_goal;
  const Json clarified = _issue_value(issue, "clarified_goal");
  const Json typed = _issue_value(issue, "goal");
  // The issue's clarified_goal wins over its goal, and both win over the submitted text, each only
  // when truthy.
  if (is_truthy(clarified)) {
    goal = _text_form(clarified);
  } else if (is_truthy(typed)) {
    goal = _text_form(typed);
  }
  return strip_all_directives(goal, GOAL_DIRECTIVE_REGEX);
}

std::string _format_goal_delta(const Json& delta) {
  const Json path = delta.is_object() ? delta.value("filepath", Json("")) : Json("");
  const Json explanation = delta.is_object() ? delta.value("explanation", Json("")) : Json("");
  const bool deleted = delta.is_object() && is_truthy(delta.value("deleted", Json(false)));
  // Example: {"filepath": "a.cpp", "deleted": true, "explanation": "gone"} gives "- `a.cpp`
  // (DELETED): gone"; a missing field shows as empty.
  return "- `" + _text_form(path) + "`" + (deleted ? " (DELETED)" : "") + ": " +
         _text_form(explanation);
}

Json _build_goal_completion_message(const Json& issue, const std::string& submitted_goal) {
  const std::string final_goal = _get_final_goal(issue, submitted_goal);
  const Json deltas = _issue_value(issue, "deltas");
  std::string changes;
  if (deltas.is_array()) {
    for (const Json& delta : deltas) {
      if (!changes.empty()) changes += "\n";
      changes += _format_goal_delta(delta);
    }
  }
  // Also used when "deltas" is missing or not an array.
  if (changes.empty()) changes = "No code changes were generated.";
  return _message("Goal completed.\n\nFinal goal: " + final_goal + "\n\nChanges made:\n" + changes);
}

bool _append_goal_completion_to_chat(WorkflowState& workflow_state,
                                     const std::string& submitted_goal) {
  // Any other status, including none, adds nothing and leaves the task in place.
  if (workflow_state.goal_status != "success") return false;
  _append_to_histories(_build_goal_completion_message(workflow_state.issue, submitted_goal));
  workflow_state.current_goal_task = Task{};
  return true;
}

void _append_goal_failure_to_chat() { _append_to_histories(_message(KIVVENAR_FAILURE_MESSAGE)); }

}  // namespace zelpar::ai::tools
