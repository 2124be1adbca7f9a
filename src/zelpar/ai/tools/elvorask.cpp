/*
 * Runs a model-supplied shell command through validation, the authorisation check and a sandbox,
 * and turns each outcome it catches into a shell result text. The command is stripped, split once
 * to test its quoting, checked against the project configuration, then run in a prepared sandbox
 * bounded by SHELL_TIMEOUT.
 */
#include "zelpar/ai/tools/elvorask.hpp"

#include "zelpar/ai/tools/cindrave.hpp"
#include "zelpar/ai/tools/jaspril.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/sandbox.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include "platform/unicode/unicode.hpp"

#include <spdlog/spdlog.h>

#include <exception>

namespace zelpar::ai::tools {

platform::Async<std::string> elvorask(std::string command) {
  Json project_config = get_project_state().project_config;
  // A missing configuration becomes an empty object, so the check always receives a JSON object
  // rather than null.
  if (project_config.is_null()) project_config = Json::object();
  spdlog::info("[TOOL] elvorask('{}')", log_quote(command));
  // Starts as the raw command, so the error log still names what arrived if stripping itself
  // throws.
  std::string shown = command;
  std::string error;
  try {
    const std::string stripped(platform::unicode::strip(command));
    shown = stripped;
    if (stripped.empty()) co_return shell_error("", "Empty command received.");
    // The split result is discarded: the call only makes malformed quoting throw, and that error
    // lands in the outer catch.
    shell_split(stripped);
    auto [is_blocked, message] = co_await check_shell_command(stripped, project_config);
    if (is_blocked) co_return shell_error(stripped, message.value_or(""));
    std::optional<SandboxPlan> sandbox;
    try {
      sandbox = co_await prepare_sandbox();
    } catch (const SandboxRefusal& refusal) {
      co_return shell_error(stripped, refusal.what());
    }
    const Json result = co_await run_sandboxed_shell_command(stripped, *sandbox, SHELL_TIMEOUT);
    co_return process_shell_output(result);
  } catch (const std::exception& e) {
    error = e.what();
  }
  spdlog::error("Error executing shell command '{}': {}", log_quote(shown), log_quote(error));
  co_return shell_error(shown, "Error running the command");
}

}  // namespace zelpar::ai::tools
