/*
 * Decides whether a shell command from the model may run, and runs it. authorise_shell_command
 * first checks the issue record's "yolo" flag and the goal's earlier grants. It then awaits
 * check_shell_command with the project config; a command that check allows gets a sandbox plan
 * from in_sandbox. A blocked command, or one with no sandbox, is refused in a full_auto or
 * unattended run and otherwise goes to ask_developer. uvlarn trims the command, gets the decision
 * and hands it to run_decided, which picks the sandboxed runner only when the decision carries a
 * plan. The issue record and the grant set live in the shared workflow state, so a Y or G answer
 * also covers later commands of the goal.
 */
#include "zelpar/ai/tools/uvlarn.hpp"

#include "zelpar/ai/tools/cindrave.hpp"
#include "zelpar/ai/tools/jaspril.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include "platform/unicode/unicode.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <vector>

namespace zelpar::ai::tools {

namespace {

// Put before a reason the developer typed, so the model reads it as a refusal; an empty reason
// uses the check's block message instead.
constexpr const char* DENIAL_PREFIX =
    "PERMISSION DENIED - The user provided the following reason for denying permission:\n\n";

// A missing key reads as false, the same as a key that is present but not truthy.
bool flag(const Json& issue, const char* key) {
  const auto it = issue.find(key);
  return it != issue.end() && is_truthy(*it);
}

// With a plan, run_decided uses the sandboxed runner; without one the command runs directly.
ShellDecision allowed(std::optional<SandboxPlan> sandbox = std::nullopt) {
  return ShellDecision{true, {}, std::move(sandbox)};
}

ShellDecision refused(std::string refusal) {
  return ShellDecision{false, std::move(refusal), std::nullopt};
}

// A command the check allowed runs in the sandbox, or counts as blocked by its refusal.
platform::Async<ShellDecision> in_sandbox() {
  // Only a SandboxRefusal becomes a refusal; any other exception from prepare_sandbox goes on to
  // uvlarn's handler.
  try {
    co_return allowed(co_await prepare_sandbox());
  } catch (const SandboxRefusal& refusal) {
    co_return refused(refusal.what());
  }
}

// Strings show without JSON quotes; other values are dumped with invalid UTF-8 replaced rather
// than throwing, so a reason of 3 shows as 3.
std::string as_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The developer's answer to the prompt for a blocked command; the refusal when it is not run.
platform::Async<ShellDecision> ask_developer(const std::string& command, const Json& reason,
                                             const std::string& block_message) {
  Quimbrel* tui = get_state().tui;
  // Checked before anything is printed, so without a terminal the prompt is not shown at all.
  if (!tui) throw ZelparError("there is no terminal application to ask");
  cout("\nZelpar needs your permission to run the following shell command:", "white");
  cout("\n" + escape_control_characters(command), "blue");
  cout("\nReason: " + escape_control_characters(as_text(reason)), "white");
  cout("\nGrant permission?");
  cout("  (Y) Yolo, allow all commands for this goal.", "green");
  cout("  (G) Grant, just for this goal.", "yellow");
  cout("  (D) Deny, do not run the command.", "red");
  cout("  (R) Deny, and provide a reason.", "red");
  cout("\nCtrl+R to reset.", "white");
  std::vector<std::string> keys = {"y", "g", "d", "r"};
  const std::string answer = co_await tui->get_choice(std::move(keys));
  tui->disable_input("Continuing");

  WorkflowState& workflow = get_workflow_state();
  if (answer == "y") {
    // Once "yolo" is on the issue record, every later authorise_shell_command call in this goal
    // returns at its first check.
    workflow.issue["yolo"] = true;
    cout("\nYOLO mode enabled for this session. All commands will be allowed.", "yellow");
    co_return allowed();
  }
  if (answer == "g") {
    // Stored in canonical form, the same form authorise_shell_command looks up, so a later command
    // with the same canonical form also passes.
    workflow.approved_shell_commands.insert(canonicalize_command(command));
    co_return allowed();
  }
  // Only "d" is left here; it refuses with the check's message.
  if (answer != "r") co_return refused(block_message);

  cout("\nPlease provide a reason for the denial:", "default");
  workflow.input_mode = InputMode::WAITING_FOR_TEXT;
  tui->enable_input("Enter your reason here (Ctrl+S/Ctrl+Enter to submit)");
  const std::string typed = co_await tui->wait_for_input();
  tui->disable_input("Continuing");
  // A reply of only whitespace counts as empty and falls back to the block message.
  const std::string text(platform::unicode::strip(typed));
  if (text.empty()) co_return refused(block_message);
  cout("\nDenial reason: " + text, "blue");
  co_return refused(DENIAL_PREFIX + text);
}

}  // namespace

platform::Async<ShellDecision> authorise_shell_command(std::string command, Json reason) {
  WorkflowState& workflow = get_workflow_state();
  // Raises before any flag is read, so a missing record is never taken to mean "not yolo".
  if (!workflow.issue.is_object()) throw ZelparError("there is no issue record");
  // Read early but applied only after the check, so "yolo" and earlier grants still win in a fully
  // automatic goal.
  const bool full_auto = flag(workflow.issue, "full_auto");
  if (flag(workflow.issue, "yolo")) co_return allowed();
  if (workflow.approved_shell_commands.contains(canonicalize_command(command)))
    co_return allowed();

  Json project_config = get_project_state().project_config;
  // A null project config reaches check_shell_command as an empty object.
  if (project_config.is_null()) project_config = Json::object();
  auto [is_blocked, message] = co_await check_shell_command(command, project_config);
  // An allowed command still needs a sandbox; when none can be prepared, its refusal becomes the
  // block message and the command goes on as blocked, so the developer may still be asked.
  if (!is_blocked) {
    ShellDecision sandboxed = co_await in_sandbox();
    if (sandboxed.run) co_return sandboxed;
    message = std::move(sandboxed.refusal);
  }
  const std::string block_message = message.value_or("");
  if (full_auto) co_return refused(block_message);
  // An unattended run gets this fixed text, not the check's message.
  if (workflow.unattended) co_return refused(UNATTENDED_REFUSAL);
  co_return co_await ask_developer(command, reason, block_message);
}

platform::Async<Json> run_decided(const ShellDecision& decision, std::string command,
                                  double timeout) {
  if (decision.sandbox)
    co_return co_await run_sandboxed_shell_command(std::move(command), *decision.sandbox, timeout);
  co_return co_await run_shell_command(std::move(command), timeout);
}

platform::Async<std::string> uvlarn(std::string command, Json reason) {
  spdlog::info("[TOOL] uvlarn({})", log_quote(command));
  // Starts as the raw command so an early failure is logged with what was received; after trimming
  // it holds the trimmed text.
  std::string shown = command;
  std::string error;
  try {
    const std::string stripped(platform::unicode::strip(command));
    shown = stripped;
    // Also catches a non-blank line that splits into no words.
    if (stripped.empty() || shell_split(stripped).empty())
      co_return shell_error(stripped, "Empty command received.");
    const ShellDecision decision = co_await authorise_shell_command(stripped, std::move(reason));
    if (!decision.run) co_return shell_error(stripped, decision.refusal);
    const Json result = co_await run_decided(decision, stripped, SHELL_TIMEOUT);
    co_return process_shell_output(result);
  } catch (const std::exception& e) {
    error = e.what();
  }
  spdlog::error("Error executing shell command '{}': {}", log_quote(shown), log_quote(error));
  co_return shell_error(shown, "Error running the command");
}

}  // namespace zelpar::ai::tools
