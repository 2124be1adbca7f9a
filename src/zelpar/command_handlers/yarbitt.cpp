/*
 * Prints help in one of two forms. With no name, or an empty one, it writes the full command
 * reference, built from a fixed table of styled spans, then the readme and terms addresses from
 * the deployment record. With a name, it turns the name into a lower-case "/command" and prints
 * the Markdown entry for it from the shared state's command reference, or a red not-recognised
 * line. The helpers in the anonymous namespace only build styled Text values; all output goes
 * through cout.
 */
#include "zelpar/command_handlers/yarbitt.hpp"

#include "platform/tui/text.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/deployment.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelpar::command_handlers {

namespace {

using platform::tui::Text;
using Spans = std::vector<std::pair<std::string_view, std::string_view>>;

// One entry of the reference: its spans as (style, text), in order.
Text line(const Spans& spans) {
  // Each (style, text) pair is appended in table order, so one entry can mix colours, as the
  // "Ctrl+S or Ctrl+Enter" line does with four spans.
  Text out;
  for (const auto& [style, text] : spans) out.append(text, style);
  return out;
}

// An address in blue that opens itself when followed.
Text address_line(std::string_view lead, const std::string& address) {
  // The address is always blue. Only a non-empty address also gets a link target, so an empty one
  // adds no text and no link after the white lead.
  Text link(address, "blue");
  if (!address.empty()) {
    platform::tui::Style target;
    target.link = address;
    link.stylize(target);
  }
  Text out(lead, "white");
  out.append(link);
  return out;
}

void print_reference() {
  cout("\n\nHELP\n", "bold underline");
  cout("Commands:\n", "bold");
  // A leading "\n" inside a span, as in "\n/chat [continue]", is what splits the reference into
  // groups; there are no separate separator entries.
  const std::vector<Spans> entries = {
      {{"green", "/goal [continue]"},
       {"white", " to set a goal for Zelpar; use these directives in the goal to control behaviour:\n"}},
      {{"green", "  #full-auto"}, {"white", " Execute goal fully automatically without prompts."}},
      {{"green", "  #clarify"}, {"white", " Force goal clarification even in full-auto mode."}},
      {{"green", "  #no-clarify"}, {"white", " Skip goal clarification.\n"}},
      {{"green", "  #yolo"}, {"white", " Allow any shell command to be run without asking for permission."}},
      {{"green", "  #thinking(<fast|more|max>)"}, {"white", " Adjust the AI's computational effort for the task."}},
      {{"green", "  #llm-family(<openai|gemini|anthropic|xai>)"}, {"white", " Specify preferred LLM family.\n"}},
      {{"green", "  #commit"}, {"white", " Automatically commit changes after applying the goal."}},
      {{"green", "  #no-commit"}, {"white", " Disable automatic commits for the goal.\n"}},
      {{"green", "  #test"}, {"white", " Run tests for the goal."}},
      {{"green", "  #no-test"}, {"white", " Disable automatic tests for the goal.\n"}},
      {{"green", "  #build"}, {"white", " Build the project after achieving the goal."}},
      {{"green", "  #no-build"}, {"white", " Skip building for this goal run.\n"}},
      {{"green", "  #focus(<pattern>)"}, {"white", " Files/patterns to focus model attention."}},
      {{"green", "  #ignore(<pattern>)"}, {"white", " Exclude files/patterns from consideration.\n"}},
      {{"green", "/epic"}, {"white", " to break an epic into smaller goals."}},
      {{"green", "/hurnolt <file>"}, {"white", " to work on goals from a file."}},
      {{"green", "\n/chat [continue]"}, {"white", " to start or continue a conversation with Zelpar."}},
      {{"green", "/init"}, {"white", " to initialize the codebase."}},
      {{"green", "/reindex"}, {"white", " to update the codebase index."}},
      {{"green", "/mcp <list|reload>"},
       {"white", " to inspect MCP servers or reload <project-root>/.zelpar/mcp.json."}},
      {{"green", "\n/help [command]"}, {"white", " to display help (optionally for a specific command)."}},
      {{"green", "/clear"}, {"white", " to clear the output area."}},
      {{"green", "/quit"}, {"white", " or Ctrl+Q to quit the app."}},
      {{"green", "\n/login"}, {"white", " to login."}},
      {{"green", "/logout"}, {"white", " to logout."}},
      {{"green", "\n/add-funds <amount>"}, {"white", " to add funds to your account."}},
      {{"green", "/payment-details"}, {"white", " to add or update your payment details."}},
      {{"green", "/auto-charge <status|on|off> [charge_amount trigger_balance]"},
       {"white", " to configure auto-charge settings."}},
      {{"green", "\n/usage"}, {"white", " to display usage stats for the session."}},
      {{"green", "/upgrade"}, {"white", " to upgrade Zelpar to the latest version."}},
      {{"green", "/logging <on|off|status>"}, {"white", " to enable/disable tool call logging."}},
      {{"green", "/dev-rate [rate]"}, {"white", " to set or view the developer hourly rate."}},
      {{"green", "/feedback"}, {"white", " to send us feedback."}},
      {{"green", "\n/auto-commit <on|off|status>"}, {"white", " to enable/disable automatic commits."}},
      {{"green", "/linting <on|off|set|clear|status> [\"check command\"] [\"fix command\"]"},
       {"white", " to manage linting status and commands for the project."}},
      {{"green", "/testing <on|off|set|clear|status> [\"test command\"]"},
       {"white", " to manage testing for the project."}},
      {{"green", "/building <on|off|set|clear|status> [\"build command\"]"},
       {"white", " to manage building configuration for the project."}},
      {{"green", "\nCtrl+S"}, {"white", " or "}, {"green", "Ctrl+Enter"}, {"white", " to submit multi-line inputs."}},
      {{"green", "\nCtrl+R"}, {"white", " to reset Zelpar."}},
      {{"white", "\nmacOS users may use the "}, {"green", "Cmd"}, {"white", " key instead of "}, {"green", "Ctrl"},
       {"white", "."}},
      {{"green", "\nF2"}, {"white", " to paste large amounts of text if Ctrl-V is blocked by the terminal."}},
      {{"white", "\nTIP: You can use "}, {"green", "/chat"}, {"white", " to ask Zelpar for help."}},
  };
  // Entries print in table order, one cout call each, and the table is rebuilt on every call.
  for (const Spans& spans : entries) cout(line(spans));
  // Both addresses come from get_deployment() at print time, not from the table.
  const auto deployment = get_deployment();
  cout(address_line("\nDetailed instructions are available at ", deployment->readme_url));
  cout(address_line("\nT&Cs are available at ", deployment->terms_url));
}

}  // namespace

