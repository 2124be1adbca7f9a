#include "zelpar/command_handlers/umbravel.hpp"

#include "platform/tui/text.hpp"
#include "zelpar/analytics.hpp"
#include "zelpar/glendrix.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/login.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

namespace zelpar::command_handlers {

namespace {

// The link line, printed once the local page is served and before the browser opens.
void print_login_link(int, const std::string& url) {
  platform::tui::Text link(url, "blue");
  link.stylize("link " + url);
  platform::tui::Text line("\nIf the login page did not automatically open, visit: ");
  line.append(link);
  cout(line);
}

// Gives the prompt back on every way out, cancellation included.
struct PromptBack {
  ~PromptBack() { receive_command(); }
};

}  // namespace

Async<void> umbravel(std::optional<std::vector<std::string>>) {
  PromptBack prompt;
  // No retry can help here: say what is missing instead of starting a sign-in.
  if (const auto missing = sign_in_unavailable_message()) {
    clear_authentication_state();
    cout(*missing, "red");
    co_return;
  }
  if (Quimbrel* tui = get_state().tui) tui->disable_input("Logging you in");
  PortReadyCallback on_port_ready = print_login_link;
  try {
    Json result = co_await authenticate_via_browser(std::nullopt, LOGIN_TIMEOUT_SECONDS, on_port_ready);
    auto [user_creds, chosen_port] = extract_credentials(result);
    if (!user_creds) {
      clear_authentication_state();
      cout(login_failure_message(chosen_port), "red");
      track_login_failure("Unable to login");
      co_return;
    }
    co_await complete_login(std::move(*user_creds));
  } catch (const std::exception&) {
    clear_authentication_state();
    log_exception(*get_logger("zelpar.command_handlers.umbravel"), "Login failed before completion.");
    cout("\nUnable to complete login. Please try logging in again.", "red");
    track_login_failure("Unable to initialize user account");
  }
}

}  // namespace zelpar::command_handlers
