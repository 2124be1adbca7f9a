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

constexpr const char* DENIAL_PREFIX =
    "PERMISSION DENIED - The user provided the following reason for denying permission:\n\n";

bool flag(const Json& issue, const char* key) {
  const auto it = issue.find(key);
  return it != issue.end() && is_truthy(*it);
}

std::string as_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The developer's answer to the prompt for a blocked command; the refusal when it is not run.
platform::Async<ShellDecision> ask_developer(const std::string& command, const Json& reason,
                                             const std::string& block_message) {
  Quimbrel* tui = get_state().tui;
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
    workflow.issue["yolo"] = true;
    cout("\nYOLO mode enabled for this session. All commands will be allowed.", "yellow");
    co_return ShellDecision{true, {}};
  }
  if (answer == "g") {
    workflow.approved_shell_commands.insert(canonicalize_command(command));
    co_return ShellDecision{true, {}};
  }
  if (answer != "r") co_return ShellDecision{false, block_message};

  cout("\nPlease provide a reason for the denial:", "default");
  workflow.input_mode = InputMode::WAITING_FOR_TEXT;
  tui->enable_input("Enter your reason here (Ctrl+S/Ctrl+Enter to submit)");
  const std::string typed = co_await tui->wait_for_input();
  tui->disable_input("Continuing");
  const std::string text(platform::unicode::strip(typed));
  if (text.empty()) co_return ShellDecision{false, block_message};
  cout("\nDenial reason: " + text, "blue");
  co_return ShellDecision{false, DENIAL_PREFIX + text};
}

}  // namespace

platform::Async<ShellDecision> authorise_shell_command(std::string command, Json reason) {
  WorkflowState& workflow = get_workflow_state();
  if (!workflow.issue.is_object()) throw ZelparError("there is no issue record");
  const bool full_auto = flag(workflow.issue, "full_auto");
  if (flag(workflow.issue, "yolo")) co_return ShellDecision{true, {}};
  if (workflow.approved_shell_commands.contains(canonicalize_command(command)))
    co_return ShellDecision{true, {}};

  Json project_config = get_project_state().project_config;
  if (project_config.is_null()) project_config = Json::object();
  auto [is_blocked, message] = co_await check_shell_command(command, project_config);
  if (!is_blocked) co_return ShellDecision{true, {}};
  const std::string block_message = message.value_or("");
  if (full_auto) co_return ShellDecision{false, block_message};
  if (workflow.unattended) co_return ShellDecision{false, UNATTENDED_REFUSAL};
  co_return co_await ask_developer(command, reason, block_message);
}

platform::Async<std::string> uvlarn(std::string command, Json reason) {
  spdlog::info("[TOOL] uvlarn({})", log_quote(command));
  std::string shown = command;
  std::string error;
  try {
    const std::string stripped(platform::unicode::strip(command));
    shown = stripped;
    if (stripped.empty() || shell_split(stripped).empty())
      co_return shell_error(stripped, "Empty command received.");
    const ShellDecision decision = co_await authorise_shell_command(stripped, std::move(reason));
    if (!decision.run) co_return shell_error(stripped, decision.refusal);
    const Json result = co_await run_shell_command(stripped, SHELL_TIMEOUT);
    co_return process_shell_output(result);
  } catch (const std::exception& e) {
    error = e.what();
  }
  spdlog::error("Error executing shell command '{}': {}", log_quote(shown), log_quote(error));
  co_return shell_error(shown, "Error running the command");
}

}  // namespace zelpar::ai::tools