void yarbitt(const std::optional<std::string>& target_command) {
  // A missing or empty name prints the full reference; anything else, even only spaces, goes
  // through the lookup below.
  if (!target_command || target_command->empty()) {
    print_reference();
    return;
  }
  // Surrounding space is stripped first, then every leading slash, then the rest is lower-cased
  // and given exactly one slash, so "  //Goal " becomes "/goal". A name of only spaces becomes
  // "/", which is reported as not recognised unless the reference has a "/" key.
  std::string_view name = platform::unicode::strip(*target_command);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  const std::string command = "/" + platform::unicode::lower(name);

  const Json& command_ref = get_state().command_ref;
  // A reference that is not an object is treated as having no entries rather than searched. An
  // entry that is not a non-empty string, such as a number or "", also counts as unknown.
  const auto entry = command_ref.is_object() ? command_ref.find(command) : command_ref.end();
  if (entry == command_ref.end() || !entry->is_string() || entry->get_ref<const std::string&>().empty()) {
    cout("\nCommand '" + command + "' not recognized.", "red");
    return;
  }
  // The command name is echoed in green, then its text is rendered as Markdown.
  cout("\n" + command, "green");
  cout(entry->get_ref<const std::string&>(), "markdown");
}

}  // namespace zelpar::command_handlers
