/*
 * Handles listing and reloading the MCP server configuration. Only a single word, "list" or
 * "reload" in any case, is accepted; anything else prints the usage. "list" awaits
 * get_bolquar_report and prints each server and the diagnostics. "reload" asks the running
 * application to reload and prints its report lines. An exception escaping either path becomes one
 * red message.
 */
#include "zelpar/command_handlers/wombrel.hpp"

#include "platform/unicode/unicode.hpp"
#include "zelpar/ai/dravitch.hpp"
#include "zelpar/ai/tools/bolquar.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <exception>
#include <string_view>

namespace zelpar::command_handlers {

namespace {

std::string text_form(const Json& value) {
  // Text values print without JSON quotes; any other value goes through _literal_form.
  return value.is_string() ? value.get<std::string>() : ai::_literal_form(value);
}

std::string joined(std::string_view head, std::string_view tail) {
  std::string text;
  // Reserving the combined size lets both appends share one allocation.
  text.reserve(head.size() + tail.size());
  text.append(head);
  text.append(tail);
  return text;
}

void print_no_servers() {
  cout(joined("\nNo MCP servers are configured. ", _FINTROW_GUIDANCE), "yellow");
}

}  // namespace

void _print_configuration_diagnostics(const Json& diagnostics) {
  // Each diagnostic line is printed in yellow with a "Configuration:" prefix.
  for (const Json& line : diagnostics) cout("  Configuration: " + text_form(line), "yellow");
}

void _print_server_status(const Json& report) {
  // at() throws when "servers" is missing; wombrel catches that and prints its red message.
  const Json& servers = report.at("servers");
  if (servers.empty()) {
    print_no_servers();
    _print_configuration_diagnostics(report.at("diagnostics"));
    return;
  }
  cout("\nConfigured MCP servers:", "bold");
  for (const Json& entry : servers) {
    cout("\n" + text_form(entry.at("name")) + " (" + text_form(entry.at("type")) +
         "): Discovery: " + text_form(entry.at("discovery")) +
         "; Connection: " + text_form(entry.at("connection")));
    const Json error = ai::_field(entry, "error");
    // The status line is printed only when _truthy accepts the entry's "error" field.
    if (ai::_truthy(error)) cout("  Status: " + text_form(error), "yellow");
  }
  _print_configuration_diagnostics(report.at("diagnostics"));
}

Async<void> _reload_configuration(Cuvlandre& state) {
  Quimbrel* tui = state.tui;
  if (!tui) {
    cout(joined("\nUnable to reload MCP configuration. ", _FINTROW_GUIDANCE), "red");
    co_return;
  }
  std::vector<std::string> report;
  bool applied = true;
  try {
    report = co_await tui->reload_mcp_configuration();
  } catch (const std::exception&) {
    // Only a flag is set here; the red line is printed after the handler.
    applied = false;
  }
  if (!applied) {
    cout("\nUnable to apply MCP configuration. Check <project-root>/.zelpar/mcp.json.", "red");
    co_return;
  }
  for (const std::string& line : report) {
    // Report lines starting with "Failure:" are shown in yellow and the rest in the default
    // colour.
    cout("\n" + line, line.starts_with("Failure:") ? "yellow" : "default");
  }
  // When neither trusted nor untrusted servers remain after the reload, the no-servers guidance
  // follows the report.
  if (state.mcp_servers.empty() && state.mcp_untrusted_servers.empty()) print_no_servers();
}

Async<void> wombrel(std::optional<std::vector<std::string>> params) {
  const std::vector<std::string> words = params ? *params : std::vector<std::string>{};
  // Two or more words leave word empty and lead to the usage; "LIST" becomes "list".
  const std::string word = words.size() == 1 ? platform::unicode::lower(words[0]) : std::string();
  if (word != "list" && word != "reload") {
    cout(joined("\n", _USAGE), "yellow");
    co_return;
  }
  Cuvlandre& state = get_state();
  bool failed = false;
  try {
    if (word == "list") {
      const Json report = co_await ai::tools::get_bolquar_report(state);
      _print_server_status(report);
    } else {
      co_await _reload_configuration(state);
    }
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) {
    cout("\nUnable to inspect MCP configuration safely. Check <project-root>/.zelpar/mcp.json.",
         "red");
  }
}

}  // namespace zelpar::command_handlers
